"""DistGraph on one process: construction, conversion of arguments, errors."""
import gc
import json

import numpy as np
import pytest

import lorix_core as lc
from helpers import (UNREADABLE_ERRORS, ClaimingList, Unprintable, check_repeated_neighbours_change_nothing,
                     json_objects, run_python)


@pytest.fixture
def graph():
    return lc.DistGraph()


def test_new_graph_is_empty(graph):
    assert graph.rank == 0 and graph.size == 1
    assert graph.owned_global_indices == [] and graph.block_sizes == []
    assert graph.get_local_index(0) == -1


@pytest.mark.parametrize("comm", [None, "world_handle", "mpi4py", "mpi4py_subclass", "py2f_object"])
def test_communicator_forms(comm):
    from mpi4py import MPI

    class Subclass(MPI.Intracomm):
        pass

    if comm == "world_handle":
        comm = MPI.COMM_WORLD.py2f()
    elif comm == "mpi4py":
        comm = MPI.COMM_WORLD
    elif comm == "mpi4py_subclass":
        comm = Subclass(MPI.COMM_WORLD)
    elif comm == "py2f_object":
        comm = _Py2f(MPI.COMM_WORLD.py2f())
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
    graph.construct_serial(2, [5, 6], [[], []])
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
        # rows 2 and 3 would get no block at all
        ("construct_serial", (4, [1] * 4, [[0, 1], [0, 1]]), RuntimeError,
         "Invalid adjacency size: 2 rows for n = 4"),
        # the fifth row would be dropped unchecked
        ("construct_serial", (4, [1] * 4, [[0]] * 4 + [[99]]), RuntimeError,
         "Invalid adjacency size: 5 rows for n = 4"),
        ("construct_serial", (0, [], [[]]), RuntimeError, "Invalid adjacency size: 1 rows for n = 0"),
        ("construct_distributed", ([5, 4], [1, 1], [[], []]), RuntimeError,
         "DistGraph::construct_distributed requires sorted owned_global_indices"),
        ("construct_distributed", ([0, 1], [1], [[], []]), RuntimeError,
         "DistGraph::construct_distributed: 1 block sizes for 2 owned indices on rank 0"),
        ("construct_distributed", ([0, 1], [1, 1], [[]]), RuntimeError,
         "DistGraph::construct_distributed: 1 adjacency lists for 2 owned indices on rank 0"),
        # longer lists would be read from their start
        ("construct_distributed", ([0, 1], [1, 1, 7], [[], []]), RuntimeError, "3 block sizes for 2 owned indices"),
        ("construct_distributed", ([0, 1], [1, 1], [[], [], [5]]), RuntimeError,
         "3 adjacency lists for 2 owned indices"),
        ("construct_distributed", ([], [1], [[]]), RuntimeError, "1 block sizes for 0 owned indices on rank 0"),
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


class _Reprless(int):
    """An integer whose repr is not ASCII."""

    def __repr__(self):
        return "Größe " * 10


