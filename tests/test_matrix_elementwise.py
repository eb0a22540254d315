"""Block matrices on one process: scaling, shifts, diagonals, conjugation,
real and imaginary parts, duplicates and block filtering against NumPy, and
the lifetime of graphs shared or replaced by these operations."""
import gc
import math

import numpy as np
import pytest

import lorix_core as lc
from helpers import dense_from_blocks, matrix_from_blocks, run_python, serial_graph

SIZES = [2, 3, 1, 4, 2]
# Block row 1 has no diagonal block; (0, 1) is rectangular.
ADJ = [[0, 1, 4], [0, 2], [2, 3], [1, 3], [0, 4]]
OFF = np.concatenate([[0], np.cumsum(SIZES)])
N = OFF[-1]
CLASSES = [(lc.BlockSpMat_Double, np.float64), (lc.BlockSpMat_Complex, np.complex128)]
VECTOR = {np.float64: lc.DistVector_Double, np.complex128: lc.DistVector_Complex}
IDS = ["double", "complex"]


def make_graph(sizes=SIZES, adj=ADJ):
    return serial_graph(sizes, adj)


def random_blocks(dtype, seed=3):
    """{(row, col): block} for every stored block; block (2, 3) has norm exactly 5."""
    rng = np.random.default_rng(seed)
    blocks = {}
    for r, cols in enumerate(ADJ):
        for c in cols:
            b = rng.standard_normal((SIZES[r], SIZES[c])) * (1 + r + c)
            if dtype == np.complex128:
                b = b + 1j * rng.standard_normal(b.shape)
            blocks[r, c] = b
    blocks[2, 3] = np.zeros((1, 4), dtype=dtype)
    blocks[2, 3][0, 1], blocks[2, 3][0, 3] = 3.0, 4.0
    return blocks


def dense_of(blocks):
    return dense_from_blocks(SIZES, blocks, next(iter(blocks.values())).dtype)


def build(cls, blocks, graph=None):
    return matrix_from_blocks(cls, graph if graph is not None else make_graph(), blocks)


@pytest.fixture(params=CLASSES, ids=IDS)
def case(request):
    cls, dtype = request.param
    blocks = random_blocks(dtype)
    return cls, dtype, blocks, build(cls, blocks)


def test_in_place_operations_match_numpy(case):
    cls, dtype, blocks, A = case
    ref = dense_of(blocks)
    alpha = -1.5 + 0.25j if dtype == np.complex128 else -1.5
    A.scale(alpha)
    ref = ref * alpha
    np.testing.assert_allclose(A.to_dense(), ref, rtol=1e-15)

    beta = 2.0 - 1j if dtype == np.complex128 else 2.0
    A.shift(beta)
    for i in range(len(SIZES)):
        if i in ADJ[i]:
            for d in range(SIZES[i]):
                ref[OFF[i] + d, OFF[i] + d] += beta
    np.testing.assert_allclose(A.to_dense(), ref, rtol=1e-15)

    # Entry i of v goes to the whole diagonal of block row i; the entries past
    # the block-row count must not be read.
    v = VECTOR[dtype](make_graph())
    buf = np.asarray(v)
    assert v.local_size == N > len(SIZES)
    buf[:] = 1000.0
    buf[:len(SIZES)] = np.arange(1, len(SIZES) + 1) * (1 + 1j if dtype == np.complex128 else 1)
    A.add_diagonal(v)
    for i in range(len(SIZES)):
        if i in ADJ[i]:
            for d in range(SIZES[i]):
                ref[OFF[i] + d, OFF[i] + d] += buf[i]
    np.testing.assert_allclose(A.to_dense(), ref, rtol=1e-15)

    before = A.to_dense()
    A.conjugate()
    np.testing.assert_array_equal(A.to_dense(), before.conj())
    A.conjugate()
    np.testing.assert_array_equal(A.to_dense(), before)
    np.testing.assert_array_equal(np.asarray(v), buf)


@pytest.mark.parametrize("cls,dtype", CLASSES, ids=IDS)
def test_scale_by_zero_and_accepted_scalars(cls, dtype):
    A = build(cls, random_blocks(dtype))
    A.scale(2)  # an int converts
    if dtype == np.complex128:
        A.scale(1j)
        A.shift(2)
    A.scale(0)
    assert not A.to_dense().any()
    assert A.local_nnz == sum(SIZES[r] * SIZES[c] for r, cols in enumerate(ADJ) for c in cols)


