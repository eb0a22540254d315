"""Block products against scipy.sparse on an atomistic pattern, their scaling
over threads and over processes, and the achieved memory bandwidth against an
OpenMP triad measured in the same run.

Atoms sit on a periodic FCC lattice; each one couples to its 42 neighbours
up to the third shell and to itself (43 blocks per block row). Orbital
counts mix 5 and 13 per atom. The same matrix is handed to scipy as CSR; a
second matrix with uniform 13 x 13 blocks is compared with BSR too. The
adjoint products are compared with scipy's products by the transposed CSR
matrix (A.T @ x, A.conj().T @ X), both made once outside the timing.
A sweep over uniform blocks of 9 to 25 rows (the same pattern, a cell count
per size that gives each about the same number of stored values) times the
multivector products per stored value, on one thread and on all cores.

    PYTHONPATH=build/dev python3 benchmarks/bench_products.py [--cells 10] [--values 7]

Each measurement runs in a fresh interpreter: with OMP_NUM_THREADS set to 1,
2, 4 and all cores, and under mpirun with 1, 2 and 4 processes of one thread
each (strong scaling on one machine). OPENBLAS_NUM_THREADS is left unset, as
a user leaves it: the module keeps BLAS to one thread inside its own threads.
scipy's products are single-threaded (its sparse code calls no BLAS), so
every ratio is against scipy on one core.
The goals are printed at the end as ratios measured in this one run.
"""
import argparse
import json
import os
import platform
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

NVEC = 16
PRODUCTS = ("mult", "mult_adjoint", "mult_dense", "mult_dense_adjoint")
PROCESS_COUNTS = (1, 2, 4)
BLOCKS_PER_ROW = 43
SWEEP_ROWS = (9, 10, 11, 13, 16, 20, 25)
SWEEP_PRODUCTS = ("mult_dense", "mult_dense_adjoint")
CASES = ("mixed", "uniform13", "jittered")

TRIAD_SOURCE = r"""
#include <omp.h>
#include <cstdio>
#include <cstdlib>
#include <vector>
int main(int argc, char** argv) {
  const long n = std::atol(argv[1]);
  const int reps = std::atoi(argv[2]);
  double* a = static_cast<double*>(std::malloc(n * sizeof(double)));
  double* b = static_cast<double*>(std::malloc(n * sizeof(double)));
  double* c = static_cast<double*>(std::malloc(n * sizeof(double)));
#pragma omp parallel for schedule(static)
  for (long i = 0; i < n; ++i) { a[i] = 0.0; b[i] = 1.0; c[i] = 2.0; }
  double best = 1e30;
  for (int r = 0; r < reps; ++r) {
    const double t0 = omp_get_wtime();
#pragma omp parallel for schedule(static)
    for (long i = 0; i < n; ++i) a[i] = b[i] + 3.0 * c[i];
    const double t = omp_get_wtime() - t0;
    if (t < best) best = t;
  }
  std::printf("%.6f %.3f\n", 24.0 * n / best / 1e9, a[n / 2]);
  return 0;
}
"""

MPI_ENV = {
    "OMPI_ALLOW_RUN_AS_ROOT": "1",
    "OMPI_ALLOW_RUN_AS_ROOT_CONFIRM": "1",
    "OMPI_MCA_rmaps_base_oversubscribe": "1",
    "OMPI_MCA_btl_vader_single_copy_mechanism": "none",
}


def cpu_model():
    """The model name of the first CPU in /proc/cpuinfo, with its family and
    model numbers (virtual machines often show a bare vendor name)."""
    fields = {}
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if not line.strip():
                    break
                key, _, value = line.partition(":")
                fields.setdefault(key.strip(), value.strip())
    except OSError:
        pass
    name = fields.get("model name") or platform.processor() or "unknown"
    if "cpu family" in fields:
        name += f" (family {fields['cpu family']}, model {fields.get('model', '?')})"
    return name


def kernel_isa():
    """The instruction set of the module's kernels, asked of a fresh
    interpreter (this one keeps clear of MPI, for the mpirun runs it starts)."""
    code = "import lorix_core as lc; print(getattr(lc, 'kernel_isa', 'unknown'))"
    proc = subprocess.run([sys.executable, "-c", code], env=user_env(), capture_output=True, text=True, check=True)
    return proc.stdout.strip().splitlines()[-1]


