# ranks: 2 3
"""Sparse-times-sparse products across processes: remote rows and blocks,
a rank owning nothing, the reuse of the result's graph, and errors raised on
every rank."""
import numpy as np
import pytest
from mpi4py import MPI

import lorix_core as lc
from helpers import (check_thresholded_product, dense_from_blocks, gather_dense, global_pattern, graded, op, op_pattern,
                     product_pattern, random_blocks, scalar_classes, threshold_between_block_norms)

comm = MPI.COMM_WORLD
rank, size = comm.Get_rank(), comm.Get_size()

# Row sizes up to 10 take the fixed-size gemm kernels, 11 to 17 take BLAS.
SIZES = [1, 4, 5, 9, 13, 16, 17, 5, 4, 2, 11, 3]
N = len(SIZES)
OFF = np.concatenate([[0], np.cumsum(SIZES)]).astype(int)
# Rows reach far across the ring, so both operands cross every rank boundary.
ADJ_A = [sorted({i, (i + 1) % N, (i + 5) % N, (3 * i + 7) % N}) if i != 2 else [] for i in range(N)]
ADJ_B = [sorted({i, (2 * i + 3) % N, (i + 7) % N}) for i in range(N)]
CLASSES = scalar_classes()
FLAGS = [(False, False), (True, False), (False, True), (True, True)]
# Block-row ranges per rank: an even split, and one where rank 1 owns nothing.
SPLITS = {
    "even": {2: [(0, 6), (6, 12)], 3: [(0, 4), (4, 8), (8, 12)]},
    "empty_rank": {2: [(0, 12), (12, 12)], 3: [(0, 7), (7, 7), (7, 12)]},
}


def graph(split, adj, sizes=SIZES):
    lo, hi = SPLITS[split][size][rank]
    g = lc.DistGraph(comm)
    g.construct_distributed(list(range(lo, hi)), sizes[lo:hi], adj[lo:hi])
    return g


def operand(kind, split, adj, seed, grade=False):
    """(graph, matrix, global dense): the same random blocks on every rank,
    each rank adding those of its own rows."""
    dtype, _, _, cls = CLASSES[kind]
    blocks = random_blocks(SIZES, adj, dtype, seed)
    if grade:
        blocks = graded(blocks, seed + 100)
    g = graph(split, adj)
    m = cls(g)
    owned = set(g.owned_global_indices)
    for (i, j), b in blocks.items():
        if i in owned:
            m.add_block(i, j, b)
    m.assemble()
    return g, m, dense_from_blocks(SIZES, blocks, dtype)


def dense(m):
    return gather_dense(comm, m.graph, m.to_dense(), SIZES)


def assert_close(got, ref):
    np.testing.assert_allclose(got, ref, rtol=1e-12, atol=1e-12 * np.abs(ref).max())


@pytest.mark.parametrize("transA,transB", FLAGS)
@pytest.mark.parametrize("split", SPLITS)
@pytest.mark.parametrize("kind", CLASSES)
def test_product_matches_numpy(kind, split, transA, transB):
    _, A, da = operand(kind, split, ADJ_A, 1)
    _, B, db = operand(kind, split, ADJ_B, 2)
    C = A.spmm(B, 0.0, transA, transB)
    assert C.graph.owned_global_indices == A.graph.owned_global_indices
    assert_close(dense(C), op(da, transA) @ op(db, transB))
    pa, pb = op_pattern(ADJ_A, transA), op_pattern(ADJ_B, transB)
    assert set(global_pattern(comm, C, N)) == product_pattern(pa, pb)


@pytest.mark.parametrize("split", SPLITS)
@pytest.mark.parametrize("kind", CLASSES)
def test_result_graph_serves_later_products(kind, split):
    dtype, vcls, _, _ = CLASSES[kind]
    _, A, da = operand(kind, split, ADJ_A, 3)
    _, B, db = operand(kind, split, ADJ_B, 4)
    C = A.spmm(B, 0.0)
    ref = da @ db
    # mult refreshes x's ghosts through the result graph's exchange pattern.
    x, y = vcls(C.graph), vcls(C.graph)
    lo, hi = OFF[SPLITS[split][size][rank][0]], OFF[SPLITS[split][size][rank][1]]
    xs = np.random.default_rng(5).standard_normal(OFF[-1]).astype(dtype)
    np.asarray(x)[: hi - lo] = xs[lo:hi]
    C.mult(x, y)
    assert_close(np.concatenate(comm.allgather(np.asarray(y)[: hi - lo])), ref @ xs)
    assert_close(dense(C.transpose()), ref.conj().T)
    assert_close(dense(C.spmm(C, 0.0)), ref @ ref)
    assert_close(dense(C.spmm(A, 0.0, False, True)), ref @ da.conj().T)
    mine, other = A.spmm_self(0.0, True), A.spmm(A, 0.0, True)
    assert mine.to_dense().tobytes() == other.to_dense().tobytes()
    assert_close(dense(mine), da.conj().T @ da)


@pytest.mark.parametrize("transA,transB", [(False, False), (False, True)])
@pytest.mark.parametrize("split", SPLITS)
@pytest.mark.parametrize("kind", CLASSES)
def test_positive_threshold_drops_only_what_its_tests_allow(kind, split, transA, transB):
    _, A, da = operand(kind, split, ADJ_A, 7, grade=True)
    _, B, db = operand(kind, split, ADJ_B, 8, grade=True)
    oa, ob = op(da, transA), op(db, transB)
    pa, pb = op_pattern(ADJ_A, transA), op_pattern(ADJ_B, transB)
    exact = oa @ ob
    t = threshold_between_block_norms(exact, SIZES, 0.5)
    C = A.spmm(B, t, transA, transB)
    got, kept = dense(C), set(global_pattern(comm, C, N))
    check_thresholded_product(got, kept, oa, pa, ob, pb, SIZES, t)
    assert not np.allclose(got, exact)


