"""Matrix functions atom by atom (spmf): values against SciPy and NumPy (also
where Krylov spaces close early or the data are ill-conditioned), the
deflation of block Lanczos, progress lines, errors and argument conversion."""
import gc

import numpy as np
import pytest
import scipy.linalg as sl

import lorix_core as lc
from helpers import ROOT, full_serial_graph, matrix_from_dense, run_python, serial_graph
from krylov_cases import cases as krylov_cases

CLASSES = [(lc.BlockSpMat_Double, np.float64), (lc.BlockSpMat_Complex, np.complex128)]
IDS = ["double", "complex"]
FUNCTIONS = ["inv", "exp", "sqrt", "isqrt"]
METHODS = ["dense", "lanczos"]


def random_spd(n, dtype, seed, shift=1.0):
    rng = np.random.default_rng(seed)
    b = rng.standard_normal((n, n))
    if np.dtype(dtype).kind == "c":
        b = b + 1j * rng.standard_normal((n, n))
    return (b @ b.conj().T / n + shift * np.eye(n)).astype(dtype)


def eigh_function(name, a):
    """f(a) of a Hermitian matrix through numpy's eigh, with the offsets of the
    library's functions."""
    w, v = np.linalg.eigh(a)
    fw = {"inv": 1 / (w + 1e-10), "exp": np.exp(w), "sqrt": np.sqrt(w.astype(complex) if a.dtype.kind == "c" else w),
          "isqrt": 1 / (np.sqrt(w) + 1e-10)}[name]
    return (v * fw) @ v.conj().T


def scipy_function(name, a):
    """The independent reference of the whole-matrix case."""
    n = a.shape[0]
    if name == "inv":
        return sl.inv(a + 1e-10 * np.eye(n))
    if name == "exp":
        return sl.expm(a)
    if name == "sqrt":
        return sl.sqrtm(a)
    w, v = sl.eigh(a, driver="evr")  # another eigensolver than the library's
    return (v * (1 / (np.sqrt(w) + 1e-10))) @ v.conj().T


def relative_error(x, ref):
    return np.abs(x - ref).max() / np.abs(ref).max()


# ---- every neighbourhood is the whole matrix -------------------------------

FULL_SIZES = [2, 3, 1, 2]


@pytest.mark.parametrize("cls,dtype", CLASSES, ids=IDS)
@pytest.mark.parametrize("name", FUNCTIONS)
def test_whole_neighbourhoods_equal_scipy(cls, dtype, name):
    a = random_spd(sum(FULL_SIZES), dtype, seed=5)
    m = matrix_from_dense(cls, full_serial_graph(FULL_SIZES), a)
    ref = scipy_function(name, a)
    dense = m.spmf(name, "dense").to_dense()
    lanczos = m.spmf(name, "lanczos").to_dense()
    assert relative_error(dense, ref) < 1e-12
    assert relative_error(lanczos, dense) < 1e-8


def test_default_method_is_lanczos_and_source_unchanged():
    a = random_spd(8, np.float64, seed=2)
    m = matrix_from_dense(lc.BlockSpMat_Double, full_serial_graph(FULL_SIZES), a)
    np.testing.assert_array_equal(m.spmf("exp").to_dense(), m.spmf("exp", "lanczos").to_dense())
    np.testing.assert_array_equal(m.to_dense(), a)


# ---- Krylov spaces that close early; ill-conditioned overlaps ---------------

def krylov_params():
    out = []
    for case_id, sizes, a, name in krylov_cases():
        real = not np.iscomplexobj(a) or not a.imag.any()
        for cls, dtype in CLASSES:
            if dtype == np.float64 and not real:
                continue
            out.append(pytest.param(cls, sizes, a.real.copy() if dtype == np.float64 else a.astype(complex), name,
                                    id=f"{case_id}-{dtype.__name__}"))
    return out