def machine_header(load=None):
    """The CPU, the kernels' instruction set and the load average (now, or
    `load` taken when the run began), for the head of a benchmark's output."""
    load = os.getloadavg()[0] if load is None else load
    return (f"CPU: {cpu_model()}; kernels: {kernel_isa()}\n"
            f"load average when the run began: {load:.1f} on {os.cpu_count()} cores")


def thread_goal(goal, cores, reference=8):
    """An all-cores / 1-thread goal stated for `reference` cores, scaled down
    to a machine with fewer, and a note that says so."""
    if cores >= reference:
        return goal, ""
    return goal * cores / reference, f" (goal {goal:g}x on {reference} cores, scaled to {cores})"


def fcc_neighbours(cells):
    """Atoms of a periodic FCC lattice of cells^3 cubic cells, with the atoms
    up to the third neighbour shell (distance^2 <= 1.5 a^2) and the atom itself."""
    basis = np.array([[0, 0, 0], [0, 1, 1], [1, 0, 1], [1, 1, 0]])  # in units of a/2
    grid = np.array(np.meshgrid(*[np.arange(cells)] * 3, indexing="ij")).reshape(3, -1).T
    pos = (2 * grid[:, None, :] + basis[None, :, :]).reshape(-1, 3)
    index = {tuple(p): k for k, p in enumerate(pos)}
    period = 2 * cells
    offsets = [np.array(d) for d in np.ndindex(5, 5, 5)]
    offsets = [d - 2 for d in offsets if (d - 2).sum() % 2 == 0 and ((d - 2) ** 2).sum() <= 6]
    adj = []
    for p in pos:
        adj.append(sorted(index[tuple((p + d) % period)] for d in offsets))
    return adj


def jittered_neighbours(side, seed=5):
    """Atoms of a periodic simple-cubic lattice of side^3 sites, each moved at
    random by up to 0.3 of the spacing, with every atom within 2.05 spacings
    (about 35 neighbours) and the atom itself."""
    rng = np.random.default_rng(seed)
    grid = np.array(np.meshgrid(*[np.arange(side)] * 3, indexing="ij")).reshape(3, -1).T
    pos = grid + rng.uniform(-0.3, 0.3, grid.shape)
    adj = []
    for p in pos:
        d = pos - p
        d -= side * np.round(d / side)
        adj.append(np.flatnonzero((d * d).sum(axis=1) <= 2.05 ** 2).tolist())
    return adj


def jittered_sizes(n, seed=5):
    """5 or 13 orbitals at random, with the count of 13s a multiple of 64, so
    that the scalar count is a multiple of 512 (columns of X a multiple of 4 KiB apart)."""
    sizes = np.random.default_rng(seed).choice([5, 13], size=n)
    thirteens = np.flatnonzero(sizes == 13)
    sizes[thirteens[:len(thirteens) % 64]] = 5
    return [int(s) for s in sizes]


def pattern(cells, orbitals=None, jittered=False):
    """Neighbour lists and block sizes: every atom `orbitals` orbitals, or 5 or
    13 at random; the FCC lattice, or with `jittered` the jittered 16^3 lattice."""
    if jittered:
        adj = jittered_neighbours(16)
        return adj, jittered_sizes(len(adj))
    adj = fcc_neighbours(cells)
    n = len(adj)
    sizes = [orbitals] * n if orbitals else [int(s) for s in np.random.default_rng(7).choice([5, 13], size=n)]
    return adj, sizes


def row_blocks(i, adj, sizes):
    """The blocks of block row i, the same whichever process builds them."""
    rng = np.random.default_rng([7, i])
    return [(j, rng.standard_normal((sizes[i], sizes[j]))) for j in adj[i]]


