# ranks: 2 3 4
"""DistGraph on several processes: layouts, ghosts, and errors raised on every rank."""
import gc

import numpy as np
import pytest
from mpi4py import MPI

import lorix_core as lc
from helpers import check_repeated_neighbours_change_nothing, even_graph, fill_blocks, gather_dense

comm = MPI.COMM_WORLD
rank, size = comm.Get_rank(), comm.Get_size()


def even_split(n, p):
    q, r = divmod(n, p)
    counts = [q + (i < r) for i in range(p)]
    starts = [sum(counts[:i]) for i in range(p)]
    return starts[rank], starts[rank] + counts[rank]


@pytest.mark.parametrize("n", [10, 2, 0])
def test_construct_serial_split(n):
    g = lc.DistGraph(comm)
    assert (g.rank, g.size) == (rank, size)
    sizes = [1 + i % 3 for i in range(n)]
    adj = [[(i + 1) % n, (i - 1) % n] for i in range(n)] if n else []
    # Only rank 0's lists count: the others pass garbage.
    g.construct_serial(n, sizes if rank == 0 else [99], adj if rank == 0 else [[123456]])
    lo, hi = even_split(n, size)
    assert g.owned_global_indices == list(range(lo, hi))
    ghosts = sorted({v for i in range(lo, hi) for v in adj[i]} - set(range(lo, hi)))
    assert g.block_sizes == [sizes[i] for i in range(lo, hi)] + [sizes[v] for v in ghosts]
    for k, v in enumerate(ghosts):
        assert g.get_local_index(v) == hi - lo + k


def test_ten_rows_on_four_ranks():
    if size != 4:
        pytest.skip("four ranks only")
    g = lc.DistGraph()
    g.construct_serial(10, [1] * 10, [[]] * 10)
    assert g.owned_global_indices == [list(range(0, 3)), list(range(3, 6)), [6, 7], [8, 9]][rank]


def test_construct_distributed_ghost_order_and_sizes():
    if size != 3:
        pytest.skip("three ranks only")
    owned = list(range(4 * rank, 4 * rank + 4))
    sizes = [10 * rank + k + 1 for k in range(4)]  # block g has size 10*(g//4) + g%4 + 1
    adj = [[] for _ in owned]
    if rank == 1:
        adj[0] = [9, 2, 11, 3]
        adj[1] = [2, 2, 5]
    g = lc.DistGraph(comm)
    g.construct_distributed(owned, sizes, adj)
    assert g.owned_global_indices == owned
    if rank == 1:
        assert [g.get_local_index(v) for v in (2, 3, 9, 11)] == [4, 5, 6, 7]
        assert g.block_sizes[4:] == [3, 4, 22, 24]
    else:
        assert g.block_sizes == sizes


def test_rank_owning_nothing_takes_part():
    owned = list(range(0, 3)) if rank == 0 else ([] if rank == 1 else [3 + rank - 2])
    n = 3 + max(0, size - 2)
    adj = [[(g + 1) % n] for g in owned]
    g = lc.DistGraph(comm)
    g.construct_distributed(owned, [2] * len(owned), adj)
    assert g.owned_global_indices == owned
    assert all(s == 2 for s in g.block_sizes)


