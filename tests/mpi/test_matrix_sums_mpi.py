# ranks: 2 3
"""Sums and transpose of distributed block matrices, against NumPy on the gathered matrices."""
import gc

import numpy as np
import pytest
from mpi4py import MPI

import lorix_core as lc
from helpers import fill_blocks, gather_dense, global_pattern

comm = MPI.COMM_WORLD
rank, size = comm.Get_rank(), comm.Get_size()

CLASSES = [(lc.BlockSpMat_Double, False), (lc.BlockSpMat_Complex, True)]
IDS = ["double", "complex"]

SIZES = [1, 3, 2, 4, 2, 1, 3]
N = len(SIZES)
RANGES = {2: [(0, 4), (4, 7)], 3: [(0, 2), (2, 5), (5, 7)]}
# Same block count on rank 0 only.
SHIFTED = {2: [(0, 3), (3, 7)], 3: [(0, 2), (2, 4), (4, 7)]}
BASE = sorted({(g, h) for g in range(N) for h in (g, (g + 1) % N, (g + 3) % N)})
SUBSET = sorted({(g, g) for g in range(N)} | {(g, (g + 3) % N) for g in range(0, N, 2)})


def graph_of(blocks, sizes=SIZES, ranges=None):
    lo, hi = (ranges or RANGES[size])[rank]
    g = lc.DistGraph(comm)
    adj = [sorted({j for i, j in blocks if i == r}) for r in range(lo, hi)]
    g.construct_distributed(list(range(lo, hi)), [sizes[r] for r in range(lo, hi)], adj)
    return g


def matrix(cls, cplx, blocks, seed, graph=None, sizes=SIZES, ranges=None):
    m = cls(graph if graph is not None else graph_of(blocks, sizes, ranges))
    return m, fill_blocks(m, blocks, sizes, cplx, seed)


def dense(m, sizes=SIZES):
    return gather_dense(comm, m.graph, m.to_dense(), sizes)


@pytest.mark.parametrize("cls,cplx", CLASSES, ids=IDS)
@pytest.mark.parametrize("alpha,beta", [(1.0, 1.0), (-0.5, 2.0), (3.0, 0.0)])
def test_add_matches_numpy(cls, cplx, alpha, beta):
    A, DA = matrix(cls, cplx, BASE, 1)
    B, DB = matrix(cls, cplx, BASE, 2, graph=A.graph)
    C = A.add(B, alpha, beta)
    np.testing.assert_allclose(dense(C), alpha * DA + beta * DB, rtol=1e-14, atol=1e-14)
    np.testing.assert_array_equal(dense(A), DA)
    assert C.graph is not A.graph


@pytest.mark.parametrize("cls,cplx", CLASSES, ids=IDS)
@pytest.mark.parametrize("case", ["equal", "contained"])
def test_axpy_keeps_structure(cls, cplx, case):
    alpha = (0.5 + 2j) if cplx else 0.5
    A, DA = matrix(cls, cplx, BASE, 3)
    g0 = A.graph
    X, DX = matrix(cls, cplx, BASE if case == "equal" else SUBSET, 4, graph=g0 if case == "equal" else None)
    A.axpy(alpha, X)
    np.testing.assert_allclose(dense(A), DA + alpha * DX, rtol=1e-14, atol=1e-14)
    assert A.graph is g0
    assert global_pattern(comm, A, N) == BASE


# (6, 4): a ghost column that A's graph does not hold, on the last rank only;
# (0, 2): a column A's graph holds in a row that lacks it, on rank 0 only.
@pytest.mark.parametrize("extra", [(6, 4), (0, 2)], ids=["unheld-ghost-column", "missing-block"])
@pytest.mark.parametrize("cls,cplx", CLASSES, ids=IDS)
def test_axpy_union_moves_every_rank_to_a_new_graph(cls, cplx, extra):
    assert extra not in BASE
    alpha = (1 - 1j) if cplx else -2.0
    A, DA = matrix(cls, cplx, BASE, 5)
    g0 = A.graph
    sharer = cls(A.graph)  # shares the old graph with no Python reference to it
    sharer_dense = fill_blocks(sharer, [(g, g) for g in range(N)], SIZES, cplx, 6)
    X, DX = matrix(cls, cplx, SUBSET + [extra], 7)
    A.axpy(alpha, X)
    assert A.graph is not g0
    assert A.graph.owned_global_indices == g0.owned_global_indices
    assert comm.allreduce(int(A.graph is g0)) == 0
    np.testing.assert_allclose(dense(A), DA + alpha * DX, rtol=1e-14, atol=1e-14)
    assert global_pattern(comm, A, N) == sorted(set(BASE) | {extra})
    # A block only in A keeps its exact values.
    lo, hi = RANGES[size][rank]
    if lo <= 1 < hi:
        l = A.graph.get_local_index(2)
        np.testing.assert_array_equal(A.get_block(1 - lo, l), DA[1:4, 4:6])
    del g0
    gc.collect()
    np.testing.assert_array_equal(dense(sharer), sharer_dense)
    assert sharer.graph.block_sizes[: hi - lo] == SIZES[lo:hi]