@pytest.mark.parametrize(
    "call, args, text",
    [
        ("construct_serial", (3.0, [1, 1, 1], [[], [], []]),
         "n on rank 0: n is 3.0 (float), not a 32-bit integer"),
        ("construct_serial", (3, 5, [[], [], []]),
         "block_sizes on rank 0: block_sizes is 5 (int), not a sequence of integers"),
        ("construct_serial", (3, "abc", [[], [], []]),
         "block_sizes on rank 0: block_sizes is 'abc' (str), not a sequence of integers"),
        ("construct_serial", (2, [1, None], [[], []]),
         "block_sizes on rank 0: block_sizes[1] is None (NoneType), not a 32-bit integer"),
        ("construct_serial", (2, [1, 1], {0: [0]}),
         "adjacency on rank 0: adjacency is a dict, not a sequence of sequences of integers"),
        ("construct_serial", (2, [1, 1], [[0], 7]),
         "adjacency on rank 0: adjacency[1] is 7 (int), not a sequence of integers"),
        ("construct_serial", (2, [1, 1], [[0], [np.float64(1.0)]]),
         "adjacency on rank 0: adjacency[1][0] is np.float64(1.0) (numpy.float64), not a 32-bit integer"),
        ("construct_distributed", (b"\x00", [1], [[]]),
         "owned on rank 0: owned is b'\\x00' (bytes), not a sequence of integers"),
        ("construct_distributed", ([0.0], [1], [[]]),
         "owned on rank 0: owned[0] is 0.0 (float), not a 32-bit integer"),
        ("construct_distributed", ([0], np.array([1.0]), [[]]),
         "block_sizes on rank 0: block_sizes[0] is np.float64(1.0) (numpy.float64), not a 32-bit integer"),
        ("construct_distributed", ([0], [1], ["0"]),
         "adjacency on rank 0: adjacency[0] is '0' (str), not a sequence of integers"),
        ("construct_distributed", ([0], [1], [[-(2**31) - 1]]),
         "adjacency on rank 0: adjacency[0][0] is -2147483649 (int), not a 32-bit integer"),
        # a long repr is cut at a character, never inside one
        ("construct_serial", (2, [1, "a" + "é" * 30], [[0], [1]]),
         "block_sizes on rank 0: block_sizes[1] is 'a" + "é" * 17 + "... (str), not a 32-bit integer"),
        ("construct_serial", (2, [1, "ab" + "😀" * 20], [[0], [1]]),
         "block_sizes on rank 0: block_sizes[1] is 'ab" + "😀" * 8 + "... (str), not a 32-bit integer"),
        ("construct_distributed", ([0], [_Reprless(2**31)], [[]]),
         "block_sizes on rank 0: block_sizes[0] is " + "Größe " * 4 + "Grö... (test_graph._Reprless), "
         "not a 32-bit integer"),
    ],
)
def test_argument_conversion_error_names_call_argument_and_rank(graph, call, args, text):
    with pytest.raises(TypeError) as info:
        getattr(graph, call)(*args)
    assert str(info.value) == f"{call}: {text}"


# Block sizes whose conversion runs Python code that fails, and the failure
# raised (type, text after "<call>: block_sizes on rank 0: "). The text of
# the failure is kept where it can be read.
FAILING_SIZES = [
    (ClaimingList([1], length=2**62), MemoryError, "out of memory while converting it"),  # past any reservation
    (ClaimingList([1], failure=Unprintable()), RuntimeError,
     "helpers.Unprintable raised, and its message could not be read"),
    (ClaimingList([1], failure=UNREADABLE_ERRORS["surrogate"]()), ValueError,
     "ValueError raised, and its message could not be read"),
    (ClaimingList([1], failure=IndexError("no such item")), IndexError, "no such item"),
]


@pytest.mark.parametrize("call", ["construct_serial", "construct_distributed"])
@pytest.mark.parametrize("sizes, exc, text", FAILING_SIZES)
def test_failure_inside_the_conversion_names_call_argument_and_rank(graph, call, sizes, exc, text):
    graph.construct_serial(2, [3, 4], [[1], [0]])
    args = (1, sizes, [[0]]) if call == "construct_serial" else ([0], sizes, [[0]])
    with pytest.raises(exc) as info:
        getattr(graph, call)(*args)
    assert str(info.value) == f"{call}: block_sizes on rank 0: {text}"
    assert graph.owned_global_indices == [0, 1] and graph.block_sizes == [3, 4]


# One job of two processes: rank 1's argument of `call` runs Python code that
# fails (`failure`: a name of UNREADABLE_ERRORS, or "huge_length", a list
# claiming 2**62 items); every rank prints what it raised, once the next call
# has worked on every rank.
FAILURE_ON_RANK_1 = r"""
import json, sys
sys.path.insert(0, "tests")
import numpy as np
import lorix_core as lc
from helpers import UNREADABLE_ERRORS, ClaimingList, FailingFloat

call, failure = sys.argv[1], sys.argv[2]
g = lc.DistGraph()


def run(bad):
    if call == "from_points":
        x = FailingFloat(UNREADABLE_ERRORS[failure]()) if bad else 0.0
        pos = np.array([[x, 0.0, 0.0]], dtype=object)
        lc.AtomicData.from_points(pos, [1], np.eye(3) * 3.0, True, [1.0], [])
        return
    sizes = [1]
    if bad:
        sizes = (ClaimingList(sizes, length=2**62) if failure == "huge_length"
                 else ClaimingList(sizes, failure=UNREADABLE_ERRORS[failure]()))
    g.construct_distributed([g.rank], sizes, [[]])


try:
    run(g.rank == 1)
    outcome = ["ok"]
except Exception as e:  # noqa: BLE001 - the type is the point
    outcome = [type(e).__name__, str(e)]
run(False)
print(json.dumps({"rank": g.rank, "outcome": outcome}), flush=True)
lc.finalize_mpi()
"""


