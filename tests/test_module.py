"""Module start-up: docstring, AssemblyMode (and the enum machinery that
PhaseConvention shares), finalize_mpi."""
import copyreg
import pickle
import subprocess

import numpy as np
import pytest

import after_finalize_cases
from helpers import ROOT, UNDER_SANITIZER, run_python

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


def cpu_flags():
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("flags"):
                return set(line.split(":", 1)[1].split())
    return set()


def test_kernel_isa_is_the_widest_the_cpu_runs():
    flags = cpu_flags()
    want = "avx512f" if "avx512f" in flags else "avx2" if "avx2" in flags else "sse2"
    assert lc.kernel_isa == want
    assert isinstance(lc.kernel_isa, str)


def test_assembly_mode_hash_and_pickle():
    import pickle

    assert pickle.loads(pickle.dumps(lc.ADD)) == lc.AssemblyMode.ADD
    assert {lc.INSERT: "i", lc.ADD: "a"}[lc.AssemblyMode(1)] == "a"
    assert lc.AssemblyMode.INSERT != 0 and lc.AssemblyMode.INSERT != lc.AssemblyMode.ADD


class Forged:
    """Unpickles as a member of `enum` with the number `state` (pickled with
    protocol 1, which takes copyreg.__newobj__ as a plain function: from 2 on,
    the pickler checks its class argument)."""

    def __init__(self, enum, state):
        self.enum, self.state = enum, state

    def __reduce__(self):
        return copyreg.__newobj__, (self.enum,), self.state


ENUMS = [(lc.AssemblyMode, "INSERT", "ADD"), (lc.PhaseConvention, "R_ONLY", "R_AND_POSITION")]


@pytest.mark.parametrize("enum,first,second", ENUMS, ids=[e[0].__name__ for e in ENUMS])
def test_enum_refuses_a_number_that_names_no_member(enum, first, second):
    name = enum.__name__
    for number in (2, 7, -1, 2**31 - 1, -2**31, np.int32(3)):
        message = f"{name}: {number} is not a valid value; use {name}.{first} (0) or {name}.{second} (1)"
        for make in (lambda: enum(number), lambda: enum(value=number),
                     lambda: pickle.loads(pickle.dumps(Forged(enum, number), 1))):
            with pytest.raises(ValueError) as info:
                make()
            assert str(info.value) == message
    for number, member in ((0, getattr(enum, first)), (1, getattr(enum, second))):
        for made in (enum(number), enum(np.int64(number)), pickle.loads(pickle.dumps(Forged(enum, number), 1)),
                     pickle.loads(pickle.dumps(member))):
            assert made == member and made.value == number and made.name == member.name
    for refused in (2**31, 1.0, True, "1", None):  # no number of the enum's 32 bits at all
        with pytest.raises(TypeError):
            enum(refused)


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


AFTER_OTHER_FINALIZE = """
import sys
import numpy as np
from mpi4py import MPI
import lorix_core as lc

g = lc.DistGraph()
g.construct_serial(3, [1] * 3, [[0, 1], [0, 1, 2], [1, 2]])
A = lc.BlockSpMat_Double(g)
if sys.argv[1] == "mpi4py":
    MPI.Finalize()
else:
    lc.finalize_mpi()
calls = [lambda: lc.DistGraph(), lambda: lc.AtomicData(),
         lambda: lc.AtomicData.from_points(np.zeros((1, 3)), [1], np.eye(3), False, [0.5], [])]
if g.size > 1:
    calls.append(A.assemble)  # a collective call on an existing matrix
with open(f"{sys.argv[2]}/rank{g.rank}.txt", "w") as out:  # output of ranks may interleave
    for call in calls:
        try:
            call()
            print(f"rank {g.rank}: no error", file=out)
        except RuntimeError as e:
            print(f"rank {g.rank}: {e}", file=out)
"""


@pytest.mark.parametrize("nprocs", [1, 3])
@pytest.mark.parametrize("finalizer, message", [
    ("mpi4py", "MPI has already been finalized"),
    ("finalize_mpi", "MPI has already been finalized (finalize_mpi was called)"),
], ids=["MPI.Finalize", "finalize_mpi"])
def test_after_finalize_the_message_says_only_what_is_known(finalizer, message, nprocs, tmp_path):
    script = tmp_path / "after.py"
    script.write_text(AFTER_OTHER_FINALIZE)
    proc = run_python([str(script), finalizer, str(tmp_path)], nprocs=nprocs, timeout=120)
    assert proc.returncode == 0, proc.stderr[-3000:]
    calls = 3 if nprocs == 1 else 4
    for r in range(nprocs):
        assert (tmp_path / f"rank{r}.txt").read_text().splitlines() == [f"rank {r}: {message}"] * calls


