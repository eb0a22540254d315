# ranks: 2 3
"""Submatrix extraction and insertion across processes, and their collective errors."""
import numpy as np
import pytest
from mpi4py import MPI

import lorix_core as lc
from helpers import full_serial_graph, gather_dense, matrix_from_dense, scale_blocks

comm = MPI.COMM_WORLD
rank, size = comm.Get_rank(), comm.Get_size()

SIZES = [2, 1, 3, 2, 4, 1, 2, 3, 1]
N = len(SIZES)
OFFSETS = np.concatenate([[0], np.cumsum(SIZES)]).astype(int)
ADJ = [sorted({g, (g + 1) % N, (g + 4) % N, (2 * g + 3) % N}) for g in range(N)]
RANGES = {2: [(0, 5), (5, 9)], 3: [(0, 4), (4, 5), (5, 9)]}
CLASSES = [(lc.BlockSpMat_Double, np.float64), (lc.BlockSpMat_Complex, np.complex128)]
IDS = ["double", "complex"]


def reference(dtype):
    """Global dense matrix: every stored block holds values of its scalar position."""
    i, j = np.indices((OFFSETS[-1], OFFSETS[-1]), dtype=float)
    values = 1 + i + 100 * j
    if dtype == np.complex128:
        values = values + 1j * (0.5 * i - j)
    mask = np.zeros(values.shape, dtype=bool)
    for r in range(N):
        for c in ADJ[r]:
            mask[OFFSETS[r]:OFFSETS[r + 1], OFFSETS[c]:OFFSETS[c + 1]] = True
    return np.where(mask, values, 0).astype(dtype)


def block(m, r, c):
    return m[OFFSETS[r]:OFFSETS[r + 1], OFFSETS[c]:OFFSETS[c + 1]]


@pytest.fixture(scope="module")
def graph():
    lo, hi = RANGES[size][rank]
    g = lc.DistGraph(comm)
    g.construct_distributed(list(range(lo, hi)), SIZES[lo:hi], ADJ[lo:hi])
    return g


def build(graph, cls, dtype):
    m = cls(graph)
    ref = reference(dtype)
    for r in graph.owned_global_indices:
        for c in ADJ[r]:
            m.add_block(r, c, block(ref, r, c))
    m.assemble()
    return m, ref


def dense(m, graph):
    return gather_dense(comm, graph, m.to_dense(), SIZES)


def expected_submatrix(ref, indices):
    """Reference slice for an index list: a repeated index lives at its last
    position; its earlier positions are empty (size 0)."""
    last = {g: i for i, g in enumerate(indices)}
    live = [i for i, g in enumerate(indices) if last[g] == i]
    scalars = [s for i in live for s in range(OFFSETS[indices[i]], OFFSETS[indices[i] + 1])]
    sizes = [SIZES[g] if last[g] == i else 0 for i, g in enumerate(indices)]
    pattern = [sorted(last[c] for c in ADJ[g] if c in last) if last[g] == i else [] for i, g in enumerate(indices)]
    return ref[np.ix_(scalars, scalars)], sizes, pattern


# Index lists spanning every rank, unsorted and with repeats; the last one
# differs from rank to rank within the same collective call.
SETS = [[8, 0, 4], [5, 2, 7, 2, 0, 8, 5], list(range(N))[::-1], [3], [6, 6, 1, 6], "per-rank"]


@pytest.mark.parametrize("cls,dtype", CLASSES, ids=IDS)
@pytest.mark.parametrize("indices", SETS)
def test_extract_matches_reference_slice(graph, cls, dtype, indices):
    if indices == "per-rank":
        indices = [(3 * rank + 7 * k) % N for k in range(2 + rank)] + [rank]
    m, ref = build(graph, cls, dtype)
    sub = m.extract_submatrix(indices)
    want, sizes, pattern = expected_submatrix(ref, indices)
    assert sub.graph.size == 1
    assert sub.graph.block_sizes == sizes
    assert list(sub.row_ptr) == list(np.cumsum([0] + [len(p) for p in pattern]))
    assert list(sub.col_ind) == [c for p in pattern for c in p]
    np.testing.assert_array_equal(sub.to_dense(), want)


