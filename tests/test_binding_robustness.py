"""Objects used before their constructor ran, interruptions and errors of the
script's own code inside an argument conversion, and the graph objects that
matrices and atoms hand out, which must not keep them alive."""
import gc
import weakref

import numpy as np
import pytest

import lorix_core as lc
from helpers import FailingArray, FailingFloat, FailingIndex, Stop, rows_then_failure, run_python

# Every class of the module, those added later too.
CLASSES = [name for name, value in vars(lc).items() if isinstance(value, type)]

# Run in a fresh interpreter, so that a crash fails the test instead of
# ending pytest. Every method and property of an object made by __new__ alone
# (the static ones and the enum members aside) must raise TypeError with the
# message; a call needs its number of arguments to reach that point, so the
# counts are tried in turn, each argument the object itself.
PROBE = r"""
import inspect
import sys

import lorix_core as lc

cls = getattr(lc, sys.argv[1])
want = cls.__name__ + " is not initialised: call its constructor"
obj = cls.__new__(cls)
dunders = ["__int__", "__index__", "__eq__", "__ne__", "__hash__", "__repr__", "__str__", "__getstate__"]
names = [n for n in dir(cls) if not n.startswith("_")] + [n for n in dunders if n in vars(cls)]
checked = []
for name in names:
    static = inspect.getattr_static(cls, name)
    if isinstance(static, (staticmethod, cls)) or not isinstance(static, property) and not callable(static):
        continue
    if isinstance(static, property):
        calls = [lambda: getattr(obj, name)]
    else:
        calls = [lambda k=k: getattr(obj, name)(*[obj] * k) for k in range(8)]
    for call in calls:
        try:
            call()
        except TypeError as e:
            if "incompatible function arguments" in str(e):
                continue
            assert str(e) == want, (name, str(e))
            break
    else:
        raise AssertionError(name + ": no call raised the refusal")
    checked.append(name)
if sys.argv[1].startswith("Dist") and sys.argv[1] != "DistGraph":
    try:
        memoryview(obj)
        raise AssertionError("the buffer of an uninitialised object was given")
    except BufferError as e:
        assert isinstance(e.__cause__, TypeError) and str(e.__cause__) == want, repr(e.__cause__)
print("checked", " ".join(checked))
"""

# The public names the probe must reach in each class (a method or property
# that escaped it would crash or read garbage).
EXPECTED = {
    "DistGraph": {"construct_serial", "construct_distributed", "owned_global_indices", "block_sizes",
                  "get_local_index", "rank", "size"},
    "DistVector_Double": {"sync_ghosts", "dot", "duplicate", "set_random_normal", "local_size", "full_size"},
    "DistMultiVector_Complex": {"bdot", "pointwise_mult_vec", "num_vectors", "ghost_rows"},
    "BlockSpMat_Double": {"graph", "add_block", "assemble", "mult", "spmm", "spmf", "to_dense", "from_dense",
                          "get_block", "local_nnz", "row_ptr", "col_ind", "save_matrix_market"},
    "AtomicData": {"pos", "positions", "cell", "pbc", "graph", "edge_index", "edge_shift", "to_ase"},
    "ImageContainer": {"add_block", "add_blocks", "assemble", "sample_k"},
    "AssemblyMode": {"name", "value", "__int__", "__index__", "__eq__", "__hash__", "__repr__", "__getstate__"},
}


@pytest.mark.parametrize("name", CLASSES)
def test_every_method_and_property_of_an_uninitialised_object_refuses(name):
    proc = run_python(["-c", PROBE, name], timeout=60)
    assert proc.returncode == 0, f"exit {proc.returncode}\n{proc.stdout[-2000:]}\n{proc.stderr[-3000:]}"
    checked = set(proc.stdout.split("checked", 1)[1].split())
    assert EXPECTED.get(name, set()) <= checked, EXPECTED[name] - checked
    assert len(checked) >= 4