def build(cells, orbitals=None, with_csr=True, jittered=False):
    """The matrix of pattern(cells, orbitals, jittered) and, with_csr, the same as scipy CSR (else None)."""
    import lorix_core as lc
    import scipy.sparse as sp

    adj, sizes = pattern(cells, orbitals, jittered)
    n = len(adj)
    off = np.concatenate([[0], np.cumsum(sizes)]).astype(np.int64)
    g = lc.DistGraph()
    g.construct_serial(n, sizes, adj)
    A = lc.BlockSpMat_Double(g)
    rows, cols, vals = [], [], []
    patterns = {}  # (rows, cols) -> in-block row and column of each value, row-major
    for i in range(n):
        for j, b in row_blocks(i, adj, sizes):
            A.add_block(i, j, b)
            if not with_csr:
                continue
            key = (sizes[i], sizes[j])
            if key not in patterns:
                patterns[key] = [a.ravel() for a in np.meshgrid(np.arange(key[0]), np.arange(key[1]), indexing="ij")]
            r, c = patterns[key]
            rows.append(off[i] + r)
            cols.append(off[j] + c)
            vals.append(b.ravel())
    A.assemble()
    csr = None
    if with_csr:
        N = int(off[-1])
        csr = sp.csr_matrix((np.concatenate(vals), (np.concatenate(rows), np.concatenate(cols))), shape=(N, N))
        csr.sum_duplicates()
    n_blocks = sum(len(r) for r in adj)
    return g, A, csr, sizes, n_blocks


def best_time(f, min_time=0.4, min_reps=5):
    f()
    times, start = [], time.perf_counter()
    while len(times) < min_reps or time.perf_counter() - start < min_time:
        t0 = time.perf_counter()
        f()
        times.append(time.perf_counter() - t0)
    return min(times)


def operands(lc, g, N):
    rng = np.random.default_rng(1)
    x, y = lc.DistVector_Double(g), lc.DistVector_Double(g)
    np.asarray(x)[:N] = rng.standard_normal(N)
    X, Y = lc.DistMultiVector_Double(g, NVEC), lc.DistMultiVector_Double(g, NVEC)
    np.asarray(X)[:N] = rng.standard_normal((N, NVEC))
    return {"mult": (x, y), "mult_adjoint": (x, y), "mult_dense": (X, Y), "mult_dense_adjoint": (X, Y)}


def worker(cells, cases, with_peers):
    import lorix_core as lc
    import scipy.sparse as sp

    out = {"threads": int(os.environ.get("OMP_NUM_THREADS", "0"))}
    for label in cases:
        uniform = label == "uniform13"
        g, A, csr, sizes, n_blocks = build(cells, 13 if uniform else None, jittered=label == "jittered")
        N = csr.shape[0]
        ops = operands(lc, g, N)
        r = {"atoms": len(sizes), "blocks": n_blocks, "scalars": N, "nnz": int(csr.nnz)}
        for prod in PRODUCTS:
            a, b = ops[prod]
            getattr(A, prod)(a, b)
            r[prod] = best_time(lambda: getattr(A, prod)(a, b))
        if with_peers:
            x = np.asarray(ops["mult"][0])[:N].copy()
            X = np.ascontiguousarray(np.asarray(ops["mult_dense"][0])[:N])  # scipy's best layout: row-major
            peers = {"csr": (csr, csr.T, csr.conj().T)}
            if uniform:
                bsr = sp.bsr_matrix(csr, blocksize=(13, 13))
                peers["bsr"] = (bsr, bsr.T, bsr.conj().T)
            err = 0.0
            for name, (M, MT, MH) in peers.items():
                for prod, op, v in (("mult", M, x), ("mult_adjoint", MT, x), ("mult_dense", M, X),
                                    ("mult_dense_adjoint", MH, X)):
                    a, b = ops[prod]
                    getattr(A, prod)(a, b)
                    err = max(err, float(np.abs(np.asarray(b)[:N] - op @ v).max()))
                    r[f"{name}_{prod}"] = best_time(lambda: op @ v)
            r["max_error"] = err
        # Least traffic of y = A x: values, column indices and row pointers
        # once, x and y once each.
        r["mult_bytes"] = 8 * csr.nnz + 4 * n_blocks + 4 * (len(sizes) + 1) + 16 * N
        out[label] = r
    print(json.dumps(out))


