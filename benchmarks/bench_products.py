"""Block products against scipy.sparse on an atomistic pattern, and the
achieved memory bandwidth against an OpenMP triad measured in the same run.

Atoms sit on a periodic FCC lattice; each one couples to its 42 neighbours
up to the third shell and to itself (43 blocks per block row). Orbital
counts mix 5 and 13 per atom. The same matrix is handed to scipy as CSR; a
second matrix with uniform 13 x 13 blocks is compared with BSR too.

    PYTHONPATH=build/dev python3 benchmarks/bench_products.py [--cells 10]

Each measurement runs in a fresh interpreter, once with OMP_NUM_THREADS=1 and
once with all cores (BLAS stays single-threaded in both). scipy's products
are single-threaded, so every ratio is against scipy on one core.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

NVEC = 16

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


def build(cells, uniform):
    import lorix_core as lc
    import scipy.sparse as sp

    adj = fcc_neighbours(cells)
    n = len(adj)
    rng = np.random.default_rng(7)
    sizes = [13] * n if uniform else list(rng.choice([5, 13], size=n))
    off = np.concatenate([[0], np.cumsum(sizes)]).astype(np.int64)
    g = lc.DistGraph()
    g.construct_serial(n, sizes, adj)
    A = lc.BlockSpMat_Double(g)
    rows, cols, vals = [], [], []
    patterns = {}  # (rows, cols) -> in-block row and column of each value, row-major
    for i, row in enumerate(adj):
        si = sizes[i]
        for j in row:
            sj = sizes[j]
            if (si, sj) not in patterns:
                patterns[(si, sj)] = [a.ravel() for a in np.meshgrid(np.arange(si), np.arange(sj), indexing="ij")]
            r, c = patterns[(si, sj)]
            b = rng.standard_normal((si, sj))
            A.add_block(i, j, b)
            rows.append(off[i] + r)
            cols.append(off[j] + c)
            vals.append(b.ravel())
    A.assemble()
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


def worker(cells):
    import lorix_core as lc
    import scipy.sparse as sp

    out = {"threads": int(os.environ.get("OMP_NUM_THREADS", "0"))}
    for label, uniform in (("mixed", False), ("uniform13", True)):
        g, A, csr, sizes, n_blocks = build(cells, uniform)
        N = csr.shape[0]
        rng = np.random.default_rng(1)
        x, y = lc.DistVector_Double(g), lc.DistVector_Double(g)
        np.asarray(x)[:] = rng.standard_normal(N)
        X, Y = lc.DistMultiVector_Double(g, NVEC), lc.DistMultiVector_Double(g, NVEC)
        np.asarray(X)[:] = rng.standard_normal((N, NVEC))
        xs = np.asarray(x).copy()
        Xs = np.ascontiguousarray(np.asarray(X))  # scipy's best layout: row-major
        A.mult(x, y)
        A.mult_dense(X, Y)
        err = max(np.abs(np.asarray(y) - csr @ xs).max(), np.abs(np.asarray(Y) - csr @ Xs).max())
        r = {
            "atoms": len(sizes), "blocks": n_blocks, "scalars": N, "nnz": int(csr.nnz), "max_error": float(err),
            "mult": best_time(lambda: A.mult(x, y)),
            "mult_dense": best_time(lambda: A.mult_dense(X, Y)),
            "csr_mult": best_time(lambda: csr @ xs),
            "csr_mult_dense": best_time(lambda: csr @ Xs),
        }
        if uniform:
            bsr = sp.bsr_matrix(csr, blocksize=(13, 13))
            r["bsr_mult"] = best_time(lambda: bsr @ xs)
            r["bsr_mult_dense"] = best_time(lambda: bsr @ Xs)
        # Least traffic of y = A x: values, column indices and row pointers
        # once, x and y once each.
        r["mult_bytes"] = 8 * csr.nnz + 4 * n_blocks + 4 * (len(sizes) + 1) + 16 * N
        out[label] = r
    print(json.dumps(out))


def run_worker(cells, threads):
    env = dict(os.environ, OMP_NUM_THREADS=str(threads), OPENBLAS_NUM_THREADS="1", OMP_PROC_BIND="close")
    proc = subprocess.run([sys.executable, __file__, "--worker", "--cells", str(cells)], env=env,
                          capture_output=True, text=True, check=True)
    return json.loads(proc.stdout.strip().splitlines()[-1])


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


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cells", type=int, default=10, help="FCC cells per direction (4 atoms each)")
    ap.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.worker:
        worker(args.cells)
        return
    cores = os.cpu_count() or 1
    runs = {1: run_worker(args.cells, 1), cores: run_worker(args.cells, cores)}
    mixed = runs[1]["mixed"]
    # Triad on as many bytes as one product moves (the same cache level), and
    # on arrays far larger than any cache.
    small_n = mixed["mult_bytes"] // 24
    big_n = 1 << 27
    stream = {t: (triad(t, small_n), triad(t, big_n)) for t in runs}

    print(f"FCC lattice, {mixed['atoms']} atoms, {mixed['blocks']} blocks (43 per row), {mixed['scalars']} scalars, "
          f"nnz {mixed['nnz']}; uniform13: {runs[1]['uniform13']['nnz']} nnz; {NVEC} columns for mult_dense")
    print(f"max |lorix - scipy|: {max(r[k]['max_error'] for r in runs.values() for k in ('mixed', 'uniform13')):.1e}")
    print()
    print(f"{'case':<10} {'threads':>7} {'product':<11} {'lorix ms':>9} {'CSR ms':>8} {'xCSR':>6} "
          f"{'BSR ms':>8} {'xBSR':>6} {'GB/s':>6} {'%triad':>7} {'%triad-DRAM':>12}")
    for t, res in runs.items():
        (tri_small, kind), (tri_big, _) = stream[t]
        for label in ("mixed", "uniform13"):
            r = res[label]
            for prod in ("mult", "mult_dense"):
                ms = 1e3 * r[prod]
                csr_ms = 1e3 * r["csr_" + prod]
                bsr = r.get("bsr_" + prod)
                line = (f"{label:<10} {t:>7} {prod:<11} {ms:>9.2f} {csr_ms:>8.2f} {csr_ms / ms:>6.1f} "
                        + (f"{1e3 * bsr:>8.2f} {1e3 * bsr / ms:>6.1f}" if bsr else f"{'-':>8} {'-':>6}"))
                if prod == "mult":
                    bw = r["mult_bytes"] / r["mult"] / 1e9
                    line += f" {bw:>6.1f} {100 * bw / tri_small:>6.0f}% {100 * bw / tri_big:>11.0f}%"
                print(line)
    print()
    for t in runs:
        (tri_small, kind), (tri_big, _) = stream[t]
        print(f"triad ({kind}), {t} thread(s): {tri_small:.1f} GB/s on {24 * small_n / 1e6:.0f} MB "
              f"(the product's footprint), {tri_big:.1f} GB/s on {24 * big_n / 1e9:.1f} GB")
    one, many = runs[1]["mixed"], runs[cores]["mixed"]
    print()
    print("goals (mixed blocks, vs scipy CSR on one core):")
    print(f"  mult, 1 thread      {one['csr_mult'] / one['mult']:5.1f}x  (goal 1.5x)")
    print(f"  mult, {cores} threads     {many['csr_mult'] / many['mult']:5.1f}x  (goal 4x)")
    print(f"  mult_dense, 1 thread  {one['csr_mult_dense'] / one['mult_dense']:5.1f}x, {cores} threads "
          f"{many['csr_mult_dense'] / many['mult_dense']:5.1f}x  (goal 8x)")
    bw = many["mult_bytes"] / many["mult"] / 1e9
    print(f"  mult bandwidth, {cores} threads  {100 * bw / stream[cores][0][0]:.0f}% of the triad on the same "
          f"footprint, {100 * bw / stream[cores][1][0]:.0f}% of the DRAM triad  (goal 60%)")


if __name__ == "__main__":
    main()
