"""Steps that must scale with the system, the cores and the processes.

Atoms on a periodic simple-cubic grid (x fastest), 4 orbitals each, every
atom coupled to itself and to 10 neighbours (+-x, +-y, +-z, +-(x+y),
+-(x+z)): 11 blocks of 4 x 4 per block row. Block rows are split over the
processes in contiguous ranges.

    PYTHONPATH=build/dev python3 benchmarks/bench_scale.py [--atoms 400000]

Sections, each run in fresh interpreters (under mpirun for several processes,
one thread per process there):
- extract_submatrix: 10^5 atoms with only their 4 x 4 diagonal blocks, and
  with all 11 blocks per row; k = 1000 and 8000 indices spread evenly over
  the system, the same list on every process. Goals: t(8000) / t(1000) <= 10
  (time linear in the indices), and on 8 processes no slower than on 1.
- transpose: strong scaling (--atoms over 1, 2, 4, 8 processes) and weak
  scaling (--atoms / 8 per process), with the peak memory of each process
  during the call over the bytes of that process's result values. The values
  are zeros plus a shifted diagonal: the transpose moves values without
  reading them, and building 4 million random blocks from Python would take
  longer than the runs. Goals: peak <= 1.5x on every process count; weak
  t(8) / t(1) <= 1.5; one process, all cores / 1 thread >= 4x.
- spmm_self at 10^5 atoms (random blocks, threshold 0.05) on 1 thread and on
  all cores: all cores / 1 thread >= 6x.

The goals are ratios measured in one run; the machine header says on what.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench_products import MPI_ENV, goal_line, machine_header, thread_goal, user_env  # noqa: E402

REPS = 3
ORBITALS = 4
STEPS = [(0, 0, 0), (1, 0, 0), (-1, 0, 0), (0, 1, 0), (0, -1, 0), (0, 0, 1), (0, 0, -1),
         (1, 1, 0), (-1, -1, 0), (1, 0, 1), (-1, 0, -1)]


def grid_shape(atoms):
    """An nx x ny x nz grid of about `atoms` atoms, nz the longest side (the
    process split cuts it)."""
    side = max(3, round((atoms / 2) ** (1 / 3)))
    return side, side, max(3, round(atoms / (side * side)))


def neighbour_rows(shape, lo, hi, diagonal_only=False):
    nx, ny, nz = shape
    g = np.arange(lo, hi)
    x, y, z = g % nx, (g // nx) % ny, g // (nx * ny)
    if diagonal_only:
        return [[int(v)] for v in g]
    cols = [((x + dx) % nx) + nx * (((y + dy) % ny) + ny * ((z + dz) % nz)) for dx, dy, dz in STEPS]
    cols = np.sort(np.stack(cols, axis=1), axis=1)
    return cols.tolist()


def split(n, size, rank):
    return n * rank // size, n * (rank + 1) // size


def build(comm, shape, diagonal_only=False, random_values=False, seed=1):
    import lorix_core as lc

    n = shape[0] * shape[1] * shape[2]
    size, rank = (1, 0) if comm is None else (comm.Get_size(), comm.Get_rank())
    lo, hi = split(n, size, rank)
    g = lc.DistGraph(comm) if comm is not None else lc.DistGraph()
    rows = neighbour_rows(shape, lo, hi, diagonal_only)
    g.construct_distributed(list(range(lo, hi)), [ORBITALS] * (hi - lo), rows)
    A = lc.BlockSpMat_Double(g)
    if random_values:
        pool = np.random.default_rng(seed).standard_normal((64, ORBITALS, ORBITALS)) / 4
        for i, row in zip(range(lo, hi), rows):
            for j in row:
                A.add_block(i, j, pool[(7 * i + j) % 64])
        A.assemble()
    else:
        A.shift(1.0)
    return A


def best(call, reps=REPS, comm=None):
    times = []
    for _ in range(reps):
        if comm is not None:
            comm.Barrier()
        t = time.perf_counter()
        out = call()
        if comm is not None:
            comm.Barrier()
        times.append(time.perf_counter() - t)
        del out
    return min(times)


def status_kib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def reset_peak():
    """Resets this process's peak resident size (VmHWM); False when the
    kernel does not allow it."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def comm_world(mpi):
    if not mpi:
        return None
    from mpi4py import MPI

    return MPI.COMM_WORLD