@pytest.mark.parametrize("call, failure, exc, text", [
    ("from_points", "unprintable", "RuntimeError", "helpers.Unprintable raised, and its message could not be read"),
    ("from_points", "surrogate", "ValueError", "ValueError raised, and its message could not be read"),
    ("construct_distributed", "unprintable", "RuntimeError",
     "construct_distributed: block_sizes on rank 1: helpers.Unprintable raised, and its message could not be read"),
    ("construct_distributed", "surrogate", "ValueError",
     "construct_distributed: block_sizes on rank 1: ValueError raised, and its message could not be read"),
    ("construct_distributed", "huge_length", "MemoryError",
     "construct_distributed: block_sizes on rank 1: out of memory while converting it"),
])
def test_failure_on_one_rank_is_raised_on_every_rank(call, failure, exc, text):
    # A hang (the other rank left in the agreement) fails at the timeout.
    proc = run_python(["-c", FAILURE_ON_RANK_1, call, failure], nprocs=2, timeout=60)
    assert proc.returncode == 0, proc.stderr[-4000:]
    outcomes = {o["rank"]: o["outcome"] for o in json_objects(proc.stdout)}
    assert outcomes == {0: [exc, text], 1: [exc, text]}, proc.stdout


@pytest.mark.parametrize(
    "call, args, sizes",
    [
        ("construct_serial", (np.int64(3), np.array([2, 3, 2]), np.array([[0, 1], [1, 2], [2, 0]])), [2, 3, 2]),
        ("construct_serial", (3, np.array([2, 3, 2], np.int8), [np.array([0]), [np.int64(1)], (np.uint16(2),)]),
         [2, 3, 2]),
        ("construct_distributed", (np.arange(3), [np.int32(1)] * 3, np.zeros((3, 0), int)), [1, 1, 1]),
        ("construct_distributed", (range(2), bytearray(b"\x04\x05"), [bytearray(b"\x01"), ()]), [4, 5]),
    ],
)
def test_numpy_and_other_integer_inputs_accepted(graph, call, args, sizes):
    getattr(graph, call)(*args)
    assert graph.block_sizes[: len(sizes)] == sizes


def test_list_changed_by_the_conversion_of_its_items():
    # Converting an item runs its __index__, which here empties the list
    # being converted and frees its other items.
    class Clearing:
        def __init__(self, target):
            self.target = target

        def __index__(self):
            self.target.clear()
            gc.collect()
            return 0

    g = lc.DistGraph()
    row = [1]
    row.insert(0, Clearing(row))
    g.construct_distributed([0, 1], [1, 1], [row, [1]])  # the row read up to where it ended: [0]
    assert g.get_local_index(1) == 1 and g.block_sizes == [1, 1]
    sizes = [3, 4]
    sizes.insert(0, Clearing(sizes))
    with pytest.raises(RuntimeError, match="Invalid block sizes size"):
        g.construct_serial(3, sizes, [[], [], []])


@pytest.mark.parametrize("comm", [2.5, "world"])
def test_bad_communicator_raises_runtime_error(comm):
    with pytest.raises(RuntimeError, match="Unable to cast Python instance of type"):
        lc.DistGraph(comm)


class _Py2f:
    def __init__(self, handle):
        self.handle = handle

    def py2f(self):
        return self.handle


def _points(comm):
    return lc.AtomicData.from_points([[0.0, 0.0, 0.0]], [1], [[2.0, 0, 0], [0, 2.0, 0], [0, 0, 2.0]], True, [1.0],
                                     [1], comm=comm)


# Every entry that takes a communicator.
COMM_TAKERS = {"DistGraph": lc.DistGraph, "AtomicData": lc.AtomicData, "from_points": _points}


