"""AtomicData.from_points on one process against ASE neighbor_list, matscipy
neighbour_list and vesin, on a liquid-like random structure and an fcc
crystal with about 40 neighbours per atom.

    PYTHONPATH=build/dev python3 benchmarks/bench_neighbours.py [--sizes 10000 100000 1000000] [--ase-max 100000]

Prints seconds per call (best of --repeat) and the ratio peer / from_points
(above 1: from_points is faster). Goals: >= 10x ASE, >= 1x matscipy, >= 0.5x
vesin, and time growing linearly with the atom count. Peers that are not
installed are skipped (pip install ase matscipy vesin).
"""
import argparse
import time

import numpy as np

import lorix_core as lc


def liquid(n, rng):
    """Uniform random atoms at 0.1 per cubic angstrom; 40 neighbours within rc."""
    rho = 0.1
    side = (n / rho) ** (1 / 3)
    rc = (40 * 3 / (4 * np.pi * rho)) ** (1 / 3)
    return rng.random((n, 3)) * side, np.eye(3) * side, rc


def crystal(n, rng):
    """fcc with a = 4 angstrom, about n atoms, slightly shaken; the cutoff
    between the third and fourth shells gives 42 neighbours."""
    a = 4.0
    k = max(1, round((n / 4) ** (1 / 3)))
    basis = np.array([[0, 0, 0], [0.5, 0.5, 0], [0.5, 0, 0.5], [0, 0.5, 0.5]])
    grid = np.stack(np.meshgrid(*[np.arange(k)] * 3, indexing="ij"), -1).reshape(-1, 1, 3)
    pos = ((grid + basis).reshape(-1, 3) * a) + rng.normal(0, 0.02, (4 * k**3, 3))
    return pos, np.eye(3) * a * k, 5.3


def best(f, repeat):
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        out = f()
        times.append(time.perf_counter() - t)
    return min(times), out


def peers(ase_max):
    out = {}
    try:
        from ase import Atoms
        from ase.neighborlist import neighbor_list

        def run_ase(pos, cell, rc):
            if len(pos) > ase_max:
                return None
            return neighbor_list("ij", Atoms(positions=pos, cell=cell, pbc=True), rc)[0].size

        out["ASE"] = run_ase
    except ImportError:
        pass
    try:
        from ase import Atoms
        from matscipy.neighbours import neighbour_list

        out["matscipy"] = lambda pos, cell, rc: neighbour_list("ij", Atoms(positions=pos, cell=cell, pbc=True),
                                                              rc)[0].size
    except ImportError:
        pass
    try:
        from vesin import NeighborList

        def run_vesin(pos, cell, rc):
            i, j, s = NeighborList(cutoff=rc, full_list=True).compute(pos, cell, True, quantities="ijS")
            return i.size

        out["vesin"] = run_vesin
    except ImportError:
        pass
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", type=int, nargs="+", default=[10_000, 100_000, 1_000_000])
    ap.add_argument("--ase-max", type=int, default=100_000, help="largest size ASE is run on (memory)")
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    rng = np.random.default_rng(0)
    lc.AtomicData()  # starts MPI outside the timings
    others = peers(args.ase_max)
    print(f"{'structure':>9} {'atoms':>8} {'nbrs/atom':>10} {'from_points s':>13} {'us/atom':>8}  peers (s, ratio)")
    for name, make in (("liquid", liquid), ("crystal", crystal)):
        for n in args.sizes:
            pos, cell, rc = make(n, rng)
            z = np.ones(len(pos), dtype=np.int32)
            t, data = best(lambda: lc.AtomicData.from_points(pos, z, cell, True, [rc / 2], []), args.repeat)
            neighbours = data.edge_index.shape[1] / len(pos) - 1  # distinct neighbours; the atom itself aside
            line = f"{name:>9} {len(pos):>8} {neighbours:>10.1f} {t:>13.3f} {t / len(pos) * 1e6:>8.2f} "
            for peer, run in others.items():
                tp, count = best(lambda: run(pos, cell, rc), 1 if peer == "ASE" else args.repeat)
                if count is None:
                    line += f" {peer}: skipped"
                else:
                    line += f" {peer}: {tp:.3f} ({tp / t:.1f}x)"
            print(line, flush=True)
            del data


if __name__ == "__main__":
    main()