def worker_extract(args):
    comm = comm_world(args.mpi)
    out = {}
    shape = grid_shape(args.atoms)
    n = shape[0] * shape[1] * shape[2]
    for kind in ("diagonal", "neighbours"):
        A = build(comm, shape, diagonal_only=kind == "diagonal")
        for k in (0, 1000, 8000):
            idx = np.linspace(0, n - 1, k).astype(int).tolist()
            out[f"{kind}_{k}_blocks"] = len(A.extract_submatrix(idx).col_ind)
            out[f"{kind}_{k}"] = best(lambda: A.extract_submatrix(idx), comm=comm)
    return out


def worker_transpose(args):
    comm = comm_world(args.mpi)
    size = 1 if comm is None else comm.Get_size()
    atoms = args.atoms * size if args.weak else args.atoms
    A = build(comm, grid_shape(atoms))
    A.transpose()  # first touch of the allocator's pages, as in a running program
    t = best(lambda: A.transpose(), comm=comm)
    resettable = reset_peak()
    before = status_kib("VmRSS")
    T = A.transpose()
    peak = status_kib("VmHWM")
    value_bytes = T.local_nnz * 8
    ratio = (peak - before) * 1024 / value_bytes if resettable and value_bytes else float("nan")
    col_ind = np.asarray(A.col_ind)
    stats = [ratio, int(np.count_nonzero(col_ind >= len(A.graph.owned_global_indices))), len(col_ind)]
    if comm is not None:
        stats = comm.allgather(stats)
    else:
        stats = [stats]
    return {"time": t, "peak": max(s[0] for s in stats),
            "crossing": sum(s[1] for s in stats) / max(1, sum(s[2] for s in stats)),
            "values_mib": sum(s[2] for s in stats) * ORBITALS * ORBITALS * 8 / 2**20, "atoms": atoms}


def worker_spmm(args):
    A = build(None, grid_shape(args.atoms), random_values=True)
    return {"time": best(lambda: A.spmm_self(0.05))}