@pytest.mark.parametrize("cls,dtype", CLASSES, ids=IDS)
def test_real_and_imag_recombine(cls, dtype):
    blocks = random_blocks(dtype)
    A = build(cls, blocks)
    Re, Im = A.real(), A.imag()
    assert type(Re) is lc.BlockSpMat_Double and type(Im) is lc.BlockSpMat_Double
    for M in (Re, Im):
        assert M.graph is A.graph
        np.testing.assert_array_equal(M.row_ptr, A.row_ptr)
        np.testing.assert_array_equal(M.col_ind, A.col_ind)
    ref = dense_of(blocks)
    np.testing.assert_array_equal(Re.to_dense(), ref.real)
    np.testing.assert_array_equal(Im.to_dense(), ref.imag)  # zeros for a double matrix
    np.testing.assert_array_equal(Re.to_dense() + 1j * Im.to_dense(), ref)
    # New storage: changing a part leaves the source alone.
    Re.scale(0.0)
    np.testing.assert_array_equal(A.to_dense(), ref)


@pytest.mark.parametrize("flag,shares", [(True, False), (False, True), (None, True), (1, False), (np.bool_(True), False)])
@pytest.mark.parametrize("cls,dtype", CLASSES, ids=IDS)
def test_duplicate(cls, dtype, flag, shares):
    blocks = random_blocks(dtype)
    A = build(cls, blocks)
    B = A.duplicate(flag)
    assert type(B) is cls
    assert (B.graph is A.graph) == shares
    assert B.graph.block_sizes == A.graph.block_sizes
    np.testing.assert_array_equal(B.to_dense(), dense_of(blocks))
    B.shift(1.0)
    np.testing.assert_array_equal(A.to_dense(), dense_of(blocks))


def test_operations_on_a_matrix_without_blocks():
    g = make_graph(adj=[[] for _ in SIZES])
    for cls, dtype in CLASSES:
        A = cls(g)
        A.scale(3.0)
        A.shift(1.0)
        A.add_diagonal(VECTOR[dtype](g))
        A.conjugate()
        A.filter_blocks(1.0)
        for M in (A, A.real(), A.imag(), A.duplicate(True)):
            assert M.local_nnz == 0 and list(M.row_ptr) == [0] * (len(SIZES) + 1)
            assert not M.to_dense().any()


# ---- errors and argument conversion ---------------------------------------

def small_vector(dtype):
    # 3 owned scalars for 5 block rows.
    return VECTOR[dtype](make_graph([1, 1, 1], [[0], [1], [2]]))


ERRORS = [
    ("add_diagonal too small", lambda A, dt: A.add_diagonal(small_vector(dt)), RuntimeError,
     "Vector size too small for add_diagonal"),
    ("add_diagonal other class", lambda A, dt: A.add_diagonal(
        VECTOR[np.complex128 if dt == np.float64 else np.float64](make_graph())), TypeError, None),
    ("add_diagonal None", lambda A, dt: A.add_diagonal(None), TypeError, None),
    ("scale str", lambda A, dt: A.scale("2"), TypeError, None),
    ("shift None", lambda A, dt: A.shift(None), TypeError, None),
    ("duplicate no flag", lambda A, dt: A.duplicate(), TypeError, None),
    ("duplicate keyword", lambda A, dt: A.duplicate(copy_graph=True), TypeError, None),
    ("duplicate str flag", lambda A, dt: A.duplicate("yes"), TypeError, None),
    ("filter keyword", lambda A, dt: A.filter_blocks(threshold=0.1), TypeError, None),
    ("filter complex", lambda A, dt: A.filter_blocks(1j), TypeError, None),
    ("filter str", lambda A, dt: A.filter_blocks("0.1"), TypeError, None),
    ("save None", lambda A, dt: A.save_matrix_market(None), TypeError, None),
]


@pytest.mark.parametrize("name,call,exc,text", ERRORS, ids=[e[0] for e in ERRORS])
@pytest.mark.parametrize("cls,dtype", CLASSES, ids=IDS)
def test_errors_change_nothing(cls, dtype, name, call, exc, text):
    blocks = random_blocks(dtype)
    A = build(cls, blocks)
    g = A.graph
    with pytest.raises(exc) as info:
        call(A, dtype)
    if text is not None:
        assert str(info.value) == text
    assert A.graph is g
    np.testing.assert_array_equal(A.to_dense(), dense_of(blocks))


def test_complex_scalar_refused_by_the_double_class():
    A = build(lc.BlockSpMat_Double, random_blocks(np.float64))
    for call in (A.scale, A.shift):
        with pytest.raises(TypeError):
            call(1j)


def test_add_diagonal_accepts_one_scalar_per_block_row():
    g1 = make_graph([1] * len(SIZES), [[i] for i in range(len(SIZES))])
    for cls, dtype in CLASSES:
        A = build(cls, random_blocks(dtype))
        v = VECTOR[dtype](g1)
        assert v.local_size == len(SIZES)
        np.asarray(v)[:] = 1.0
        before = A.to_dense()
        A.add_diagonal(v)
        diag = np.zeros(N)
        for i in range(len(SIZES)):
            if i in ADJ[i]:
                diag[OFF[i]:OFF[i + 1]] = 1.0
        np.testing.assert_array_equal(A.to_dense(), before + np.diag(diag))