@pytest.mark.parametrize("cls,dtype", CLASSES, ids=IDS)
def test_empty_extract_takes_part_in_the_collective(graph, cls, dtype):
    m, _ = build(graph, cls, dtype)
    # Only rank 0 asks for nothing; the others still get their blocks.
    indices = [] if rank == 0 else [N - 1, 0]
    sub = m.extract_submatrix(indices)
    if rank == 0:
        assert sub.graph.block_sizes == [] and sub.to_dense().shape == (0, 0) and sub.local_nnz == 0
    else:
        assert sub.graph.block_sizes == [SIZES[N - 1], SIZES[0]]
    empty = m.extract_submatrix([])
    assert empty.to_dense().shape == (0, 0)


@pytest.mark.parametrize("cls,dtype", CLASSES, ids=IDS)
def test_insert_doubled_extract_doubles_exactly_those_blocks(graph, cls, dtype):
    m, ref = build(graph, cls, dtype)
    S = [7, 1, 4, 0, 5]
    sub = m.extract_submatrix(S)
    m.insert_submatrix(matrix_from_dense(cls, sub.graph, 2 * sub.to_dense()), S)
    want = scale_blocks(ref, OFFSETS, S, 2)
    np.testing.assert_array_equal(dense(m, graph), want)
    # Writing the unchanged extract back changes nothing.
    m.insert_submatrix(m.extract_submatrix(S), S)
    np.testing.assert_array_equal(dense(m, graph), want)


@pytest.mark.parametrize("cls,dtype", CLASSES, ids=IDS)
def test_insert_wins_over_blocks_staged_before_it(graph, cls, dtype):
    # Every rank stages an ADD of 100 on every stored block of the other
    # ranks' rows, then inserts the doubled extract of S: the blocks of S
    # hold the inserted values, the others the ADDs of every other rank.
    m, ref = build(graph, cls, dtype)
    S = [7, 1, 4, 0, 5]
    for r in range(N):
        if r not in graph.owned_global_indices:
            for c in ADJ[r]:
                m.add_block(r, c, np.full((SIZES[r], SIZES[c]), 100, dtype))
    sub = m.extract_submatrix(S)
    m.insert_submatrix(matrix_from_dense(cls, sub.graph, 2 * sub.to_dense()), S)
    inside = np.zeros(ref.shape, dtype=bool)
    inside[np.ix_(*[np.concatenate([np.arange(OFFSETS[g], OFFSETS[g + 1]) for g in S])] * 2)] = True
    want = np.where(inside, 2 * ref, np.where(ref != 0, ref + 100 * (size - 1), 0))
    np.testing.assert_array_equal(dense(m, graph), want)
    m.assemble()  # nothing is left staged
    np.testing.assert_array_equal(dense(m, graph), want)


def wrong_shape_submatrix(cls, dtype, target_row, S):
    """Serial matrix on S whose block for target_row has one row too many."""
    sizes = [SIZES[x] + (1 if x == target_row else 0) for x in S]
    return matrix_from_dense(cls, full_serial_graph(sizes, MPI.COMM_SELF), np.ones((sum(sizes),) * 2, dtype=dtype))


@pytest.mark.parametrize("cls,dtype", CLASSES, ids=IDS)
@pytest.mark.parametrize("case", ["short list", "long list", "shape, remote row", "shape, own row", "itself"])
def test_bad_insert_raises_everywhere_and_changes_nothing(graph, cls, dtype, case):
    m, ref = build(graph, cls, dtype)
    S = [0, 4, 8, 5]
    sub = m.extract_submatrix(S)
    good = matrix_from_dense(cls, sub.graph, 2 * sub.to_dense())
    bad_rank = size - 1
    submat, indices = good, S
    message = "Dimension mismatch" if case.startswith("shape") else "insert_submatrix: global_indices size mismatch"
    if case == "itself":
        # The distributed matrix itself on one rank: its own copy is made
        # there alone, and its refusal still reaches every rank.
        message = "insert_submatrix: "
    if rank == bad_rank:
        if case == "itself":
            submat = m
        elif case == "short list":
            indices = S[:-1]
        elif case == "long list":
            indices = S + [1]
        else:
            # Row 0 is owned by rank 0, row 8 by the last rank.
            submat = wrong_shape_submatrix(cls, dtype, 0 if case == "shape, remote row" else 8, S)
    with pytest.raises(RuntimeError) as err:
        m.insert_submatrix(submat, indices)
    assert message in str(err.value)
    np.testing.assert_array_equal(dense(m, graph), ref)


