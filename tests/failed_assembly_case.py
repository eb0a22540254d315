"""One run of test_failed_assembly.py on three processes: the call named by
argv[1] is made with the address space of rank argv[2] capped argv[3] MiB
above what it has mapped, so that an allocation of that rank fails inside
the call; then the cap is lifted and what the call left behind is read.

Rank 0 prints one JSON object: "outcomes", each rank's ["ok"] or [exception
type, message], and each check of the case with whether it held on every
rank (a state seen, for the image container).
"""
import ctypes
import json
import sys

import numpy as np
from mpi4py import MPI

import lorix_core as lc
from helpers import dense_from_blocks, gather_dense, call_under_memory_cap

comm = MPI.COMM_WORLD
rank = comm.rank
assert comm.size == 3
MiB = 1 << 20

# Every allocation of 128 KiB or more gets mappings of its own, which its
# free returns, so that a step fails where the sizes of its allocations
# pass the headroom. glibc's allocator otherwise raises that threshold as
# large blocks are freed and serves later ones from memory its heap keeps
# inside the mapped size: the headroom a step finds would then depend on
# what ran before it.
M_MMAP_THRESHOLD = -3
assert ctypes.CDLL(None).mallopt(M_MMAP_THRESHOLD, 128 << 10) == 1


def own_rows(graph, local_dense, sizes):
    """This rank's rows of the matrix, in global column order."""
    return gather_dense(None, graph, local_dense, sizes)


def reference_rows(graph, dense, sizes):
    """This rank's rows of a global dense reference."""
    off = np.concatenate([[0], np.cumsum(sizes)]).astype(int)
    rows = [np.arange(off[i], off[i + 1]) for i in graph.owned_global_indices]
    return dense[np.concatenate(rows) if rows else np.arange(0)]


# ---- insert_submatrix: a ring of 6 blocks, two rows per rank, and a
# submatrix of its blocks negated, written back in place. Every rank writes
# every block of the submatrix: those of its own rows once the assembly is
# through, the others staged for their owners. Before the call, the rank
# after the capped one stages an ADD of 2.0 with add_block for the rank
# before it, which a failed call must leave staged.
N = 6
RING = [sorted({(i - 1) % N, i, (i + 1) % N}) for i in range(N)]


def c_insert_submatrix(size, indices, capped):
    sizes = [size] * N
    rng = np.random.default_rng(0)
    blocks = {(i, j): rng.standard_normal((size, size)) for i in range(N) for j in RING[i]}
    g = lc.DistGraph(comm)
    g.construct_serial(N, sizes, RING)
    A = lc.BlockSpMat_Double(g)
    for i in g.owned_global_indices:
        for j in RING[i]:
            A.add_block(i, j, blocks[(i, j)])
    A.assemble()
    before = own_rows(g, A.to_dense(), sizes)
    sub = A.extract_submatrix(indices)
    sub.scale(-1.0)
    row = 2 * ((capped + 2) % 3)
    if rank == (capped + 1) % 3:
        A.add_block(row, row, np.full((size, size), 2.0))

    def rows():
        return own_rows(g, A.to_dense(), sizes)

    def check():
        def reference(b):
            return reference_rows(g, dense_from_blocks(sizes, b, float), sizes)

        staged = {(row, row): np.full((size, size), 2.0)}
        inserted = {(i, j): -b for (i, j), b in blocks.items() if i in indices and j in indices}
        out = {"unchanged": np.array_equal(rows(), before) and np.array_equal(before, reference(blocks))}
        A.scale(0.0)
        A.assemble()
        out["only add_block's block comes back"] = np.array_equal(rows(), reference(staged))
        A.insert_submatrix(sub, indices)
        out["retry"] = np.array_equal(rows(), reference({**staged, **inserted}))
        return out

    return lambda: A.insert_submatrix(sub, indices), check


# ---- assemble: three rows of 1024, every block stored. The owners write
# ones; ranks 0 and 2 stage an ADD of 2.0 on a block (8 MiB) of rank 1's row
# each.
BIG = 1024


