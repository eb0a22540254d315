# ranks: 3
"""Lattice images over several processes: Bloch sums of blocks added by their
owners and by other ranks against NumPy sums, batched additions of repeated
remote blocks against a serial add_block loop, and errors met during image
assembly or construction raised on every rank without a hang."""
import resource

import numpy as np
import pytest
from mpi4py import MPI

import lorix_core as lc
from helpers import (UNDER_SANITIZER, bloch_reference, gather_dense, hermitian_image_blocks, image_edges,
                     virtual_memory_bytes)

comm = MPI.COMM_WORLD
rank, nprocs = comm.Get_rank(), comm.Get_size()

CELLS = {
    "triclinic": (np.array([[3.0, 0.3, -0.2], [0.8, 2.9, 0.1], [0.4, -0.6, 3.2]]), [6, 14, 6]),
    "hexagonal": (np.array([[2.5, 0.0, 0.0], [-1.25, 2.5 * np.sqrt(3) / 2, 0.0], [0.0, 0.0, 3.1]]), [6, 14]),
}
REPS = {"triclinic": (2, 2, 1), "hexagonal": (2, 2, 2)}
R_MAX = np.array([1.2, 1.5])
TYPE_NORB = [3, 2]
KPOINTS = [[0.0, 0.0, 0.0], [0.5, 0.0, 0.0], [0.13, -0.37, 0.29]]


def supercell(name, seed=4, reps=None):
    """AtomicData of a seeded random basis repeated over a supercell, with
    the global positions, block sizes and image blocks (Hermitian)."""
    cell, z = CELLS[name]
    reps = REPS[name] if reps is None else reps
    basis = np.random.default_rng(seed).uniform(0.0, 1.0, (len(z), 3))
    frac = np.array([(b + [a, c, d]) / reps for a in range(reps[0]) for c in range(reps[1])
                     for d in range(reps[2]) for b in basis])
    big = cell * np.asarray(reps)[:, None]
    data = lc.AtomicData.from_points(frac @ big, z * int(np.prod(reps)), big, True, R_MAX, TYPE_NORB, comm)
    pos = np.concatenate(comm.allgather(data.pos))
    types = np.concatenate(comm.allgather(data.atom_types))
    sizes = [TYPE_NORB[t] for t in types]
    blocks = hermitian_image_blocks(image_edges(pos, big, R_MAX[types]), sizes, seed)
    return data, big, pos, sizes, blocks


def as_lists(keys):
    return [list(s) for _, _, s in keys], [i for i, _, _ in keys], [j for _, j, _ in keys]


@pytest.mark.parametrize("name", sorted(CELLS))
@pytest.mark.parametrize("repeat", [False, True])
def test_bloch_sum_with_blocks_from_every_rank(name, repeat):
    # Without repeats, 2 or 3 atoms over 3 ranks: some ranks own none.
    data, cell, pos, sizes, blocks = supercell(name, reps=None if repeat else (1, 1, 1))
    owners = comm.allgather(data.graph.owned_global_indices)
    owner_of = {g: p for p, gs in enumerate(owners) for g in gs}
    ic = lc.ImageContainer(data)
    # Each block is added by one rank: its row's owner or another one.
    keys = sorted(blocks)
    mine = [key for n, key in enumerate(keys) if n % nprocs == rank]
    ic.add_blocks(*as_lists(mine), [blocks[key] for key in mine])
    # Before assemble only the blocks that row owners added themselves count.
    added_by_owner = {key: blocks[key] for n, key in enumerate(keys) if n % nprocs == owner_of[key[0]]}
    h = gather_dense(comm, data.graph, ic.sample_k(KPOINTS[2]).to_dense(), sizes)
    np.testing.assert_allclose(h, bloch_reference(added_by_owner, sizes, KPOINTS[2]), rtol=0, atol=1e-12)
    ic.assemble()
    for k in KPOINTS:
        for convention, p in ((lc.R_ONLY, None), (lc.R_AND_POSITION, pos)):
            h = gather_dense(comm, data.graph, ic.sample_k(k, convention).to_dense(), sizes)
            np.testing.assert_allclose(h, bloch_reference(blocks, sizes, k, p, cell), rtol=0, atol=1e-12)
            np.testing.assert_allclose(h, h.conj().T, rtol=0, atol=1e-13)


def test_repeated_remote_blocks_follow_list_order():
    """Blocks of every row, repeated within and across calls, with INSERT and
    ADD and single add_block calls between the batches: each rank's result
    equals the same entries added one by one."""
    data, cell, pos, sizes, blocks = supercell("triclinic", seed=6)
    rng = np.random.default_rng(20 + rank)
    keys = sorted(blocks)
    batched, looped = lc.ImageContainer(data), lc.ImageContainer(data)
    for mode, copies in ((lc.ADD, 2), (lc.INSERT, 3), (lc.ADD, 1), (lc.INSERT, 2)):
        entries = [key for key in keys for _ in range(copies)]
        rng.shuffle(entries)
        items = [rng.standard_normal((sizes[i], sizes[j])) for i, j, _ in entries]
        items = [b if n % 3 else np.asfortranarray(b) for n, b in enumerate(items)]
        batched.add_blocks(*as_lists(entries), items, mode)
        for (i, j, s), b in zip(entries, items):
            looped.add_block(list(s), i, j, b, mode)
        i, j, s = keys[rng.integers(len(keys))]
        single = rng.standard_normal((sizes[i], sizes[j]))
        for ic in (batched, looped):
            ic.add_block(list(s), i, j, single, lc.INSERT)
    batched.assemble()
    looped.assemble()
    for k in KPOINTS[1:]:
        assert np.array_equal(batched.sample_k(k).to_dense(), looped.sample_k(k).to_dense())


