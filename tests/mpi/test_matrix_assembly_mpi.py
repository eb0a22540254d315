# ranks: 2 3
"""Assembly across processes: every rank adds its own and other ranks' blocks
with ADD and INSERT; the gathered matrix must equal a NumPy reference."""
import numpy as np
import pytest
from mpi4py import MPI

import lorix_core as lc
from helpers import gather_dense

comm = MPI.COMM_WORLD
rank, nprocs = comm.Get_rank(), comm.Get_size()

N = 7
SIZES = [2, 1, 3, 2, 4, 1, 2]
ADJ = [sorted({g, (g + 1) % N, (g + 3) % N, (5 * g + 2) % N}) for g in range(N)]
OFF = np.concatenate([[0], np.cumsum(SIZES)])
CLASSES = [(lc.BlockSpMat_Double, np.float64), (lc.BlockSpMat_Complex, np.complex128)]


def make_graph():
    g = lc.DistGraph(comm)
    g.construct_serial(N, SIZES, ADJ)
    return g


def owner(g, gid):
    return next(r for r in range(nprocs) if gid in comm.allgather(g.owned_global_indices)[r])


def base(r, c, dtype):
    b = np.arange(SIZES[r] * SIZES[c], dtype=np.float64).reshape(SIZES[r], SIZES[c]) + 100 * r + 10 * c
    return b * (1 + 1j) if dtype == np.complex128 else b


def is_insert(r, c):
    return (r + c) % 3 == 0


@pytest.mark.parametrize("cls,dtype", CLASSES)
def test_add_and_insert_from_every_rank(cls, dtype):
    g = make_graph()
    owners = [r for r in range(nprocs) for _ in comm.allgather(g.owned_global_indices)[r]]
    A = cls(g)
    ref = np.zeros((OFF[-1], OFF[-1]), dtype=dtype)
    for r in range(N):
        for c in ADJ[r]:
            if is_insert(r, c):
                # Every rank but the owner inserts; the highest such rank wins.
                senders = [p for p in range(nprocs) if p != owners[r]]
                if rank in senders:
                    A.add_block(r, c, base(r, c, dtype) * (rank + 1), lc.INSERT)
                value = base(r, c, dtype) * (max(senders) + 1)
            else:
                # Twice from every rank, in C and in Fortran order: sums.
                A.add_block(r, c, base(r, c, dtype) * (rank + 1))
                A.add_block(r, c, np.asfortranarray(base(r, c, dtype)) * (rank + 1), lc.ADD)
                value = base(r, c, dtype) * 2 * sum(p + 1 for p in range(nprocs))
            ref[OFF[r]:OFF[r + 1], OFF[c]:OFF[c + 1]] = value
    A.assemble()
    np.testing.assert_array_equal(gather_dense(comm, g, A.to_dense(), SIZES), ref)
    # A second assemble with nothing staged changes nothing.
    A.assemble()
    np.testing.assert_array_equal(gather_dense(comm, g, A.to_dense(), SIZES), ref)
    total_blocks = sum(len(a) for a in ADJ)
    assert A.get_block_density() == pytest.approx(total_blocks / N ** 2)
    assert comm.allreduce(len(A.col_ind)) == total_blocks


def test_received_block_outside_the_pattern_warns(capfd):
    g = make_graph()
    A = lc.BlockSpMat_Double(g)
    target = (rank + 1) % nprocs
    row = comm.allgather(g.owned_global_indices)[target][0]
    col = next(c for c in range(N) if c not in ADJ[row])
    A.add_block(row, col, np.ones((SIZES[row], SIZES[col])))
    capfd.readouterr()
    A.assemble()
    err = capfd.readouterr().err
    source_row = comm.allgather(g.owned_global_indices)[rank][0]
    source_col = next(c for c in range(N) if c not in ADJ[source_row])
    assert err == f"Warning: Received block (row={source_row}, col={source_col}) not in graph. Ignoring.\n"
    assert not A.get_values().any()