def lanczos_bound(dense, ref):
    """Lanczos is within 1e-8 of the dense result where that is accurate to
    1e-10 (judged by its distance to SciPy's independent route); where the
    data's condition limits both, within 100 times that distance of SciPy."""
    dense_error = relative_error(dense, ref)
    return (1e-8, "dense") if dense_error <= 1e-10 else (100 * dense_error, "ref")


@pytest.mark.parametrize("cls,sizes,a,name", krylov_params())
def test_closing_krylov_spaces_match_dense(cls, sizes, a, name):
    m = matrix_from_dense(cls, full_serial_graph(sizes), a)
    ref = scipy_function(name, a)
    dense = m.spmf(name, "dense").to_dense()
    lanczos = m.spmf(name).to_dense()
    bound, against = lanczos_bound(dense, ref)
    assert relative_error(lanczos, dense if against == "dense" else ref) < bound


def test_exhausted_krylov_space_deflates(capfd):
    # At Γ the site symmetry of silicon closes the Krylov space of an atom's
    # four orbitals before the 32 of the Bloch matrix: the block width falls
    # where the space runs out, and the result is exact; no atom needs the
    # dense method.
    [(case_id, sizes, a, name)] = [c for c in krylov_cases() if c[0].startswith("silicon-k0.0-0.0-0.0")]
    m = matrix_from_dense(lc.BlockSpMat_Complex, full_serial_graph(sizes), a)
    f = m.spmf(name, verbose=True).to_dense()
    out = capfd.readouterr().out.splitlines()
    widths = [int(line.rsplit(" ", 1)[1]) for line in out if line.startswith("Lanczos Iter ")]
    assert widths.count(4) >= len(sizes) and any(0 < w < 4 for w in widths)
    assert sum(widths) < len(sizes) * 32
    assert not any("recomputed" in line for line in out)
    assert relative_error(f, scipy_function(name, a)) < 1e-12


# ---- banded atomistic matrix: rows from each atom's own neighbourhood -------

BAND_SIZES = [2, 3, 1, 4, 2, 1, 3, 2, 2, 1, 3, 2]
BAND_ADJ = [[j for j in range(len(BAND_SIZES)) if abs(i - j) <= 2] for i in range(len(BAND_SIZES))]


def banded_matrix(dtype, sizes=BAND_SIZES, adj=BAND_ADJ, seed=11):
    off = np.concatenate([[0], np.cumsum(sizes)]).astype(int)
    full = random_spd(off[-1], dtype, seed, shift=0.0)
    mask = np.zeros(full.shape, dtype=bool)
    for i, row in enumerate(adj):
        for j in row:
            mask[off[i]:off[i + 1], off[j]:off[j + 1]] = True
    return np.where(mask, full, 0) + 3 * np.eye(off[-1]), off


def neighbourhood_rows(name, a, off, adj):
    """Row block i of f on atom i's neighbourhood submatrix, placed at its
    global columns; computed in NumPy."""
    out = np.zeros(a.shape, dtype=a.dtype)
    for i, row in enumerate(adj):
        members = sorted(set(row) | {i})
        idx = np.concatenate([np.arange(off[j], off[j + 1]) for j in members])
        f = eigh_function(name, a[np.ix_(idx, idx)])
        start = sum(off[j + 1] - off[j] for j in members[:members.index(i)])
        out[off[i]:off[i + 1], idx] = f[start:start + off[i + 1] - off[i]]
    return out


@pytest.mark.parametrize("cls,dtype", CLASSES, ids=IDS)
@pytest.mark.parametrize("name", FUNCTIONS)
def test_banded_rows_equal_their_neighbourhood_function(cls, dtype, name):
    a, off = banded_matrix(dtype)
    m = matrix_from_dense(cls, serial_graph(BAND_SIZES, BAND_ADJ), a)
    ref = neighbourhood_rows(name, a, off, BAND_ADJ)
    for method, tol in [("dense", 1e-12), ("lanczos", 1e-8)]:
        f = m.spmf(name, method)
        assert type(f) is cls
        assert relative_error(f.to_dense(), ref) < tol, method


# ---- edge cases of the evaluation ------------------------------------------

