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
    ("mult_dense_adjoint 12 vectors", 8, FAILS),
    ("spmm", 8, FAILS),
    ("spmm_self", 8, FAILS),
    ("transpose", 8, FAILS),
    ("axpy", 8, "axpy: " + PAGE),
    ("add", 8, FAILS),
    ("filter_blocks", 8, FAILS),
    ("get_block_density", 8, SUCCEEDS),
    ("extract_submatrix", 8, FAILS),  # in the fetch
    ("extract_submatrix", 30, FAILS),  # in the local build after the fetch
    # in the packing of its assembly, which goes by the outer name: room for
    # the 24 MB of blocks that rank 1 stages, not for their packed copy
    ("insert_submatrix", 26, rf"insert_submatrix: out of memory while packing staged blocks \(rank {CAPPED}\)"),
    ("insert_submatrix", 40, FAILS),  # past the packing
    ("spmf", 8, FAILS),  # the result
    # an atom's dense neighbourhood, inside a batch: the atom's own prefix stays
    ("spmf", 48, rf"spmf: graph_matrix_function: atom \d+: out of memory \(rank {CAPPED}\)"),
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


# A call that runs alone: a local call, or a collective one on a graph of
# one process. Memory that runs out in it names the call and the process's
# rank in MPI_COMM_WORLD, whether it is the only process (rank 0) or rank 1
# of two with its graphs on MPI_COMM_SELF. A matrix reserves a page of values
# when it is made (4 Mi values, or a block's own length in whole 2 MiB huge
# pages), the container one per image; to_dense and get_values copy out.
# (call, block size, headroom in MiB, message with the rank to fill in).
ONE_PROCESS_CASES = [
    ("BlockSpMat_Double", 4, 8, "BlockSpMat_Double: out of memory reserving a value page of 32 MiB (rank {r})"),
    ("BlockSpMat_Complex", 4, 8, "BlockSpMat_Complex: out of memory reserving a value page of 64 MiB (rank {r})"),
    # 72 MB of values
    ("BlockSpMat_Double", 3000, 8, "BlockSpMat_Double: out of memory reserving a value page of 70 MiB (rank {r})"),
    ("ImageContainer", 9, 8, "ImageContainer: out of memory reserving a value page of 32 MiB (rank {r})"),
    ("sample_k", 9, 8, "ImageContainer.sample_k: out of memory reserving a value page of 64 MiB (rank {r})"),
    ("transpose", 4, 8, "transpose: out of memory reserving a value page of 64 MiB (rank {r})"),
    ("spmm transA", 4, 8, "spmm: out of memory reserving a value page of 64 MiB (rank {r})"),
    ("spmm", 4, 8, "spmm: out of memory reserving a value page of 64 MiB (rank {r})"),
    ("duplicate", 4, 8, "duplicate: out of memory reserving a value page of 64 MiB (rank {r})"),
    ("real", 4, 8, "real: out of memory reserving a value page of 32 MiB (rank {r})"),
    ("imag", 4, 8, "imag: out of memory reserving a value page of 32 MiB (rank {r})"),
    ("to_dense", 3000, 8, "to_dense: out of memory on rank {r}"),
    ("get_values", 3000, 8, "get_values: out of memory on rank {r}"),
    # room for the call's own copy of the 72 MB, not for NumPy's array of it
    ("to_dense", 3000, 100, "to_dense: Unable to allocate 68.7 MiB for an array with shape (3000, 3000) and data "
                            "type float64 (rank {r})"),
]

ONE_PROCESS_CASE = r"""
import sys
sys.path.insert(0, "tests")
import numpy as np
from mpi4py import MPI
import lorix_core as lc
from helpers import call_under_memory_cap

what, size, headroom = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]) << 20
world = MPI.COMM_WORLD
alone = MPI.COMM_SELF  # every graph is of this process only
if what in ("ImageContainer", "sample_k"):
    cell = [[-1.435, 1.435, 1.435], [1.435, -1.435, 1.435], [1.435, 1.435, -1.435]]  # bcc Fe
    data = lc.AtomicData.from_points([[0.0, 0.0, 0.0]], [26], cell, True, [1.3], [size], alone)
    if what == "ImageContainer":
        call = lambda: lc.ImageContainer(data)
    else:
        H = lc.ImageContainer(data)
        H.add_block([0, 0, 0], 0, 0, np.eye(size))
        H.assemble()
        call = lambda: H.sample_k([0.0, 0.0, 0.0])
elif what.startswith("BlockSpMat"):
    g = lc.DistGraph(alone)
    g.construct_serial(1, [size], [[0]])
    call = lambda: getattr(lc, what)(g)
else:
    # Two blocks coupled both ways, every block stored: complex values,
    # except for the dense copies (a plain block of 72 MB).
    complex_values = what not in ("to_dense", "get_values")
    n = 2 if complex_values else 1
    g = lc.DistGraph(alone)
    g.construct_serial(n, [size] * n, [list(range(n))] * n)
    A = (lc.BlockSpMat_Complex if complex_values else lc.BlockSpMat_Double)(g)
    for i in range(n):
        for j in range(n):
            A.add_block(i, j, np.full((size, size), 1.0 + i + 2 * j))
    A.assemble()
    call = {"transpose": A.transpose, "spmm transA": lambda: A.spmm(A, 0.0, True), "spmm": lambda: A.spmm(A, 0.0),
            "duplicate": lambda: A.duplicate(True), "real": A.real, "imag": A.imag, "to_dense": A.to_dense,
            "get_values": A.get_values}[what]
capped = world.size - 1
outcome = call_under_memory_cap(world, capped, headroom, call)
if world.rank == capped:
    print(outcome[0] + ":", *outcome[1:])
lc.finalize_mpi()
"""


@pytest.mark.skipif(UNDER_SANITIZER, reason="the sanitizer's shadow memory does not fit an address-space cap")
@pytest.mark.parametrize("nprocs", [None, 2], ids=["alone", "rank1of2"])
@pytest.mark.parametrize("what,size,headroom,message", ONE_PROCESS_CASES,
                         ids=[f"{w}-{n}-{h}MiB" for w, n, h, _ in ONE_PROCESS_CASES])
def test_memory_short_in_a_call_of_one_process_is_named(what, size, headroom, message, nprocs):
    proc = run_python(["-c", ONE_PROCESS_CASE, what, str(size), str(headroom)], nprocs=nprocs, timeout=60)
    assert proc.returncode == 0, proc.stderr[-4000:]
    rank = 0 if nprocs is None else nprocs - 1
    assert proc.stdout.strip() == "MemoryError: " + message.format(r=rank), proc.stdout