def test_uninitialised_arguments_and_late_construction():
    g0 = lc.DistGraph.__new__(lc.DistGraph)
    for make in (lc.DistVector_Double, lc.BlockSpMat_Complex, lambda g: lc.DistMultiVector_Double(g, 2)):
        with pytest.raises(TypeError, match=r"^DistGraph is not initialised: call its constructor$"):
            make(g0)
    with pytest.raises(TypeError, match=r"^AtomicData is not initialised: call its constructor$"):
        lc.ImageContainer(lc.AtomicData.__new__(lc.AtomicData))
    # The constructor may still run on it, and the object then works.
    g0.__init__()
    g0.construct_serial(2, [2, 1], [[0, 1], [0, 1]])
    A = lc.BlockSpMat_Double(g0)
    A.add_block(0, 1, np.ones((2, 1)))
    x, y = lc.DistVector_Double(g0), lc.DistVector_Double.__new__(lc.DistVector_Double)
    with pytest.raises(TypeError, match=r"^DistVector_Double is not initialised: call its constructor$"):
        A.mult(x, y)
    with pytest.raises(TypeError, match=r"^DistVector_Double is not initialised"):
        x.axpy(1.0, y)

    class System(lc.DistGraph):
        pass

    with pytest.raises(TypeError, match=r"^System is not initialised: call its constructor$"):
        System.__new__(System).block_sizes


def array_calls():
    g = lc.DistGraph()
    g.construct_serial(1, [1], [[0]])
    data = lc.AtomicData.from_points([[0.0, 0.0, 0.0]], [1], np.diag([1.0, 10.0, 10.0]), True, [0.6], [1])
    H = lc.ImageContainer(data)
    return {
        "add_block": lambda a: lc.BlockSpMat_Double(g).add_block(0, 0, a),
        "add_block complex": lambda a: lc.BlockSpMat_Complex(g).add_block(0, 0, a, lc.INSERT),
        "from_dense": lambda a: lc.BlockSpMat_Double(g).from_dense(a),
        "from_dense complex": lambda a: lc.BlockSpMat_Complex(g).from_dense(a),
        "ImageContainer.add_block": lambda a: H.add_block([0, 0, 0], 0, 0, a),
        "sample_k": lambda a: H.sample_k(a),
    }


@pytest.mark.parametrize("call", sorted(array_calls()))
@pytest.mark.parametrize("error", [OSError("block file missing"), ValueError("block file corrupt"),
                                   KeyError("block"), MemoryError("no room"), KeyboardInterrupt()],
                         ids=lambda e: type(e).__name__)
def test_array_argument_raises_its_own_error(call, error):
    run = array_calls()[call]
    with pytest.raises(type(error)) as info:
        run(FailingArray(error))
    assert info.value is error
    # An entry's own conversion too, and the refusal of a value that NumPy
    # cannot convert stays the argument mismatch it is.
    if not isinstance(error, ValueError):
        with pytest.raises(type(error)):
            run([[FailingFloat(error)]] if "sample_k" not in call else [0.0, FailingFloat(error), 0.0])
    for refused in ("not a number", np.array([["x"]]), np.str_("x")):
        with pytest.raises(TypeError, match="incompatible function arguments"):
            run(refused)


INTERRUPTIONS = [KeyboardInterrupt(), SystemExit(3), Stop("stop")]


