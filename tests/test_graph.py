"""DistGraph on one process: construction, conversion of arguments, errors."""
import pytest

import lorix_core as lc
from helpers import check_repeated_neighbours_change_nothing, run_python


@pytest.fixture
def graph():
    return lc.DistGraph()


def test_new_graph_is_empty(graph):
    assert graph.rank == 0 and graph.size == 1
    assert graph.owned_global_indices == [] and graph.block_sizes == []
    assert graph.get_local_index(0) == -1


@pytest.mark.parametrize("comm", [None, "world_handle", "mpi4py"])
def test_communicator_forms(comm):
    from mpi4py import MPI

    if comm == "world_handle":
        comm = MPI.COMM_WORLD.py2f()
    elif comm == "mpi4py":
        comm = MPI.COMM_WORLD
    g = lc.DistGraph(comm)
    assert (g.rank, g.size) == (MPI.COMM_WORLD.Get_rank(), MPI.COMM_WORLD.Get_size())
    g2 = lc.DistGraph(comm=comm)
    assert g2.size == g.size


def test_serial_construction():
    g = lc.DistGraph()
    g.construct_serial(3, [2, 3, 2], [[1], [0, 2], [1]])
    assert g.owned_global_indices == [0, 1, 2]
    assert g.block_sizes == [2, 3, 2]
    assert (g.get_local_index(1), g.get_local_index(3), g.get_local_index(-5)) == (1, -1, -1)


def test_sequences_accepted(graph):
    graph.construct_serial(3, (2, 3, 2), (r for r in [[1], (0, 2), range(1, 2)]))
    assert graph.block_sizes == [2, 3, 2]
    graph.construct_distributed(range(3), [1, 1, 1], [[], [], []])
    assert graph.owned_global_indices == [0, 1, 2]
    sizes = {0: 4, 1: 5}
    graph.construct_distributed({0, 1}, sizes.values(), zip([1, 0]))  # rows (1,) and (0,)
    assert graph.block_sizes == [4, 5]
    graph.construct_distributed([0, 1], [1, 1], {1: 0, 0: 1}.items())  # rows (1, 0) and (0, 1)
    assert graph.block_sizes == [1, 1]
    graph.construct_distributed([0], [1], [frozenset([0])])
    assert graph.owned_global_indices == [0]
    graph.construct_distributed(sizes.keys(), map(int, "23"), [{1: 0}.keys(), []])
    assert graph.block_sizes == [2, 3]


def test_properties_are_copies(graph):
    graph.construct_serial(2, [1, 1], [[0], [1]])
    graph.owned_global_indices.append(7)
    assert graph.owned_global_indices == [0, 1]


def test_rebuild_resets_layout(graph):
    graph.construct_serial(4, [1, 2, 3, 4], [[0, 1]] * 4)
    graph.construct_serial(2, [5, 6], [])
    assert graph.owned_global_indices == [0, 1] and graph.block_sizes == [5, 6]


@pytest.mark.parametrize(
    "call, args, exc, text",
    [
        ("construct_serial", (3, [2, 3], [[]] * 3), RuntimeError, "Invalid block sizes size"),
        ("construct_serial", (-1, [], []), RuntimeError, "negative block count n = -1"),
        ("construct_serial", (2, [1, -3], [[], []]), RuntimeError, "negative block size -3 for block 1"),
        ("construct_serial", (2, [1, 1], [[0, 2], []]), RuntimeError, "adjacency index 2 of row 0 is outside [0, 2)"),
        ("construct_serial", (2, [1, 1], [[-1], []]), RuntimeError, "adjacency index -1 of row 0"),
        ("construct_serial", (2, [2**30, 2**30], [[], []]), OverflowError, "32-bit"),
        ("construct_distributed", ([5, 4], [1, 1], [[], []]), RuntimeError,
         "DistGraph::construct_distributed requires sorted owned_global_indices"),
        ("construct_distributed", ([0, 1], [1], [[], []]), RuntimeError, "1 block sizes for 2 owned indices"),
        ("construct_distributed", ([0, 1], [1, 1], [[]]), RuntimeError, "1 adjacency lists for 2 owned indices"),
        ("construct_distributed", ([4, 4], [1, 1], [[], []]), RuntimeError, "contiguous range [0, 2)"),
        ("construct_distributed", ([0, 1], [1, 1], [[2], []]), RuntimeError, "adjacency index 2 of row 0 is outside [0, 2)"),
        ("construct_distributed", ([0], [-2], [[]]), RuntimeError, "negative block size -2"),
    ],
)
def test_builder_errors_leave_graph_unchanged(graph, call, args, exc, text):
    graph.construct_serial(2, [3, 4], [[1], [0]])
    with pytest.raises(exc, match=None) as info:
        getattr(graph, call)(*args)
    assert text in str(info.value)
    assert graph.owned_global_indices == [0, 1] and graph.block_sizes == [3, 4]