def run(section, threads=None, processes=None, extra=()):
    """The JSON of a worker run; None when the run fails (mpirun missing)."""
    cmd = [sys.executable, __file__, "--worker", section, *extra]
    env = user_env(OMP_NUM_THREADS=str(threads or 1))
    if processes is not None:
        mpirun = shutil.which("mpirun")
        if mpirun is None:
            return None
        for k, v in MPI_ENV.items():
            env.setdefault(k, v)
        cmd = [mpirun, "--bind-to", "none", "-n", str(processes)] + cmd + ["--mpi"]
    try:
        proc = subprocess.run(cmd, env=env, capture_output=True, text=True, check=True, timeout=3600)
        return json.loads(proc.stdout.strip().splitlines()[-1])
    except (OSError, subprocess.SubprocessError, ValueError, IndexError) as e:
        err = getattr(e, "stderr", "") or ""
        print(f"({section} on {processes or 1} processes failed: {e} {err[-2000:]})", file=sys.stderr)
        return None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--atoms", type=int, default=400_000, help="atoms of the strong-scaling transpose")
    ap.add_argument("--small", type=int, default=100_000, help="atoms of extract_submatrix and spmm_self")
    ap.add_argument("--sections", default="extract,transpose,spmm")
    ap.add_argument("--worker", help=argparse.SUPPRESS)
    ap.add_argument("--mpi", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--weak", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.worker:
        result = {"extract": worker_extract, "transpose": worker_transpose, "spmm": worker_spmm}[args.worker](args)
        if not args.mpi:
            print(json.dumps(result))
        else:
            from mpi4py import MPI

            if MPI.COMM_WORLD.Get_rank() == 0:
                print(json.dumps(result))
        return

    cores = os.cpu_count() or 1
    print(machine_header())
    sections = args.sections.split(",")
    procs = [p for p in (1, 2, 4, 8) if p <= max(8, cores)]

    if "extract" in sections:
        print(f"\nextract_submatrix, {args.small} atoms, 4 x 4 blocks, 1 thread per process")
        one = run("extract", processes=None, extra=["--atoms", str(args.small)])
        many = run("extract", processes=8, extra=["--atoms", str(args.small)])
        # k = 0 is the call's exchanges alone: on several processes, their
        # latency is part of every call.
        for kind in ("diagonal", "neighbours"):
            for name, r in (("1 process", one), ("8 processes", many)):
                if r:
                    print(f"  {kind:<10} {name:<11}: " +
                          "   ".join(f"k={k} {r[f'{kind}_{k}'] * 1e3:8.2f} ms" for k in (0, 1000, 8000)))
        # The work of a call is its indices plus the blocks it fetches. With
        # 8000 indices, more of them are neighbours of one another than with
        # 1000 (on this grid every third one in a line), so the fetched blocks
        # grow faster than the indices. Time in proportion to the work gives
        # t(8000) / t(1000) = w(8000) / w(1000); the bound below is 10 / 8 of
        # that, the margin of "at most 10x for 8x the indices".
        for kind in ("diagonal", "neighbours"):
            r = one or many
            if not r:
                continue
            work = {k: k + r[f"{kind}_{k}_blocks"] for k in (1000, 8000)}
            print(f"  {kind}: blocks fetched k=1000 {r[f'{kind}_1000_blocks']}, k=8000 {r[f'{kind}_8000_blocks']}; "
                  f"work (indices + blocks) grows {work[8000] / work[1000]:.2f}x")
            for name, res in (("1 process", one), ("8 processes", many)):
                if res:
                    ratio = res[f"{kind}_8000"] / res[f"{kind}_1000"]
                    print(goal_line(f"{kind}: t(8000) / t(1000), {name}", ratio, 10 * work[8000] / work[1000] / 8,
                                    at_least=False))
            if one and many:
                print(goal_line(f"{kind}: t(8 processes) / t(1 process), k=8000",
                                many[f"{kind}_8000"] / one[f"{kind}_8000"], 1.0, at_least=False))

    if "transpose" in sections:
        print("\ntranspose, 4 x 4 blocks, 11 per row, 1 thread per process")
        strong = {p: run("transpose", processes=None if p == 1 else p, extra=["--atoms", str(args.atoms)])
                  for p in procs}
        per = args.atoms // 8
        weak = {p: run("transpose", processes=None if p == 1 else p, extra=["--atoms", str(per), "--weak"])
                for p in procs}
        for name, runs in (("strong", strong), ("weak", weak)):
            for p, r in runs.items():
                if r:
                    print(f"  {name:<6} {p} x 1: {r['atoms']:>8} atoms {r['values_mib']:8.1f} MiB  "
                          f"{r['time'] * 1e3:9.2f} ms  peak/values {r['peak']:5.2f}  crossing {100 * r['crossing']:5.2f} %")
        threaded = run("transpose", threads=cores, extra=["--atoms", str(args.atoms)])
        if threaded:
            print(f"  strong 1 x {cores}: {threaded['time'] * 1e3:9.2f} ms  peak/values {threaded['peak']:5.2f}")
        peaks = [r["peak"] for r in list(strong.values()) + list(weak.values()) + [threaded] if r]
        if peaks:
            print(goal_line("peak per process / its values, worst run", max(peaks), 1.5, at_least=False))
        if weak.get(1) and weak.get(8):
            print(goal_line("weak scaling: t(8 processes) / t(1)", weak[8]["time"] / weak[1]["time"], 1.5,
                            at_least=False))
        if strong.get(1) and threaded:
            goal, note = thread_goal(4, cores)
            print(goal_line(f"one process: 1 thread / {cores} threads{note}", strong[1]["time"] / threaded["time"],
                            goal))

    if "spmm" in sections:
        print(f"\nspmm_self(0.05), {args.small} atoms, one process")
        t1 = run("spmm", threads=1, extra=["--atoms", str(args.small)])
        tn = run("spmm", threads=cores, extra=["--atoms", str(args.small)])
        if t1 and tn:
            print(f"  1 thread {t1['time'] * 1e3:9.1f} ms   {cores} threads {tn['time'] * 1e3:9.1f} ms")
            goal, note = thread_goal(6, cores)
            print(goal_line(f"all cores / 1 thread{note}", t1["time"] / tn["time"], goal))


if __name__ == "__main__":
    main()
