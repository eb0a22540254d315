# ranks: 2 3
"""Ghost exchanges, reductions and collective errors of the vector classes."""
import resource

import numpy as np
import pytest
from mpi4py import MPI

import lorix_core as lc
from helpers import UNDER_SANITIZER, gather_owned, local_global_indices, virtual_memory_bytes

comm = MPI.COMM_WORLD
rank, size = comm.Get_rank(), comm.Get_size()

SIZES = [1, 3, 2, 4, 2, 1, 3]
N = len(SIZES)
ADJ = [sorted({g, (g + 1) % N, (g + 3) % N, (2 * g + 1) % N}) for g in range(N)]
# The same owned blocks with fewer neighbours, so fewer ghosts.
ADJ_FEW = [sorted({g, (g + 1) % N}) for g in range(N)]
OFFSETS = np.concatenate([[0], np.cumsum(SIZES)])
# With three ranks the middle one owns no blocks (and so holds no ghosts).
RANGES = {2: [(0, 4), (4, 7)], 3: [(0, 3), (3, 3), (3, 7)]}
PAIRS = [(lc.DistVector_Double, lc.DistMultiVector_Double), (lc.DistVector_Complex, lc.DistMultiVector_Complex)]
IDS = ["double", "complex"]


def build(ranges=None, sizes=SIZES, adj=ADJ):
    lo, hi = (ranges or RANGES[size])[rank]
    g = lc.DistGraph(comm)
    g.construct_distributed(list(range(lo, hi)), [sizes[i] for i in range(lo, hi)], [adj[i] for i in range(lo, hi)])
    return g


def expected_values(graph, complex_values, column=0):
    """Value of every local scalar (owned and ghost): a function of its global scalar index."""
    values = []
    for gid in local_global_indices(graph, N):
        gs = np.arange(OFFSETS[gid], OFFSETS[gid + 1], dtype=float)
        v = gs + 1 + 100 * column
        values.append(v + 1j * (0.5 * gs - column) if complex_values else v)
    return np.concatenate(values) if values else np.zeros(0)


@pytest.fixture(scope="module")
def graph():
    return build()


def test_layout_of_irregular_graph(graph):
    v = lc.DistVector_Double(graph)
    lo, hi = RANGES[size][rank]
    gids = local_global_indices(graph, N)
    assert v.local_size == sum(SIZES[lo:hi])
    assert v.ghost_size == sum(SIZES[g] for g in gids[hi - lo:])
    if lo == hi:
        assert v.full_size == 0 and np.asarray(v).shape == (0,)
    assert comm.allreduce(v.local_size) == sum(SIZES)


@pytest.mark.parametrize("vcls,mcls", PAIRS, ids=IDS)
def test_sync_ghosts_copies_owners_values(graph, vcls, mcls):
    v = vcls(graph)
    expect = expected_values(graph, vcls is lc.DistVector_Complex)
    a = np.asarray(v)
    a[: v.local_size] = expect[: v.local_size]
    a[v.local_size:] = -999
    for _ in range(2):  # the second exchange reuses the grown send buffer
        v.sync_ghosts()
        np.testing.assert_array_equal(a, expect)


def ghost_holders(graph):
    """For every global block, the ranks that hold it as a ghost."""
    n_owned = len(graph.owned_global_indices)
    mine = local_global_indices(graph, N)[n_owned:]
    holders = {}
    for r, gids in enumerate(comm.allgather(mine)):
        for gid in gids:
            holders.setdefault(gid, []).append(r)
    return holders