def sweep_cells(orbitals, values):
    """Cells per direction that give about `values` stored values with blocks
    of `orbitals` rows (at least 3, so that the neighbours are distinct)."""
    return max(3, round((values / (4 * BLOCKS_PER_ROW * orbitals ** 2)) ** (1 / 3)))


def sweep_worker(values):
    """The multivector products on uniform blocks of each size of SWEEP_ROWS."""
    import lorix_core as lc

    out = {}
    for orbitals in SWEEP_ROWS:
        cells = sweep_cells(orbitals, values)
        g, A, _, sizes, n_blocks = build(cells, orbitals, with_csr=False)
        ops = operands(lc, g, orbitals * len(sizes))
        r = {"cells": cells, "atoms": len(sizes), "values": n_blocks * orbitals ** 2}
        for prod in SWEEP_PRODUCTS:
            a, b = ops[prod]
            r[prod] = best_time(lambda: getattr(A, prod)(a, b))
        out[str(orbitals)] = r
    print(json.dumps(out))


def mpi_worker(cells):
    """mult and mult_dense on the mixed matrix spread over the processes in
    contiguous ranges of atoms; times are the slowest process's, best of
    several calls each started after a barrier."""
    from mpi4py import MPI
    import lorix_core as lc

    comm = MPI.COMM_WORLD
    rank, size = comm.Get_rank(), comm.Get_size()
    adj, sizes = pattern(cells)
    n = len(adj)
    lo, hi = rank * n // size, (rank + 1) * n // size
    owned = list(range(lo, hi))
    g = lc.DistGraph(comm)
    g.construct_distributed(owned, [sizes[i] for i in owned], [adj[i] for i in owned])
    A = lc.BlockSpMat_Double(g)
    for i in owned:
        for j, b in row_blocks(i, adj, sizes):
            A.add_block(i, j, b)
    A.assemble()
    off = np.concatenate([[0], np.cumsum(sizes)]).astype(np.int64)
    N, local = int(off[-1]), int(off[hi] - off[lo])
    rng = np.random.default_rng(1)
    x_all, X_all = rng.standard_normal(N), rng.standard_normal((N, NVEC))
    x, y = lc.DistVector_Double(g), lc.DistVector_Double(g)
    np.asarray(x)[:local] = x_all[off[lo]:off[hi]]
    X, Y = lc.DistMultiVector_Double(g, NVEC), lc.DistMultiVector_Double(g, NVEC)
    np.asarray(X)[:local] = X_all[off[lo]:off[hi]]

    def timed(f, min_time=0.4, min_reps=5):
        f()
        times, start = [], time.perf_counter()
        while True:
            comm.Barrier()
            t0 = time.perf_counter()
            f()
            times.append(comm.allreduce(time.perf_counter() - t0, op=MPI.MAX))
            if comm.bcast(len(times) >= min_reps and time.perf_counter() - start >= min_time):
                return min(times)

    out = {"processes": size}
    for prod, (a, b) in (("mult", (x, y)), ("mult_dense", (X, Y))):
        out[prod] = timed(lambda: getattr(A, prod)(a, b))
        # The norm of the result, to check that every process count computes the same product.
        out[prod + "_norm"] = float(np.sqrt(comm.allreduce(float((np.asarray(b)[:local] ** 2).sum()))))
    if rank == 0:
        print(json.dumps(out))


def user_env(**settings):
    """This environment with `settings`, and OPENBLAS_NUM_THREADS unset (as
    a user runs the module)."""
    env = dict(os.environ, **settings)
    env.pop("OPENBLAS_NUM_THREADS", None)
    return env


def run_fresh(threads, *args):
    """The JSON printed by this script run with `args` in a fresh interpreter on `threads` threads."""
    env = user_env(OMP_NUM_THREADS=str(threads), OMP_PROC_BIND="close")
    proc = subprocess.run([sys.executable, __file__, *args], env=env, capture_output=True, text=True, check=True)
    return json.loads(proc.stdout.strip().splitlines()[-1])


def run_worker(cells, threads, cases=("mixed", "uniform13", "jittered"), with_peers=True):
    args = ["--worker", "--cells", str(cells), "--cases", ",".join(cases)]
    return run_fresh(threads, *args, *([] if with_peers else ["--no-peers"]))


