"""spmm_self against scipy.sparse CSR @ CSR on the atomistic matrix of
bench_products.py: atoms on a periodic FCC lattice, each coupled to its 42
neighbours up to the third shell and to itself, 5 or 13 orbitals per atom.
Threshold 0, so both compute the exact product; the results are compared.

    PYTHONPATH=build/dev python3 benchmarks/bench_spmm.py [--cells 6]

Each measurement runs in a fresh interpreter, with OPENBLAS_NUM_THREADS
unset as a user leaves it: one process with one thread and with all cores, and two processes (mpirun -n 2)
with one thread each and with half the cores each. scipy's product is
single-threaded, so every ratio is against scipy on one core: its best time
over all runs, since each run measures it again.
"""
import argparse
import json
import os
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench_products import fcc_neighbours, goal_line, machine_header, thread_goal, user_env  # noqa: E402

REPS = 5


def build(cells, comm):
    """The mixed-size FCC matrix (the same values on any number of ranks, each
    rank adding its own rows) and, on rank 0, the same matrix as CSR."""
    import lorix_core as lc
    import scipy.sparse as sp

    adj = fcc_neighbours(cells)
    n = len(adj)
    rng = np.random.default_rng(7)
    sizes = [int(s) for s in rng.choice([5, 13], size=n)]
    off = np.concatenate([[0], np.cumsum(sizes)]).astype(np.int64)
    g = lc.DistGraph(comm)
    g.construct_serial(n, sizes, adj)
    owned = set(g.owned_global_indices)
    A = lc.BlockSpMat_Double(g)
    rank = 0 if comm is None else comm.Get_rank()
    rows, cols, vals = [], [], []
    for i, row in enumerate(adj):
        for j in row:
            b = rng.standard_normal((sizes[i], sizes[j]))
            if i in owned:
                A.add_block(i, j, b)
            if rank == 0:
                r, c = np.meshgrid(np.arange(sizes[i]), np.arange(sizes[j]), indexing="ij")
                rows.append(off[i] + r.ravel())
                cols.append(off[j] + c.ravel())
                vals.append(b.ravel())
    A.assemble()
    csr = None
    if rank == 0:
        N = int(off[-1])
        csr = sp.csr_matrix((np.concatenate(vals), (np.concatenate(rows), np.concatenate(cols))), shape=(N, N))
    return A, csr, sizes, off, sum(len(r) for r in adj)


def as_csr(C, off, n_blocks_global):
    """This rank's rows of C as global scalar (rows, cols, values)."""
    g = C.graph
    gids = np.empty(len(g.block_sizes), dtype=np.int64)
    for gid in range(n_blocks_global):
        l = g.get_local_index(gid)
        if l >= 0:
            gids[l] = gid
    sizes = np.asarray(g.block_sizes, dtype=np.int64)
    values = C.get_values()
    rp, ci = C.row_ptr, C.col_ind
    owned = g.owned_global_indices
    rows, cols = [], []
    for i, gi in enumerate(owned):
        for k in range(rp[i], rp[i + 1]):
            gj = gids[ci[k]]
            r, c = np.meshgrid(np.arange(sizes[i]), np.arange(sizes[ci[k]]), indexing="ij")
            rows.append(off[gi] + r.ravel())
            cols.append(off[gj] + c.ravel())
    if not rows:
        return np.zeros(0, np.int64), np.zeros(0, np.int64), values
    return np.concatenate(rows), np.concatenate(cols), values