@pytest.mark.parametrize("vcls,mcls", PAIRS, ids=IDS)
def test_reduce_ghosts_adds_into_owners_each_call(graph, vcls, mcls):
    v = vcls(graph)
    base = expected_values(graph, vcls is lc.DistVector_Complex)
    a = np.asarray(v)
    a[:] = base
    a[v.local_size:] *= rank + 1  # each rank sends its ghosts scaled by rank + 1
    holders = ghost_holders(graph)
    added = np.concatenate([np.full(SIZES[g], sum(r + 1 for r in holders.get(g, [])), dtype=float)
                            for g in graph.owned_global_indices] or [np.zeros(0)])
    owned = base[: v.local_size]
    for calls in (1, 2):
        v.reduce_ghosts()
        np.testing.assert_allclose(a[: v.local_size], owned + calls * added * owned, rtol=1e-15)
        np.testing.assert_array_equal(a[v.local_size:], base[v.local_size:] * (rank + 1))


@pytest.mark.parametrize("vcls,mcls", PAIRS, ids=IDS)
def test_multivector_ghosts_equal_separate_vectors(graph, vcls, mcls):
    complex_values = vcls is lc.DistVector_Complex
    m = mcls(graph, 3)
    cols = [vcls(graph) for _ in range(3)]
    M = np.asarray(m)
    for j, v in enumerate(cols):
        M[:, j] = expected_values(graph, complex_values, column=j) * (1 + rank)
        np.asarray(v)[:] = M[:, j]
    for op in ("sync_ghosts", "reduce_ghosts", "reduce_ghosts"):
        getattr(m, op)()
        for v in cols:
            getattr(v, op)()
        np.testing.assert_array_equal(M, np.column_stack([np.asarray(v) for v in cols]))


@pytest.mark.parametrize("vcls,mcls", PAIRS, ids=IDS)
def test_dot_and_bdot_match_numpy_on_gathered_data(graph, vcls, mcls):
    rng = np.random.default_rng(10 + rank)
    complex_values = vcls is lc.DistVector_Complex
    x, y, X, Y = vcls(graph), vcls(graph), mcls(graph, 3), mcls(graph, 3)
    for obj in (x, y, X, Y):
        a = np.asarray(obj)
        a[...] = rng.standard_normal(a.shape) + (1j * rng.standard_normal(a.shape) if complex_values else 0)
    n = x.local_size
    gx, gy = gather_owned(comm, graph, np.asarray(x)[:n]), gather_owned(comm, graph, np.asarray(y)[:n])
    assert x.dot(y) == pytest.approx(np.vdot(gx, gy), rel=1e-13)
    GX = np.vstack(comm.allgather(np.asarray(X)[:n]))
    GY = np.vstack(comm.allgather(np.asarray(Y)[:n]))
    np.testing.assert_allclose(X.bdot(Y), [np.vdot(GX[:, j], GY[:, j]) for j in range(3)], rtol=1e-13)


@pytest.mark.parametrize("vcls,mcls", PAIRS, ids=IDS)
def test_random_normal_gives_unit_global_norm(graph, vcls, mcls):
    v, m = vcls(graph), mcls(graph, 2)
    v.set_random_normal(True)
    m.set_random_normal(True)
    assert v.dot(v) == pytest.approx(1.0, rel=1e-13)
    np.testing.assert_allclose(m.bdot(m), 1.0, rtol=1e-13)


@pytest.mark.parametrize("vcls,mcls", PAIRS, ids=IDS)
def test_set_constant_ghosts_and_zero_column_exchanges(graph, vcls, mcls):
    v, m = vcls(graph), mcls(graph, 2)
    a, n = np.asarray(v), v.local_size
    a[n:] = -1.0
    v.set_constant(5)
    assert np.all(a[:n] == 5.0) and np.all(a[n:] == -1.0)
    v.sync_ghosts()
    assert np.all(a == 5.0)
    m.set_constant(5)  # ghost rows too, unlike the vector
    assert np.all(np.asarray(m) == 5.0)
    empty = mcls(graph, 0)
    empty.sync_ghosts()
    empty.reduce_ghosts()
    empty.set_random_normal(True)
    assert empty.bdot(mcls(graph, 0)) == []
    assert np.asarray(empty).shape == (m.local_rows + m.ghost_rows, 0)