# ---- block filtering --------------------------------------------------------

def kept_after(blocks, t):
    return {k: b for k, b in blocks.items() if np.linalg.norm(b) >= t}


@pytest.mark.parametrize("t", [1e-300, 5.0, "median", 1e300, math.inf, math.nan])
def test_filter_keeps_exactly_the_blocks_with_norm_at_least_t(case, t):
    cls, dtype, blocks, A = case
    norms = {k: np.linalg.norm(b) for k, b in blocks.items()}
    if t == "median":
        t = float(np.median(list(norms.values()))) * 1.0001
    # Only block (2, 3) sits on a boundary: its norm is exactly 5.
    assert all(abs(n - 5.0) > 1e-9 for k, n in norms.items() if k != (2, 3))
    old = A.graph
    A.filter_blocks(t)
    kept = kept_after(blocks, t) if not math.isnan(t) else {}
    if t == 5.0:
        assert (2, 3) in kept
    ref = dense_of({**{k: np.zeros_like(b) for k, b in blocks.items()}, **kept})
    np.testing.assert_array_equal(A.to_dense(), ref)
    # The structure is exactly the kept blocks, on a new graph.
    assert A.graph is not old
    assert A.graph.block_sizes == SIZES and A.graph.owned_global_indices == list(range(len(SIZES)))
    expect_ptr = np.cumsum([0] + [sum((r, c) in kept for c in ADJ[r]) for r in range(len(SIZES))])
    np.testing.assert_array_equal(A.row_ptr, expect_ptr)
    np.testing.assert_array_equal(A.col_ind, [c for r in range(len(SIZES)) for c in ADJ[r] if (r, c) in kept])
    assert A.local_nnz == sum(b.size for b in kept.values())
    # The replaced graph is untouched and still serves new matrices.
    assert old.block_sizes == SIZES
    np.testing.assert_array_equal(cls(old).row_ptr, np.cumsum([0] + [len(a) for a in ADJ]))


@pytest.mark.parametrize("t", [0.0, -1.0, -math.inf])
def test_filter_with_non_positive_threshold_changes_nothing(case, t):
    cls, dtype, blocks, A = case
    g = A.graph
    A.filter_blocks(t)
    assert A.graph is g
    np.testing.assert_array_equal(A.to_dense(), dense_of(blocks))
    np.testing.assert_array_equal(A.col_ind, [c for a in ADJ for c in a])


def test_filter_uses_norms_kept_up_to_date(case):
    """scale must rescale a valid norm cache, shift must invalidate it."""
    cls, dtype, blocks, A = case
    A.filter_blocks(1e-300)  # the norm cache is valid from here on
    A.scale(-3.0)
    blocks = {k: -3.0 * b for k, b in blocks.items()}
    t = float(np.median([np.linalg.norm(b) for b in blocks.values()])) * 1.0001
    A.filter_blocks(t)
    kept = kept_after(blocks, t)
    assert 0 < len(kept) < len(blocks)
    assert A.local_nnz == sum(b.size for b in kept.values())

    A.shift(1000.0)  # every remaining diagonal block now has a large norm
    for (r, c), b in kept.items():
        if r == c:
            kept[r, c] = b + 1000.0 * np.eye(SIZES[r])
    A.filter_blocks(500.0)
    survivors = {k for k, b in kept.items() if np.linalg.norm(b) >= 500.0}
    assert survivors and all(r == c for r, c in survivors)
    assert A.local_nnz == sum(kept[k].size for k in survivors)
    np.testing.assert_allclose(A.to_dense(), dense_of({**{k: 0 * b for k, b in blocks.items()},
                                                       **{k: kept[k] for k in survivors}}), rtol=1e-15)


def test_filter_twice_and_reuse_of_the_filtered_matrix(case):
    cls, dtype, blocks, A = case
    t = 5.0
    A.filter_blocks(t)
    first, dense = A.graph, A.to_dense()
    A.filter_blocks(t)
    assert A.graph is not first
    np.testing.assert_array_equal(A.to_dense(), dense)
    # The filtered matrix works with everything else here.
    A.shift(1.0)
    B = A.duplicate(True)
    R = A.real()
    np.testing.assert_array_equal(B.to_dense(), A.to_dense())
    np.testing.assert_array_equal(R.col_ind, A.col_ind)