@pytest.fixture(scope="module")
def after_finalize_two_ranks(tmp_path_factory):
    """Outcomes per case of every rank in one `mpirun -n 2` run of the table, and how the run ended."""
    logs = tmp_path_factory.mktemp("after_finalize")
    try:
        proc = run_python([str(ROOT / "tests" / "after_finalize_cases.py"), str(logs)], nprocs=2, timeout=180)
        end = f"exit code {proc.returncode}\n{proc.stdout[-2000:]}\n{proc.stderr[-2000:]}"
    except subprocess.TimeoutExpired:
        end = "timeout: a call hung"
    outcomes, started = {}, set()
    for log in sorted(logs.glob("rank*.txt")):
        for line in log.read_text().splitlines():
            word, _, rest = line.partition(" ")
            if word == "START":
                started.add(rest)
            else:
                name, _, why = rest.partition(": ")
                outcomes.setdefault(name, []).append(why if word == "FAIL" else "pass")
    return outcomes, started, end


# One worker of a parallel run takes every case, so that the job runs once.
@pytest.mark.xdist_group("after_finalize_two_ranks")
@pytest.mark.parametrize("case", after_finalize_cases.NAMES)
def test_call_after_finalize_raises_on_every_rank(after_finalize_two_ranks, case):
    outcomes, started, end = after_finalize_two_ranks
    got = outcomes.get(case, [])
    if len(got) < 2:
        where = "was running when the job ended" if case in started else "was not reached"
        pytest.fail(f"{case} {where} ({end})")
    assert got == ["pass", "pass"], got


def test_one_process_calls_after_finalize_still_work():
    proc = run_python([str(ROOT / "tests" / "after_finalize_cases.py")], timeout=120)
    assert proc.returncode == 0 and "serial ok" in proc.stdout, proc.stdout + proc.stderr


def test_second_import_reuses_module():
    import importlib

    again = importlib.import_module("lorix_core")
    assert again is lc
    assert again.DistGraph is lc.DistGraph


FIRST_REGION_OUT_OF_MEMORY = """
import resource
import sys
import numpy as np
import lorix_core as lc

n = 5700                                       # an arrow: row 0 full, row i is [0, i]
adj = [list(range(n))] + [[0, i] for i in range(1, n)]
g = lc.DistGraph()
g.construct_serial(n, [1] * n, adj)
A = lc.BlockSpMat_Double(g)
one = np.ones((1, 1))
for i, row in enumerate(adj):
    for j in row:
        A.add_block(i, j, one)
A.assemble()
sys.path.insert(0, "tests")
from helpers import virtual_memory_bytes
mapped = virtual_memory_bytes()
hard = resource.getrlimit(resource.RLIMIT_AS)[1]
resource.setrlimit(resource.RLIMIT_AS, (mapped + (100 << 20), hard))
try:
    A.spmm(A, 0.0)                             # n^2 blocks: far beyond the cap
    print("built")
except MemoryError:
    print("MemoryError")
resource.setrlimit(resource.RLIMIT_AS, (hard, hard))
x, y = lc.DistVector_Double(g), lc.DistVector_Double(g)
np.asarray(x)[:] = 1.0
A.mult(x, y)                                   # threads still work: y = A 1
print(np.array_equal(np.asarray(y)[:n], [n] + [2.0] * (n - 1)))
lc.finalize_mpi()
"""


@pytest.mark.skipif(UNDER_SANITIZER, reason="the sanitizer's shadow memory does not fit an address-space cap")
def test_memory_exhausted_in_the_first_parallel_region_raises():
    # The product is the process's first threaded call: its worker threads and
    # their exception state must already exist when memory runs out.
    # Eight workers, whatever the machine: with few, the main thread tends to
    # meet the cap first, where it was always caught.
    proc = run_python(FIRST_REGION_OUT_OF_MEMORY, timeout=120, env={"OMP_NUM_THREADS": "8"})
    assert proc.returncode == 0, proc.stderr[-4000:]
    assert proc.stdout.split() == ["MemoryError", "True"], proc.stdout


FORKED_CHILD = """
import os
import numpy as np
import lorix_core as lc

n = 64
g = lc.DistGraph()
g.construct_serial(n, [3] * n, [[i, (i + 1) % n] for i in range(n)])
A = lc.BlockSpMat_Double(g)
for i in range(n):
    A.add_block(i, i, np.eye(3))
    A.add_block(i, (i + 1) % n, np.full((3, 3), 2.0))
x, y = lc.DistVector_Double(g), lc.DistVector_Double(g)
np.asarray(x)[:] = 1.0
pid = os.fork()
A.mult(x, y)                                   # in the child and in the parent
ok = np.array_equal(np.asarray(y)[:3 * n], np.full(3 * n, 7.0))
if pid == 0:
    os._exit(0 if ok else 1)
_, status = os.waitpid(pid, 0)
print(ok, os.waitstatus_to_exitcode(status))
"""


def test_threaded_calls_work_in_a_forked_child():
    # The worker threads exist from import on; a forked child has none of them.
    proc = run_python(FORKED_CHILD, timeout=60, env={"OMP_NUM_THREADS": "4"})
    assert proc.returncode == 0, proc.stderr[-4000:]
    assert proc.stdout.split() == ["True", "0"], proc.stdout