@pytest.mark.parametrize("vcls,mcls", PAIRS, ids=IDS)
def test_operands_with_same_owned_rows_and_other_ghosts(graph, vcls, mcls):
    few = build(adj=ADJ_FEW)
    rng = np.random.default_rng(20 + rank)
    complex_values = vcls is lc.DistVector_Complex
    alpha = 0.75 - 0.5j if complex_values else 0.75
    x, y, X, Y = vcls(graph), vcls(few), mcls(graph, 3), mcls(few, 3)
    for obj in (x, y, X, Y):
        a = np.asarray(obj)
        a[...] = rng.standard_normal(a.shape) + (1j * rng.standard_normal(a.shape) if complex_values else 0)
    differ = x.ghost_size != y.ghost_size
    assert comm.allreduce(differ) and y.local_size == x.local_size
    n = x.local_size
    xv, yv = np.asarray(x).copy(), np.asarray(y)

    # Owned-only operations read no ghost, so other ghosts are fine; bdot
    # indexes each operand with its own leading dimension.
    assert x.dot(y) == pytest.approx(np.vdot(gather_owned(comm, graph, xv[:n]), gather_owned(comm, few, yv[:n])),
                                     rel=1e-13)
    GX = np.vstack(comm.allgather(np.asarray(X)[:n]))
    GY = np.vstack(comm.allgather(np.asarray(Y)[:n]))
    np.testing.assert_allclose(X.bdot(Y), [np.vdot(GX[:, j], GY[:, j]) for j in range(3)], rtol=1e-13)
    x.axpy(alpha, y)
    np.testing.assert_allclose(np.asarray(x)[:n], xv[:n] + alpha * yv[:n], rtol=1e-15, atol=1e-15)
    np.testing.assert_array_equal(np.asarray(x)[n:], xv[n:])

    # Whole-storage operations refuse another ghost layout on the ranks where
    # it differs (none of them is collective).
    xv = np.asarray(x).copy()
    Xv = np.asarray(X).copy()
    for call, message in [(lambda: x.copy_from(y), "Vector size mismatch in copy_from"),
                          (lambda: X.copy_from(Y), "DistMultiVector::copy_from: size mismatch"),
                          (lambda: X.axpy(alpha, Y), "axpy: operand of"),
                          (lambda: X.pointwise_mult(Y), "pointwise_mult: operand of"),
                          (lambda: X.pointwise_mult_vec(y), "pointwise_mult_vec: vector of")]:
        if differ:
            with pytest.raises(RuntimeError, match=message):
                call()
        else:
            call()
            xv, Xv = np.asarray(x).copy(), np.asarray(X).copy()
        np.testing.assert_array_equal(np.asarray(x), xv)
        np.testing.assert_array_equal(np.asarray(X), Xv)


def test_errors_of_collective_calls_are_raised_on_every_rank(graph):
    # A graph still in use on one rank only is not rebuilt on any.
    g = build()
    v = lc.DistVector_Complex(g) if rank == size - 1 else None
    new_ranges = {2: [(0, 3), (3, 7)], 3: [(0, 3), (3, 5), (5, 7)]}[size]
    lo, hi = new_ranges[rank]
    with pytest.raises(RuntimeError, match="cannot rebuild a graph that vectors or matrices still use"):
        g.construct_distributed(list(range(lo, hi)), SIZES[lo:hi], [ADJ[i] for i in range(lo, hi)])
    del v

    # Column counts that differ across ranks.
    uneven = lc.DistMultiVector_Double(graph, 2 if rank == 0 else 3)
    with pytest.raises(RuntimeError, match="number of vectors differs across ranks"):
        uneven.sync_ghosts()
    with pytest.raises(RuntimeError, match="number of vectors differs across ranks"):
        uneven.set_random_normal(True)
    X = lc.DistMultiVector_Double(graph, 3)
    Y = lc.DistMultiVector_Double(graph, 2 if rank == size - 1 else 3)
    with pytest.raises(RuntimeError, match="Dimension mismatch in bdot"):
        X.bdot(Y)

    # An operand on another layout on the last rank only.
    bigger = build(sizes=[s + (1 if rank == size - 1 else 0) for s in SIZES])
    x, y = lc.DistVector_Double(graph), lc.DistVector_Double(bigger)
    with pytest.raises(RuntimeError, match="DistVector::dot: operand"):
        x.dot(y)

    # The ranks are still in step.
    x.set_constant(1.0)
    assert x.dot(x) == sum(SIZES)


