"""Sparse-times-sparse products on one process: op(A) op(B) against NumPy,
the three threshold tests, the hash-table limits and the Python arguments."""
import gc

import numpy as np
import pytest

import lorix_core as lc
from helpers import (check_thresholded_product, dense_from_blocks, gather_dense, global_pattern, graded,
                     matrix_from_blocks, op, op_pattern, product_pattern, random_blocks, run_python, scalar_classes,
                     serial_graph, threshold_between_block_norms)

# Row sizes up to 10 take the fixed-size gemm kernels, 11 to 17 take BLAS;
# inner sizes mix both. Row 2 of A stores no block.
SIZES = [1, 4, 5, 9, 13, 16, 17, 5, 4, 2, 11, 3]
N = len(SIZES)
OFF = np.concatenate([[0], np.cumsum(SIZES)]).astype(int)
ADJ_A = [sorted({i, (i + 1) % N, (i + 5) % N}) if i != 2 else [] for i in range(N)]
ADJ_B = [sorted({i, (2 * i + 3) % N, (i + 7) % N}) for i in range(N)]
CLASSES = scalar_classes()
FLAGS = [(False, False), (True, False), (False, True), (True, True)]


def operand(kind, adj, seed, grade=False):
    """(graph, matrix, dense) of random blocks on the adjacency; graded blocks
    are scaled by factors from 1 down to 1e-3, so thresholds bite."""
    dtype, _, _, cls = CLASSES[kind]
    blocks = random_blocks(SIZES, adj, dtype, seed)
    if grade:
        blocks = graded(blocks, seed + 100)
    g = serial_graph(SIZES, adj)
    return g, matrix_from_blocks(cls, g, blocks), dense_from_blocks(SIZES, blocks, dtype)


def dense(m, sizes=SIZES):
    return gather_dense(None, m.graph, m.to_dense(), sizes)


def assert_close(got, ref):
    np.testing.assert_allclose(got, ref, rtol=1e-12, atol=1e-12 * np.abs(ref).max())


@pytest.mark.parametrize("transA,transB", FLAGS)
@pytest.mark.parametrize("kind", CLASSES)
def test_product_matches_numpy(kind, transA, transB):
    ga, A, da = operand(kind, ADJ_A, 1)
    gb, B, db = operand(kind, ADJ_B, 2)
    C = A.spmm(B, 0.0, transA, transB)
    assert_close(dense(C), op(da, transA) @ op(db, transB))
    # Threshold 0 keeps exactly the blocks that some product reaches.
    pa, pb = op_pattern(ADJ_A, transA), op_pattern(ADJ_B, transB)
    assert set(global_pattern(None, C, N)) == product_pattern(pa, pb)
    assert type(C) is type(A)


@pytest.mark.parametrize("transA", [False, True])
@pytest.mark.parametrize("kind", CLASSES)
def test_spmm_self_is_spmm_with_itself(kind, transA):
    _, A, da = operand(kind, ADJ_A, 3, grade=True)
    for t in (0.0, 0.05):
        mine, other = A.spmm_self(t, transA), A.spmm(A, t, transA, False)
        assert mine.to_dense().tobytes() == other.to_dense().tobytes()
        assert list(mine.col_ind) == list(other.col_ind)
    assert_close(dense(A.spmm_self(0.0, transA)), op(da, transA) @ da)


@pytest.mark.parametrize("kind", CLASSES)
def test_result_is_a_full_matrix_after_its_sources_are_gone(kind):
    dtype, vcls, _, _ = CLASSES[kind]
    ga, A, da = operand(kind, ADJ_A, 4)
    gb, B, db = operand(kind, ADJ_B, 5)
    C = A.spmm(B, 0.0)
    del A, B, ga, gb
    gc.collect()
    ref = da @ db
    assert_close(dense(C), ref)
    x, y = vcls(C.graph), vcls(C.graph)
    np.asarray(x)[:] = np.random.default_rng(6).standard_normal(OFF[-1])
    C.mult(x, y)
    assert_close(np.asarray(y), ref @ np.asarray(x)[:OFF[-1]])
    assert_close(dense(C.transpose()), ref.conj().T)
    assert_close(dense(C.spmm(C, 0.0)), ref @ ref)
    assert_close(dense(C.spmm_self(0.0, True)), ref.conj().T @ ref)