def test_split_communicator_from_mpi4py():
    sub = comm.Split(rank % 2, rank)
    g = lc.DistGraph(sub)
    assert (g.rank, g.size) == (sub.Get_rank(), sub.Get_size())
    g.construct_serial(5, [1] * 5, [[0]] * 5)
    lo = sum(5 // sub.Get_size() + (i < 5 % sub.Get_size()) for i in range(sub.Get_rank()))
    assert g.owned_global_indices[0] == lo
    sub.Free()


def _distributed_args(bad):
    owned = [2 * rank, 2 * rank + 1]
    sizes = [1, 1]
    adj = [[], []]
    if bad == "unsorted" and rank == size - 1:
        owned = owned[::-1]
    if bad == "short_sizes" and rank == 1:
        sizes = [1]
    if bad == "long_sizes_last" and rank == size - 1:
        sizes = [1, 1, 1]
    if bad == "adjacency" and rank == 1:
        adj = [[2 * size], []]
    if bad == "not_contiguous":
        owned = [2 * ((rank + 1) % size), 2 * ((rank + 1) % size) + 1]
    if bad == "long_adjacency" and rank == 1:
        adj = [[], [], [0]]
    if bad == "global_lists":
        # the lists of every row, by mistake: rank 0 alone reads its own rows
        sizes, adj = [1 + g % 3 for g in range(2 * size)], [[] for _ in range(2 * size)]
    return owned, sizes, adj


@pytest.mark.parametrize(
    "bad, text",
    [
        ("unsorted", "requires sorted owned_global_indices"),
        ("short_sizes", "DistGraph::construct_distributed: 1 block sizes for 2 owned indices on rank 1"),
        ("long_sizes_last", f"DistGraph::construct_distributed: 3 block sizes for 2 owned indices on rank {size - 1}"),
        ("adjacency", "outside [0, "),
        ("not_contiguous", "must own the contiguous range"),
        ("long_adjacency", "DistGraph::construct_distributed: 3 adjacency lists for 2 owned indices on rank 1"),
        # every rank's lists are wrong: the lowest rank's refusal is raised
        ("global_lists", f"DistGraph::construct_distributed: {2 * size} block sizes for 2 owned indices on rank 0"),
    ],
)
def test_bad_distributed_input_raises_everywhere(bad, text):
    g = lc.DistGraph(comm)
    with pytest.raises(RuntimeError) as info:
        g.construct_distributed(*_distributed_args(bad))
    assert text in str(info.value)
    # Every rank raised the same message, and the job is still in step.
    assert comm.allgather(str(info.value)) == [str(info.value)] * size
    g.construct_distributed(*_distributed_args(None))
    assert g.owned_global_indices == [2 * rank, 2 * rank + 1]


@pytest.mark.parametrize(
    "args, text",
    [
        ((4, [1, 1, 1], [[]] * 4), "Invalid block sizes size"),
        ((4, [1] * 4, [[0], [4], [], []]), "adjacency index 4 of row 1 is outside [0, 4)"),
        ((4, [1, 1, -1, 1], []), "negative block size -1 for block 2"),
        ((4, [1] * 4, [[0, 1], [0, 1]]), "Invalid adjacency size: 2 rows for n = 4"),
        ((4, [1] * 4, [[0]] * 4 + [[99]]), "Invalid adjacency size: 5 rows for n = 4"),
    ],
)
def test_bad_serial_input_on_rank0_raises_everywhere(args, text):
    g = lc.DistGraph(comm)
    n, sizes, adj = args
    with pytest.raises(RuntimeError) as info:
        g.construct_serial(n, sizes if rank == 0 else [1] * n, adj if rank == 0 else [])
    assert text in str(info.value)
    assert comm.allgather(str(info.value)) == [str(info.value)] * size


def _builder_args(call):
    """Valid arguments of a builder on this rank, by name."""
    if call == "construct_serial":
        return {"n": 4, "block_sizes": [1] * 4, "adjacency": [[i] for i in range(4)]}
    return {"owned": [2 * rank, 2 * rank + 1], "block_sizes": [1, 1], "adjacency": [[2 * rank], [2 * rank + 1]]}


# (call, rank with the bad value (-1: the last), argument, place of the value
# in it, the value, the refusal after "<call>: <argument> on rank <r>: ").
# construct_serial converts only rank 0's lists, so they were the ones that
# one rank alone refused.
UNCONVERTIBLE_ON_ONE_RANK = [
    ("construct_serial", 0, "block_sizes", (1,), 2**31, "block_sizes[1] is 2147483648 (int), not a 32-bit integer"),
    ("construct_serial", 0, "adjacency", (2, 0), -(2**31) - 1,
     "adjacency[2][0] is -2147483649 (int), not a 32-bit integer"),
    ("construct_serial", -1, "n", (), 2**31, "n is 2147483648 (int), not a 32-bit integer"),
    ("construct_distributed", 1, "owned", (0,), 2**31, "owned[0] is 2147483648 (int), not a 32-bit integer"),
    ("construct_distributed", 1, "block_sizes", (1,), 2**31,
     "block_sizes[1] is 2147483648 (int), not a 32-bit integer"),
    ("construct_distributed", 1, "block_sizes", (1,), 1.0, "block_sizes[1] is 1.0 (float), not a 32-bit integer"),
    ("construct_distributed", 1, "block_sizes", (1,), "1", "block_sizes[1] is '1' (str), not a 32-bit integer"),
    # a long repr is cut at a character, never inside one
    ("construct_distributed", -1, "block_sizes", (0,), "a" + "é" * 30,
     "block_sizes[0] is 'a" + "é" * 17 + "... (str), not a 32-bit integer"),
    ("construct_distributed", -1, "adjacency", (0, 0), 2**31,
     "adjacency[0][0] is 2147483648 (int), not a 32-bit integer"),
    ("construct_distributed", -1, "adjacency", (1,), "0", "adjacency[1] is '0' (str), not a sequence of integers"),
    # Numbers that int() would truncate, bools and masks: refused, not read as integers.
    ("construct_serial", -1, "n", (), np.float32(4.9), "n is np.float32(4.9) (numpy.float32), not a 32-bit integer"),
    ("construct_serial", 0, "adjacency", (1, 0), np.float16(1.6),
     "adjacency[1][0] is np.float16(1.6) (numpy.float16), not a 32-bit integer"),
    ("construct_distributed", 1, "block_sizes", (0,), True, "block_sizes[0] is True (bool), not a 32-bit integer"),
    ("construct_distributed", 1, "owned", (), np.array([True, True]),
     "owned is a boolean mask (a numpy.ndarray of bool), not a list of indices: pass np.flatnonzero(mask), the "
     "indices of its True entries"),
]


@pytest.mark.parametrize("call, bad_rank, argument, place, value, text", UNCONVERTIBLE_ON_ONE_RANK)
def test_argument_one_rank_cannot_convert_is_refused_on_every_rank(call, bad_rank, argument, place, value, text):
    bad_rank %= size
    args = _builder_args(call)
    if rank == bad_rank:
        if place:
            target = args[argument]
            for k in place[:-1]:
                target = target[k]
            target[place[-1]] = value
        else:
            args[argument] = value
    g = lc.DistGraph(comm)
    with pytest.raises(TypeError) as info:
        getattr(g, call)(*args.values())
    assert str(info.value) == f"{call}: {argument} on rank {bad_rank}: {text}"
    assert comm.allgather(str(info.value)) == [str(info.value)] * size
    # The job is still in step.
    getattr(g, call)(*_builder_args(call).values())
    assert g.owned_global_indices == (list(range(*even_split(4, size))) if call == "construct_serial"
                                      else [2 * rank, 2 * rank + 1])


class _Untouchable:
    """A sequence that fails any use of its items or length."""

    def __len__(self):
        raise AssertionError("len() of a list that is not read")

    def __getitem__(self, k):
        raise AssertionError("an item of a list that is not read")


def test_construct_serial_does_not_read_the_lists_of_other_ranks():
    g = lc.DistGraph(comm)
    sizes, adj = [2, 1, 3], [[0, 1], [1, 2], [2]]
    g.construct_serial(3, sizes if rank == 0 else _Untouchable(), adj if rank == 0 else None)
    lo, hi = even_split(3, size)
    assert g.owned_global_indices == list(range(lo, hi))
    assert g.block_sizes[: hi - lo] == sizes[lo:hi]


def test_n_differing_across_ranks_raises_everywhere():
    g = lc.DistGraph(comm)
    with pytest.raises(RuntimeError, match="n differs across ranks"):
        g.construct_serial(4 + (rank == 1), [1] * 5, [])


@pytest.mark.parametrize("on, text", [
    # the lowest refusing rank, 0, sees the range of n
    ("last rank", "DistGraph::construct_serial: n differs across ranks (from -2147483648 to 4)"),
    ("every rank", "DistGraph::construct_serial: negative block count n = -2147483648"),
])
def test_least_32_bit_n_is_refused_everywhere(on, text):
    n = -(2**31) if on == "every rank" or rank == size - 1 else 4
    g = lc.DistGraph(comm)
    with pytest.raises(RuntimeError) as info:
        g.construct_serial(n, [1] * 4, [[]] * 4)
    assert str(info.value) == text
    assert comm.allgather(str(info.value)) == [text] * size
    g.construct_serial(4, [1] * 4, [[]] * 4)
    assert g.owned_global_indices == list(range(*even_split(4, size)))


def test_zero_size_ghost_warns_and_adds_no_scalars(capfd):
    # Rank 0's block 1 has size 0; the last rank holds blocks 0 and 1 as ghosts.
    owned = [2 * rank, 2 * rank + 1]
    sizes = [3, 0] if rank == 0 else [1, 1]
    adj = [[0, 1], []] if rank == size - 1 else [[], []]
    g = lc.DistGraph(comm)
    g.construct_distributed(owned, sizes, adj)
    err = capfd.readouterr().err
    if rank == size - 1:
        assert g.block_sizes == [1, 1, 3, 0]
        assert f"[WARNING] Rank {rank} ghost block_sizes[3] is still ZERO! (GID=1)\n" in err
        v = lc.DistVector_Double(g)
        assert (v.local_size, v.ghost_size) == (2, 3)
    else:
        assert "ZERO" not in err


def test_ghost_scalar_overflow_raises_everywhere_and_leaves_graph_unbuilt():
    # Each rank owns one block of 2^30 + 1 scalars; the last rank's ghost
    # pushes its owned plus ghost scalars past the 32-bit range.
    big = 2**30 + 1
    adj = [[rank - 1]] if rank == size - 1 else [[]]
    g = lc.DistGraph(comm)
    with pytest.raises(OverflowError) as info:
        g.construct_distributed([rank], [big], adj)
    assert "exceed the 32-bit index range on rank" in str(info.value)
    assert comm.allgather(str(info.value)) == [str(info.value)] * size
    assert g.owned_global_indices == [] and g.block_sizes == [] and g.get_local_index(rank) == -1
    with pytest.raises(RuntimeError, match="Graph not constructed"):
        lc.DistVector_Double(g)
    g.construct_distributed([rank], [2], [[]])
    assert g.block_sizes == [2]


def test_graph_outlives_the_communicator_it_was_made_on():
    # The script frees its communicator right after making the graph; the
    # graph, its copies and the graphs derived from it must not need it.
    sub = comm.Split(0, rank)
    g = lc.DistGraph(sub)
    sub.Free()
    sizes = [2, 3, 1, 2, 2]
    n = len(sizes)
    adj = [[(i - 1) % n, i, (i + 2) % n] for i in range(n)]
    g.construct_serial(n, sizes, adj)
    A = lc.BlockSpMat_Double(g)
    ref = fill_blocks(A, [(i, j) for i in range(n) for j in adj[i]], sizes, False, seed=3)
    A.assemble()
    copy = A.duplicate(True)  # its own copy of the graph
    T = A.transpose()  # a new graph on the same communicator
    del A, g
    gc.collect()
    for M, expected in ((copy, ref), (T, ref.T)):
        x, y = lc.DistVector_Double(M.graph), lc.DistVector_Double(M.graph)
        x.set_constant(1.0)
        M.mult(x, y)
        ys = np.concatenate(comm.allgather(np.asarray(y)[: y.local_size].copy()))
        np.testing.assert_allclose(ys, expected.sum(axis=1), rtol=1e-13, atol=1e-13)
        np.testing.assert_array_equal(gather_dense(comm, M.graph, M.to_dense(), sizes), expected)


def test_null_communicator_is_refused_on_the_ranks_outside():
    outside = rank == size - 1
    sub = comm.Split(MPI.UNDEFINED if outside else 0, rank)
    if outside:
        assert sub == MPI.COMM_NULL
        with pytest.raises(ValueError, match="MPI_COMM_NULL"):
            lc.DistGraph(sub)
        return
    g = lc.DistGraph(sub)
    assert (g.rank, g.size) == (rank, size - 1)
    g.construct_serial(4, [1] * 4, [[0]] * 4)
    assert sum(sub.allgather(len(g.owned_global_indices))) == 4
    sub.Free()


@pytest.mark.parametrize("scalar", ["double", "complex"])
@pytest.mark.parametrize("builder", ["serial", "distributed"])
def test_repeated_neighbours_are_kept_once(builder, scalar):
    check_repeated_neighbours_change_nothing(comm, builder, scalar)


# Block sizes far past what fits the 32-bit range in all, each process's own
# scalars within it: building a graph allocates indices only, no scalars.
BIG = 2**30


def _big_layout(case):
    """(block sizes, adjacency, error text or None) of one block per rank."""
    n = size
    sizes, adj = [BIG] * n, [[g] for g in range(n)]
    if case == "two_blocks_per_rank":
        n = 2 * size
        sizes, adj = [BIG] * n, [[g] for g in range(n)]
        return sizes, adj, "owned scalars"
    if case == "ghost_past_the_range":
        adj[1] = [0, 1]  # rank 1: 2^31 owned plus ghost scalars
        return sizes, adj, "owned plus ghost scalars exceed the 32-bit index range on rank 1"
    if case == "sends_past_the_range":
        # ranks 1 and 2 each fit with block 0 as a ghost; rank 0 sends it twice
        sizes = [1_100_000_000] + [1_000_000_000] * (n - 1)
        adj[1], adj[2] = [0, 1], [0, 2]
        return sizes, adj, "scalars sent in a ghost exchange (2200000000) exceed the 32-bit index range on rank 0"
    return sizes, adj, None


@pytest.mark.parametrize("builder", ["serial", "distributed"])
@pytest.mark.parametrize("case", ["one_block_per_rank", "two_blocks_per_rank", "ghost_past_the_range",
                                  "sends_past_the_range"])
def test_scalar_limit_is_per_process(builder, case):
    if case == "sends_past_the_range" and size < 3:
        pytest.skip("three ranks or more")
    sizes, adj, text = _big_layout(case)
    if text is None:
        g = even_graph(sizes, adj, comm, builder)
        assert g.owned_global_indices == [rank] and g.block_sizes == [BIG]
        return
    with pytest.raises(OverflowError) as info:
        even_graph(sizes, adj, comm, builder)
    assert text in str(info.value) and "32-bit" in str(info.value)
    assert comm.allgather(str(info.value)) == [str(info.value)] * size
