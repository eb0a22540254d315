"""AtomicData.from_points on one process, on 1 thread and on all cores,
against vesin (1 thread and all cores), matscipy and ASE's neighbor_list, on a
liquid-like random structure and an fcc crystal with about 40 neighbours per
atom.

    PYTHONPATH=build/dev python3 benchmarks/bench_neighbours.py [--sizes 100000 1000000] [--ase-max 100000]
        [--baseline OTHER_BUILD_DIR]

Prints seconds per call (best of --repeat) with the thread count of every
time, and the goals as ratios measured in this run:
  - from_points on all cores at least 1.2x faster than vesin on all cores;
  - from_points on all cores at least 5x faster than on 1 thread;
  - with --baseline (the directory of another build's module): from_points on
    1 thread no slower than that build's on 1 thread.
from_points runs in a fresh interpreter per thread count (OMP_NUM_THREADS is
read when the module loads). Peers that are not installed are skipped
(pip install ase matscipy vesin).
"""
import argparse
import json
import os
import platform
import subprocess
import sys
import time

import numpy as np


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


STRUCTURES = {"liquid": liquid, "crystal": crystal}


def structure(name, n):
    return STRUCTURES[name](n, np.random.default_rng(0))


def best(f, repeat):
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        out = f()
        times.append(time.perf_counter() - t)
    return min(times), out


def worker(name, n, repeat):
    """Times from_points in this interpreter; prints JSON."""
    import lorix_core as lc

    pos, cell, rc = structure(name, n)
    z = np.ones(len(pos), dtype=np.int32)
    lc.AtomicData()  # starts MPI outside the timings
    t, data = best(lambda: lc.AtomicData.from_points(pos, z, cell, True, [rc / 2], []), repeat)
    neighbours = data.edge_index.shape[1] / len(pos) - 1  # distinct neighbours; the atom itself aside
    print(json.dumps({"seconds": t, "neighbours": neighbours, "isa": lc.kernel_isa}))


def time_from_points(name, n, threads, repeat, path=None):
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    if path is not None:
        env["PYTHONPATH"] = os.pathsep.join([path] + [p for p in [os.environ.get("PYTHONPATH")] if p])
    out = subprocess.run([sys.executable, os.path.abspath(__file__), "--worker", name, str(n), "--repeat",
                          str(repeat)], env=env, check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def peers(ase_max, cores):
    """name -> (threads, run(pos, cell, rc) -> pair count or None when skipped), and versions."""
    out, versions = {}, {}
    try:
        import ase
        from ase import Atoms
        from ase.neighborlist import neighbor_list

        def run_ase(pos, cell, rc):
            if len(pos) > ase_max:
                return None
            return neighbor_list("ij", Atoms(positions=pos, cell=cell, pbc=True), rc)[0].size

        out["ASE"] = (1, run_ase)
        versions["ase"] = ase.__version__
    except ImportError:
        pass
    try:
        import matscipy
        from ase import Atoms
        from matscipy.neighbours import neighbour_list

        out["matscipy"] = (1, lambda pos, cell, rc: neighbour_list("ij", Atoms(positions=pos, cell=cell, pbc=True),
                                                                   rc)[0].size)
        versions["matscipy"] = getattr(matscipy, "__version__", "?")
    except ImportError:
        pass
    try:
        import vesin
        from vesin import NeighborList

        def vesin_on(threads):
            def run(pos, cell, rc):
                i, j, s = NeighborList(cutoff=rc, full_list=True, n_threads=threads).compute(pos, cell, True,
                                                                                              quantities="ijS")
                return i.size
            return run

        for threads in sorted({1, cores}):
            out[f"vesin/{threads}"] = (threads, vesin_on(threads))
        versions["vesin"] = vesin.__version__
    except ImportError:
        pass
    return out, versions


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown CPU"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", type=int, nargs="+", default=[100_000, 1_000_000])
    ap.add_argument("--ase-max", type=int, default=100_000, help="largest size ASE is run on (memory)")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--baseline", help="directory of another build's module, timed on 1 thread")
    ap.add_argument("--worker", nargs=2, metavar=("STRUCTURE", "N"), help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.worker:
        worker(args.worker[0], int(args.worker[1]), args.repeat)
        return
    cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    others, versions = peers(args.ase_max, cores)
    print(f"CPU: {cpu_model()}, {cores} cores; load average {os.getloadavg()[0]:.1f}")
    print("peers: " + (", ".join(f"{k} {v}" for k, v in versions.items()) or "none installed"))
    goals = []
    isa = None
    for name in STRUCTURES:
        for n in args.sizes:
            pos, cell, rc = structure(name, n)
            one = time_from_points(name, n, 1, args.repeat)
            every = time_from_points(name, n, cores, args.repeat)
            isa = every["isa"]
            line = (f"{name:>7} {len(pos):>8} atoms {every['neighbours']:5.1f} nbrs/atom  from_points: "
                    f"{one['seconds']:.3f} s on 1 thread, {every['seconds']:.3f} s on {cores} threads;")
            goals.append((f"{name} {len(pos)}: from_points {cores} threads / 1 thread",
                          one["seconds"] / every["seconds"], 5.0))
            if args.baseline:
                base = time_from_points(name, n, 1, args.repeat, args.baseline)
                line += f" baseline build {base['seconds']:.3f} s on 1 thread;"
                goals.append((f"{name} {len(pos)}: baseline / from_points, 1 thread",
                              base["seconds"] / one["seconds"], 1.0))
            for peer, (threads, run) in others.items():
                tp, count = best(lambda: run(pos, cell, rc), 1 if peer == "ASE" else args.repeat)
                if count is None:
                    line += f" {peer}: skipped;"
                    continue
                line += f" {peer} ({threads} thr): {tp:.3f} s ({tp / every['seconds']:.1f}x);"
                if peer == f"vesin/{cores}":
                    goals.append((f"{name} {len(pos)}: vesin {cores} threads / from_points {cores} threads",
                                  tp / every["seconds"], 1.2))
            print(line, flush=True)
    print(f"kernels: {isa}; ratios above 1 mean from_points is faster; the x after a peer's time is that peer's "
          f"time over from_points on {cores} threads")
    for text, ratio, goal in goals:
        print(f"goal {text}: {ratio:.2f} (goal >= {goal}) {'met' if ratio >= goal else 'NOT met'}")


if __name__ == "__main__":
    main()
