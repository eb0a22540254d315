"""Sums (add, axpy) and transpose of block matrices on one process."""
import gc

import numpy as np
import pytest

import lorix_core as lc
from helpers import fill_blocks, gather_dense, global_pattern, serial_graph

CLASSES = [(lc.BlockSpMat_Double, False), (lc.BlockSpMat_Complex, True)]
IDS = ["double", "complex"]

SIZES = [2, 1, 3, 2]
N = len(SIZES)
BASE = [(0, 0), (0, 1), (1, 1), (1, 3), (2, 0), (2, 2), (3, 2), (3, 3)]
SUBSET = [(0, 1), (2, 2), (3, 3)]
EXTRA = [(0, 3), (1, 0), (3, 1)]


def graph_of(blocks, sizes=SIZES):
    return serial_graph(sizes, [sorted({j for i, j in blocks if i == r}) for r in range(len(sizes))])


def matrix(cls, cplx, blocks, seed, graph=None, sizes=SIZES):
    g = graph if graph is not None else graph_of(blocks, sizes)
    m = cls(g)
    return m, fill_blocks(m, blocks, sizes, cplx, seed)


def dense(m, sizes=SIZES):
    return gather_dense(None, m.graph, m.to_dense(), sizes)


@pytest.mark.parametrize("cls,cplx", CLASSES, ids=IDS)
@pytest.mark.parametrize("alpha,beta", [(1.0, 1.0), (2, -1), (0.5, 0.0), (0.0, 3.0)])
def test_add_matches_numpy_and_leaves_operands(cls, cplx, alpha, beta):
    A, DA = matrix(cls, cplx, BASE, 1)
    B, DB = matrix(cls, cplx, BASE, 2, graph=A.graph)
    C = A.add(B, alpha, beta)
    np.testing.assert_allclose(dense(C), alpha * DA + beta * DB, rtol=1e-14, atol=1e-14)
    assert C.graph is not A.graph
    np.testing.assert_array_equal(dense(A), DA)
    np.testing.assert_array_equal(dense(B), DB)
    np.testing.assert_allclose(dense(A.add(A)), 2 * DA)


@pytest.mark.parametrize("cls,cplx", CLASSES, ids=IDS)
@pytest.mark.parametrize("case", ["equal", "contained", "union", "self", "zero"])
def test_axpy_cases_match_numpy(cls, cplx, case):
    alpha = (0.75 - 0.5j) if cplx else -1.25
    A, DA = matrix(cls, cplx, BASE, 3)
    g0 = A.graph
    if case == "equal":
        X, DX = matrix(cls, cplx, BASE, 4, graph=g0)
    elif case == "contained":
        X, DX = matrix(cls, cplx, SUBSET, 4)
    elif case == "union":
        X, DX = matrix(cls, cplx, SUBSET + EXTRA, 4)
    elif case == "self":
        X, DX = A, DA
    else:
        alpha = 0.0
        X, _ = matrix(cls, cplx, [(0, 1), (1, 0)], 4, sizes=[1, 1])  # row count differs: never looked at
        DX = 0 * DA
    A.axpy(alpha, X)
    np.testing.assert_allclose(dense(A), DA + alpha * DX, rtol=1e-14, atol=1e-14)
    if case == "union":
        assert A.graph is not g0
        assert global_pattern(None, A, N) == sorted(set(BASE) | set(SUBSET + EXTRA))
        # A block only in A, here (0, 0), keeps its exact values (beta is 1).
        assert (0, 0) not in SUBSET + EXTRA
        np.testing.assert_array_equal(A.get_block(0, 0), DA[:2, :2])
    else:
        assert A.graph is g0
        assert global_pattern(None, A, N) == sorted(BASE)


@pytest.mark.parametrize(
    "call,exc,message",
    [
        (lambda D, C: D(graph_of(BASE)).axpy(1.0, D(graph_of(BASE[:2], SIZES[:3]))),
         RuntimeError, "Matrix row count mismatch in axpby"),
        (lambda D, C: D(graph_of(BASE)).axpy(1.0, D(graph_of(BASE, [2, 1, 3, 1]))),
         RuntimeError, "Matrix layout mismatch in axpby"),
        (lambda D, C: (lambda A: A.add(D(graph_of(BASE))))(D(graph_of(BASE))),
         RuntimeError, "General addition with different graphs not yet implemented"),
        (lambda D, C: D(graph_of(BASE)).axpy(1.0, C(graph_of(BASE))), TypeError, None),
        (lambda D, C: C(graph_of(BASE)).axpy(1.0, D(graph_of(BASE))), TypeError, None),
        (lambda D, C: (lambda A: A.add(A, alpha=1j))(C(graph_of(BASE))), TypeError, None),
        (lambda D, C: D(graph_of(BASE)).axpy(alpha=1.0, X=None), TypeError, None),
    ],
    ids=["row-count", "block-size", "add-other-graph", "axpy-complex-into-double",
         "axpy-double-into-complex", "add-complex-alpha", "axpy-keywords"],
)
def test_sum_errors(call, exc, message):
    with pytest.raises(exc) as err:
        call(lc.BlockSpMat_Double, lc.BlockSpMat_Complex)
    if message:
        assert message in str(err.value)