@pytest.mark.parametrize("error", INTERRUPTIONS, ids=lambda e: type(e).__name__)
def test_interruption_in_a_builder_conversion_is_raised_as_itself(error):
    g = lc.DistGraph()
    cases = [
        lambda: g.construct_serial(3, [1, 1, 1], rows_then_failure(error, 2)),
        lambda: g.construct_serial(FailingIndex(error), [1], [[0]]),
        lambda: g.construct_serial(1, [FailingIndex(error)], [[0]]),
        lambda: g.construct_distributed([0, FailingIndex(error)], [1, 1], [[0], [1]]),
        lambda: g.construct_distributed([0], [1], [[FailingIndex(error)]]),
        lambda: lc.AtomicData.from_points([[0.0, FailingFloat(error), 0.0]], [1], np.eye(3), True, [0.5], [1]),
        lambda: lc.AtomicData.from_points([[0.0, 0.0, 0.0]], [1], np.eye(3), True, [0.5], [FailingIndex(error)]),
        lambda: lc.AtomicData.from_points(FailingArray(error), [1], np.eye(3), True, [0.5], [1]),
    ]
    for case in cases:
        with pytest.raises(type(error)) as info:
            case()
        assert info.value is error
    # The graph was left as it was, and builds afterwards.
    assert g.owned_global_indices == []
    g.construct_serial(2, [1, 2], [[0], [1]])
    assert g.block_sizes == [1, 2]


@pytest.mark.parametrize("error", INTERRUPTIONS, ids=lambda e: type(e).__name__)
def test_interruption_in_a_scalar_or_index_argument_is_raised_as_itself(error):
    g = lc.DistGraph()
    g.construct_serial(1, [2], [[0]])
    A, v = lc.BlockSpMat_Double(g), lc.DistVector_Double(g)
    for case in (lambda: v.scale(FailingFloat(error)), lambda: A.shift(FailingFloat(error)),
                 lambda: A.get_block(FailingIndex(error), 0), lambda: g.get_local_index(FailingIndex(error))):
        with pytest.raises(type(error)):
            case()


def test_other_errors_of_a_conversion_keep_their_agreed_form():
    # An Exception stays the builder's agreed refusal, named by argument.
    g = lc.DistGraph()
    with pytest.raises(RuntimeError, match=r"^construct_serial: adjacency on rank 0: disk gone$"):
        g.construct_serial(3, [1, 1, 1], rows_then_failure(OSError("disk gone"), 1))


def graph_holding(cls):
    """A DistGraph subclass whose object keeps a matrix built on itself."""

    class System(lc.DistGraph):
        def __init__(self):
            super().__init__()
            self.construct_serial(2, [2, 1], [[0, 1], [0, 1]])
            self.H = cls(self)

    return System()


@pytest.mark.parametrize("cls", [lc.BlockSpMat_Double, lc.BlockSpMat_Complex])
def test_graph_object_cycle_is_collected(cls):
    refs = []
    for _ in range(3):
        s = graph_holding(cls)
        assert s.H.graph is s
        assert s.H.graph is s.H.graph
        refs += [weakref.ref(s), weakref.ref(s.H)]
        del s
    gc.collect()
    assert [r() for r in refs] == [None] * len(refs)


def bloch_matrix():
    data = lc.AtomicData.from_points([[0.0, 0.0, 0.0]], [1], np.diag([1.0, 10.0, 10.0]), True, [0.6], [1])
    H = lc.ImageContainer(data)
    H.add_block([1, 0, 0], 0, 0, [[1.0]])
    H.assemble()
    return H.sample_k([0.1, 0.0, 0.0])


@pytest.mark.parametrize("make", [
    lambda: lc.AtomicData.from_points([[0.0, 0.0, 0.0], [1.0, 0.0, 0.0]], [1, 1], np.eye(3) * 5, True, [1.2], [1]),
    bloch_matrix,
    lambda: lc.BlockSpMat_Double(graph_holding(lc.BlockSpMat_Double)),
], ids=["AtomicData", "Bloch matrix", "matrix"])
def test_owner_and_graph_object_are_freed(make):
    owner = make()
    graph = owner.graph
    first = id(graph)
    refs = [weakref.ref(owner), weakref.ref(graph)]
    del graph
    gc.collect()
    # The same object while the owner lives, though the script dropped it.
    assert id(owner.graph) == first and owner.graph is owner.graph
    del owner
    gc.collect()
    assert [r() for r in refs] == [None, None]