@pytest.mark.parametrize("taker", COMM_TAKERS)
@pytest.mark.parametrize(
    "comm, type_text",
    [
        ("world", "<class 'str'>"),
        (2.5, "<class 'float'>"),
        ([0], "<class 'list'>"),
        (object(), "<class 'object'>"),
        (_Py2f(1.5), "<class 'float'> (returned by py2f() of <class 'test_graph._Py2f'>)"),
        (_Py2f("0"), "<class 'str'> (returned by py2f() of <class 'test_graph._Py2f'>)"),
        # an int to a cast: True would be handle 1 (MPI_COMM_SELF), False 0 (MPI_COMM_WORLD)
        (True, "<class 'bool'>"),
        (False, "<class 'bool'>"),
        (np.True_, str(type(np.True_))),
        (np.False_, str(type(np.False_))),
        (_Py2f(True), "<class 'bool'> (returned by py2f() of <class 'test_graph._Py2f'>)"),
    ],
)
def test_communicator_of_the_wrong_kind_says_what_is_accepted(taker, comm, type_text):
    with pytest.raises(RuntimeError) as info:
        COMM_TAKERS[taker](comm)
    text = str(info.value)
    assert text.startswith("Unable to cast Python instance of type " + type_text + " to an MPI communicator handle")
    for form in ("None", "an mpi4py communicator", "py2f()", "an integer Fortran handle"):
        assert form in text


# name -> the object, made from mpi4py's MPI module (imported by the test only).
MPI4PY_OBJECTS = {
    "Op MAX": lambda MPI: MPI.MAX,
    "OP_NULL": lambda MPI: MPI.OP_NULL,
    "INFO_NULL": lambda MPI: MPI.INFO_NULL,
    "DATATYPE_NULL": lambda MPI: MPI.DATATYPE_NULL,
    "Datatype INT": lambda MPI: MPI.INT,
    "Group": lambda MPI: MPI.COMM_WORLD.Get_group(),
    "REQUEST_NULL": lambda MPI: MPI.REQUEST_NULL,
    "Request": lambda MPI: MPI.COMM_SELF.Send_init(bytearray(1), 0, 0),  # a live (inactive) one
    "Status": lambda MPI: MPI.Status(),
    "ERRHANDLER_NULL": lambda MPI: MPI.ERRHANDLER_NULL,
    "WIN_NULL": lambda MPI: MPI.WIN_NULL,
}


@pytest.mark.parametrize("taker", COMM_TAKERS)
@pytest.mark.parametrize("name", MPI4PY_OBJECTS)
def test_mpi4py_object_that_is_no_communicator_is_refused(taker, name):
    # Each has a py2f() whose number names some communicator (MPI.MAX that
    # of MPI_COMM_SELF, the null objects that of MPI_COMM_WORLD).
    from mpi4py import MPI

    obj = MPI4PY_OBJECTS[name](MPI)
    with pytest.raises(TypeError) as info:
        COMM_TAKERS[taker](obj)
    kind = type(obj).__name__
    assert str(info.value).startswith(f"comm must be an MPI communicator, not mpi4py.MPI.{kind}: ")
    assert "pass an mpi4py communicator (MPI.Comm)" in str(info.value)


# name -> a class given where an instance is wanted (mpi4py's classes have a py2f() of their instances).
CLASSES = {
    "Comm": lambda MPI: MPI.Comm,
    "Intracomm": lambda MPI: MPI.Intracomm,
    "Op": lambda MPI: MPI.Op,
    "int": lambda MPI: int,
    "DistGraph": lambda MPI: lc.DistGraph,
}


@pytest.mark.parametrize("taker", COMM_TAKERS)
@pytest.mark.parametrize("name", CLASSES)
def test_class_instead_of_a_communicator_is_refused(taker, name):
    from mpi4py import MPI

    cls = CLASSES[name](MPI)
    with pytest.raises(TypeError) as info:
        COMM_TAKERS[taker](cls)
    assert str(info.value) == (
        f"comm must be an MPI communicator instance, not the class {cls.__module__}.{cls.__qualname__}: "
        "pass MPI.COMM_WORLD, a Split or Dup of it, or None for MPI_COMM_WORLD")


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


FREED = """
import sys
import lorix_core as lc
from mpi4py import MPI

dup = MPI.COMM_WORLD.Dup()
handle = dup.py2f()
dup.Free()
for call in (lambda: lc.DistGraph(dup), lambda: lc.AtomicData(dup), lambda: lc.DistGraph(handle)):
    try:
        call()
        print("accepted")
    except (ValueError, RuntimeError) as e:
        print(type(e).__name__, e)
print(lc.DistGraph(MPI.COMM_WORLD).size)   # a live communicator still works afterwards
lc.finalize_mpi()
"""


