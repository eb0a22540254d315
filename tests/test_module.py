"""Module start-up: docstring, AssemblyMode, finalize_mpi."""
import pytest

from helpers import run_python

import lorix_core as lc


def test_module_doc_and_enum():
    assert lc.__doc__ == "LORIX C++ Core Bindings"
    assert lc.INSERT == lc.AssemblyMode.INSERT
    assert lc.ADD == lc.AssemblyMode.ADD
    assert int(lc.ADD) == 1 and int(lc.INSERT) == 0
    assert lc.AssemblyMode(0) == lc.AssemblyMode.INSERT
    assert lc.AssemblyMode.ADD != 1
    assert lc.AssemblyMode.ADD.name == "ADD" and lc.AssemblyMode.ADD.value == 1
    assert set(lc.AssemblyMode.__members__) == {"INSERT", "ADD"}
    assert [10, 20][lc.ADD] == 20


def test_finalize_mpi_doc():
    assert "Finalize MPI if initialized" in lc.finalize_mpi.__doc__
    assert lc.finalize_mpi.__doc__.startswith("finalize_mpi() -> None")


def test_registration_order():
    names = [k for k in vars(lc) if not k.startswith("__")]
    assert names[:5] == ["AssemblyMode", "INSERT", "ADD", "finalize_mpi", "DistGraph"]
    classes = ["DistVector_Double", "DistVector_Complex", "DistMultiVector_Double",
               "DistMultiVector_Complex", "BlockSpMat_Double", "BlockSpMat_Complex"]
    assert names[5:11] == classes


def test_assembly_mode_hash_and_pickle():
    import pickle

    assert pickle.loads(pickle.dumps(lc.ADD)) == lc.AssemblyMode.ADD
    assert {lc.INSERT: "i", lc.ADD: "a"}[lc.AssemblyMode(1)] == "a"
    assert lc.AssemblyMode.INSERT != 0 and lc.AssemblyMode.INSERT != lc.AssemblyMode.ADD


def test_finalize_without_graph_does_not_start_mpi():
    code = (
        "import mpi4py; mpi4py.rc.initialize = False; mpi4py.rc.finalize = False\n"
        "from mpi4py import MPI\n"
        "import lorix_core as lc\n"
        "assert lc.finalize_mpi() is None\n"
        "assert lc.finalize_mpi() is None\n"
        "assert not MPI.Is_initialized()\n"
        "g = lc.DistGraph()\n"
        "assert MPI.Is_initialized()\n"
        "lc.finalize_mpi(); lc.finalize_mpi()\n"
        "assert MPI.Is_finalized()\n"
        "print('ok')\n"
    )
    proc = run_python(code)
    assert proc.returncode == 0 and "ok" in proc.stdout, proc.stderr


def test_graph_after_finalize_raises():
    code = (
        "import lorix_core as lc\n"
        "lc.DistGraph(); lc.finalize_mpi()\n"
        "try:\n"
        "    lc.DistGraph()\n"
        "except RuntimeError as e:\n"
        "    print('raised:', e)\n"
    )
    proc = run_python(code)
    assert proc.returncode == 0 and "raised: MPI has already been finalized" in proc.stdout, proc.stderr


_AFTER_FINALIZE = """
import numpy as np
import lorix_core as lc

g = lc.DistGraph()
n = 4
adj = [[(i - 1) % n, i, (i + 1) % n] for i in range(n)]
g.construct_serial(n, [2] * n, adj)
A = lc.BlockSpMat_Double(g)
for i in g.owned_global_indices:
    for j in adj[i]:
        A.add_block(i, j, np.full((2, 2), 1.0 + i + 10 * j))
A.assemble()
x, y = lc.DistVector_Double(g), lc.DistVector_Double(g)
X, Y = lc.DistMultiVector_Double(g, 2), lc.DistMultiVector_Double(g, 2)
x.set_constant(1.0)
lc.finalize_mpi()
calls = {
    "mult": lambda: A.mult(x, y),
    "mult_adjoint": lambda: A.mult_adjoint(x, y),
    "mult_dense": lambda: A.mult_dense(X, Y),
    "sync_ghosts": x.sync_ghosts,
    "reduce_ghosts": x.reduce_ghosts,
    "multivector sync_ghosts": X.sync_ghosts,
    "dot": lambda: x.dot(x),
    "bdot": lambda: X.bdot(X),
    "random_normal": lambda: x.set_random_normal(True),
    "assemble": A.assemble,
    "transpose": A.transpose,
    "density": A.get_block_density,
    "construct_serial": lambda: g.construct_serial(n, [2] * n, adj),
}
if g.size == 1:
    # One process needs no MPI: the product still runs, and is right.
    A.mult(x, y)
    expected = [sum(2 * (1.0 + i + 10 * j) for j in adj[i]) for i in range(n) for _ in range(2)]
    assert np.allclose(np.asarray(y), expected), np.asarray(y)
    print("serial ok")
else:
    for name, call in calls.items():
        try:
            call()
        except RuntimeError as e:
            assert str(e) == "MPI has already been finalized (finalize_mpi was called)", (name, str(e))
        else:
            raise AssertionError(name + " did not raise")
    print("raised everywhere")
"""


@pytest.mark.parametrize("nprocs,expected", [(None, "serial ok"), (2, "raised everywhere")])
def test_calls_after_finalize(nprocs, expected):
    proc = run_python(_AFTER_FINALIZE, nprocs=nprocs, timeout=120)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert proc.stdout.count(expected) == (nprocs or 1), proc.stdout + proc.stderr


def test_second_import_reuses_module():
    import importlib

    again = importlib.import_module("lorix_core")
    assert again is lc
    assert again.DistGraph is lc.DistGraph
