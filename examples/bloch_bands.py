"""Bands of a tight-binding model of silicon: atoms from ASE, one matrix per
lattice image, Bloch sums at a few k-points, eigenvalues by NumPy, and a check
against a NumPy Bloch sum.

Run it on one process (python examples/bloch_bands.py) or on several
(mpirun -n 3 python examples/bloch_bands.py).
"""
import numpy as np
from ase.build import bulk
from ase.neighborlist import neighbor_list
from mpi4py import MPI

import lorix_core as lc

comm = MPI.COMM_WORLD
atoms = bulk("Si", "diamond", a=5.43).repeat(2)  # 16 atoms
onsite, hopping, radius = -4.0, -2.0, 1.3        # eV, eV, and Å per atom: bonds (2.35 Å) only

data = lc.AtomicData.from_points(atoms.positions, atoms.numbers, atoms.cell[:], True, [radius], [1], comm)
# Atoms are renumbered along a space-filling curve: the global index of each input atom.
order = np.concatenate(comm.allgather(data.atom_indices))
gid = np.empty(len(atoms), dtype=int)
gid[order] = np.arange(len(atoms))

# ASE's neighbour list by the same rule: atom j seen from atom i through shift S
# sits at positions[j] + S @ cell. Each process adds the blocks of its own rows.
i, j, S = neighbor_list("ijS", atoms, 2 * radius)
owned = data.graph.owned_global_indices
mine = np.isin(gid[i], owned)
H = lc.ImageContainer(data)
H.add_blocks([[0, 0, 0]] * len(owned), owned, owned, [[[onsite]]] * len(owned))
H.add_blocks(S[mine].tolist(), gid[i[mine]].tolist(), gid[j[mine]].tolist(), [[[hopping]]] * int(mine.sum()))
H.assemble()


def whole(local):
    """The full matrix from every process's rows (one orbital per atom)."""
    columns = np.zeros((local.shape[0], len(atoms)), dtype=local.dtype)
    for g in range(len(atoms)):
        lid = data.graph.get_local_index(g)
        if lid >= 0:
            columns[:, g] = local[:, lid]
    return np.concatenate(comm.allgather(columns))


for k in [[0.0, 0.0, 0.0], [0.5, 0.0, 0.5], [0.5, 0.5, 0.5], [0.1, 0.2, 0.3]]:
    hk = whole(H.sample_k(k).to_dense())  # k in units of the supercell's reciprocal vectors
    reference = onsite * np.eye(len(atoms), dtype=complex)
    np.add.at(reference, (gid[i], gid[j]), hopping * np.exp(-2j * np.pi * (S @ k)))
    error = np.abs(hk - reference).max()
    bands = np.linalg.eigvalsh(hk)
    if comm.rank == 0:
        print(f"k = {k}: bands {bands.min():7.3f} .. {bands.max():6.3f} eV, "
              f"max error vs NumPy {error:.1e} ({comm.size} processes)", flush=True)
    assert error < 1e-12 and np.allclose(hk, hk.conj().T, rtol=0, atol=1e-14)
