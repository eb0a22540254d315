# ranks: 2 3
"""Element-wise operations, block filtering and Matrix Market output on
matrices spread over several processes, checked on the gathered matrix."""
import gc
import math
import os
import tempfile

import numpy as np
import pytest
from mpi4py import MPI

import lorix_core as lc
from helpers import dense_from_blocks, gather_dense, local_global_indices

comm = MPI.COMM_WORLD
rank, nprocs = comm.Get_rank(), comm.Get_size()

SIZES = [1, 3, 2, 4, 2, 1, 3]
N = len(SIZES)
ADJ = [sorted({g, (g + 1) % N, (g + 3) % N, (2 * g + 1) % N}) for g in range(N)]
ADJ[2].remove(2)  # a block row without diagonal block
OFF = np.concatenate([[0], np.cumsum(SIZES)])
# With three ranks the middle one owns no blocks.
RANGES = {2: [(0, 4), (4, 7)], 3: [(0, 3), (3, 3), (3, 7)]}
CLASSES = [(lc.BlockSpMat_Double, np.float64), (lc.BlockSpMat_Complex, np.complex128)]
VECTOR = {np.float64: lc.DistVector_Double, np.complex128: lc.DistVector_Complex}
IDS = ["double", "complex"]


def make_graph():
    lo, hi = RANGES[nprocs][rank]
    g = lc.DistGraph(comm)
    g.construct_distributed(list(range(lo, hi)), SIZES[lo:hi], [ADJ[i] for i in range(lo, hi)])
    return g


def global_blocks(dtype):
    """The same blocks on every rank, spread over a wide range of norms."""
    rng = np.random.default_rng(7)
    blocks = {}
    for r in range(N):
        for c in ADJ[r]:
            b = rng.standard_normal((SIZES[r], SIZES[c])) * (r + c + 1) ** 2
            if dtype == np.complex128:
                b = b + 1j * rng.standard_normal(b.shape)
            blocks[r, c] = b
    return blocks


def build(cls, dtype):
    blocks = global_blocks(dtype)
    A = cls(make_graph())
    # Every rank adds a share of all blocks, most of them for other ranks' rows.
    for n, ((r, c), b) in enumerate(sorted(blocks.items())):
        if n % nprocs == rank:
            A.add_block(r, c, b)
    A.assemble()
    return A, blocks


def gathered(A):
    return gather_dense(comm, A.graph, A.to_dense(), SIZES)


@pytest.mark.parametrize("cls,dtype", CLASSES, ids=IDS)
def test_in_place_operations_match_numpy(cls, dtype):
    A, blocks = build(cls, dtype)
    ref = dense_from_blocks(SIZES, blocks, dtype)
    np.testing.assert_array_equal(gathered(A), ref)
    alpha = 0.5 - 2j if dtype == np.complex128 else -0.5
    A.scale(alpha)
    ref = ref * alpha
    beta = -3 + 1j if dtype == np.complex128 else 3.0
    A.shift(beta)
    v = VECTOR[dtype](A.graph)
    buf = np.asarray(v)
    buf[:] = 1e6  # beyond the block-row count nothing may be read
    owned = A.graph.owned_global_indices
    for i, gid in enumerate(owned):
        buf[i] = 10.0 * (gid + 1)
    A.add_diagonal(v)
    for gid in range(N):
        if gid in ADJ[gid]:
            for d in range(SIZES[gid]):
                ref[OFF[gid] + d, OFF[gid] + d] += beta + 10.0 * (gid + 1)
    np.testing.assert_allclose(gathered(A), ref, rtol=1e-14, atol=1e-13)
    before = gathered(A)
    A.conjugate()
    np.testing.assert_array_equal(gathered(A), before.conj())


@pytest.mark.parametrize("cls,dtype", CLASSES, ids=IDS)
def test_parts_and_duplicates(cls, dtype):
    A, blocks = build(cls, dtype)
    ref = dense_from_blocks(SIZES, blocks, dtype)
    Re, Im = A.real(), A.imag()
    assert Re.graph is A.graph and Im.graph is A.graph
    np.testing.assert_array_equal(gathered(Re) + 1j * gathered(Im), ref)
    B, C = A.duplicate(False), A.duplicate(True)
    assert B.graph is A.graph and C.graph is not A.graph
    del A
    gc.collect()
    for M in (B, C):
        np.testing.assert_array_equal(gathered(M), ref)
    np.testing.assert_array_equal(gathered(Re), ref.real)


def kept(blocks, t):
    return {k: b for k, b in blocks.items() if np.linalg.norm(b) >= t}


