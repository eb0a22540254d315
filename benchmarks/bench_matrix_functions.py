"""Matrix functions atom by atom (spmf) against the dense route of scipy.linalg
(an eigh-based f on the whole matrix) on atomistic systems.

Atoms sit at random in a periodic cube at a density that gives about 20 neighbours
within the cutoff; each atom carries 4 to 9 orbitals. The matrix couples
neighbours by blocks that decay with distance and is made diagonally
dominant, so it is symmetric positive definite.

    PYTHONPATH=build/dev python3 benchmarks/bench_matrix_functions.py [--atoms 1000 3000 10000]
                                                                      [--dense-atoms 150 300 600 1000]

Each measurement runs in a fresh interpreter, once with OMP_NUM_THREADS=1 and
once with all cores. A last section runs one system under mpirun (--bind-to
none) as processes x threads: 1x1, 1x8, 2x4, 4x2 and 8x1 (8 = the cores). spmf runs with OPENBLAS_NUM_THREADS unset, as a user
leaves it (the module keeps BLAS to one thread inside its own threads); the
dense route (scipy's eigh on NumPy's BLAS) gets the same thread count as spmf.
Time per atom is the whole call divided by the atom count, the fastest of
REPEAT calls (under mpirun, the slowest process's time of each call).
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_products import machine_header, thread_goal, user_env  # noqa: E402

NEIGHBOURS = 20
# Each spmf call is timed this many times and the fastest kept: on a shared
# or virtual machine one call's time varies by a fifth from run to run.
REPEAT = 3
FUNCTIONS = ["isqrt", "exp"]
METHODS = ["dense", "lanczos"]


def system(n_atoms, seed=0):
    """Block sizes, neighbour lists and blocks {(i, j): block} of the system."""
    from scipy.spatial import cKDTree

    rng = np.random.default_rng(seed)
    side = n_atoms ** (1 / 3)
    pos = rng.random((n_atoms, 3)) * side
    cutoff = (3 * NEIGHBOURS / (4 * np.pi)) ** (1 / 3)  # density 1
    sizes = rng.integers(4, 10, n_atoms).tolist()
    pairs = cKDTree(pos, boxsize=side).query_pairs(cutoff, output_type="ndarray")  # periodic
    adj = [[i] for i in range(n_atoms)]
    blocks = {}
    bound = np.ones(n_atoms)
    for i, j in pairs:
        delta = pos[i] - pos[j]
        d = np.linalg.norm(delta - side * np.round(delta / side))
        b = np.exp(-d) * rng.standard_normal((sizes[i], sizes[j])) / 3
        blocks[i, j] = b
        blocks[j, i] = b.T
        adj[i].append(j)
        adj[j].append(i)
        bound[i] += np.abs(b).sum(axis=1).max()
        bound[j] += np.abs(b).sum(axis=0).max()
    for i in range(n_atoms):
        d = rng.standard_normal((sizes[i], sizes[i])) / 10
        blocks[i, i] = (d + d.T) / 2 + (bound[i] + 0.5) * np.eye(sizes[i])
    return sizes, [sorted(a) for a in adj], blocks


def mpi_worker(n_atoms):
    """Under mpirun: the system split over the processes, each adding its own
    rows; the slowest process's time of each spmf call, per atom."""
    from mpi4py import MPI

    import lorix_core as lc

    comm = MPI.COMM_WORLD
    sizes, adj, blocks = system(n_atoms)
    g = lc.DistGraph(comm)
    g.construct_serial(n_atoms, sizes, adj)
    m = lc.BlockSpMat_Double(g)
    for i in g.owned_global_indices:
        for j in adj[i]:
            m.add_block(i, j, blocks[i, j])
    m.assemble()
    out = {}
    for name in FUNCTIONS:
        for method in METHODS:
            best = float("inf")
            for _ in range(REPEAT):
                comm.Barrier()
                t0 = time.perf_counter()
                m.spmf(name, method)
                best = min(best, comm.allreduce(time.perf_counter() - t0, op=MPI.MAX))
            out[f"{name}-{method}"] = best / n_atoms
    return out if comm.Get_rank() == 0 else None


