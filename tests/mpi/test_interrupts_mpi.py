# ranks: 3
"""A KeyboardInterrupt or SystemExit inside the argument conversion of a
collective builder: raised as itself where it arose, while every other
process raises the agreed error that names it, so that none waits."""
import numpy as np
import pytest
from mpi4py import MPI

import lorix_core as lc
from helpers import FailingFloat, FailingIndex, Stop, rows_then_failure

comm = MPI.COMM_WORLD
rank, size = comm.Get_rank(), comm.Get_size()


def outcome(call):
    try:
        call()
    except BaseException as e:  # noqa: BLE001 - the type is the point
        return type(e).__name__, str(e)
    return None


def check_outcome(got, interrupted, interruption, others):
    # Every process is out of the call and takes part in the next collective
    # step, before any of them checks what it raised.
    outcomes = comm.allgather(got)
    assert outcomes[interrupted][0] == interruption.__name__, outcomes
    assert [o for r, o in enumerate(outcomes) if r != interrupted] == [others] * (size - 1), outcomes


@pytest.mark.parametrize("error", [KeyboardInterrupt(), SystemExit(3), Stop("stop")], ids=lambda e: type(e).__name__)
def test_construct_serial_adjacency_interrupted_on_rank_0(error):
    g = lc.DistGraph(comm)
    got = outcome(lambda: g.construct_serial(4, [1] * 4, rows_then_failure(error, 2) if rank == 0 else []))
    name = type(error).__name__
    check_outcome(got, 0, type(error), ("RuntimeError", f"construct_serial: interrupted on rank 0 ({name})"))
    g.construct_serial(4, [1] * 4, [[i] for i in range(4)])
    assert comm.allreduce(len(g.owned_global_indices)) == 4


@pytest.mark.parametrize("interrupted", [1, 2])
def test_construct_serial_n_interrupted_on_one_rank(interrupted):
    g = lc.DistGraph(comm)
    n = FailingIndex(SystemExit(3)) if rank == interrupted else 3
    got = outcome(lambda: g.construct_serial(n, [1] * 3, [[0], [1], [2]]))
    check_outcome(got, interrupted, SystemExit, ("RuntimeError", f"construct_serial: interrupted on rank {interrupted} (SystemExit)"))


def test_construct_distributed_lowest_failure_stands_for_the_others():
    # Rank 1 is interrupted, rank 2 passes a float: every process but rank 1
    # raises rank 1's agreed error, the lowest one.
    g = lc.DistGraph(comm)
    owned = {0: [0], 1: [FailingIndex(KeyboardInterrupt())], 2: [2.5]}[rank]
    got = outcome(lambda: g.construct_distributed(owned, [1], [[0]]))
    check_outcome(got, 1, KeyboardInterrupt,
                  ("RuntimeError", "construct_distributed: interrupted on rank 1 (KeyboardInterrupt)"))


def test_an_error_on_a_lower_rank_is_agreed_around_the_interruption():
    g = lc.DistGraph(comm)
    sizes = {0: [1.5], 1: [FailingIndex(KeyboardInterrupt())], 2: [1]}[rank]
    got = outcome(lambda: g.construct_distributed([rank], sizes, [[rank]]))
    want = ("TypeError", "construct_distributed: block_sizes on rank 0: block_sizes[0] is 1.5 (float), not a 32-bit integer")
    check_outcome(got, 1, KeyboardInterrupt, want)


@pytest.mark.parametrize("error", [KeyboardInterrupt(), SystemExit(0)], ids=lambda e: type(e).__name__)
def test_from_points_entry_interrupted(error):
    pos = [[0.0, 0.0, 0.0], [1.0, FailingFloat(error) if rank == 1 else 0.0, 0.0]]
    got = outcome(lambda: lc.AtomicData.from_points(pos, [1, 1], np.eye(3) * 4.0, True, [1.2], [1], comm))
    name = type(error).__name__
    check_outcome(got, 1, type(error), ("RuntimeError", f"AtomicData.from_points: interrupted on rank 1 ({name})"))
    data = lc.AtomicData.from_points([[0.0, 0.0, 0.0], [1.0, 0.0, 0.0]], [1, 1], np.eye(3) * 4.0, True, [1.2], [1], comm)
    assert comm.allreduce(len(data.pos)) == 2