@pytest.mark.parametrize("quantile", [0.0, 0.3, 0.7, 1.0])
@pytest.mark.parametrize("cls,dtype", CLASSES, ids=IDS)
def test_filter_blocks_across_ranks(cls, dtype, quantile):
    A, blocks = build(cls, dtype)
    norms = sorted(np.linalg.norm(b) for b in blocks.values())
    t = norms[0] * 0.5 if quantile == 0.0 else float(np.quantile(norms, quantile)) * (1 + 1e-9)
    old = A.graph
    A.filter_blocks(t)
    keep = kept(blocks, t)
    assert A.graph is not old
    ref = dense_from_blocks(SIZES, {**{k: np.zeros_like(b) for k, b in blocks.items()}, **keep}, dtype)
    np.testing.assert_array_equal(gathered(A), ref)
    # The new graph holds exactly the columns the kept blocks of its rows use.
    owned = A.graph.owned_global_indices
    assert owned == old.owned_global_indices
    used = set(owned) | {c for (r, c) in keep if r in owned}
    assert {g for g in range(N) if A.graph.get_local_index(g) >= 0} == used
    lids = local_global_indices(A.graph, N)
    assert A.graph.block_sizes == [SIZES[g] for g in lids]
    expect_cols = [l for r in owned for l in sorted(A.graph.get_local_index(c) for c in ADJ[r] if (r, c) in keep)]
    np.testing.assert_array_equal(A.col_ind, expect_cols)
    # The filtered matrix goes on working collectively; the old graph too.
    A.filter_blocks(t)
    np.testing.assert_array_equal(gathered(A), ref)
    np.testing.assert_array_equal(gathered(cls(old)), np.zeros_like(ref))


@pytest.mark.parametrize("t", [0.0, -2.0])
def test_filter_with_non_positive_threshold_is_a_no_op(t):
    A, blocks = build(lc.BlockSpMat_Complex, np.complex128)
    g = A.graph
    A.filter_blocks(t)
    assert A.graph is g
    np.testing.assert_array_equal(gathered(A), dense_from_blocks(SIZES, blocks, np.complex128))


@pytest.mark.parametrize("cls,dtype", CLASSES, ids=IDS)
def test_graphs_outlive_filtered_and_deleted_matrices(cls, dtype):
    A, blocks = build(cls, dtype)
    ref = dense_from_blocks(SIZES, blocks, dtype)
    g = A.graph
    v = VECTOR[dtype](g)
    shared = A.duplicate(False)
    t = float(np.median([np.linalg.norm(b) for b in blocks.values()]))
    A.filter_blocks(t)
    part = A.real()
    del A
    gc.collect()
    # Ghost exchange on the old graph: ghosts receive their owners' values.
    buf = np.asarray(v)
    gids = local_global_indices(g, N)
    scal = np.concatenate([np.arange(OFF[x], OFF[x + 1], dtype=float) for x in gids] or [np.zeros(0)])
    buf[: v.local_size] = scal[: v.local_size]
    buf[v.local_size:] = -1
    v.sync_ghosts()
    np.testing.assert_array_equal(buf.real, scal)
    np.testing.assert_array_equal(gathered(shared), ref)
    keep = dense_from_blocks(SIZES, {**{k: np.zeros_like(b) for k, b in blocks.items()}, **kept(blocks, t)}, dtype)
    np.testing.assert_array_equal(gathered(part), keep.real)


@pytest.mark.parametrize("cls,dtype", CLASSES, ids=IDS)
def test_matrix_market_is_serial_only(cls, dtype):
    A, _ = build(cls, dtype)
    path = os.path.join(tempfile.gettempdir(), f"lorix_mm_{os.getpid()}.mtx")
    with pytest.raises(RuntimeError) as info:
        A.save_matrix_market(path)
    assert str(info.value) == "save_matrix_market only supported for serial execution (MPI size = 1)"
    assert not os.path.exists(path)


def test_matrix_market_of_a_one_process_graph_under_mpirun(tmp_path):
    # Every rank writes its own matrix on a graph of its own process.
    g = lc.DistGraph(MPI.COMM_SELF)
    g.construct_serial(2, [1, 2], [[0, 1], [1]])
    A = lc.BlockSpMat_Double(g)
    A.add_block(0, 1, np.array([[rank + 0.5, -1.0]]))
    A.save_matrix_market(str(tmp_path / "m.mtx"))
    assert (tmp_path / "m.mtx").read_text().splitlines()[:4] == [
        "%%MatrixMarket matrix coordinate real general", "3 3 7",
        "1 1 0.0000000000000000e+00", "1 2 %.16e" % (rank + 0.5)]