@pytest.mark.parametrize("cls,dtype", CLASSES)
def test_shape_mismatch_at_the_receiver_raises_everywhere(cls, dtype):
    g = make_graph()
    A = cls(g)
    mine = comm.allgather(g.owned_global_indices)
    target = (rank + 1) % nprocs
    r0 = mine[target][0]
    c_bad, c_good = ADJ[r0][0], ADJ[r0][-1]
    A.add_block(r0, c_good, np.ones((SIZES[r0], SIZES[c_good])))
    if rank == 0:
        # Ahead of the good block in key order: the records after it must
        # still be applied.
        A.add_block(r0, c_bad, np.ones((SIZES[r0] + 1, SIZES[c_bad])))
    with pytest.raises(RuntimeError, match="Dimension mismatch in update_local_block") as info:
        A.assemble()
    assert str(info.value).startswith("\n Dimension mismatch in update_local_block (DEBUG): Row: 0 ")
    first = A.to_dense()
    me = g.owned_global_indices[0]
    src_c = ADJ[me][-1]
    np.testing.assert_array_equal(A.get_block(0, g.get_local_index(src_c)), np.ones((SIZES[me], SIZES[src_c])))
    # The staging was emptied: a retry neither raises nor adds again.
    A.assemble()
    np.testing.assert_array_equal(A.to_dense(), first)


def test_staged_mode_turns_into_insert():
    g = make_graph()
    A = lc.BlockSpMat_Double(g)
    mine = comm.allgather(g.owned_global_indices)
    for target in range(nprocs):
        r = mine[target][0]
        cx, cy = ADJ[r][0], ADJ[r][-1]
        one = np.ones((SIZES[r], SIZES[cx]))
        A.add_block(r, cx, 5 * one)  # local on the owner, overwritten below
        if target != rank:
            # INSERT then ADD: one INSERT record holding the sum.
            A.add_block(r, cx, (rank + 1) * one, lc.INSERT)
            A.add_block(r, cx, 0.5 * one)
            # ADD then INSERT: one INSERT record holding the inserted values.
            A.add_block(r, cy, 100 * np.ones((SIZES[r], SIZES[cy])))
            A.add_block(r, cy, (rank + 1) * np.ones((SIZES[r], SIZES[cy])), lc.INSERT)
    A.assemble()
    r = mine[rank][0]
    last = max(p for p in range(nprocs) if p != rank)
    np.testing.assert_array_equal(A.get_block(0, g.get_local_index(ADJ[r][0])),
                                  np.full((SIZES[r], SIZES[ADJ[r][0]]), last + 1.5))
    np.testing.assert_array_equal(A.get_block(0, g.get_local_index(ADJ[r][-1])),
                                  np.full((SIZES[r], SIZES[ADJ[r][-1]]), last + 1.0))


@pytest.mark.parametrize("cls,dtype", CLASSES)
def test_zero_size_records_and_staged_shape_mismatch(cls, dtype, capfd):
    # Blocks of size 0 travel as records without values between the others,
    # which must still be read at their right offsets.
    sizes = [2, 0, 3, 1, 0, 2]
    n = len(sizes)
    g = lc.DistGraph(comm)
    g.construct_serial(n, sizes, [list(range(n))] * n)
    A = cls(g)
    mine = comm.allgather(g.owned_global_indices)
    for target in range(nprocs):
        if target == rank:
            continue
        for r in mine[target]:
            for c in range(n):
                A.add_block(r, c, np.full((sizes[r], sizes[c]), rank + 1.0))
        r = mine[target][0]
        with pytest.raises(RuntimeError) as info:
            A.add_block(r, 0, np.ones((sizes[r] + 1, sizes[0])))
        assert str(info.value) == "Dimension mismatch in add_block accumulation"
    capfd.readouterr()
    A.assemble()
    assert capfd.readouterr().err == ""
    # Every rank but the owner added each block once.
    total = sum(p + 1.0 for p in range(nprocs))
    ref = np.concatenate([np.full((sum(sizes[r] for r in mine[p]), sum(sizes)), total - (p + 1), dtype=dtype)
                          for p in range(nprocs)])
    np.testing.assert_array_equal(gather_dense(comm, g, A.to_dense(), sizes), ref)