def c_assemble():
    sizes = [BIG] * 3
    g = lc.DistGraph(comm)
    g.construct_serial(3, sizes, [[0, 1, 2]] * 3)
    A = lc.BlockSpMat_Double(g)
    for j in range(3):
        A.add_block(rank, j, np.ones((BIG, BIG)))
    A.assemble()
    before = own_rows(g, A.to_dense(), sizes)
    if rank != 1:
        A.add_block(1, rank, np.full((BIG, BIG), 2.0))

    def rows():
        return own_rows(g, A.to_dense(), sizes)

    def check():
        ones = {(i, j): np.ones((BIG, BIG)) for i in range(3) for j in range(3)}
        once = {**ones, **{(1, j): np.full((BIG, BIG), 3.0) for j in (0, 2)}}
        ones, once = (reference_rows(g, dense_from_blocks(sizes, b, float), sizes) for b in (ones, once))
        out = {"unchanged": np.array_equal(rows(), before) and np.array_equal(before, ones)}
        A.assemble()
        out["retry applies each once"] = np.array_equal(rows(), once)
        A.assemble()
        out["nothing left staged"] = np.array_equal(rows(), once)
        return out

    return A.assemble, check


# ---- ImageContainer.assemble: the three atoms of a bcc iron cell and one
# between them, one per rank, 1024 orbitals each. Rank 0 stages ADDs for
# rank 1's row: in image (0, 0, 0) 2.0 on block (1, 0) (8 MiB), in the later
# image (1, 0, 0) 3.0 on blocks (1, 0), (1, 1) and (1, 2) (24 MiB). Where the
# first image fits and the second does not, the call fails with the first
# image assembled.
def iron_atoms(norb):
    a = 2.87
    pos = np.array([[0.0, 0.0, 0.0], [0.5, 0.5, 0.5], [0.25, 0.25, 0.75]]) * a if rank == 0 else np.zeros((0, 3))
    z = [26, 26, 26] if rank == 0 else []
    return lc.AtomicData.from_points(pos, z, np.eye(3) * a, True, [2.6], [norb], comm)


def c_image_container_assemble():
    data = iron_atoms(BIG)
    sizes = [BIG] * 3
    H = lc.ImageContainer(data)
    if rank == 0:
        H.add_block([0, 0, 0], 1, 0, np.full((BIG, BIG), 2.0))
        for j in range(3):
            H.add_block([1, 0, 0], 1, j, np.full((BIG, BIG), 3.0))

    def rows():
        return own_rows(data.graph, H.sample_k([0.0, 0.0, 0.0]).to_dense(), sizes)

    def check():
        # The Bloch sum at k = 0 adds the images up: block (1, 0) tells 2.0
        # (the first image in) from 5.0 (both), block (1, 1) the second image.
        def at_gamma(first, second):
            blocks = {(1, j): np.full((BIG, BIG), second) for j in range(3)}
            blocks[(1, 0)] = blocks[(1, 0)] + first
            return reference_rows(data.graph, dense_from_blocks(sizes, blocks, float), sizes)

        now = rows()
        states = {"neither": at_gamma(0.0, 0.0), "first": at_gamma(2.0, 0.0), "both": at_gamma(2.0, 3.0)}
        # Only rank 1's row tells the states apart.
        mine = [name for name, ref in states.items() if np.array_equal(now, ref)]
        seen = comm.bcast(mine, root=1)
        out = {"each image all or nothing": len(seen) == 1 and seen[0] in mine, "state": "/".join(seen)}
        H.assemble()
        out["retry applies each once"] = np.array_equal(rows(), states["both"])
        H.assemble()
        out["nothing left staged"] = np.array_equal(rows(), states["both"])
        return out

    return H.assemble, check


CASES = {
    # Every rank stages the 12 blocks (2 MiB each) of the other ranks' rows
    # and receives 6 blocks of its own rows from each of the two others.
    "insert_submatrix": lambda capped: c_insert_submatrix(512, list(range(N)), capped),
    # The capped rank's own rows, blocks of 8 MiB: it stages nothing and
    # receives 4 blocks from each of the two others.
    "insert_submatrix of one rank's rows":
        lambda capped: c_insert_submatrix(1024, [2 * capped, 2 * capped + 1], capped),
    "assemble": lambda capped: c_assemble(),
    "ImageContainer.assemble": lambda capped: c_image_container_assemble(),
}



def main(name, capped, headroom):
    call, check = CASES[name](capped)
    outcome = call_under_memory_cap(comm, capped, headroom, call)
    outcomes = comm.allgather(outcome)
    result = {"outcomes": outcomes}
    for key, value in check().items():  # a string is the same on every rank
        result[key] = comm.allreduce(value, op=MPI.LAND) if isinstance(value, bool) else value
    if rank == 0:
        print(json.dumps(result), flush=True)


main(sys.argv[1], int(sys.argv[2]), int(float(sys.argv[3]) * MiB))
lc.finalize_mpi()
