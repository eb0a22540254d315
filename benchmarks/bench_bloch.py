"""Bloch sums against scipy.sparse: sample_k over 100 k-points for a silicon
crystal of about 10^4 atoms with 4 orbitals each (first and second
neighbours, 17 blocks per block row), against the same sum
sum_R exp(-2 pi i k.R) H_R over scipy.sparse CSR image matrices.

    PYTHONPATH=build/dev python3 benchmarks/bench_bloch.py [--cells 11] [--kpoints 100]

Each measurement runs in a fresh interpreter, once with OMP_NUM_THREADS=1 and
once with all cores (OPENBLAS_NUM_THREADS unset, as a user leaves it; the
Bloch sums call no BLAS, nor do scipy's sparse sums). scipy's sums are
single-threaded, so both ratios are against scipy on one core, measured in
the same run.
"""
import argparse
import json
import os
import subprocess
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_products import machine_header, user_env  # noqa: E402

NORB = 4
RADIUS = 2.0  # per atom: bonds of 2.35 and 3.84 Angstrom, not 4.5


def build(cells):
    from ase.build import bulk
    from ase.neighborlist import neighbor_list

    import lorix_core as lc

    atoms = bulk("Si", "diamond", a=5.43, cubic=True).repeat(cells)
    data = lc.AtomicData.from_points(atoms.positions, atoms.numbers, atoms.cell[:], True, [RADIUS], [NORB])
    gid = np.argsort(data.atom_indices)
    i, j, S = neighbor_list("ijS", atoms, 2 * RADIUS)
    n = len(atoms)
    rng = np.random.default_rng(0)
    hop = rng.standard_normal((len(i), NORB, NORB))
    onsite = rng.standard_normal((n, NORB, NORB))
    rows = np.concatenate([gid[i], np.arange(n)])
    cols = np.concatenate([gid[j], np.arange(n)])
    shifts = np.concatenate([S, np.zeros((n, 3), dtype=S.dtype)])
    blocks = np.concatenate([hop, onsite])
    return lc, data, rows, cols, shifts, blocks


def scipy_images(n, rows, cols, shifts, blocks):
    import scipy.sparse as sp

    images = {}
    keys = [tuple(s) for s in shifts.tolist()]
    r = rows[:, None, None] * NORB + np.arange(NORB)[None, :, None]
    c = cols[:, None, None] * NORB + np.arange(NORB)[None, None, :]
    r, c = np.broadcast_to(r, blocks.shape), np.broadcast_to(c, blocks.shape)
    for key in sorted(set(keys)):
        sel = np.array([k == key for k in keys])
        images[key] = sp.csr_matrix((blocks[sel].ravel(), (r[sel].ravel(), c[sel].ravel())),
                                    shape=(n * NORB, n * NORB))
    return images


def worker(cells, nk):
    lc, data, rows, cols, shifts, blocks = build(cells)
    n = len(data.atom_indices)
    H = lc.ImageContainer(data)
    t0 = time.perf_counter()
    H.add_blocks(shifts.tolist(), rows.tolist(), cols.tolist(), list(blocks))
    H.assemble()
    t_fill = time.perf_counter() - t0
    kpts = np.random.default_rng(1).uniform(-0.5, 0.5, (nk, 3))

    def timed(f):
        """Seconds of each call over the k-points."""
        out = []
        for k in kpts:
            t0 = time.perf_counter()
            f(k)
            out.append(time.perf_counter() - t0)
        return np.array(out)

    def scipy_sum(k):
        acc = None
        for R, M in images.items():
            term = M * np.exp(-2j * np.pi * (k @ np.asarray(R, float)))
            acc = term if acc is None else acc + term
        return acc

    H.sample_k(kpts[0])  # first touch of the allocator
    t_lorix = timed(H.sample_k)
    t_position = timed(lambda k: H.sample_k(k, lc.R_AND_POSITION))
    images = scipy_images(n, rows, cols, shifts, blocks)
    t_scipy = timed(scipy_sum)
    acc = scipy_sum(kpts[-1])

    # The two agree: one product with a random vector at the last k-point.
    x, y = lc.DistVector_Complex(data.graph), lc.DistVector_Complex(data.graph)
    xv = np.random.default_rng(2).standard_normal(n * NORB) + 0j
    np.asarray(x)[: n * NORB] = xv
    H.sample_k(kpts[-1]).mult(x, y)
    assert np.abs(np.asarray(y)[: n * NORB] - acc @ xv).max() < 1e-9
    # Totals over the k-points, and the median call times the k-point count,
    # which shrugs off the stalls of a busy machine.
    out = {"atoms": n, "blocks": len(rows), "images": len(images), "nnz": int(acc.nnz), "fill": t_fill}
    for name, t in (("lorix", t_lorix), ("position", t_position), ("scipy", t_scipy)):
        out[name] = float(t.sum())
        out[name + "_median"] = float(np.median(t) * len(t))
    return out


def run_worker(cells, nk, threads):
    env = user_env(OMP_NUM_THREADS=str(threads))
    proc = subprocess.run([sys.executable, __file__, "--worker", "--cells", str(cells), "--kpoints", str(nk)],
                          env=env, capture_output=True, text=True, check=True)
    return json.loads(proc.stdout.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cells", type=int, default=11)
    ap.add_argument("--kpoints", type=int, default=100)
    ap.add_argument("--worker", action="store_true")
    args = ap.parse_args()
    if args.worker:
        print(json.dumps(worker(args.cells, args.kpoints)))
        return
    cores = os.cpu_count() or 1
    print(machine_header(), flush=True)
    results = {t: run_worker(args.cells, args.kpoints, t) for t in (1, cores)}
    r = results[1]
    print(f"{r['atoms']} atoms x {NORB} orbitals, {r['blocks']} blocks in {r['images']} images, "
          f"{r['nnz']} complex values per Bloch matrix, {args.kpoints} k-points")
    print("seconds over all k-points (in brackets: the median call times the k-point count)")
    print(f"{'threads':>7} {'add_blocks':>10} {'sample_k':>15} {'+position':>15} {'scipy':>15} {'x scipy':>13}")
    for t, r in results.items():
        cols = [f"{r[name]:6.3f} ({r[name + '_median']:6.3f})" for name in ("lorix", "position", "scipy")]
        print(f"{t:>7} {r['fill']:>10.3f} {cols[0]:>15} {cols[1]:>15} {cols[2]:>15} "
              f"{r['scipy'] / r['lorix']:5.1f}x ({r['scipy_median'] / r['lorix_median']:4.1f}x)")
    ratio = {t: results[t]["scipy_median"] / results[t]["lorix_median"] for t in results}
    print(f"goals (medians): 1 thread {ratio[1]:.1f}x (5x), {cores} threads {ratio[cores]:.1f}x (20x); "
          "timings on a shared machine are noisy")


if __name__ == "__main__":
    main()