def run_mpi(n_atoms, ranks, threads):
    env = user_env(OMP_NUM_THREADS=str(threads), OMPI_ALLOW_RUN_AS_ROOT="1", OMPI_ALLOW_RUN_AS_ROOT_CONFIRM="1")
    cmd = ["mpirun", "--oversubscribe", "--bind-to", "none", "-n", str(ranks), sys.executable, __file__,
           "--mpi-worker", str(n_atoms)]
    proc = subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=3600)
    if proc.returncode != 0:
        raise RuntimeError(proc.stderr[-2000:])
    return json.loads(proc.stdout.strip().splitlines()[-1])


def worker(n_atoms, dense_route):
    out = {"threads": int(os.environ.get("OMP_NUM_THREADS", "0")), "atoms": n_atoms}
    sizes, adj, blocks = system(n_atoms)
    out["orbitals"] = int(sum(sizes))
    out["neighbours"] = float(np.mean([len(a) - 1 for a in adj]))
    if dense_route:
        import scipy.linalg as sl

        off = np.concatenate([[0], np.cumsum(sizes)]).astype(int)
        a = np.zeros((off[-1], off[-1]))
        for (i, j), b in blocks.items():
            a[off[i]:off[i + 1], off[j]:off[j + 1]] = b
        t0 = time.perf_counter()
        w, v = sl.eigh(a)
        for name in FUNCTIONS:
            fw = 1 / (np.sqrt(w) + 1e-10) if name == "isqrt" else np.exp(w)
            (v * fw) @ v.T
        out["scipy"] = (time.perf_counter() - t0) / n_atoms
        return out

    import lorix_core as lc

    g = lc.DistGraph()
    g.construct_serial(n_atoms, sizes, adj)
    m = lc.BlockSpMat_Double(g)
    for (i, j), b in blocks.items():
        m.add_block(i, j, b)
    m.assemble()
    for name in FUNCTIONS:
        for method in METHODS:
            best = float("inf")
            for _ in range(REPEAT):
                t0 = time.perf_counter()
                m.spmf(name, method)
                best = min(best, time.perf_counter() - t0)
            out[f"{name}-{method}"] = best / n_atoms
    return out


