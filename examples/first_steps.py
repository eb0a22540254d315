"""First steps with lorix_core: a block graph of atoms on a ring.

Run it on one process (python examples/first_steps.py) or on several
(mpirun -n 3 python examples/first_steps.py).
"""
import lorix_core as lc

n_atoms = 10
block_sizes = [4 if i % 2 == 0 else 9 for i in range(n_atoms)]  # orbitals per atom
neighbours = [[(i - 1) % n_atoms, i, (i + 1) % n_atoms] for i in range(n_atoms)]

graph = lc.DistGraph()
graph.construct_serial(n_atoms, block_sizes, neighbours)
print(f"rank {graph.rank} of {graph.size}: owns blocks {graph.owned_global_indices}"
      f" with sizes {graph.block_sizes[:len(graph.owned_global_indices)]}", flush=True)

lc.finalize_mpi()