# Every rank owns blocks here, so an operand with larger blocks differs on each rank that has it.
EVEN_RANGES = {2: [(0, 4), (4, 7)], 3: [(0, 2), (2, 4), (4, 7)]}


@pytest.mark.parametrize("failing", ["last", "all but rank 0", "all"])
@pytest.mark.parametrize("vcls,mcls", PAIRS, ids=IDS)
def test_a_layout_error_carries_the_lowest_failing_rank_message_everywhere(vcls, mcls, failing):
    bad = {"last": {size - 1}, "all but rank 0": set(range(1, size)), "all": set(range(size))}[failing]
    ranges = EVEN_RANGES[size]
    # A failing rank's operand blocks grow by rank + 1 scalars each: every failing rank's message is its own.
    grown = [s + (rank + 1 if rank in bad else 0) for s in SIZES]
    plain, other = build(ranges), build(ranges, sizes=grown)
    first = min(bad)
    flo, fhi = ranges[first]
    mine, theirs = sum(SIZES[flo:fhi]), sum(SIZES[flo:fhi]) + (first + 1) * (fhi - flo)
    for call, message in [
        (lambda: vcls(plain).dot(vcls(other)),
         f"DistVector::dot: operand has {theirs} owned scalars, this vector {mine}"),
        (lambda: mcls(plain, 2).bdot(mcls(other, 2)),
         f"DistMultiVector::bdot: operand has {theirs} owned rows, this multivector {mine}"),
    ]:
        try:
            call()
            got = None
        except Exception as e:  # noqa: BLE001 - the type is the point
            got = (type(e).__name__, str(e))
        assert got == ("RuntimeError", message)
        assert comm.allgather(got) == [got] * size
    # The ranks are still in step.
    x = vcls(plain)
    x.set_constant(1.0)
    assert x.dot(x) == sum(SIZES)


@pytest.mark.skipif(UNDER_SANITIZER,
                    reason="the sanitizer's allocator aborts on a failed allocation instead of raising")
@pytest.mark.parametrize("op,starved", [("sync_ghosts", 0), ("reduce_ghosts", -1)])
@pytest.mark.parametrize("kind", ["vector", "multivector"])
def test_memory_short_on_one_rank_fails_the_exchange_everywhere(kind, op, starved):
    # Block 0 is large and a ghost on every other rank: rank 0 packs it into
    # its send buffer in sync_ghosts, the others copy it out in reduce_ghosts.
    # Its 36 MB pass glibc's largest mapping threshold (32 MiB): each buffer
    # of it is a new mapping, never memory that earlier tests freed into the heap.
    big = 4_500_000
    g = lc.DistGraph(comm)
    g.construct_distributed([rank], [big if rank == 0 else 1], [[0, rank]])
    v = lc.DistVector_Double(g) if kind == "vector" else lc.DistMultiVector_Double(g, 1)
    v.set_constant(2.0)  # starts the thread team before memory runs short
    limited = rank == starved % size
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    try:
        if limited:  # room for less than half the large block
            resource.setrlimit(resource.RLIMIT_AS, (virtual_memory_bytes() + big * 8 // 2, hard))
        with pytest.raises(MemoryError):
            getattr(v, op)()
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
    # The ranks are still in step: the same exchange now succeeds.
    v.sync_ghosts()
    values = np.asarray(v).ravel()
    np.testing.assert_array_equal(values, np.full(values.shape, 2.0))
