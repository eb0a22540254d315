# ranks: 1 2 3 4
"""Transpose and submatrix extraction on any number of processes: the values
are copies, so they equal NumPy's transpose and slices bit for bit (signed
zeros and NaN payloads included), and the patterns are the stored blocks."""
import numpy as np
import pytest
from mpi4py import MPI

import lorix_core as lc
from helpers import gather_dense, global_pattern

comm = MPI.COMM_WORLD
rank, size = comm.Get_rank(), comm.Get_size()

# Block sizes from 1 to 5; rows reach near and far, so blocks stay on their
# process and cross to every other one.
SIZES = [2, 1, 3, 5, 4, 1, 2, 3, 1, 4, 2, 2, 5, 1, 3, 2, 1, 4, 3, 2, 1, 2, 3]
N = len(SIZES)
OFF = np.concatenate([[0], np.cumsum(SIZES)]).astype(int)
ADJ = [sorted({i, (i + 1) % N, (i + 2) % N, (5 * i + 3) % N} - ({4} if i == 7 else set())) if i != 10 else []
       for i in range(N)]
CLASSES = [(lc.BlockSpMat_Double, np.float64), (lc.BlockSpMat_Complex, np.complex128)]
IDS = ["double", "complex"]


def cuts():
    """Uneven block-row ranges, the last rank owning the most."""
    return [0] + [N * (k + 1) * (k + 2) // (size * (size + 1)) for k in range(size)]


def split():
    c = cuts()
    return c[rank], c[rank + 1]


def reference(dtype, seed=11):
    rng = np.random.default_rng(seed)
    dense = np.zeros((OFF[-1], OFF[-1]), dtype=dtype)
    mask = np.zeros(dense.shape, dtype=bool)
    for i in range(N):
        for j in ADJ[i]:
            b = rng.standard_normal((SIZES[i], SIZES[j]))
            if dtype == np.complex128:
                b = b + 1j * rng.standard_normal(b.shape)
            b = b.astype(dtype)
            b.flat[0] = -0.0  # a signed zero must stay signed
            if (i + j) % 7 == 0:
                b.flat[-1] = np.nan
            dense[OFF[i]:OFF[i + 1], OFF[j]:OFF[j + 1]] = b
            mask[OFF[i]:OFF[i + 1], OFF[j]:OFF[j + 1]] = True
    return dense, mask


@pytest.fixture(scope="module")
def graph():
    lo, hi = split()
    g = lc.DistGraph(comm)
    g.construct_distributed(list(range(lo, hi)), SIZES[lo:hi], ADJ[lo:hi])
    return g


def build(graph, cls, dtype):
    dense, _ = reference(dtype)
    m = cls(graph)
    for i in graph.owned_global_indices:
        for j in ADJ[i]:
            m.add_block(i, j, dense[OFF[i]:OFF[i + 1], OFF[j]:OFF[j + 1]], lc.AssemblyMode.INSERT)
    m.assemble()
    return m


def same_bits(got, want):
    got, want = np.ascontiguousarray(got), np.ascontiguousarray(want)
    assert got.shape == want.shape and got.dtype == want.dtype
    np.testing.assert_array_equal(got.view(np.uint64), want.view(np.uint64))


def pattern_of(adj):
    return sorted((i, j) for i in range(N) for j in adj[i])


@pytest.mark.parametrize("cls,dtype", CLASSES, ids=IDS)
def test_transpose_equals_numpy_bit_for_bit(graph, cls, dtype):
    A = build(graph, cls, dtype)
    dense, mask = reference(dtype)
    T = A.transpose()
    assert T.graph.owned_global_indices == graph.owned_global_indices
    assert global_pattern(comm, T, N) == sorted((j, i) for i, j in pattern_of(ADJ))
    got = gather_dense(comm, T.graph, T.to_dense(), SIZES)
    same_bits(np.where(mask.T, got, 0), np.where(mask.T, dense.conj().T, 0))
    # Twice gives back the source, and the source is untouched.
    TT = T.transpose()
    assert global_pattern(comm, TT, N) == pattern_of(ADJ)
    same_bits(gather_dense(comm, TT.graph, TT.to_dense(), SIZES), gather_dense(comm, graph, A.to_dense(), SIZES))
    same_bits(np.where(mask, gather_dense(comm, graph, A.to_dense(), SIZES), 0), np.where(mask, dense, 0))


@pytest.mark.parametrize("cls,dtype", CLASSES, ids=IDS)
def test_transpose_of_a_rank_without_blocks_in_its_columns(graph, cls, dtype):
    # Only the first owned row of every rank stores blocks, and only in
    # columns of the last rank: everything crosses, or stays on the last rank.
    lo, hi = split()
    cols = list(range(cuts()[-2], N))[:3]
    adj = [cols if (i == lo) else [] for i in range(lo, hi)]
    g = lc.DistGraph(comm)
    g.construct_distributed(list(range(lo, hi)), SIZES[lo:hi], adj)
    A = cls(g)
    blocks = {}
    if hi > lo:
        for j in cols:
            b = (np.arange(SIZES[lo] * SIZES[j]).reshape(SIZES[lo], SIZES[j]) + 10 * lo).astype(dtype)
            if dtype == np.complex128:
                b = b * (1 - 0.5j)
            blocks[lo, j] = b
            A.add_block(lo, j, b)
    A.assemble()
    all_blocks = {k: v for part in comm.allgather(blocks) for k, v in part.items()}
    T = A.transpose()
    assert global_pattern(comm, T, N) == sorted((j, i) for i, j in all_blocks)
    want = np.zeros((OFF[-1], OFF[-1]), dtype=dtype)
    for (i, j), b in all_blocks.items():
        want[OFF[j]:OFF[j + 1], OFF[i]:OFF[i + 1]] = b.conj().T
    same_bits(gather_dense(comm, T.graph, T.to_dense(), SIZES), want)


def expected_submatrix(dense, mask, indices):
    """Dense values, block sizes and per-row stored positions of the serial
    matrix on `indices` (the last occurrence of a repeated index holds it)."""
    last = {g: p for p, g in enumerate(indices)}
    sizes = [SIZES[g] if last[g] == p else 0 for p, g in enumerate(indices)]
    off = np.concatenate([[0], np.cumsum(sizes)]).astype(int)
    want = np.zeros((off[-1], off[-1]), dtype=dense.dtype)
    pattern = []
    for p, g in enumerate(indices):
        row = []
        for q, h in enumerate(indices):
            if sizes[p] and sizes[q] and h in ADJ[g]:
                row.append(q)
                want[off[p]:off[p + 1], off[q]:off[q + 1]] = dense[OFF[g]:OFF[g + 1], OFF[h]:OFF[h + 1]]
        pattern.append(row)
    return want, sizes, pattern


INDEX_SETS = {
    "all": list(range(N)),
    "reversed": list(range(N))[::-1],
    "spread": [(7 * k + 3) % N for k in range(12)],
    "repeated": [4, 9, 4, 0, 22, 9],
    "per-rank": None,
    "empty": [],
}


@pytest.mark.parametrize("cls,dtype", CLASSES, ids=IDS)
@pytest.mark.parametrize("name", list(INDEX_SETS))
def test_extract_equals_numpy_bit_for_bit(graph, cls, dtype, name):
    indices = INDEX_SETS[name]
    if indices is None:
        indices = [(5 * rank + 3 * k) % N for k in range(3 + 2 * rank)]
    A = build(graph, cls, dtype)
    dense, mask = reference(dtype)
    sub = A.extract_submatrix(indices)
    want, sizes, pattern = expected_submatrix(np.where(mask, dense, 0), mask, indices)
    assert sub.graph.size == 1
    assert sub.graph.block_sizes == sizes
    assert list(sub.row_ptr) == list(np.cumsum([0] + [len(p) for p in pattern]))
    assert list(sub.col_ind) == [c for p in pattern for c in p]
    same_bits(sub.to_dense(), want)