def test_filter_that_empties_rows_leaves_them_owned():
    A = build(lc.BlockSpMat_Double, random_blocks(np.float64))
    A.filter_blocks(math.inf)
    assert A.local_nnz == 0 and list(A.row_ptr) == [0] * (len(SIZES) + 1)
    assert A.graph.owned_global_indices == list(range(len(SIZES)))
    assert A.graph.block_sizes == SIZES
    assert A.to_dense().shape == (N, N)


FILTER_SCRIPT = """
import hashlib, sys
import numpy as np
sys.path.insert(0, "tests")
import lorix_core as lc
from helpers import serial_graph
out = []
for n in (300, 2500):  # 900 and 7500 stored blocks: below and above the size where threads start
    rng = np.random.default_rng(n)
    sizes = [int(s) for s in rng.integers(1, 4, n)]
    adj = [sorted({i, (i + 1) % n, (i + 7) % n}) for i in range(n)]
    blocks = {(i, j): rng.standard_normal((sizes[i], sizes[j])) * rng.uniform(0.1, 10) for i in range(n) for j in adj[i]}
    A = lc.BlockSpMat_Double(serial_graph(sizes, adj))
    for (i, j), b in blocks.items():
        A.add_block(i, j, b)
    A.assemble()
    t = float(np.median([np.linalg.norm(b) for b in blocks.values()]))
    A.filter_blocks(t)
    kept = [[j for j in adj[i] if np.linalg.norm(blocks[i, j]) >= t] for i in range(n)]
    assert list(A.row_ptr) == list(np.cumsum([0] + [len(k) for k in kept])), n
    assert list(A.col_ind) == [j for k in kept for j in k], n
    assert all(np.array_equal(A.get_block(i, j), blocks[i, j]) for i in range(n) for j in kept[i]), n
    assert A.local_nnz == sum(blocks[i, j].size for i in range(n) for j in kept[i]), n
    out.append(hashlib.sha256(A.get_values().tobytes()).hexdigest()[:16])
print(" ".join(out))
"""


def test_filter_on_one_and_four_threads_keeps_the_blocks_numpy_keeps():
    runs = [run_python(FILTER_SCRIPT, env={"OMP_NUM_THREADS": t}) for t in ("1", "4")]
    for r in runs:
        assert r.returncode == 0, r.stderr
    assert runs[0].stdout == runs[1].stdout


# ---- graph lifetimes ----------------------------------------------------------

@pytest.mark.parametrize("cls,dtype", CLASSES, ids=IDS)
def test_graph_taken_before_filtering_outlives_the_matrix(cls, dtype):
    blocks = random_blocks(dtype)
    A = build(cls, blocks)
    g = A.graph
    v = VECTOR[dtype](g)
    shared = A.duplicate(False)
    A.filter_blocks(5.0)
    assert A.graph is not g and shared.graph is g
    owned_graph = A.graph
    del A
    gc.collect()
    # The old graph serves its other users unchanged ...
    assert g.block_sizes == SIZES
    np.testing.assert_array_equal(shared.to_dense(), dense_of(blocks))
    np.testing.assert_array_equal(cls(g).col_ind, [c for a in ADJ for c in a])
    v.sync_ghosts()
    assert v.local_size == N
    # ... and the graph made by filtering outlives its matrix as well.
    assert owned_graph.block_sizes == SIZES
    assert cls(owned_graph).local_nnz == sum(b.size for b in kept_after(blocks, 5.0).values())


@pytest.mark.parametrize("cls,dtype", CLASSES, ids=IDS)
def test_results_sharing_a_graph_outlive_their_source(cls, dtype):
    blocks = random_blocks(dtype)
    ref = dense_of(blocks)
    A = build(cls, blocks)
    B, R, I = A.duplicate(False), A.real(), A.imag()
    del A
    gc.collect()
    np.testing.assert_array_equal(B.to_dense(), ref)
    np.testing.assert_array_equal(R.to_dense() + 1j * I.to_dense(), ref)

    # Parts of a matrix that owns its graph (filtered, duplicated with a
    # graph copy), taken from temporaries that are gone at once.
    R2 = build(cls, blocks).duplicate(True).real()
    IT = build(cls, blocks).transpose().imag()
    A = build(cls, blocks)
    A.filter_blocks(5.0)
    I2 = A.imag()
    B2 = A.duplicate(False)
    del A
    gc.collect()
    np.testing.assert_array_equal(R2.to_dense(), ref.real)
    np.testing.assert_array_equal(IT.to_dense(), ref.conj().T.imag)
    kept = dense_of({**{k: np.zeros_like(b) for k, b in blocks.items()}, **kept_after(blocks, 5.0)})
    np.testing.assert_array_equal(I2.to_dense(), kept.imag)
    np.testing.assert_array_equal(B2.to_dense(), kept)
    B2.filter_blocks(1e300)
    np.testing.assert_array_equal(I2.to_dense(), kept.imag)