@pytest.mark.parametrize(
    "thunk",
    [
        lambda g: g.construct_serial(n=3, block_sizes=[1, 1, 1], adj=[[], [], []]),
        lambda g: g.construct_serial(3, "abc", [[], [], []]),
        lambda g: g.construct_serial(3.0, [1, 1, 1], [[], [], []]),
        lambda g: g.get_local_index(2**40),
        lambda g: g.get_local_index(1.0),
        lambda g: g.get_local_index(2**31),
        lambda g: g.get_local_index(arg0=1),
        lambda g: g.construct_distributed([0], [1], ["0"]),
        lambda g: g.construct_distributed(b"\x00", [1], [[]]),
        lambda g: g.construct_distributed([0.0], [1], [[]]),
        lambda g: g.construct_distributed([-(2**31) - 1], [1], [[]]),
        lambda g: g.construct_serial(3, [1, 1, 1]),
    ],
)
def test_argument_conversion_errors(graph, thunk):
    with pytest.raises(TypeError):
        thunk(graph)


@pytest.mark.parametrize("comm", [2.5, "world"])
def test_bad_communicator_raises_runtime_error(comm):
    with pytest.raises(RuntimeError, match="Unable to cast Python instance of type"):
        lc.DistGraph(comm)


class _Py2f:
    def __init__(self, handle):
        self.handle = handle

    def py2f(self):
        return self.handle


@pytest.mark.parametrize("comm", [2**40, -(2**40), 2**70, -(2**70), _Py2f(2**40), _Py2f(2**70)])
def test_communicator_handle_out_of_range(comm):
    with pytest.raises(OverflowError, match="outside the range of a Fortran MPI handle"):
        lc.DistGraph(comm)


DEAD_HANDLES = """
import sys
import lorix_core as lc

class Py2f:
    def py2f(self):
        return 12345

calls = [lambda: lc.DistGraph(12345), lambda: lc.DistGraph(-1), lambda: lc.DistGraph(3),
         lambda: lc.DistGraph(comm=Py2f()), lambda: lc.AtomicData(12345),
         lambda: lc.AtomicData.from_points([[0.0, 0.0, 0.0]], [1], [[2.0, 0, 0], [0, 2.0, 0], [0, 0, 2.0]],
                                           True, [1.0], [1], comm=12345)]
if sys.argv[1] == "freed":
    from mpi4py import MPI
    dup = MPI.COMM_WORLD.Dup()
    handle = dup.py2f()
    dup.Free()
    calls = [lambda: lc.DistGraph(handle)]
for call in calls:
    try:
        call()
        print("accepted")
    except RuntimeError as e:
        print(str(e).split(":")[0])
g = lc.DistGraph(0)                      # a live handle still works afterwards
print(g.size)
lc.finalize_mpi()
"""


@pytest.mark.parametrize("case", ["unused", "freed"])
def test_handle_that_names_no_communicator_raises(case):
    # In a fresh interpreter: such a handle used to abort the process.
    proc = run_python(["-c", DEAD_HANDLES, case])
    assert proc.returncode == 0, proc.stderr[-4000:]
    *refused, size = proc.stdout.split("\n")[:-1]
    expected = ["12345", "-1", "3", "12345", "12345", "12345"] if case == "unused" else [None]
    assert len(refused) == len(expected)
    for line, handle in zip(refused, expected):
        assert line.startswith("comm handle ") and line.endswith(" names no MPI communicator")
        if handle is not None:
            assert line == f"comm handle {handle} names no MPI communicator"
    assert size == "1"


def test_py2f_result_that_is_not_an_integer():
    with pytest.raises(RuntimeError, match="Unable to cast Python instance of type"):
        lc.DistGraph(_Py2f(1.5))


def test_graph_used_by_a_matrix_cannot_be_rebuilt():
    import gc

    g = lc.DistGraph()
    g.construct_serial(2, [2, 3], [[0, 1], [1]])
    A = lc.BlockSpMat_Double(g)
    with pytest.raises(RuntimeError, match="cannot rebuild a graph that vectors or matrices still use"):
        g.construct_distributed([0, 1], [5, 5], [[0], [1]])
    assert A.to_dense().shape == (5, 5)
    del A
    gc.collect()
    g.construct_distributed([0, 1], [5, 5], [[0], [1]])
    assert g.block_sizes == [5, 5]


@pytest.mark.parametrize("form", ["mpi4py", "handle"])
def test_null_communicator_is_refused(form):
    from mpi4py import MPI

    comm = MPI.COMM_NULL if form == "mpi4py" else MPI.COMM_NULL.py2f()
    with pytest.raises(ValueError, match="MPI_COMM_NULL"):
        lc.DistGraph(comm)


@pytest.mark.parametrize("scalar", ["double", "complex"])
@pytest.mark.parametrize("builder", ["serial", "distributed"])
def test_repeated_neighbours_are_kept_once(builder, scalar):
    check_repeated_neighbours_change_nothing(None, builder, scalar)