def run_worker(n_atoms, threads, dense_route=False):
    if dense_route:
        env = dict(os.environ, OMP_NUM_THREADS=str(threads), OPENBLAS_NUM_THREADS=str(threads))
    else:
        env = user_env(OMP_NUM_THREADS=str(threads))
    args = [sys.executable, __file__, "--worker", str(n_atoms)] + (["--dense-route"] if dense_route else [])
    proc = subprocess.run(args, env=env, capture_output=True, text=True, timeout=3600)
    if proc.returncode != 0:
        raise RuntimeError(proc.stderr[-2000:])
    return json.loads(proc.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--atoms", type=int, nargs="+", default=[1000, 3000, 10000])
    parser.add_argument("--dense-atoms", type=int, nargs="+", default=[150, 300, 600, 1000])
    parser.add_argument("--mpi-atoms", type=int, default=3000)
    parser.add_argument("--worker", type=int)
    parser.add_argument("--mpi-worker", type=int)
    parser.add_argument("--dense-route", action="store_true")
    args = parser.parse_args()
    if args.worker:
        print(json.dumps(worker(args.worker, args.dense_route)))
        return
    if args.mpi_worker:
        out = mpi_worker(args.mpi_worker)
        if out is not None:
            print(json.dumps(out))
        return

    cores = os.cpu_count() or 1
    print(machine_header())
    print("spmf time per atom (ms); the machine is shared, so figures are noisy")
    header = f"{'atoms':>6} {'orbitals':>8} {'nbrs':>5} {'threads':>7} " + " ".join(
        f"{name + '-' + method:>14}" for name in FUNCTIONS for method in METHODS)
    print(header)
    per_atom = {}
    sizes_all = sorted(set(args.atoms) | set(args.dense_atoms))
    for n in sizes_all:
        for t in (1, cores):
            r = run_worker(n, t)
            per_atom[n, t] = r
            print(f"{n:>6} {r['orbitals']:>8} {r['neighbours']:>5.1f} {t:>7} " + " ".join(
                f"{1e3 * r[name + '-' + method]:>14.3f}" for name in FUNCTIONS for method in METHODS), flush=True)

    print()
    print("dense route (scipy.linalg.eigh of the whole matrix, then isqrt and exp; NumPy's BLAS on as many threads "
          "as spmf): time per atom, and its ratio to spmf (above 1: spmf is faster)")
    print("(the dense route does both functions from one decomposition; each spmf call is set against half of it)")
    print(f"{'atoms':>6} {'orbitals':>8} {'scipy ms':>9} {'threads':>7} " + " ".join(
        f"{name + '-' + method:>14}" for name in FUNCTIONS for method in METHODS))
    for n in args.dense_atoms:
        for t in (1, cores):
            d = run_worker(n, t, dense_route=True)
            half = d["scipy"] / 2
            r = per_atom[n, t]
            print(f"{n:>6} {d['orbitals']:>8} {1e3 * d['scipy']:>9.3f} {t:>7} " + " ".join(
                f"{half / r[name + '-' + method]:>14.2f}" for name in FUNCTIONS for method in METHODS), flush=True)

    print()
    lo, hi = min(args.atoms), max(args.atoms)
    print(f"flatness (goal: within 25 %): time per atom at {hi} atoms over {lo} atoms")
    for t in (1, cores):
        print(f"  {t:>2} thread(s): " + ", ".join(
            f"{name}-{method} {per_atom[hi, t][name + '-' + method] / per_atom[lo, t][name + '-' + method]:.2f}"
            for name in FUNCTIONS for method in METHODS))

    print()
    print("lanczos against dense (goal: at most 1): time of lanczos over time of dense")
    for n in args.atoms:
        for t in (1, cores):
            r = per_atom[n, t]
            print(f"  {n:>6} atoms, {t:>2} thread(s): " + ", ".join(
                f"{name} {r[name + '-lanczos'] / r[name + '-dense']:.2f}" for name in FUNCTIONS))

    goal, note = thread_goal(6.0, cores)
    print()
    print(f"all cores over 1 thread (goal: at least {goal:g}x{note}): speed-up on {cores} threads")
    for n in args.atoms:
        print(f"  {n:>6} atoms: " + ", ".join(
            f"{key} {per_atom[n, 1][key] / per_atom[n, cores][key]:.2f}x"
            for key in (f"{name}-{method}" for name in FUNCTIONS for method in METHODS)))

    print()
    if shutil.which("mpirun") is None:
        print("processes x threads: skipped (no mpirun)")
        return
    n = args.mpi_atoms
    layouts = [(1, 1), (1, cores)] + [(p, cores // p) for p in (2, 4, 8) if p <= cores and cores % p == 0]
    print(f"processes x threads, {n} atoms, mpirun --bind-to none; time per atom (ms)")
    print(f"  goals: 2x{cores // 2} and 4x{cores // 4} within 1.3x of 1x{cores}; {cores}x1 at least 5x faster "
          "than 1x1")
    timed = {}
    for ranks, threads in layouts:
        timed[ranks, threads] = r = run_mpi(n, ranks, threads)
        print(f"  {ranks}x{threads}: " + ", ".join(f"{key} {1e3 * v:.3f}" for key, v in r.items()), flush=True)
    one, full = timed[1, 1], timed[1, cores]
    for (ranks, threads), r in timed.items():
        if ranks == 1:
            continue
        against = f"over 1x{cores}" if threads > 1 else "speed-up over 1x1"
        print(f"  {ranks}x{threads} {against}: " + ", ".join(
            f"{key} {r[key] / full[key]:.2f}" if threads > 1 else f"{key} {one[key] / r[key]:.2f}x" for key in r))


if __name__ == "__main__":
    main()