def test_failed_axpy_changes_nothing():
    A, DA = matrix(lc.BlockSpMat_Double, False, BASE, 5)
    X, _ = matrix(lc.BlockSpMat_Double, False, BASE + EXTRA, 6, sizes=[2, 1, 3, 1])
    g0 = A.graph
    with pytest.raises(RuntimeError, match="layout mismatch"):
        A.axpy(1.0, X)
    assert A.graph is g0
    np.testing.assert_array_equal(dense(A), DA)


@pytest.mark.parametrize("cls,cplx", CLASSES, ids=IDS)
def test_transpose_matches_numpy_and_is_its_own_inverse(cls, cplx):
    A, DA = matrix(cls, cplx, BASE + EXTRA, 7)
    T = A.transpose()
    np.testing.assert_array_equal(dense(T), DA.conj().T)
    assert global_pattern(None, T, N) == sorted((j, i) for i, j in BASE + EXTRA)
    # The rectangular block (3, 2) of shape 2 x 3 becomes a 3 x 2 block at (2, 3).
    np.testing.assert_array_equal(T.get_block(2, 3), A.get_block(3, 2).conj().T)
    TT = T.transpose()
    np.testing.assert_array_equal(dense(TT), DA)
    assert global_pattern(None, TT, N) == global_pattern(None, A, N)
    np.testing.assert_array_equal(dense(A), DA)


@pytest.mark.parametrize("cls,cplx", CLASSES, ids=IDS)
def test_transpose_of_empty_matrix_and_zero_size_blocks(cls, cplx):
    empty = cls(graph_of([]))
    T = empty.transpose()
    assert T.graph.block_sizes == SIZES and T.local_nnz == 0 and list(T.row_ptr) == [0] * (N + 1)
    sizes = [2, 0, 3]
    blocks = [(0, 0), (0, 1), (1, 2), (2, 0)]
    A, DA = matrix(cls, cplx, blocks, 8, sizes=sizes)
    T = A.transpose()
    assert T.graph.block_sizes == sizes
    assert global_pattern(None, T, 3) == sorted((j, i) for i, j in blocks)
    np.testing.assert_array_equal(dense(T, sizes), DA.conj().T)


def test_graph_lifetimes_across_union_and_transpose():
    A, DA = matrix(lc.BlockSpMat_Double, False, BASE, 9)
    X, DX = matrix(lc.BlockSpMat_Double, False, EXTRA, 10)
    g = A.graph
    sharer = lc.BlockSpMat_Double(A.graph)  # shares A's graph, no Python reference to it
    sharer.add_block(0, 0, np.ones((2, 2)))
    v = lc.DistVector_Double(g)
    A.axpy(2.0, X)
    assert A.graph is not g and A.graph is A.graph
    del g
    gc.collect()
    junk = [np.random.rand(64) for _ in range(200)]  # reuse of freed memory shows up as wrong sizes
    assert sharer.graph.block_sizes == SIZES
    expect = np.zeros_like(DA)
    expect[:2, :2] = 1.0
    np.testing.assert_array_equal(dense(sharer), expect)
    assert np.asarray(v).shape == (sum(SIZES),)
    v.sync_ghosts()
    np.testing.assert_allclose(dense(A), DA + 2.0 * DX)

    gt = lc.DistGraph()
    gt.construct_serial(N, SIZES, [sorted({j for i, j in BASE if i == r}) for r in range(N)])
    B = lc.BlockSpMat_Double(gt)
    DB = fill_blocks(B, BASE, SIZES, False, 11)
    T = B.transpose()
    tg = T.graph
    del B, gt
    gc.collect()
    junk += [np.random.rand(64) for _ in range(200)]
    np.testing.assert_array_equal(dense(T), DB.T)
    assert tg is T.graph and tg.block_sizes == SIZES
    del T
    gc.collect()
    assert tg.block_sizes == SIZES  # the Python graph object keeps its graph alive