@pytest.mark.parametrize("transA,transB", [(False, False), (True, True)])
@pytest.mark.parametrize("fraction", [0.3, 0.7])
@pytest.mark.parametrize("kind", CLASSES)
def test_positive_threshold_drops_only_what_its_tests_allow(kind, fraction, transA, transB):
    _, A, da = operand(kind, ADJ_A, 7, grade=True)
    _, B, db = operand(kind, ADJ_B, 8, grade=True)
    oa, ob = op(da, transA), op(db, transB)
    pa, pb = op_pattern(ADJ_A, transA), op_pattern(ADJ_B, transB)
    exact = oa @ ob
    t = threshold_between_block_norms(exact, SIZES, fraction)
    C = A.spmm(B, t, transA, transB)
    got, kept = dense(C), set(global_pattern(None, C, N))
    check_thresholded_product(got, kept, oa, pa, ob, pb, SIZES, t)
    full = set(global_pattern(None, A.spmm(B, 0.0, transA, transB), N))
    assert kept < full and not np.allclose(got, exact)


@pytest.mark.parametrize("kind", CLASSES)
def test_nan_threshold_keeps_no_block(kind):
    _, A, _ = operand(kind, ADJ_A, 9)
    C = A.spmm_self(float("nan"))
    assert C.local_nnz == 0 and len(C.col_ind) == 0
    assert not C.to_dense().any()


@pytest.mark.parametrize("threshold,kept", [(0.0, False), (-1.0, True)])
def test_columns_reached_only_through_zero_blocks(threshold, kept):
    # Row 0 reaches column 2 only through the zero block (0, 1).
    sizes = [2, 3, 2]
    g = serial_graph(sizes, [[0, 1], [1, 2], [2]])
    A = lc.BlockSpMat_Double(g)
    A.add_block(0, 0, np.ones((2, 2)))
    A.add_block(1, 1, np.ones((3, 3)))
    A.add_block(1, 2, np.ones((3, 2)))
    A.add_block(2, 2, np.ones((2, 2)))
    A.assemble()
    C = A.spmm_self(threshold)
    assert ((0, 2) in global_pattern(None, C, 3)) == kept
    np.testing.assert_array_equal(dense(C, sizes), A.to_dense() @ A.to_dense())


@pytest.mark.parametrize("kind", CLASSES)
def test_norms_follow_values_changed_between_products(kind):
    # The first product fills the norm caches; new values written afterwards
    # (add_block into a stored block) must count in the second product.
    dtype = CLASSES[kind][0]
    _, A, da = operand(kind, ADJ_A, 10, grade=True)
    t = 0.05
    small = 1e-9 * np.ones((SIZES[0], SIZES[1]), dtype=dtype)
    large = 3.0 * np.ones((SIZES[0], SIZES[1]), dtype=dtype)
    for values in (small, large):
        A.spmm_self(t)
        A.add_block(0, 1, values, lc.AssemblyMode.INSERT)
        da[OFF[0]:OFF[1], OFF[1]:OFF[2]] = values
        C = A.spmm_self(t)
        pa = op_pattern(ADJ_A, False)
        check_thresholded_product(dense(C), set(global_pattern(None, C, N)), da, pa, da, pa, SIZES, t)


def one_row_graph(n, row):
    """n blocks of size 1; row 0 stores the blocks of `row`, the others nothing."""
    return serial_graph([1] * n, [row] + [[] for _ in range(n - 1)])


