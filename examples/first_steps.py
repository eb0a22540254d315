"""First steps with lorix_core: a block matrix over atoms on a ring, applied to a vector.

Run it on one process (python examples/first_steps.py) or on several
(mpirun -n 3 python examples/first_steps.py).
"""
import numpy as np

import lorix_core as lc

n_atoms = 10
block_sizes = [4 if i % 2 == 0 else 9 for i in range(n_atoms)]  # orbitals per atom
neighbours = [[(i - 1) % n_atoms, i, (i + 1) % n_atoms] for i in range(n_atoms)]
offsets = np.concatenate([[0], np.cumsum(block_sizes)])


def block(i, j):
    rows, cols = np.arange(block_sizes[i])[:, None], np.arange(block_sizes[j])[None, :]
    return 1.0 / (1.0 + i + 2 * j + rows + cols)


graph = lc.DistGraph()  # MPI_COMM_WORLD; an mpi4py communicator works too
graph.construct_serial(n_atoms, block_sizes, neighbours)
owned = graph.owned_global_indices

A = lc.BlockSpMat_Double(graph)
for i in owned:  # each process adds the blocks of its own rows
    for j in neighbours[i]:
        A.add_block(i, j, block(i, j))
A.assemble()

x, y = lc.DistVector_Double(graph), lc.DistVector_Double(graph)
x_global = np.cos(np.arange(offsets[-1]))
lo, hi = (offsets[owned[0]], offsets[owned[-1] + 1]) if owned else (0, 0)
np.asarray(x)[: hi - lo] = x_global[lo:hi]  # owned entries come first
A.mult(x, y)  # y = A x (collective: ghost entries of x are exchanged)

dense = np.zeros((offsets[-1], offsets[-1]))
for i in range(n_atoms):
    for j in neighbours[i]:
        dense[offsets[i]:offsets[i + 1], offsets[j]:offsets[j + 1]] = block(i, j)
error = np.abs(np.asarray(y)[: hi - lo] - (dense @ x_global)[lo:hi]).max(initial=0.0)
print(f"rank {graph.rank} of {graph.size}: rows {lo}..{hi - 1} of A x, max error vs NumPy {error:.1e}", flush=True)
assert error < 1e-12

lc.finalize_mpi()