@pytest.mark.parametrize("cls,dtype", CLASSES, ids=IDS)
@pytest.mark.parametrize("method", METHODS)
def test_inverse_of_identity_keeps_the_offset(cls, dtype, method):
    sizes = [2, 1, 3]
    m = matrix_from_dense(cls, full_serial_graph(sizes), np.eye(6, dtype=dtype))
    np.testing.assert_allclose(m.spmf("inv", method).to_dense(), np.eye(6) / (1 + 1e-10), rtol=1e-15, atol=1e-15)


@pytest.mark.parametrize("cls,dtype", CLASSES, ids=IDS)
@pytest.mark.parametrize("method", METHODS)
def test_diagonal_matrix_takes_f_of_each_block(cls, dtype, method):
    sizes = [2, 3, 1]
    blocks = [random_spd(s, dtype, seed=s) for s in sizes]
    a = sl.block_diag(*blocks)
    m = matrix_from_dense(cls, serial_graph(sizes, [[0], [1], [2]]), a)
    ref = sl.block_diag(*(eigh_function("sqrt", b) for b in blocks))
    np.testing.assert_allclose(m.spmf("sqrt", method).to_dense(), ref, atol=1e-13)


@pytest.mark.parametrize("cls,expected", [(lc.BlockSpMat_Double, np.nan), (lc.BlockSpMat_Complex, 2j)],
                         ids=IDS)
@pytest.mark.parametrize("method", METHODS)
def test_sqrt_of_negative_eigenvalue(cls, expected, method):
    m = matrix_from_dense(cls, full_serial_graph([1]), np.array([[-4.0]]))
    np.testing.assert_allclose(m.spmf("sqrt", method).to_dense(), [[expected]], rtol=1e-15)


@pytest.mark.parametrize("method", METHODS)
def test_zero_size_block_in_a_neighbourhood(method):
    # Atom 1 has no orbitals: its row is empty and nothing is copied into it.
    sizes = [2, 0, 3]
    a = random_spd(5, np.float64, seed=9)
    m = matrix_from_dense(lc.BlockSpMat_Double, full_serial_graph(sizes), a)
    np.testing.assert_allclose(m.spmf("exp", method).to_dense(), sl.expm(a), rtol=1e-11)


@pytest.mark.parametrize("method", METHODS)
def test_row_without_its_diagonal_block(method, capfd):
    # Row 0 stores only (0, 1): f is taken on {0, 1} with a zero diagonal block;
    # its diagonal part has nowhere to go and is dropped with a warning.
    sizes = [2, 1]
    a = np.array([[0, 0, 0.5], [0, 0, 0.2], [0.5, 0.2, 3.0]])
    m = matrix_from_dense(lc.BlockSpMat_Double, serial_graph(sizes, [[1], [0, 1]]), a)
    f = m.spmf("exp", method)
    err = capfd.readouterr().err
    assert "Warning: Block (row=0, col=0) not found in local graph. Ignoring." in err
    np.testing.assert_allclose(f.to_dense(), np.where(a != 0, sl.expm(a), 0), rtol=1e-12, atol=1e-15)


@pytest.mark.parametrize("method", METHODS)
def test_column_listed_twice(method):
    sizes = [2, 1]
    a = np.array([[4.0, 1, 0.5], [1, 3, 0.2], [0.5, 0.2, 2]])
    m = matrix_from_dense(lc.BlockSpMat_Double, serial_graph(sizes, [[0, 1, 1], [0, 1]]), a)
    f = m.spmf("exp", method)
    ref = sl.expm(a)
    np.testing.assert_allclose(f.get_block(0, 1), ref[:2, 2:], rtol=1e-12)
    np.testing.assert_allclose(f.get_block(0, 0), ref[:2, :2], rtol=1e-12)


