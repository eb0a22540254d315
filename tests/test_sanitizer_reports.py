"""scripts/sanitizer_reports.py: whose leak a report holds, from where its frames lie."""
import importlib.util
import os
import subprocess
import sys

import pytest

from helpers import ROOT

spec = importlib.util.spec_from_file_location("sanitizer_reports", ROOT / "scripts" / "sanitizer_reports.py")
reports = importlib.util.module_from_spec(spec)
spec.loader.exec_module(reports)

MODULE = importlib.util.find_spec("lorix_core").origin
INTERPRETER = sys.executable


def segments(path):
    """PT_LOAD ranges read independently of the script, by readelf."""
    # Not checked itself when the suite runs under the sanitizer.
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    out = subprocess.run(["readelf", "-lW", path], capture_output=True, text=True, check=True, env=env).stdout
    loads = [line.split() for line in out.splitlines() if line.split()[:1] == ["LOAD"]]
    return [(int(f[2], 16), int(f[2], 16) + int(f[5], 16)) for f in loads]


def inside(path):
    start, end = segments(path)[-1]
    return f"({path}+{hex(end - 1)})"


def past(path):
    return f"({path}+{hex(max(end for _, end in segments(path)) + 0x1000)})"


MALLOC = "in __interceptor_strdup ../../../../src/libsanitizer/asan/asan_interceptors.cpp:439"


def leak_report(*frames):
    lines = "\n".join(f"    #{i} 0x7f00000{i:04x} {frame}" for i, frame in enumerate((MALLOC,) + frames))
    return ("=" * 65 + "\n==python3.11==4242==ERROR: LeakSanitizer: detected memory leaks\n\n"
            f"Direct leak of 9 byte(s) in 1 object(s) allocated from:\n{lines}\n\n"
            "SUMMARY: AddressSanitizer: 9 byte(s) leaked in 1 allocation(s).\n")


@pytest.mark.parametrize("frames,verdict", [
    ((f"in f {inside(MODULE)}", f"in g {inside(INTERPRETER)}"), "fault"),
    (("in lorix::Graph::Graph() /x/src/lorix/graph/dist_graph.cpp:12", f"{inside(INTERPRETER)}"), "fault"),
    ((f"{inside(MODULE)}", " (<unknown module>)"), "fault"),
    ((f"in main {inside(INTERPRETER)}", "in __libc_start_main ../csu/libc-start.c:360"), "other"),
    # An offset past the module's segments is another library's frame: nobody's known.
    ((f"{past(MODULE)}", f"{inside(INTERPRETER)}"), "tool"),
    ((f"in g {inside(INTERPRETER)}", " (<unknown module>)"), "tool"),
    ((f"in g {past(INTERPRETER)}",), "tool"),
    (("(/no/such/library.so+0x10)",), "tool"),
    (("in something unparsable",), "tool"),
])
def test_leak_owner_from_frame_addresses(frames, verdict):
    faults, failures, _ = reports.classify(leak_report(*frames))
    assert (bool(faults), bool(failures)) == {"fault": (True, False), "other": (False, False),
                                              "tool": (False, True)}[verdict]
    if failures:
        assert "leak(s) with a frame in no module" in failures[0]


def test_summary_sets_unattributed_leaks_apart(tmp_path, capsys):
    (tmp_path / "asan.python3.11.11").write_text(leak_report(f"{inside(INTERPRETER)}", " (<unknown module>)"))
    (tmp_path / "asan.python3.11.12").write_text(leak_report(f"{inside(INTERPRETER)}"))
    assert reports.main([str(tmp_path)]) == 1
    out = capsys.readouterr()
    assert out.out.strip() == "sanitize: FAILED (1 process(es) with a sanitizer tool failure)"
    assert "asan.python3.11.11" in out.err and "asan.python3.11.12" not in out.err
    (tmp_path / "asan.python3.11.11").unlink()
    assert reports.main([str(tmp_path)]) == 0


PYTEST = "/usr/bin/python3.11 -m pytest -q -n 8 tests"
WORKER = "/usr/bin/python3.11 -c import sys;exec(eval(sys.stdin.readline()))"
RECORDS = {
    100: ["1", "", "", PYTEST],
    101: ["100", "", "", WORKER],
    102: ["101", "", "tests/test_a.py::test_b (call)", "/usr/bin/python3.11 -c pass"],
    104: ["103", "1", "tests/test_a.py::test_c (call)", "/usr/bin/python3.11 job.py"],
    105: ["1", "", "", "/usr/bin/python3.11 other.py"],
}


@pytest.mark.parametrize("name,says", [
    ("asan.python3.11.100", "the pytest session itself"),
    ("asan.python3.11.101", "a worker of the pytest session"),
    ("asan.python3.11.102", "test tests/test_a.py::test_b (call)"),
    ("asan.python3.11.104", "rank 1, test tests/test_a.py::test_c (call)"),
    ("asan.mpirun.103", "launched the ranks of test tests/test_a.py::test_c (call)"),
    ("asan.python3.11.105", "started by no test"),
])
def test_report_names_its_process(name, says, tmp_path):
    assert says in reports.describe(tmp_path / name, RECORDS)