@pytest.mark.parametrize("cls,dtype", CLASSES, ids=IDS)
def test_distributed_submat_with_ghost_columns_is_refused(graph, cls, dtype):
    m, ref = build(graph, cls, dtype)
    other, _ = build(graph, cls, dtype)
    with pytest.raises(RuntimeError, match="ghost block columns"):
        m.insert_submatrix(other, graph.owned_global_indices)
    np.testing.assert_array_equal(dense(m, graph), ref)


@pytest.mark.parametrize("bad", [N, -1, 2**31 - 1])
def test_out_of_range_index_raises_on_every_rank(graph, bad):
    m, _ = build(graph, lc.BlockSpMat_Double, np.float64)
    indices = [0, bad, 3] if rank == size - 1 else [0, 3]
    with pytest.raises(IndexError, match=f"Submatrix index {bad} is outside the global block range"):
        m.extract_submatrix(indices)
    # The matrix still works collectively afterwards.
    assert m.extract_submatrix([2]).graph.block_sizes == [SIZES[2]]


# A larger matrix, for index lists of many distinct blocks and for ranks that
# ask for one list in pairs (on 3 ranks, ranks 0 and 2 alike, rank 1 apart).
BIG_N = 150
BIG_SIZES = [1 + (7 * g) % 3 for g in range(BIG_N)]
BIG_OFF = np.concatenate([[0], np.cumsum(BIG_SIZES)]).astype(int)
BIG_ADJ = [sorted({g, (g + 1) % BIG_N, (g + 3) % BIG_N, (g + 40) % BIG_N, (5 * g + 2) % BIG_N})
           for g in range(BIG_N)]


def big_lists():
    rng = np.random.default_rng(11)
    common = [int(v) for v in rng.permutation(BIG_N)[:120]] + [3, 77, 3]
    other = [int(v) for v in rng.permutation(BIG_N)[:90]]
    return {"common": common, "pairs": common if rank % 2 == 0 else other,
            "per-rank": [int(v) for v in np.random.default_rng(20 + rank).permutation(BIG_N)[:70 + 10 * rank]]}


@pytest.mark.parametrize("cls,dtype", CLASSES, ids=IDS)
@pytest.mark.parametrize("case", ["common", "pairs", "per-rank"])
def test_extract_of_many_indices_matches_numpy(cls, dtype, case):
    rng = np.random.default_rng(5)
    ref = np.zeros((BIG_OFF[-1], BIG_OFF[-1]), dtype=dtype)
    for r in range(BIG_N):
        for c in BIG_ADJ[r]:
            b = rng.standard_normal((BIG_SIZES[r], BIG_SIZES[c]))
            ref[BIG_OFF[r]:BIG_OFF[r + 1], BIG_OFF[c]:BIG_OFF[c + 1]] = b * (1 + 0.5j) if dtype == np.complex128 else b
    lo, hi = BIG_N * rank // size, BIG_N * (rank + 1) // size
    g = lc.DistGraph(comm)
    g.construct_distributed(list(range(lo, hi)), BIG_SIZES[lo:hi], BIG_ADJ[lo:hi])
    m = cls(g)
    for r in range(lo, hi):
        for c in BIG_ADJ[r]:
            m.add_block(r, c, ref[BIG_OFF[r]:BIG_OFF[r + 1], BIG_OFF[c]:BIG_OFF[c + 1]])
    m.assemble()
    indices = big_lists()[case]
    sub = m.extract_submatrix(indices)
    last = {v: i for i, v in enumerate(indices)}
    scalars = [s for i, v in enumerate(indices) if last[v] == i for s in range(BIG_OFF[v], BIG_OFF[v + 1])]
    pattern = [sorted(last[c] for c in BIG_ADJ[v] if c in last) if last[v] == i else []
               for i, v in enumerate(indices)]
    assert sub.graph.block_sizes == [BIG_SIZES[v] if last[v] == i else 0 for i, v in enumerate(indices)]
    assert list(sub.col_ind) == [c for p in pattern for c in p]
    np.testing.assert_array_equal(sub.to_dense(), ref[np.ix_(scalars, scalars)])