def test_freed_communicator_is_named_as_freed():
    # In a fresh interpreter: a freed handle used to abort the process.
    proc = run_python(FREED)
    assert proc.returncode == 0, proc.stderr[-4000:]
    graph, atoms, handle, size = proc.stdout.splitlines()
    # mpi4py gives a freed communicator the null handle.
    for line in (graph, atoms):
        assert line.startswith("ValueError comm is MPI_COMM_NULL: the mpi4py communicator was freed (Free())")
    assert handle.startswith("RuntimeError comm handle ") and "it was never made, or it was freed" in handle
    assert size == "1"


def test_detecting_mpi4py_objects_does_not_import_mpi4py():
    # Importing mpi4py starts MPI its own way and changes how a failing job
    # ends: a script that has not imported it must not find it imported.
    proc = run_python(
        "import sys, lorix_core as lc\n"
        "class C:\n    def py2f(self):\n        return 0\n"
        "print(lc.DistGraph(C()).size, lc.DistGraph(0).size)\n"
        "try:\n    lc.DistGraph('x')\nexcept RuntimeError:\n    pass\n"
        "print(sorted(m for m in sys.modules if m.startswith('mpi4py')))\n"
        "lc.finalize_mpi()\n"
    )
    assert proc.returncode == 0, proc.stderr[-4000:]
    assert proc.stdout.splitlines() == ["1 1", "[]"]


INTERCOMM = """
import json
import numpy as np
import lorix_core as lc
from mpi4py import MPI

world = MPI.COMM_WORLD
group = 0 if world.rank == 0 else 1                 # groups {0} and {1, 2}
local = world.Split(group, world.rank)
inter = local.Create_intercomm(0, world, 1 - group, tag=7)
points = ([[0.0, 0.0, 0.0]], [1], [[2.0, 0, 0], [0, 2.0, 0], [0, 0, 2.0]], True, [1.0], [1])
calls = {
    "DistGraph": lambda: lc.DistGraph(inter).construct_serial(2, [1, 1], [[0], [1]]),
    "DistGraph(handle)": lambda: lc.DistGraph(inter.py2f()),
    "AtomicData": lambda: lc.AtomicData(inter),
    "from_points": lambda: lc.AtomicData.from_points(*points, inter),
    "from_points(comm=)": lambda: lc.AtomicData.from_points(*points, comm=inter),
}
outcome = {}
for name, call in calls.items():
    try:
        call()
        outcome[name] = "accepted"
    except ValueError as e:
        outcome[name] = str(e)
# A valid communicator keeps working: a product over all three processes.
g = lc.DistGraph(world)
g.construct_serial(3, [2, 1, 2], [[0, 1], [0, 1, 2], [1, 2]])
A = lc.BlockSpMat_Double(g)
for i in g.owned_global_indices:
    for j in (i - 1, i, i + 1):
        if 0 <= j < 3:
            A.add_block(i, j, [[1.0] * [2, 1, 2][j]] * [2, 1, 2][i])
A.assemble()
x, y = lc.DistVector_Double(g), lc.DistVector_Double(g)
x.set_constant(1.0)
A.mult(x, y)
outcome["rows"] = sum(world.allgather(np.asarray(y)[: y.local_size].tolist()), [])
outcomes = world.gather(outcome)
if world.rank == 0:
    print(json.dumps(outcomes))
inter.Free()
local.Free()
lc.finalize_mpi()
"""


def test_intercommunicator_is_refused_on_every_process():
    # Used to return on rank 0 and hang ranks 1 and 2 (or all three).
    proc = run_python(INTERCOMM, nprocs=3, timeout=120)
    assert proc.returncode == 0, proc.stdout[-3000:] + proc.stderr[-3000:]
    outcomes = json.loads(proc.stdout)
    names = {"DistGraph", "DistGraph(handle)", "AtomicData", "from_points", "from_points(comm=)"}
    assert len(outcomes) == 3
    for mine in outcomes:
        assert set(mine) == names | {"rows"}, mine
        for name in names:
            assert mine[name].startswith("comm is an intercommunicator: pass an intracommunicator"), mine
        # row sums of the block-tridiagonal all-ones matrix, in global order
        assert mine["rows"] == [3.0, 3.0, 5.0, 3.0, 3.0]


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