@pytest.mark.parametrize("kind", CLASSES)
def test_threshold_that_drops_blocks_on_one_rank_only(kind):
    # Two rows per rank, blocks of 2 x 2. In the last rank's rows the two
    # products reaching column 0 cancel exactly (A_i0 = A_i1, B_10 = -B_00),
    # so only there a block survives the norm estimate and is dropped after
    # the products: the ranks that keep every block take part in rebuilding
    # the graph all the same, and the result serves the next product.
    dtype, _, _, cls = CLASSES[kind]
    n, sizes = 2 * size, [2] * (2 * size)
    last = range(2 * size - 2, 2 * size)
    adj_a = [sorted({0, 1, i}) for i in range(n)]
    adj_b = [[0, 1] if i < 2 else [i] for i in range(n)]
    blocks_a = random_blocks(sizes, adj_a, dtype, 13)
    blocks_b = random_blocks(sizes, adj_b, dtype, 14)
    for i in last:
        blocks_a[i, 1] = blocks_a[i, 0]
    blocks_b[1, 0] = -blocks_b[0, 0]
    owned = range(2 * rank, 2 * rank + 2)

    def matrix(adj, blocks):
        g = lc.DistGraph(comm)
        g.construct_distributed(list(owned), [2, 2], [adj[i] for i in owned])
        m = cls(g)
        for (i, j), b in blocks.items():
            if i in owned:
                m.add_block(i, j, b)
        m.assemble()
        return m

    A, B = matrix(adj_a, blocks_a), matrix(adj_b, blocks_b)
    da, db = dense_from_blocks(sizes, blocks_a, dtype), dense_from_blocks(sizes, blocks_b, dtype)
    pa, pb = op_pattern(adj_a, False), op_pattern(adj_b, False)
    t = 1e-6
    C = A.spmm(B, t)
    density = C.get_block_density()  # the next collective call, on every rank
    got, kept = gather_dense(comm, C.graph, C.to_dense(), sizes), set(global_pattern(comm, C, n))
    assert density == len(kept) / n ** 2
    check_thresholded_product(got, kept, da, pa, db, pb, sizes, t)
    assert product_pattern(pa, pb) - kept == {(i, 0) for i in last}
    D = C.spmm_self(0.0)
    np.testing.assert_allclose(gather_dense(comm, D.graph, D.to_dense(), sizes), got @ got, rtol=1e-12, atol=1e-12)


@pytest.mark.parametrize("kind", CLASSES)
def test_nan_threshold_keeps_no_block(kind):
    _, A, _ = operand(kind, "even", ADJ_A, 9)
    C = A.spmm_self(float("nan"))
    assert sum(comm.allgather(C.local_nnz)) == 0


@pytest.mark.parametrize("kind", CLASSES)
def test_norms_follow_values_changed_between_products(kind):
    # New values written into a block of the last rank's rows after a product
    # (no assemble: the norm caches stay marked valid) count in the next one,
    # on the owner and on the ranks that fetch the row.
    dtype = CLASSES[kind][0]
    _, A, da = operand(kind, "even", ADJ_A, 10, grade=True)
    t = 0.05
    row, col = 11, ADJ_A[11][0]
    for scale in (1e-9, 3.0):
        A.spmm_self(t)
        values = scale * np.ones((SIZES[row], SIZES[col]), dtype=dtype)
        if row in A.graph.owned_global_indices:
            A.add_block(row, col, values, lc.AssemblyMode.INSERT)
        da[OFF[row]:OFF[row + 1], OFF[col]:OFF[col + 1]] = values
        C = A.spmm_self(t)
        pa = op_pattern(ADJ_A, False)
        check_thresholded_product(dense(C), set(global_pattern(comm, C, N)), da, pa, da, pa, SIZES, t)


def test_table_limit_on_one_rank_raises_on_every_rank():
    # Only rank 0's row 0 reaches 5736 columns.
    n = 5736
    g = lc.DistGraph(comm)
    g.construct_serial(n, [1] * n, [list(range(n))] + [[] for _ in range(n - 1)])
    A = lc.BlockSpMat_Double(g)
    with pytest.raises(RuntimeError, match="^Row density exceeds symbolic hash table capacity$"):
        A.spmm_self(-1.0)
    # Every rank is still in step: a collective call works.
    assert A.get_block_density() == n / n**2


@pytest.mark.parametrize("other,message", [
    # B's rows split differently from A's columns.
    (lambda: graph("empty_rank", ADJ_B), "distributed over the ranks as"),
    # One block size differs, on the last rank only.
    (lambda: graph("even", ADJ_B, SIZES[:-1] + [4]), "block 11 has size 3 as a column of A but 4 as a row of B"),
])
def test_operands_of_different_layouts_raise_on_every_rank(other, message):
    _, A, _ = operand("double", "even", ADJ_A, 11)
    gb = other()
    B = lc.BlockSpMat_Double(gb)
    for flags in ((False, False), (True, True)):
        with pytest.raises(ValueError, match=message):
            A.spmm(B, 0.0, *flags)
    assert sum(comm.allgather(A.spmm_self(0.0).local_nnz)) > 0