def run_mpi_worker(cells, processes):
    """None when mpirun or mpi4py is missing or the run fails."""
    mpirun = shutil.which("mpirun")
    if mpirun is None:
        return None
    env = user_env(OMP_NUM_THREADS="1")
    for k, v in MPI_ENV.items():
        env.setdefault(k, v)
    cmd = [mpirun, "--bind-to", "none", "-n", str(processes), sys.executable, __file__, "--mpi-worker",
           "--cells", str(cells)]
    try:
        proc = subprocess.run(cmd, env=env, capture_output=True, text=True, check=True, timeout=1800)
        return json.loads(proc.stdout.strip().splitlines()[-1])
    except (OSError, subprocess.SubprocessError, ValueError, IndexError) as e:
        print(f"(mpirun -n {processes} failed: {e})", file=sys.stderr)
        return None


def triad(threads, n):
    """GB/s of a[i] = b[i] + 3 c[i] over n doubles (24 bytes per element), best of 10."""
    env = dict(os.environ, OMP_NUM_THREADS=str(threads), OMP_PROC_BIND="close")
    with tempfile.TemporaryDirectory() as tmp:
        src, exe = Path(tmp) / "triad.cpp", Path(tmp) / "triad"
        src.write_text(TRIAD_SOURCE)
        try:
            subprocess.run(["c++", "-O2", "-fopenmp", "-ffp-contract=off", str(src), "-o", str(exe)], check=True,
                           capture_output=True)
            out = subprocess.run([str(exe), str(n), "10"], env=env, capture_output=True, text=True, check=True)
            return float(out.stdout.split()[0]), "C++ OpenMP"
        except (OSError, subprocess.CalledProcessError):
            a, b, c = np.zeros(n), np.ones(n), np.full(n, 2.0)
            t = best_time(lambda: np.add(b, np.multiply(3.0, c, out=a), out=a))
            return 24.0 * n / t / 1e9, "NumPy (single thread, temporaries)"