@pytest.mark.parametrize(
    "make,message",
    [
        (lambda D: (D(graph_of(BASE)), D(graph_of(BASE, ranges=SHIFTED[size]))),
         "Matrix row count mismatch in axpby"),
        (lambda D: (D(graph_of(BASE)), D(graph_of(BASE, sizes=SIZES[:5] + [2] + SIZES[6:]))),
         "Matrix layout mismatch in axpby"),
    ],
    ids=["row-count-on-some-ranks", "block-size-held-by-some-ranks"],
)
def test_axpy_mismatch_raises_on_every_rank(make, message):
    A, X = make(lc.BlockSpMat_Double)
    g0 = A.graph
    with pytest.raises(RuntimeError) as err:
        A.axpy(1.0, X)
    assert message in str(err.value)
    assert A.graph is g0
    # Every rank got the same failure and the communicator is still usable.
    assert comm.allgather(str(err.value)) == [str(err.value)] * size


@pytest.mark.parametrize("other_on", ["every-rank", "some-ranks"])
def test_add_with_other_graph_raises_on_every_rank(other_on):
    A, _ = matrix(lc.BlockSpMat_Double, False, BASE, 8)
    if other_on == "every-rank":
        B, _ = matrix(lc.BlockSpMat_Double, False, BASE, 9)
    else:
        B = A.duplicate(rank != 0)  # rank 0 alone shares A's graph
    with pytest.raises(RuntimeError) as err:
        A.add(B)
    assert str(err.value) == "General addition with different graphs not yet implemented"
    assert comm.allgather(str(err.value)) == [str(err.value)] * size


@pytest.mark.parametrize("cls,cplx", CLASSES, ids=IDS)
def test_transpose_matches_numpy_and_is_its_own_inverse(cls, cplx):
    A, DA = matrix(cls, cplx, BASE, 10)
    T = A.transpose()
    np.testing.assert_array_equal(dense(T), DA.conj().T)
    assert global_pattern(comm, T, N) == sorted((j, i) for i, j in BASE)
    assert T.graph.owned_global_indices == A.graph.owned_global_indices
    TT = T.transpose()
    np.testing.assert_array_equal(dense(TT), DA)
    assert global_pattern(comm, TT, N) == BASE
    del A
    gc.collect()
    np.testing.assert_array_equal(dense(T), DA.conj().T)


@pytest.mark.parametrize("cls,cplx", CLASSES, ids=IDS)
def test_transpose_keeps_signed_zeros(cls, cplx):
    # Conjugation turns every +0.0 imaginary part into -0.0: the transpose on
    # several processes must give the bits of the plain copy, as on one.
    rng = np.random.default_rng(12)
    off = np.concatenate([[0], np.cumsum(SIZES)])
    DA = np.zeros((off[-1], off[-1]), dtype=complex if cplx else float)
    mask = np.zeros(DA.shape, dtype=bool)
    A = cls(graph_of(BASE))
    for i, j in BASE:
        shape = (SIZES[i], SIZES[j])
        block = rng.choice([0.0, -0.0, 1.5, -2.0], shape)
        if cplx:
            block = block + 1j * rng.choice([0.0, -0.0, 3.0], shape)
        DA[off[i]:off[i + 1], off[j]:off[j + 1]] = block
        mask[off[j]:off[j + 1], off[i]:off[i + 1]] = True
        if i in A.graph.owned_global_indices:
            A.add_block(i, j, block, lc.AssemblyMode.INSERT)
    A.assemble()
    got = dense(A.transpose())[mask]
    want = DA.conj().T[mask]
    assert np.signbit(want.real).any() and (not cplx or np.signbit(want.imag).any())
    np.testing.assert_array_equal(got.view(np.uint64), want.view(np.uint64))


ZSIZES = [2, 0, 3, 1, 0, 2]
ZRANGES = {2: [(0, 3), (3, 6)], 3: [(0, 2), (2, 4), (4, 6)]}
# Index 1 has blocks in its row and column; index 4 has none at all.
ZBLOCKS = [(0, 0), (0, 1), (1, 0), (1, 3), (2, 1), (2, 5), (3, 2), (5, 0), (5, 5)]


@pytest.mark.parametrize("cls,cplx", CLASSES, ids=IDS)
def test_transpose_with_zero_size_blocks_equals_one_process(cls, cplx):
    A, DA = matrix(cls, cplx, ZBLOCKS, 11, sizes=ZSIZES, ranges=ZRANGES[size])
    T = A.transpose()
    gs = lc.DistGraph(MPI.COMM_SELF)
    gs.construct_serial(len(ZSIZES), ZSIZES, [sorted({j for i, j in ZBLOCKS if i == r}) for r in range(len(ZSIZES))])
    S = cls(gs)
    fill_blocks(S, ZBLOCKS, ZSIZES, cplx, 11)
    ST = S.transpose()
    lo, hi = ZRANGES[size][rank]
    assert T.graph.block_sizes[: hi - lo] == ZSIZES[lo:hi]
    assert global_pattern(comm, T, len(ZSIZES)) == global_pattern(None, ST, len(ZSIZES))
    np.testing.assert_array_equal(dense(T, ZSIZES), gather_dense(None, ST.graph, ST.to_dense(), ZSIZES))
    np.testing.assert_array_equal(dense(T, ZSIZES), DA.conj().T)