def worker(cells):
    import lorix_core as lc
    from mpi4py import MPI

    comm = MPI.COMM_WORLD if MPI.COMM_WORLD.Get_size() > 1 else None
    rank = 0 if comm is None else comm.Get_rank()
    A, csr, sizes, off, n_blocks = build(cells, comm)
    C = A.spmm_self(0.0)
    times = []
    for _ in range(REPS):
        if comm is not None:
            comm.Barrier()
        t0 = time.perf_counter()
        C = A.spmm_self(0.0)
        times.append(time.perf_counter() - t0)
    t_lorix = max(comm.allgather(min(times))) if comm is not None else min(times)
    rows, cols, vals = as_csr(C, off, len(sizes))
    c_blocks = len(C.col_ind)
    if comm is not None:
        c_blocks = sum(comm.allgather(c_blocks))
        parts = [comm.gather(a, root=0) for a in (rows, cols, vals)]
        if rank != 0:
            return
        rows, cols, vals = (np.concatenate(p) for p in parts)
    import scipy.sparse as sp

    ref = csr @ csr
    t_scipy = min(_time(lambda: csr @ csr) for _ in range(REPS))
    got = sp.csr_matrix((vals, (rows, cols)), shape=csr.shape)
    err = abs(got - ref).max() / abs(ref).max()
    print(json.dumps({"atoms": len(sizes), "blocks": n_blocks, "c_blocks": int(c_blocks), "nnz": int(csr.nnz),
                      "c_nnz": int(ref.nnz), "lorix": t_lorix, "scipy": t_scipy, "rel_error": float(err)}))


def _time(f):
    t0 = time.perf_counter()
    f()
    return time.perf_counter() - t0


def run(cells, ranks, threads):
    env = user_env(OMP_NUM_THREADS=str(threads), OMP_PROC_BIND="close")
    cmd = [sys.executable, __file__, "--worker", "--cells", str(cells)]
    if ranks > 1:
        env.update(OMPI_ALLOW_RUN_AS_ROOT="1", OMPI_ALLOW_RUN_AS_ROOT_CONFIRM="1")
        env.pop("OMP_PROC_BIND")
        cmd = ["mpirun", "--oversubscribe", "--bind-to", "none", "-n", str(ranks)] + cmd
    proc = subprocess.run(cmd, env=env, capture_output=True, text=True, check=True)
    return json.loads(proc.stdout.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cells", type=int, default=6, help="FCC cells per direction (4 atoms each)")
    ap.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.worker:
        worker(args.cells)
        return
    cores = os.cpu_count() or 1
    load = os.getloadavg()[0]
    cases = [(1, 1), (1, cores), (2, 1), (2, max(1, cores // 2))]
    results = {case: run(args.cells, *case) for case in cases}
    first = results[(1, 1)]
    scipy_ms = 1e3 * min(r["scipy"] for r in results.values())
    print(machine_header(load))
    print(f"FCC lattice, {first['atoms']} atoms, {first['blocks']} blocks of A (43 per row), nnz(A) {first['nnz']}; "
          f"C = A A has {first['c_blocks']} blocks, nnz {first['c_nnz']}; threshold 0")
    print(f"scipy CSR @ CSR: best {scipy_ms:.1f} ms (per run: "
          + ", ".join(f"{1e3 * r['scipy']:.0f}" for r in results.values()) + " ms)")
    print(f"{'ranks':>5} {'threads/rank':>12} {'lorix ms':>9} {'x scipy':>8} {'rel. error':>11}")
    for (ranks, threads), r in results.items():
        print(f"{ranks:>5} {threads:>12} {1e3 * r['lorix']:>9.1f} {scipy_ms / (1e3 * r['lorix']):>8.1f} "
              f"{r['rel_error']:>11.1e}")
    print()
    many = results[(1, cores)]
    print("goals, measured in this run (x scipy: against the best scipy CSR @ CSR time, one core):")
    print(goal_line("spmm_self, 1 thread, x scipy", scipy_ms / (1e3 * first["lorix"]), 2))
    print(goal_line(f"spmm_self, {cores} threads, x scipy", scipy_ms / (1e3 * many["lorix"]), 8))
    goal, scaled = thread_goal(6, cores)
    print(goal_line(f"spmm_self, {cores} threads / 1 thread", first["lorix"] / many["lorix"], goal) + scaled)
    print(goal_line("load average when the run began (a quiet machine)", load, 1, at_least=False))


if __name__ == "__main__":
    main()