# A small whole neighbourhood: the basis reaches its five dimensions and the
# result is exact (no dense recomputation is needed).
@pytest.mark.parametrize("cls,dtype", CLASSES, ids=IDS)
@pytest.mark.parametrize("name", ["sqrt", "isqrt"])
def test_small_whole_neighbourhood_is_exact(cls, dtype, name, capfd):
    sizes = [2, 1, 2]
    a = random_spd(5, dtype, seed=21, shift=0.5)
    m = matrix_from_dense(cls, full_serial_graph(sizes), a)
    f = m.spmf(name, "lanczos", verbose=True).to_dense()
    assert "recomputed" not in capfd.readouterr().out
    assert np.isfinite(f).all()
    assert relative_error(f, eigh_function(name, a)) < 1e-12


@pytest.mark.parametrize("cls,dtype", CLASSES, ids=IDS)
def test_untrusted_lanczos_result_is_recomputed_densely(cls, dtype, capfd):
    # exp of 800 overflows in f of the Lanczos matrix: the atom is recomputed
    # by a dense eigendecomposition, and says so; the true values of its
    # 2 x 2 block overflow, and so do the recomputed ones.
    a = 800 * np.eye(3, dtype=dtype)
    a[0, 1] = a[1, 0] = 0.5
    m = matrix_from_dense(cls, full_serial_graph([2, 1]), a)
    lanczos = m.spmf("exp", verbose=True).to_dense()
    out = capfd.readouterr().out.splitlines()
    assert "  Lanczos for atom 0 gave non-finite values; recomputed by dense eigendecomposition" in out
    assert not np.isfinite(lanczos[:2, :2]).any()


@pytest.mark.parametrize("cls,dtype", CLASSES, ids=IDS)
@pytest.mark.parametrize("name", FUNCTIONS)
def test_atoms_that_would_span_their_neighbourhood_are_recomputed_exactly(cls, dtype, name, capfd):
    # A wide spectrum (about 0.6 to 60) over 80 orbitals: Lanczos would need
    # the whole space for these atoms and hands them to the dense
    # recomputation, which takes each atom's own columns (at offsets 0, 4
    # and 40 of the neighbourhood).
    sizes = [4, 36, 40]
    a = 12 * random_spd(sum(sizes), dtype, seed=4, shift=0.05)
    m = matrix_from_dense(cls, full_serial_graph(sizes), a)
    f = m.spmf(name, "lanczos", verbose=True).to_dense()
    out = capfd.readouterr().out
    spanned = [g for g in range(len(sizes)) if f"  Lanczos for atom {g} would span the whole neighbourhood" in out]
    assert len(spanned) >= 2 and max(spanned) > 0
    assert relative_error(f, eigh_function(name, a)) < 1e-12


@pytest.mark.parametrize("method,tol", [("dense", 1e-12), ("lanczos", 1e-10)])
def test_large_complex_neighbourhood(method, tol):
    # Orders from about 200 on reach the vectorised complex kernels of the
    # eigensolvers' tridiagonal reduction (of the whole matrix, or of the
    # Lanczos matrix), which read past the end of their arrays.
    a = random_spd(220, np.complex128, seed=8)
    m = matrix_from_dense(lc.BlockSpMat_Complex, full_serial_graph([2, 218]), a)
    assert relative_error(m.spmf("exp", method).to_dense(), eigh_function("exp", a)) < tol


# ---- progress lines ---------------------------------------------------------

def test_verbose_lines(capfd):
    sizes = [2, 1, 3]
    m = matrix_from_dense(lc.BlockSpMat_Double, full_serial_graph(sizes), random_spd(6, np.float64, seed=3))
    m.spmf("exp", "dense", verbose=True)
    out = capfd.readouterr().out.splitlines()
    assert out[0] == "graph_matrix_function: Initializing using subgraph method (dense)..."
    assert sorted(out[1:]) == [f"working on atom: {a}/3 total dim: 6" for a in range(3)]

    m.spmf("exp", "lanczos", verbose=True)
    out = capfd.readouterr().out.splitlines()
    assert out[0] == "graph_matrix_function: Initializing using subgraph method (lanczos)..."
    for line in ["Lanczos Iter 0 Block Size: 2", "Lanczos Iter 0 Block Size: 1", "Lanczos Iter 0 Block Size: 3",
                 "  Timing Breakdown (Dense MVP):"]:
        assert line in out
    assert sum(line.startswith("    Reorth:      ") and line.endswith(" s") for line in out) == 3
    # Atom 2 is half the neighbourhood: two blocks exhaust it, before any check.
    assert sum(line.startswith("    GEMM (MVP):  ") for line in out) == 3
    assert not any(line.startswith("  Iter 4 ") for line in out)

    m.spmf("exp", "dense", verbose=None)
    assert capfd.readouterr().out == ""


