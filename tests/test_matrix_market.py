"""Matrix Market output of block matrices on one process: the exact text,
reading it back with SciPy, the file names taken, and the reported failures."""
import os
import pathlib
import signal

import numpy as np
import pytest
import scipy.io

import lorix_core as lc
from helpers import serial_graph

SIZES = [2, 3, 1]
ADJ = [[0, 2], [0, 1, 2], [1]]
OFF = np.concatenate([[0], np.cumsum(SIZES)])
CLASSES = [(lc.BlockSpMat_Double, np.float64), (lc.BlockSpMat_Complex, np.complex128)]
IDS = ["double", "complex"]


def make_graph(sizes=SIZES, adj=ADJ):
    return serial_graph(sizes, adj)


def build(cls, dtype, seed=5):
    rng = np.random.default_rng(seed)
    A = cls(make_graph())
    blocks = {}
    for r, cols in enumerate(ADJ):
        for c in cols:
            b = rng.standard_normal((SIZES[r], SIZES[c])) * 10.0 ** rng.integers(-300, 300, (SIZES[r], SIZES[c]))
            if dtype == np.complex128:
                b = b - 1j * rng.standard_normal(b.shape)
            b[0, 0] = 0.0  # explicit zeros are written too
            blocks[r, c] = b
            A.add_block(r, c, b)
    A.assemble()
    return A, blocks


def expected_text(blocks, dtype):
    field = "complex" if dtype == np.complex128 else "real"
    entries = sum(b.size for b in blocks.values())
    lines = [f"%%MatrixMarket matrix coordinate {field} general", f"{OFF[-1]} {OFF[-1]} {entries}"]
    for r in range(len(SIZES)):
        for c in ADJ[r]:
            b = blocks[r, c]
            for j in range(b.shape[1]):
                for i in range(b.shape[0]):
                    v = b[i, j]
                    vals = "%.16e %.16e" % (v.real, v.imag) if dtype == np.complex128 else "%.16e" % v
                    lines.append(f"{OFF[r] + i + 1} {OFF[c] + j + 1} {vals}")
    return "\n".join(lines) + "\n"


@pytest.mark.parametrize("cls,dtype", CLASSES, ids=IDS)
def test_file_is_exact_and_reads_back(cls, dtype, tmp_path):
    A, blocks = build(cls, dtype)
    path = tmp_path / "a.mtx"
    assert A.save_matrix_market(str(path)) is None
    assert path.read_bytes().decode() == expected_text(blocks, dtype)
    back = scipy.io.mmread(str(path))
    back = back.toarray() if hasattr(back, "toarray") else back
    assert back.dtype == dtype
    np.testing.assert_array_equal(back, A.to_dense())


LITERAL = [
    (lc.BlockSpMat_Double, 2.5, "%%MatrixMarket matrix coordinate real general\n1 1 1\n1 1 2.5000000000000000e+00\n"),
    (lc.BlockSpMat_Complex, 1 - 2j,
     "%%MatrixMarket matrix coordinate complex general\n1 1 1\n1 1 1.0000000000000000e+00 -2.0000000000000000e+00\n"),
    (lc.BlockSpMat_Double, 0.0, "%%MatrixMarket matrix coordinate real general\n1 1 1\n1 1 0.0000000000000000e+00\n"),
]


@pytest.mark.parametrize("cls,value,text", LITERAL, ids=["real", "complex", "zero"])
def test_one_value(cls, value, text, tmp_path):
    A = cls(make_graph([1], [[0]]))
    A.add_block(0, 0, np.array([[value]]))
    A.save_matrix_market(str(tmp_path / "one.mtx"))
    assert (tmp_path / "one.mtx").read_text() == text


def test_value_order_inside_a_block(tmp_path):
    # Block row 1 (size 2) starts at scalar 3; its block in column 0 is written column by column.
    A = lc.BlockSpMat_Double(make_graph([3, 2], [[], [0]]))
    A.add_block(1, 0, np.arange(6.0).reshape(2, 3))
    A.save_matrix_market(str(tmp_path / "o.mtx"))
    lines = (tmp_path / "o.mtx").read_text().splitlines()
    assert lines[1] == "5 5 6"
    assert [tuple(map(int, l.split()[:2])) for l in lines[2:]] == [(4, 1), (5, 1), (4, 2), (5, 2), (4, 3), (5, 3)]
    assert [float(l.split()[2]) for l in lines[2:]] == [0, 3, 1, 4, 2, 5]


