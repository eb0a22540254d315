"""Memory that runs out on one process inside a collective call: every
process raises, with the same type and message, and the job goes on.

Each case is one job of three processes (allocation_failure_case.py) in which
rank 1's address space is capped a few MiB above what it has mapped while it
makes the call; a hang fails the case at the timeout.
"""
import json

import pytest

from helpers import ROOT, UNDER_SANITIZER, run_python

FAILS, SUCCEEDS = "fails", "succeeds"

# (entry, headroom in MiB, outcome). Each input makes the entry allocate far
# more than the headroom on rank 1, except where it succeeds: those entries
# allocate nothing in proportion to their data (a few words per thread or
# per rank), so the cap has nothing to hit.
CASES = [
    ("DistGraph(comm)", 8, SUCCEEDS),
    ("construct_serial", 8, FAILS),
    ("construct_distributed", 8, FAILS),
    ("sync_ghosts", 8, FAILS),
    ("reduce_ghosts", 8, FAILS),
    ("dot", 8, SUCCEEDS),
    ("bdot", 8, FAILS),
    ("set_random_normal(True) vector", 8, SUCCEEDS),
    ("set_random_normal(True) multivector", 8, FAILS),
    ("assemble", 8, FAILS),
    ("mult", 8, FAILS),
    ("mult_adjoint", 8, FAILS),
    ("mult_dense", 8, FAILS),
    ("mult_dense_adjoint", 8, FAILS),
    ("spmm", 8, FAILS),
    ("spmm_self", 8, FAILS),
    ("transpose", 8, FAILS),
    ("axpy", 8, FAILS),
    ("add", 8, FAILS),
    ("filter_blocks", 8, FAILS),
    ("get_block_density", 8, SUCCEEDS),
    ("extract_submatrix", 8, FAILS),  # in the fetch
    ("extract_submatrix", 30, FAILS),  # in the local build after the fetch
    ("insert_submatrix", 2, FAILS),  # in the packing of its assembly (MemoryError)
    ("insert_submatrix", 16, FAILS),  # past the packing
    ("spmf", 8, FAILS),  # the result
    ("spmf", 48, FAILS),  # an atom's neighbourhood, inside a batch
    ("AtomicData.from_points", 8, FAILS),
    ("ImageContainer(data)", 8, FAILS),
    ("ImageContainer.assemble", 8, FAILS),
]


@pytest.mark.skipif(UNDER_SANITIZER, reason="the sanitizer's shadow memory does not fit an address-space cap")
@pytest.mark.parametrize("entry,headroom,outcome", CASES, ids=[f"{e}-{h}MiB" for e, h, _ in CASES])
def test_memory_short_on_one_rank_fails_the_call_on_every_rank(entry, headroom, outcome):
    proc = run_python([str(ROOT / "tests" / "allocation_failure_case.py"), entry, str(headroom)], nprocs=3,
                      timeout=120)
    assert proc.returncode == 0, proc.stderr[-4000:]
    result = json.loads(proc.stdout.strip().splitlines()[-1])
    outcomes = result["outcomes"]
    assert len(outcomes) == 3 and all(o == outcomes[0] for o in outcomes), outcomes
    assert result["in_step"]
    if outcome == SUCCEEDS:
        assert outcomes[0] == ["ok"]
    else:
        kind, message = outcomes[0]
        assert kind == "MemoryError" or "out of memory" in message, outcomes[0]