@pytest.mark.parametrize("columns,fails", [(5735, False), (5736, True)])
def test_symbolic_row_capacity(columns, fails):
    # Row 0 of A reaches every column of row 0 of B = A. A negative threshold
    # keeps every reached column, whatever the values.
    A = lc.BlockSpMat_Double(one_row_graph(columns, list(range(columns))))
    if fails:
        with pytest.raises(RuntimeError, match="^Row density exceeds symbolic hash table capacity$"):
            A.spmm_self(-1.0)
    else:
        C = A.spmm_self(-1.0)
        assert list(C.row_ptr[:2]) == [0, columns]


def test_columns_sharing_a_home_slot():
    # 5 and 8197 share their low 13 bits: the second takes the next slot.
    n = 8198
    g = serial_graph([1] * n, [[5, 8197]] + [[5] if i == 5 else [8197] if i == 8197 else [] for i in range(1, n)])
    A = lc.BlockSpMat_Double(g)
    for (i, j), v in {(0, 5): 2.0, (0, 8197): 3.0, (5, 5): 5.0, (8197, 8197): 7.0}.items():
        A.add_block(i, j, np.array([[v]]))
    A.assemble()
    C = A.spmm_self(0.0)
    cols = [C.graph.get_local_index(j) for j in (5, 8197)]
    assert list(C.row_ptr[:2]) == [0, 2]
    assert C.get_block(0, cols[0])[0, 0] == 10.0 and C.get_block(0, cols[1])[0, 0] == 21.0


@pytest.mark.parametrize("sizes,adj,message", [
    (SIZES[:-1] + [4], ADJ_B, "block 11 has size 3 as a column of A but 4 as a row of B"),
    (SIZES + [2], ADJ_B + [[]], r"distributed over the ranks as \[0, 13\] but A's block columns as \[0, 12\]"),
])
def test_operands_of_different_layouts_are_refused(sizes, adj, message):
    _, A, _ = operand("double", ADJ_A, 11)
    B = lc.BlockSpMat_Double(serial_graph(sizes, adj))
    with pytest.raises(ValueError, match=message):
        A.spmm(B, 0.0)
    with pytest.raises(ValueError, match=message):
        A.spmm(B, 0.0, True, True)


def test_python_arguments():
    _, A, da = operand("double", ADJ_A, 12)
    ref = dense(A.spmm(A, 0.0))
    for C in (A.spmm(A, 0), A.spmm(B=A, threshold=0.0, transA=None, transB=0), A.spmm_self(threshold=0)):
        np.testing.assert_array_equal(dense(C), ref)
    np.testing.assert_array_equal(dense(A.spmm_self(0.0, transA=np.bool_(True))), dense(A.spmm(A, 0.0, True)))
    _, Z, _ = operand("complex", ADJ_A, 12)
    for call in (lambda: A.spmm(A, "0"), lambda: A.spmm(None, 0.0), lambda: A.spmm(Z, 0.0),
                 lambda: A.spmm(A), lambda: A.spmm_self(0.0, "yes"), lambda: A.spmm_self(1j)):
        with pytest.raises(TypeError):
            call()


SCRIPT = """
import sys, hashlib
sys.path.insert(0, "tests")
import numpy as np
from helpers import matrix_from_blocks, random_blocks, scalar_classes, serial_graph
from test_spmm import ADJ_A, ADJ_B, SIZES
out = []
for kind in ("double", "complex"):
    dtype, _, _, cls = scalar_classes()[kind]
    A = matrix_from_blocks(cls, serial_graph(SIZES, ADJ_A), random_blocks(SIZES, ADJ_A, dtype, 1))
    B = matrix_from_blocks(cls, serial_graph(SIZES, ADJ_B), random_blocks(SIZES, ADJ_B, dtype, 2))
    for t in (0.0, 0.5):
        C = A.spmm(B, t, True, False)
        out.append(hashlib.sha256(C.to_dense().tobytes() + C.col_ind.tobytes()).hexdigest())
print(" ".join(out))
"""


def test_result_does_not_depend_on_the_thread_count():
    runs = [run_python(SCRIPT, env={"OMP_NUM_THREADS": str(t)}) for t in (1, 3)]
    for r in runs:
        assert r.returncode == 0, r.stderr
    assert runs[0].stdout == runs[1].stdout
