"""Memory that runs out on one process inside a collective call: every
process raises MemoryError with the same message, which names the call and
the rank that ran out (and what it was reserving, where that is known), and
the job goes on.

Each case is one job of three processes (allocation_failure_case.py) in which
one rank's address space (rank 1's unless the case names another) is capped a
few MiB above what it has mapped while it makes the call; a hang fails the
case at the timeout.
"""
import re

import pytest

from helpers import UNDER_SANITIZER, capped_job_result, run_python

FAILS, SUCCEEDS = "fails", "succeeds"
CAPPED = 1  # the rank whose address space is capped

# (entry, headroom in MiB, outcome[, capped rank, CAPPED when not given]).
# Each input makes the entry allocate far more than the headroom on the
# capped rank, except where it succeeds: those entries allocate nothing in
# proportion to their data (a few words per thread or per rank), so the cap
# has nothing to hit. Where the allocation that fails is known, the outcome
# is the pattern of the whole message instead of FAILS.
PAGE = rf"out of memory reserving a value page of 32 MiB \(rank {CAPPED}\)"
CASES = [
    ("DistGraph(comm)", 8, SUCCEEDS),
    ("construct_serial", 8, FAILS),
    # rank 0 converts the big lists, the others only n
    ("construct_serial", 4, FAILS, 0),
    ("construct_serial", 8, FAILS, 0),
    ("construct_serial", 12, FAILS, 0),
    ("construct_distributed", 4, FAILS),  # in the conversion of rank 1's lists
    ("construct_distributed", 8, FAILS),
    ("sync_ghosts", 8, FAILS),
    ("reduce_ghosts", 8, FAILS),
    ("dot", 8, SUCCEEDS),
    ("bdot", 8, FAILS),
    ("set_random_normal(True) vector", 8, SUCCEEDS),
    ("set_random_normal(True) multivector", 8, FAILS),
    ("assemble", 8, FAILS),
    ("mult", 8, FAILS),
    # moved from the star onto a graph without ghosts: a viewed storage is
    # replaced, one without views re-laid in place
    ("mult viewed", 8, FAILS),
    ("mult not viewed", 8, SUCCEEDS),
    ("mult_dense viewed", 8, rf"mult_dense: out of memory on rank {CAPPED}"),  # before its thread buffers
    ("mult_adjoint", 8, FAILS),
    ("mult_dense", 8, rf"mult_dense: out of memory for \d+ thread buffers of 2000000 scalars \(rank {CAPPED}\)"),
    ("mult_dense_adjoint", 8, FAILS),
    ("mult_dense_adjoint 12 vectors", 8,
     rf"mult_dense_adjoint: out of memory for 1 shared buffer of 24000000 scalars \(rank {CAPPED}\)"),
    ("spmm", 8, FAILS),
    ("spmm_self", 8, FAILS),
    ("transpose", 8, FAILS),
    ("axpy", 8, "axpy: " + PAGE),
    ("add", 8, FAILS),
    ("filter_blocks", 8, FAILS),
    ("get_block_density", 8, SUCCEEDS),
    ("extract_submatrix", 8, FAILS),  # in the fetch
    ("extract_submatrix", 30, FAILS),  # in the local build after the fetch
    ("insert_submatrix", 2, FAILS),  # in the packing of its assembly
    ("insert_submatrix", 16, FAILS),  # past the packing
    ("spmf", 8, FAILS),  # the result
    ("spmf", 48, FAILS),  # an atom's neighbourhood, inside a batch
    ("AtomicData.from_points", 8, FAILS),
    ("ImageContainer(data)", 8, "ImageContainer: " + PAGE),
    ("ImageContainer.assemble", 8, FAILS),
]


def _case(entry, headroom, outcome, capped=CAPPED):
    suffix = "" if capped == CAPPED else f"-rank{capped}"
    return pytest.param(entry, headroom, outcome, capped, id=f"{entry}-{headroom}MiB{suffix}")


@pytest.mark.skipif(UNDER_SANITIZER, reason="the sanitizer's shadow memory does not fit an address-space cap")
@pytest.mark.parametrize("entry,headroom,outcome,capped", [_case(*c) for c in CASES])
def test_memory_short_on_one_rank_fails_the_call_on_every_rank(entry, headroom, outcome, capped):
    result = capped_job_result("allocation_failure_case.py", [entry, headroom, capped], timeout=120)
    outcomes = result["outcomes"]
    assert result["in_step"]
    if outcome == SUCCEEDS:
        assert outcomes[0] == ["ok"]
        return
    kind, message = outcomes[0]
    call = re.match(r"[\w.]+", entry).group()  # the name the script calls it by
    assert kind == "MemoryError", outcomes[0]
    assert message.startswith(call + ": ") and f"rank {capped}" in message, message
    if outcome != FAILS:
        assert re.fullmatch(outcome, message), message


# One process: a matrix reserves a page of values when it is made (4 Mi
# values, or a block's own length in whole 2 MiB huge pages), the container
# one per image. (constructor, block size, message); the container's is an
# agreed failure of its call, the matrix constructor's a local one.
ONE_PROCESS_CASES = [
    ("BlockSpMat_Double", 4, "out of memory reserving a value page of 32 MiB"),
    ("BlockSpMat_Complex", 4, "out of memory reserving a value page of 64 MiB"),
    ("BlockSpMat_Double", 3000, "out of memory reserving a value page of 70 MiB"),  # 72 MB of values
    ("ImageContainer", 9, "ImageContainer: out of memory reserving a value page of 32 MiB (rank 0)"),
]

ONE_PROCESS_CASE = r"""
import resource, sys
sys.path.insert(0, "tests")
import lorix_core as lc
from helpers import virtual_memory_bytes

what, size = sys.argv[1], int(sys.argv[2])
if what == "ImageContainer":
    cell = [[-1.435, 1.435, 1.435], [1.435, -1.435, 1.435], [1.435, 1.435, -1.435]]  # bcc Fe
    data = lc.AtomicData.from_points([[0.0, 0.0, 0.0]], [26], cell, True, [1.3], [size])
    make = lambda: lc.ImageContainer(data)
else:
    g = lc.DistGraph()
    g.construct_serial(1, [size], [[0]])
    make = lambda: getattr(lc, what)(g)
hard = resource.getrlimit(resource.RLIMIT_AS)[1]
resource.setrlimit(resource.RLIMIT_AS, (virtual_memory_bytes() + (8 << 20), hard))
try:
    make()
    print("built")
except Exception as e:  # noqa: BLE001 - the type is the point
    print(type(e).__name__ + ":", e)
"""


@pytest.mark.skipif(UNDER_SANITIZER, reason="the sanitizer's shadow memory does not fit an address-space cap")
@pytest.mark.parametrize("what,size,message", ONE_PROCESS_CASES, ids=[f"{w}-{n}" for w, n, _ in ONE_PROCESS_CASES])
def test_page_that_does_not_fit_is_named(what, size, message):
    proc = run_python(["-c", ONE_PROCESS_CASE, what, str(size)], timeout=60)
    assert proc.returncode == 0, proc.stderr[-4000:]
    assert proc.stdout.strip() == "MemoryError: " + message, proc.stdout
