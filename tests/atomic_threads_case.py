"""One run of test_atomic_threads.py (on one or several processes): from_points
on a random, a crystal, a slab (two periodic axes) and a thin-cell structure,
each checked against ASE's neighbour list. Rank 0 prints one JSON object: per
structure, a SHA-256 of the graph and its arrays gathered from every rank in
rank order (owned global indices, block sizes, edge_index in global and in local
indices, edge_shift, atom_indices, positions), the edge count, and whether the
neighbours equal ASE's."""
import hashlib
import json

import numpy as np
from mpi4py import MPI

import lorix_core as lc
from helpers import ase_edge_map, atomic_edge_map, local_global_indices

comm = MPI.COMM_WORLD


def structures():
    rng = np.random.default_rng(3)
    tri = np.array([[13.1, 0.4, -0.3], [0.8, 12.2, 0.2], [-0.5, 0.6, 14.3]])
    frac = rng.random((900, 3))
    frac[:20] += rng.integers(-2, 3, (20, 3))  # whole cells outside
    yield "random", frac @ tri, rng.choice([1, 8, 26], 900), tri, [True, True, True], {1: 0.9, 8: 1.3, 26: 1.6}
    a, k = 4.0, 6
    basis = np.array([[0, 0, 0], [0.5, 0.5, 0], [0.5, 0, 0.5], [0, 0.5, 0.5]])
    grid = np.stack(np.meshgrid(*[np.arange(k)] * 3, indexing="ij"), -1).reshape(-1, 1, 3)
    pos = (grid + basis).reshape(-1, 3) * a + rng.normal(0, 0.02, (4 * k**3, 3))
    yield "crystal", pos, np.full(len(pos), 29), np.eye(3) * a * k, [True, True, True], {29: 2.65}
    slab = np.array([[18.0, 0, 0], [2.0, 17.0, 0], [0, 0, 30.0]])
    frac = rng.random((1200, 3)) * [1, 1, 0.3]
    frac[:10, :2] += 1
    yield "slab", frac @ slab, rng.choice([1, 8], 1200), slab, [True, True, False], {1: 1.1, 8: 1.7}
    thin = np.array([[16.0, 0, 0], [0.5, 15.0, 0], [0.2, 0.1, 1.2]])
    frac = rng.random((500, 3))
    yield "thin", frac @ thin, np.full(500, 6), thin, [True, True, True], {6: 1.4}
    # Enough atoms that every rank of three holds more than 4096: the bins,
    # the distribution and the graph's rows are built on several threads.
    big = np.array([[52.0, 0.0, 0.0], [1.5, 49.0, 0.0], [-0.8, 0.9, 50.5]])
    frac = rng.random((13000, 3))
    frac[:30] += rng.integers(-1, 2, (30, 3))
    yield "large", frac @ big, rng.choice([1, 8], 13000), big, [True, True, True], {1: 0.9, 8: 1.3}


def gathered(arrays):
    parts = comm.gather([np.ascontiguousarray(a) for a in arrays], root=0)
    if comm.rank != 0:
        return None
    h = hashlib.sha256()
    for part in parts:
        for a in part:
            h.update(str(a.dtype).encode() + str(a.shape).encode() + a.tobytes())
    return h.hexdigest()


out = {}
for name, pos, z, cell, pbc, radius in structures():
    z = np.asarray(z, dtype=np.int32)
    species = sorted(radius)
    data = lc.AtomicData.from_points(pos, z, cell, pbc, [radius[s] for s in species], [], comm)
    g = data.graph
    gids = np.array(local_global_indices(g, len(z)))
    digest = gathered([np.array(g.owned_global_indices), np.array(g.block_sizes), gids[data.edge_index],
                       data.edge_index, data.edge_shift, data.atom_indices, data.positions])
    same = atomic_edge_map(data, comm) == ase_edge_map(pos, z, cell, pbc, radius)
    edges = comm.allreduce(data.edge_index.shape[1])
    if comm.rank == 0:
        out[name] = {"digest": digest, "edges": edges, "ase": same}
if comm.rank == 0:
    print(json.dumps(out))