# ---- errors and argument conversion -----------------------------------------

@pytest.mark.parametrize("cls,dtype", CLASSES, ids=IDS)
@pytest.mark.parametrize("args,message", [
    (("INV",), "Unsupported function: 'INV'"),
    (("inv ",), "Unsupported function: 'inv '"),
    (("",), "Unsupported function: ''"),
    (("log", "dense"), "Unsupported function: 'log'"),
    (("log", "qr"), "Unsupported function: 'log'"),
    (("isqrt\x00", "dense"), "Unsupported function: 'isqrt\\x00'"),
    (("exp", "Dense"), "Unknown method: 'Dense'"),
    (("exp", ""), "Unknown method: ''"),
    (("exp", "dense\x00"), "Unknown method: 'dense\\x00'"),
])
def test_bad_names_raise(cls, dtype, args, message):
    m = matrix_from_dense(cls, full_serial_graph([2, 1]), np.eye(3, dtype=dtype))
    with pytest.raises(RuntimeError) as info:
        m.spmf(*args)
    assert str(info.value) == message + VALID[message.split(":")[0]]


VALID = {"Unsupported function": " (functions: 'inv', 'exp', 'sqrt', 'isqrt')",
         "Unknown method": " (methods: 'lanczos', 'dense')"}


# Names that look like a supported one, or not at all: a message shows each
# whole, as Python's ascii() shows the str (bytes as surrogateescape decodes them).
HARD_NAMES = ["isqrt\x00", "\x00exp", "sqrt\x00\x00", "exp\t\n\r\x1b\x7f", "it's", 'say "exp"', "both ' and \"",
              "back\\slash", "\u0435xp", "exp\u200b", "\xe9\xa0", "\U0001f600", b"isqrt\x00", b"exp\xff", b"\xc0\xaf",
              b"\xed\xa0\x80", b"\xf4\x90\x80\x80", b"\xe2\x82", b"\xf0\x9f\x98exp", "\u00e9".encode()]


@pytest.mark.parametrize("cls,dtype", CLASSES, ids=IDS)
def test_bad_names_are_shown_whole(cls, dtype):
    m = matrix_from_dense(cls, full_serial_graph([2, 1]), np.eye(3, dtype=dtype))
    for name in HARD_NAMES:
        shown = ascii(name if isinstance(name, str) else name.decode("utf-8", "surrogateescape"))
        for args, message in (((name, "dense"), "Unsupported function: "), (("exp", name), "Unknown method: ")):
            with pytest.raises(RuntimeError) as info:
                m.spmf(*args)
            assert str(info.value) == message + shown + VALID[message.split(":")[0]], args


@pytest.mark.parametrize("cls,dtype", CLASSES, ids=IDS)
@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("value", [np.nan, np.inf, -np.inf])
def test_non_finite_input_is_refused(cls, dtype, method, value):
    # Off the diagonal (element (0, 2), block (0, 1) of a two-atom matrix)
    # and on it: refused before any work, naming the first block in row order.
    for row, col, block in ((0, 2, "(0, 1)"), (2, 2, "(1, 1)")):
        a = np.eye(3, dtype=dtype)
        a[row, col] = a[col, row] = value
        m = matrix_from_dense(cls, full_serial_graph([2, 1]), a)
        with pytest.raises(ValueError) as info:
            m.spmf("exp", method)
        assert str(info.value) == (f"graph_matrix_function: block {block} holds a value that is not finite; "
                                   "f of such a matrix is not defined")