@pytest.mark.parametrize("cls,dtype", CLASSES, ids=IDS)
def test_matrix_without_blocks(cls, dtype, tmp_path):
    A = cls(make_graph(adj=[[] for _ in SIZES]))
    path = tmp_path / "e.mtx"
    path.write_text("old content that must go\n" * 10)
    A.save_matrix_market(str(path))
    field = "complex" if dtype == np.complex128 else "real"
    assert path.read_text() == f"%%MatrixMarket matrix coordinate {field} general\n6 6 0\n"


def test_path_is_taken_literally(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("LORIX_X", "expanded")
    A, _ = build(lc.BlockSpMat_Double, np.float64)
    names = ["~", "$LORIX_X", "a b;touch c", "`x`.mtx"]
    for name in names:
        A.save_matrix_market(name)
    A.save_matrix_market(b"bytes.mtx")
    assert sorted(os.listdir(tmp_path)) == sorted(names + ["bytes.mtx"])


class FsPath:
    """An os.PathLike of its own: neither a str nor a pathlib path."""

    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return self.path


# What is passed for a file in directory d, and the name (bytes) it must create there, as open() would.
PATH_LIKE = [
    ("pathlib", lambda d: d / "a.mtx", b"a.mtx"),
    ("fspath-str", lambda d: FsPath(str(d / "a.mtx")), b"a.mtx"),
    ("fspath-bytes", lambda d: FsPath(os.fsencode(d / "a.mtx")), b"a.mtx"),
    ("bytes", lambda d: os.fsencode(d / "a.mtx"), b"a.mtx"),
    ("non-ascii", lambda d: d / "\u00e9\u4e2d.mtx", "\u00e9\u4e2d.mtx".encode()),
    ("undecodable", lambda d: d / os.fsdecode(b"\xff\xfe.mtx"), b"\xff\xfe.mtx"),
]


@pytest.mark.parametrize("make,name", [c[1:] for c in PATH_LIKE], ids=[c[0] for c in PATH_LIKE])
def test_path_like_names(make, name, tmp_path):
    A, blocks = build(lc.BlockSpMat_Double, np.float64)
    assert A.save_matrix_market(make(tmp_path)) is None
    assert os.listdir(os.fsencode(tmp_path)) == [name]
    with open(os.path.join(os.fsencode(tmp_path), name), "rb") as f:
        assert f.read().decode() == expected_text(blocks, np.float64)


@pytest.mark.parametrize("path", [None, 3, 2.5, bytearray(b"a.mtx"), FsPath(3), FsPath(None), ["a.mtx"]],
                         ids=["None", "int", "float", "bytearray", "fspath-int", "fspath-None", "list"])
def test_objects_that_name_no_file_are_refused_as_open_refuses_them(path, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    A, _ = build(lc.BlockSpMat_Double, np.float64)
    with pytest.raises(TypeError) as expected:
        os.fspath(path)
    with pytest.raises(TypeError) as info:
        A.save_matrix_market(path)
    assert str(info.value) == str(expected.value)
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("cls,dtype", CLASSES, ids=IDS)
def test_open_failures(cls, dtype, tmp_path):
    A, _ = build(cls, dtype)
    for path in (str(tmp_path / "missing" / "a.mtx"), str(tmp_path)):
        with pytest.raises(RuntimeError) as info:
            A.save_matrix_market(path)
        assert str(info.value) == "Could not open file for writing: " + path
    # A NUL would cut the name short: nothing is written anywhere, whatever
    # form the name comes in.
    with_nul = str(tmp_path / "x.mtx") + "\0tail"
    with pytest.raises(RuntimeError, match="Could not open file for writing: ") as as_str:
        A.save_matrix_market(with_nul)
    for path in (pathlib.Path(with_nul), FsPath(with_nul), os.fsencode(with_nul), FsPath(os.fsencode(with_nul))):
        with pytest.raises(RuntimeError) as info:
            A.save_matrix_market(path)
        assert str(info.value) == str(as_str.value)
    assert os.listdir(tmp_path) == []


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full")
@pytest.mark.parametrize("cls,dtype", CLASSES, ids=IDS)
def test_write_failure_is_reported(cls, dtype):
    # /dev/full opens fine and fails every write with "no space left".
    A, _ = build(cls, dtype)
    with pytest.raises(RuntimeError, match="/dev/full"):
        A.save_matrix_market("/dev/full")
    empty = cls(make_graph(adj=[[] for _ in SIZES]))
    with pytest.raises(RuntimeError, match="/dev/full"):
        empty.save_matrix_market("/dev/full")


def test_write_failure_names_the_system_reason():
    if not os.path.exists("/dev/full"):
        pytest.skip("needs /dev/full")
    A, _ = build(lc.BlockSpMat_Double, np.float64)
    with pytest.raises(RuntimeError) as info:
        A.save_matrix_market("/dev/full")
    assert str(info.value) == "Error while writing file: /dev/full: No space left on device"


# A reader that takes the file in small pieces, slowly, and signals the writer
# after each piece: the writer waits on a full pipe when the signal comes.
SLOW_READER = r"""
import hashlib, os, signal, sys, time
path, writer, signum = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
fd = os.open(path, os.O_RDONLY) if path != "-" else 0
data = bytearray()
while True:
    piece = os.read(fd, 4096)
    if not piece:
        break
    data += piece
    os.kill(writer, signum)
    time.sleep(0.0005)
print(len(data), hashlib.sha256(data).hexdigest())
"""


def big_matrix():
    n, size = 240, 6
    rng = np.random.default_rng(1)
    adj = [sorted({(i + d) % n for d in (-2, -1, 0, 1, 2)}) for i in range(n)]
    A = lc.BlockSpMat_Double(make_graph([size] * n, adj))
    for i in range(n):
        for j in adj[i]:
            A.add_block(i, j, rng.standard_normal((size, size)))
    A.assemble()
    return A


@pytest.mark.parametrize("target", ["fifo", "dev-fd"])
@pytest.mark.parametrize("signum", [signal.SIGUSR1, signal.SIGALRM, signal.SIGINT], ids=["USR1", "ALRM", "INT"])
def test_signals_while_a_slow_reader_takes_the_file(signum, target, tmp_path):
    import hashlib
    import subprocess
    import sys

    A = big_matrix()
    reference = tmp_path / "ref.mtx"
    A.save_matrix_market(str(reference))
    expected = reference.read_bytes()
    assert len(expected) > 1 << 20  # many times what a pipe holds

    seen = []
    previous = signal.signal(signum, lambda *_: seen.append(1))
    try:
        if target == "fifo":
            path = tmp_path / "fifo"
            os.mkfifo(path)
            reader = subprocess.Popen([sys.executable, "-c", SLOW_READER, str(path), str(os.getpid()), str(int(signum))],
                                      stdout=subprocess.PIPE, text=True)
            A.save_matrix_market(str(path))
        else:
            read_end, write_end = os.pipe()
            reader = subprocess.Popen([sys.executable, "-c", SLOW_READER, "-", str(os.getpid()), str(int(signum))],
                                      stdin=read_end, stdout=subprocess.PIPE, text=True)
            os.close(read_end)
            try:
                A.save_matrix_market(f"/dev/fd/{write_end}")
            finally:
                os.close(write_end)
        out, _ = reader.communicate(timeout=120)
    finally:
        signal.signal(signum, previous)
    assert reader.returncode == 0
    assert out.split() == [str(len(expected)), hashlib.sha256(expected).hexdigest()]
    assert seen, "no signal reached the writer"


def test_a_handler_that_raises_ends_the_write(tmp_path):
    import subprocess
    import sys

    class Stop(Exception):
        pass

    def stop(*_):
        raise Stop("handler raised")

    A = big_matrix()
    path = tmp_path / "fifo"
    os.mkfifo(path)
    # Opens the FIFO and never reads: the writer waits on a full pipe.
    reader = subprocess.Popen([sys.executable, "-c", f"import os, time; fd = os.open({str(path)!r}, os.O_RDONLY); "
                               "time.sleep(60)"])
    previous = signal.signal(signal.SIGALRM, stop)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.5)
        with pytest.raises(Stop, match="handler raised"):
            A.save_matrix_market(str(path))
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
        reader.kill()
        reader.wait()