def test_wrong_remote_shape_fails_everywhere_after_every_image():
    data, cell, pos, sizes, blocks = supercell("hexagonal", seed=7)
    owners = comm.allgather(data.graph.owned_global_indices)
    ic = lc.ImageContainer(data)
    # A wrong-shaped block for a row of the next rank in the on-site image,
    # and right blocks for rows of other ranks in the last image.
    victim = owners[(rank + 1) % nprocs][0]
    last = max(s for _, _, s in blocks)
    good = [key for key in sorted(blocks) if key[2] == last and key[0] not in owners[rank]]
    ic.add_blocks([[0, 0, 0]] + [list(s) for _, _, s in good], [victim] + [i for i, _, _ in good],
                  [victim] + [j for _, j, _ in good],
                  [np.ones((sizes[victim] + 1, sizes[victim]))] + [blocks[key] for key in good])
    with pytest.raises(RuntimeError, match="Dimension mismatch in update_local_block"):
        ic.assemble()
    # Every image was still delivered: the right blocks of the last image,
    # from every rank but their row's owner, are in.
    expected = {key: (nprocs - 1) * b for key, b in blocks.items() if key[2] == last}
    local = ic.sample_k([0, 0, 0]).to_dense()
    ic.assemble()  # nothing left staged: a second assemble succeeds
    h = gather_dense(comm, data.graph, local, sizes)
    np.testing.assert_allclose(h, bloch_reference(expected, sizes, [0, 0, 0]), rtol=0, atol=1e-12)


def test_atoms_without_graph_are_refused_on_every_rank():
    empty = lc.AtomicData.from_points(np.zeros((0, 3)), [], np.eye(3), True, [1.0], [1], comm)
    with pytest.raises(RuntimeError, match="neighbour graph"):
        lc.ImageContainer(empty)
    comm.Barrier()


@pytest.mark.skipif(UNDER_SANITIZER,
                    reason="the sanitizer's allocator aborts on a failed allocation instead of raising")
def test_memory_short_on_one_rank_fails_the_construction_everywhere():
    # bcc Fe, three atoms: some 260 images per rank, each a page of 32 MiB of
    # address space. Rank 1 has room for a few pages only, and runs out while
    # the others are still building.
    a = 2.87
    cell = 0.5 * a * np.array([[-1.0, 1, 1], [1, -1, 1], [1, 1, -1]]) * np.array([[3.0], [1.0], [1.0]])
    frac = np.array([[i / 3, 0.0, 0.0] for i in range(3)])
    data = lc.AtomicData.from_points(frac @ cell, [26] * 3, cell, True, [6.0], [9], comm)
    lc.ImageContainer(lc.AtomicData.from_points(frac @ cell, [26] * 3, cell, True, [1.0], [9], comm)).sample_k(
        [0.0, 0.0, 0.0])  # starts the thread team before memory runs short
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    try:
        if rank == 1 % nprocs:
            resource.setrlimit(resource.RLIMIT_AS, (virtual_memory_bytes() + (256 << 20), hard))
        with pytest.raises(MemoryError):
            lc.ImageContainer(data)
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
    # The ranks are still in step: the same container now builds everywhere.
    ic = lc.ImageContainer(data)
    ic.assemble()


@pytest.mark.parametrize("order", ["C", "F"])
def test_stacked_blocks_from_every_rank(order):
    """Blocks of one size (one atom type), each added by one rank as one
    stacked array, rows of every rank among them: after assemble the Bloch
    sums equal NumPy's, and sample_k's blocks equal those of the list form."""
    cell = CELLS["triclinic"][0] * np.array([[2.0], [2.0], [1.0]])
    frac = np.random.default_rng(11).uniform(0.0, 1.0, (12, 3))
    data = lc.AtomicData.from_points(frac @ cell, [14] * 12, cell, True, [1.2], [3], comm)
    pos = np.concatenate(comm.allgather(data.pos))
    sizes = [3] * len(pos)
    blocks = hermitian_image_blocks(image_edges(pos, cell, [1.2] * len(pos)), sizes, 12)
    keys = sorted(blocks)
    mine = [key for n, key in enumerate(keys) if n % nprocs == rank]
    stack = np.asarray(np.stack([blocks[key] for key in mine]), order=order)
    as_array, as_list = lc.ImageContainer(data), lc.ImageContainer(data)
    as_array.add_blocks(np.array([s for _, _, s in mine], dtype=np.int32), np.array([i for i, _, _ in mine]),
                        np.array([j for _, j, _ in mine], dtype=np.uint16), stack)
    as_list.add_blocks(*as_lists(mine), list(stack))
    as_array.assemble()
    as_list.assemble()
    for k in KPOINTS:
        local = as_array.sample_k(k).to_dense()
        assert np.array_equal(local, as_list.sample_k(k).to_dense())
        h = gather_dense(comm, data.graph, local, sizes)
        np.testing.assert_allclose(h, bloch_reference(blocks, sizes, k), rtol=0, atol=1e-12)