def test_argument_conversion():
    m = matrix_from_dense(lc.BlockSpMat_Double, full_serial_graph([1, 2]), 2 * np.eye(3))
    ref = np.eye(3) / (np.sqrt(2) + 1e-10)
    np.testing.assert_allclose(m.spmf(b"isqrt", method=b"dense").to_dense(), ref, rtol=1e-15)
    np.testing.assert_allclose(m.spmf(func_name="isqrt", verbose=0).to_dense(), ref, rtol=1e-14)
    for bad in [dict(verbose="yes"), dict(method=None), dict(func_name=3)]:
        with pytest.raises(TypeError):
            m.spmf(**({"func_name": "exp"} | bad))


def test_result_outlives_source_and_graph():
    a = random_spd(6, np.complex128, seed=4)
    g = full_serial_graph([3, 3])
    m = matrix_from_dense(lc.BlockSpMat_Complex, g, a)
    f = m.spmf("exp", "dense")
    del m, g
    gc.collect()
    np.testing.assert_allclose(f.to_dense(), sl.expm(a), rtol=1e-12)
    assert f.graph.block_sizes == [3, 3]


# ---- the same result on any number of processes and threads -----------------

SCRIPT = """
import sys
import numpy as np
from mpi4py import MPI
sys.path.insert(0, "tests")
import lorix_core as lc
from helpers import gather_dense, serial_graph
from test_matrix_functions import BAND_ADJ, BAND_SIZES, banded_matrix
comm = MPI.COMM_WORLD
cls, dtype = {classes}
a, off = banded_matrix(dtype)
g = serial_graph(BAND_SIZES, BAND_ADJ, comm)
m = cls(g)
for i in g.owned_global_indices:
    for j in BAND_ADJ[i]:
        m.add_block(i, j, a[off[i]:off[i + 1], off[j]:off[j + 1]])
m.assemble()
out = {{}}
for name in ["isqrt", "exp"]:
    for method in ["dense", "lanczos"]:
        f = m.spmf(name, method)
        out[name + "-" + method] = gather_dense(comm, f.graph, f.to_dense(), BAND_SIZES)
if comm.rank == 0:
    np.savez(sys.argv[1], **out)
"""


@pytest.mark.parametrize("cls,dtype", CLASSES, ids=IDS)
def test_identical_on_any_processes_and_threads(tmp_path, cls, dtype):
    classes = "lc.BlockSpMat_Double, np.float64" if dtype == np.float64 else "lc.BlockSpMat_Complex, np.complex128"
    script = tmp_path / "run.py"
    script.write_text(SCRIPT.format(classes=classes))
    a, off = banded_matrix(dtype)
    results = {}
    for nprocs, threads in [(None, 1), (None, 2), (None, 3), (None, 8), (2, 1), (2, 4), (3, 1), (3, 4)]:
        path = tmp_path / f"out-{nprocs}-{threads}.npz"
        proc = run_python([str(script), str(path)], nprocs=nprocs, timeout=200,
                          env={"OMP_NUM_THREADS": str(threads)})
        assert proc.returncode == 0, proc.stderr[-3000:]
        results[nprocs, threads] = dict(np.load(path))
    first = results[None, 1]
    for key, got in results.items():
        for name in first:
            np.testing.assert_array_equal(got[name], first[name], err_msg=f"{key} {name}")
    for name in first:
        ref = neighbourhood_rows(name.split("-")[0], a, off, BAND_ADJ)
        assert relative_error(first[name], ref) < 1e-8


def test_guide_locality_example_prints_its_figures():
    # The guide's Löwdin example: the figures it quotes are what it prints.
    text = (ROOT / "docs" / "guide.md").read_text()
    shown = text.index("```text\nreach 2.5:")
    start = text.rindex("```python\n", 0, shown) + len("```python\n")
    code = text[start:text.index("```", start)]
    expected = text[shown + len("```text\n"):text.index("```", shown + 8)]
    proc = run_python(code, timeout=300)
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert proc.stdout == expected