def goal_line(text, value, goal, at_least=True):
    met = value >= goal if at_least else value <= goal
    sign = ">=" if at_least else "<="
    return f"  {text:<64} {value:6.2f}  (goal {sign} {goal:g}: {'met' if met else 'missed'})"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cells", type=int, default=10, help="FCC cells per direction (4 atoms each)")
    ap.add_argument("--values", type=float, default=7,
                    help="millions of stored values per block size of the sweep (cells chosen to match)")
    ap.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--sweep-worker", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--mpi-worker", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--cases", default="mixed,uniform13", help=argparse.SUPPRESS)
    ap.add_argument("--no-peers", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.worker:
        worker(args.cells, args.cases.split(","), not args.no_peers)
        return
    if args.mpi_worker:
        mpi_worker(args.cells)
        return
    if args.sweep_worker:
        sweep_worker(args.values * 1e6)
        return
    cores = os.cpu_count() or 1
    load = os.getloadavg()[0]
    runs = {1: run_worker(args.cells, 1), cores: run_worker(args.cells, cores)}
    scaling = {t: run_worker(args.cells, t, ("mixed",), False)["mixed"] for t in (2, 4) if t < cores}
    scaling.update({t: runs[t]["mixed"] for t in runs})
    procs = {p: run_mpi_worker(args.cells, p) for p in PROCESS_COUNTS}
    sweep = {t: run_fresh(t, "--sweep-worker", "--values", str(args.values)) for t in runs}
    mixed = runs[1]["mixed"]
    # Triad on as many bytes as one product moves (the same cache level), and
    # on arrays far larger than any cache.
    small_n = mixed["mult_bytes"] // 24
    big_n = 1 << 27
    stream = {t: (triad(t, small_n), triad(t, big_n)) for t in runs}

    print(machine_header(load) + " (other work on the machine makes the figures noisy, the multi-threaded and "
          "multi-process ones most)")
    print(f"FCC lattice, {mixed['atoms']} atoms, {mixed['blocks']} blocks (43 per row), {mixed['scalars']} scalars, "
          f"nnz {mixed['nnz']}; uniform13: {runs[1]['uniform13']['nnz']} nnz; {NVEC} columns for the dense products")
    jit = runs[1]["jittered"]
    print(f"jittered: simple-cubic lattice moved at random, {jit['atoms']} atoms, 5 or 13 orbitals, "
          f"{jit['blocks'] / jit['atoms']:.1f} blocks per row, {jit['scalars']} scalars "
          f"(a multiple of 512: X's columns lie a multiple of 4 KiB apart)")
    print(f"max |lorix - scipy|: {max(r[k]['max_error'] for r in runs.values() for k in CASES):.1e}")
    print("scipy peers: CSR/BSR for the plain products, the transposed CSR/BSR (A.T, A.conj().T) for the adjoints")
    print()
    print(f"{'case':<10} {'threads':>7} {'product':<19} {'lorix ms':>9} {'CSR ms':>8} {'xCSR':>6} "
          f"{'BSR ms':>8} {'xBSR':>6} {'GB/s':>6} {'%triad':>7} {'%triad-DRAM':>12}")
    for t, res in runs.items():
        (tri_small, kind), (tri_big, _) = stream[t]
        for label in CASES:
            r = res[label]
            for prod in PRODUCTS:
                ms = 1e3 * r[prod]
                csr_ms = 1e3 * runs[1][label]["csr_" + prod]
                bsr = runs[1][label].get("bsr_" + prod)
                line = (f"{label:<10} {t:>7} {prod:<19} {ms:>9.2f} {csr_ms:>8.2f} {csr_ms / ms:>6.1f} "
                        + (f"{1e3 * bsr:>8.2f} {1e3 * bsr / ms:>6.1f}" if bsr else f"{'-':>8} {'-':>6}"))
                if prod in ("mult", "mult_adjoint"):
                    bw = r["mult_bytes"] / r[prod] / 1e9
                    line += f" {bw:>6.1f} {100 * bw / tri_small:>6.0f}% {100 * bw / tri_big:>11.0f}%"
                print(line)
    print()
    for t in runs:
        (tri_small, kind), (tri_big, _) = stream[t]
        print(f"triad ({kind}), {t} thread(s): {tri_small:.1f} GB/s on {24 * small_n / 1e6:.0f} MB "
              f"(the product's footprint), {tri_big:.1f} GB/s on {24 * big_n / 1e9:.1f} GB")

    print()
    print("strong scaling on one machine, mixed blocks: speed-up over one thread of one process")
    print(f"{'':<22} {'mult ms':>8} {'x1':>6} {'mult_dense ms':>14} {'x1':>6} {'mult_dense_adjoint ms':>22} {'x1':>6}")
    base = scaling[1]
    for t in sorted(scaling):
        s = scaling[t]
        print(f"{t:>3} thread(s)          {1e3 * s['mult']:>8.2f} {base['mult'] / s['mult']:>6.2f} "
              f"{1e3 * s['mult_dense']:>14.2f} {base['mult_dense'] / s['mult_dense']:>6.2f} "
              f"{1e3 * s['mult_dense_adjoint']:>22.2f} {base['mult_dense_adjoint'] / s['mult_dense_adjoint']:>6.2f}")
    pbase = procs.get(1)
    for p in PROCESS_COUNTS:
        s = procs[p]
        if s is None or pbase is None:
            print(f"{p:>3} process(es), 1 thread: not run (needs mpirun and mpi4py)")
            continue
        print(f"{p:>3} process(es) x 1     {1e3 * s['mult']:>8.2f} {pbase['mult'] / s['mult']:>6.2f} "
              f"{1e3 * s['mult_dense']:>14.2f} {pbase['mult_dense'] / s['mult_dense']:>6.2f}")
    if pbase is not None:
        dev = max(abs(s[k + "_norm"] / pbase[k + "_norm"] - 1) for s in procs.values() if s
                  for k in ("mult", "mult_dense"))
        print(f"  (norms of the results agree over the process counts to {dev:.1e} relative)")

    def per_value(r, prod):
        return 1e9 * r[prod] / r["values"]

    print()
    print(f"uniform blocks on the same pattern ({BLOCKS_PER_ROW} per row), {NVEC} columns: ns per stored matrix value "
          f"on 1 and {cores} threads, and the speed-up")
    print(f"{'':<28}" + "".join(f" {prod:>27}" for prod in SWEEP_PRODUCTS))
    print(f"{'rows':>4} {'cells':>5} {'atoms':>6} {'values':>10}"
          + f" {'1 thread':>9} {f'{cores} threads':>10} {'x':>6}" * len(SWEEP_PRODUCTS))
    for orbitals in map(str, SWEEP_ROWS):
        r1, rn = sweep[1][orbitals], sweep[cores][orbitals]
        print(f"{orbitals:>4} {r1['cells']:>5} {r1['atoms']:>6} {r1['values']:>10}" + "".join(
            f" {per_value(r1, prod):>9.3f} {per_value(rn, prod):>10.3f} {r1[prod] / rn[prod]:>6.2f}"
            for prod in SWEEP_PRODUCTS))

    one, many = runs[1]["mixed"], runs[cores]["mixed"]
    tri_all = stream[cores][0][0]
    print()
    print(f"goals, measured in this run (mixed blocks unless said; scipy on one core; {cores} = all cores):")
    print(goal_line("mult, 1 thread, x scipy CSR", one["csr_mult"] / one["mult"], 2))
    bw = many["mult_bytes"] / many["mult"] / 1e9
    print(goal_line(f"mult, {cores} threads, fraction of the triad", bw / tri_all, 0.9))
    print(f"  {'':<64} (DRAM triad: {bw / stream[cores][1][0]:.2f})")
    print(goal_line("mult_dense, 1 thread, x scipy CSR @ dense", one["csr_mult_dense"] / one["mult_dense"], 2.5))
    print(goal_line(f"mult_dense, {cores} threads, x scipy CSR @ dense",
                    one["csr_mult_dense"] / many["mult_dense"], 12))
    print(goal_line(f"mult_dense_adjoint, {cores} threads, x scipy C.T @ X",
                    one["csr_mult_dense_adjoint"] / many["mult_dense_adjoint"], 10))
    goal6, scaled6 = thread_goal(6, cores)
    for label in CASES:
        for prod in SWEEP_PRODUCTS:
            print(goal_line(f"{prod}, {label}, {cores} threads / 1 thread", runs[1][label][prod] / runs[cores][label][prod],
                            goal6) + scaled6)
    if 2 in scaling:
        for prod in SWEEP_PRODUCTS:
            print(goal_line(f"{prod}, mixed, 2 threads / 1 thread", scaling[1][prod] / scaling[2][prod], 1.8))
    for label in CASES:
        for t in (1, cores):
            r = runs[t][label]
            print(goal_line(f"mult_dense_adjoint / mult_dense, {label}, {t} thread(s)",
                            r["mult_dense_adjoint"] / r["mult_dense"], 1.3, at_least=False))
        r = runs[cores][label]
        print(goal_line(f"mult_adjoint / mult, {label}, {cores} threads", r["mult_adjoint"] / r["mult"], 1.3,
                        at_least=False))
    goal, scaled = thread_goal(5, cores)
    for prod in SWEEP_PRODUCTS:
        speedup = {o: sweep[1][str(o)][prod] / sweep[cores][str(o)][prod] for o in SWEEP_ROWS}
        least = min(speedup, key=speedup.get)
        print(goal_line(f"{prod}, {cores} threads / 1, smallest of sizes ({least} rows)",
                        speedup[least], goal) + scaled)
    for prod in SWEEP_PRODUCTS:
        for t in sweep:
            step = per_value(sweep[t]["11"], prod) / per_value(sweep[t]["10"], prod)
            print(goal_line(f"{prod}, {t} thread(s), ns per value 11 rows / 10 rows", step, 1.3, at_least=False))
    if procs.get(1) and procs.get(4):
        for prod in ("mult", "mult_dense"):
            print(goal_line(f"{prod}, 4 processes of 1 thread, x 1 process", procs[1][prod] / procs[4][prod], 3))
    else:
        print("  4 processes of 1 thread x 1 process: not run (needs mpirun and mpi4py)")
    print(goal_line("load average when the run began (a quiet machine)", load, 1, at_least=False))


if __name__ == "__main__":
    main()
