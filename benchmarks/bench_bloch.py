"""Lattice images: Bloch sums, filling and what an empty container costs.

1. Bloch sums: sample_k for a silicon crystal of about 10^4 atoms with 4
   orbitals each (first and second neighbours), against the same sum
   sum_R exp(-2 pi i k.R) H_R over scipy.sparse CSR image matrices and
   against sisl's Hk(k, format="csr") when sisl is installed, on 1 thread and
   on all cores. Goals: all cores / 1 thread at least 5x (the median call);
   the Bloch matrices bit-identical on every thread count.
2. Filling and cost, on a random liquid (density 1, radius 0.65: about 10
   blocks per atom, 19 images) of --atoms atoms with 4 orbitals: the empty
   container's resident memory against the values that its edges will hold
   (goal: at most 10 %), the time to build it, add_blocks from one (E, 4, 4)
   array (goal: at most 0.2 us per block) and from a list of blocks.
3. With --processes, the filled container's resident memory per process on
   each process count (goal: falling as 1/P within 20 %).

    PYTHONPATH=build/dev python3 benchmarks/bench_bloch.py [--cells 11] [--kpoints 30]
        [--atoms 1000000] [--processes 1,2,4,8] [--memory-atoms 400000]

Each measurement runs in a fresh interpreter, with OMP_NUM_THREADS=1 and with
all cores (OPENBLAS_NUM_THREADS unset, as a user leaves it). scipy's and
sisl's sums run on one thread whatever OMP_NUM_THREADS says.
"""
import argparse
import hashlib
import json
import os
import shutil
import subprocess
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_products import machine_header, user_env  # noqa: E402

NORB = 4
RADIUS = 2.0  # per atom: bonds of 2.35 and 3.84 Angstrom, not 4.5
PAGE = os.sysconf("SC_PAGE_SIZE")


def resident():
    """This process's resident bytes."""
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE


def silicon(cells):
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
    model = dict(i=np.concatenate([i, np.arange(n)]), j=np.concatenate([j, np.arange(n)]),
                 rows=np.concatenate([gid[i], np.arange(n)]), cols=np.concatenate([gid[j], np.arange(n)]),
                 shifts=np.concatenate([S, np.zeros((n, 3), dtype=S.dtype)]), blocks=np.concatenate([hop, onsite]))
    return lc, atoms, data, model


def scipy_images(n, m):
    import scipy.sparse as sp

    images = {}
    keys = [tuple(s) for s in m["shifts"].tolist()]
    blocks = m["blocks"]
    r = m["rows"][:, None, None] * NORB + np.arange(NORB)[None, :, None]
    c = m["cols"][:, None, None] * NORB + np.arange(NORB)[None, None, :]
    r, c = np.broadcast_to(r, blocks.shape), np.broadcast_to(c, blocks.shape)
    for key in sorted(set(keys)):
        sel = np.array([k == key for k in keys])
        images[key] = sp.csr_matrix((blocks[sel].ravel(), (r[sel].ravel(), c[sel].ravel())),
                                    shape=(n * NORB, n * NORB))
    return images


def sisl_model(atoms, m):
    """The same Hamiltonian as a sisl one (orbitals in ASE's order)."""
    import sisl

    geom = sisl.Geometry(atoms.positions, sisl.Atom(14, orbitals=[sisl.Orbital(RADIUS)] * NORB),
                         lattice=sisl.Lattice(atoms.cell[:], nsc=[3, 3, 3]))
    import scipy.sparse as sp

    no = geom.no
    image = {tuple(S): geom.lattice.sc_index(list(S)) for S in set(map(tuple, m["shifts"].tolist()))}
    first = np.array([image[tuple(S)] for S in m["shifts"].tolist()]) * no + m["j"] * NORB
    blocks = m["blocks"]
    r = np.broadcast_to((m["i"] * NORB)[:, None, None] + np.arange(NORB)[None, :, None], blocks.shape)
    c = np.broadcast_to(first[:, None, None] + np.arange(NORB)[None, None, :], blocks.shape)
    csr = sp.csr_matrix((blocks.ravel(), (r.ravel(), c.ravel())), shape=(no, no * geom.n_s))
    H = sisl.Hamiltonian.fromsp(geom, csr)
    return sisl, H


def bloch_worker(cells, nk):
    lc, atoms, data, m = silicon(cells)
    n = len(data.atom_indices)
    H = lc.ImageContainer(data)
    t0 = time.perf_counter()
    H.add_blocks(m["shifts"], m["rows"], m["cols"], m["blocks"])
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
    digest = hashlib.sha256()
    for k in kpts[:4]:
        for convention in (lc.R_ONLY, lc.R_AND_POSITION):
            digest.update(np.ascontiguousarray(H.sample_k(k, convention).get_values()).tobytes())
    images = scipy_images(n, m)
    t_scipy = timed(scipy_sum)
    acc = scipy_sum(kpts[-1])

    # The two agree: one product with a random vector at the last k-point.
    x, y = lc.DistVector_Complex(data.graph), lc.DistVector_Complex(data.graph)
    xv = np.random.default_rng(2).standard_normal(n * NORB) + 0j
    np.asarray(x)[: n * NORB] = xv
    H.sample_k(kpts[-1]).mult(x, y)
    assert np.abs(np.asarray(y)[: n * NORB] - acc @ xv).max() < 1e-9
    out = {"atoms": n, "blocks": len(m["rows"]), "images": len(images), "nnz": int(acc.nnz), "fill": t_fill,
           "digest": digest.hexdigest()}
    for name, t in (("lorix", t_lorix), ("position", t_position), ("scipy", t_scipy)):
        out[name] = float(np.median(t))
    try:
        sisl, Hs = sisl_model(atoms, m)
    except ImportError:
        return out
    t_sisl = timed(lambda k: Hs.Hk(k, format="csr"))
    out["sisl"] = float(np.median(t_sisl))
    out["sisl_version"] = sisl.__version__
    return out


def liquid(n, comm=None):
    import lorix_core as lc

    box = n ** (1 / 3)
    pos = np.random.default_rng(3).uniform(0.0, box, (n, 3)) if comm is None or comm.rank == 0 else np.zeros((0, 3))
    return lc, lc.AtomicData.from_points(pos, np.ones(len(pos), int), np.eye(3) * box, True, [0.65], [NORB], comm)


def edges_of(data, n_total):
    """Global (row, column, shift) of every block of the owned rows: each
    neighbour (the atom itself included) with its shift."""
    local = np.array([data.graph.get_local_index(g) for g in range(n_total)])
    gids = np.zeros(local.max() + 1, np.int32)
    gids[local[local >= 0]] = np.flatnonzero(local >= 0)
    ei = data.edge_index
    first = data.graph.owned_global_indices[0] if len(ei[0]) else 0
    return (ei[0] + first).astype(np.int32), gids[ei[1]], data.edge_shift


def cost_worker(n, list_blocks):
    lc, data = liquid(n)
    rows, cols, shifts = edges_of(data, n)
    values = len(rows) * NORB * NORB * 8
    base = resident()
    t0 = time.perf_counter()
    H = lc.ImageContainer(data)
    t_build = time.perf_counter() - t0
    empty = resident() - base
    blocks = np.random.default_rng(4).standard_normal((len(rows), NORB, NORB))
    before_fill = resident()
    t0 = time.perf_counter()
    H.add_blocks(shifts, rows, cols, blocks)
    t_array = time.perf_counter() - t0
    filled = empty + resident() - before_fill
    sub = slice(0, min(list_blocks, len(rows)))
    R, r, c, b = shifts[sub].tolist(), rows[sub].tolist(), cols[sub].tolist(), list(blocks[sub])
    t0 = time.perf_counter()
    H.add_blocks(R, r, c, b)
    t_list = time.perf_counter() - t0
    return {"atoms": n, "blocks": len(rows), "values": values, "empty": empty, "filled": filled, "build": t_build,
            "array_us": t_array / len(rows) * 1e6, "list_us": t_list / len(b) * 1e6, "list_blocks": len(b)}


def memory_worker(n):
    from mpi4py import MPI

    lc, data = liquid(n, MPI.COMM_WORLD)
    rows, cols, shifts = edges_of(data, n)
    blocks = np.ones((len(rows), NORB, NORB))
    base = resident()
    H = lc.ImageContainer(data)
    H.add_blocks(shifts, rows, cols, blocks)
    H.assemble()
    grown = MPI.COMM_WORLD.gather(resident() - base)
    return {"per_process": max(grown)} if MPI.COMM_WORLD.rank == 0 else None


def run_fresh(threads, *args, processes=0):
    env = user_env(OMP_NUM_THREADS=str(threads))
    cmd = [sys.executable, __file__, *args]
    if processes:
        cmd = [shutil.which("mpirun"), "--allow-run-as-root", "--oversubscribe", "--bind-to", "none",
               "-n", str(processes)] + cmd
    proc = subprocess.run(cmd, env=env, capture_output=True, text=True, check=True)
    return json.loads(proc.stdout.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cells", type=int, default=11)
    ap.add_argument("--kpoints", type=int, default=30)
    ap.add_argument("--atoms", type=int, default=1_000_000)
    ap.add_argument("--list-blocks", type=int, default=1_000_000)
    ap.add_argument("--processes", default="")
    ap.add_argument("--memory-atoms", type=int, default=400_000)
    ap.add_argument("--worker", choices=["bloch", "cost", "memory"])
    args = ap.parse_args()
    if args.worker:
        out = {"bloch": lambda: bloch_worker(args.cells, args.kpoints),
               "cost": lambda: cost_worker(args.atoms, args.list_blocks),
               "memory": lambda: memory_worker(args.memory_atoms)}[args.worker]()
        if out is not None:
            print(json.dumps(out))
        return
    cores = os.cpu_count() or 1
    print(machine_header(), flush=True)
    print("load average at the start: " + ", ".join(f"{x:.2f}" for x in os.getloadavg()), flush=True)

    bloch = {t: run_fresh(t, "--worker", "bloch", "--cells", str(args.cells), "--kpoints", str(args.kpoints))
             for t in (1, cores)}
    r = bloch[1]
    print(f"\nBloch sums: {r['atoms']} atoms x {NORB} orbitals, {r['blocks']} blocks in {r['images']} images, "
          f"{r['nnz']} complex values per Bloch matrix; median call over {args.kpoints} k-points, ms")
    peer = f"sisl {r['sisl_version']} Hk csr (1 thread)" if "sisl" in r else "sisl not installed"
    print(f"{'threads':>7} {'add_blocks':>10} {'sample_k':>9} {'+position':>9} {'scipy':>8} {'sisl':>8}  ({peer})")
    for t, r in bloch.items():
        sisl_ms = f"{r['sisl'] * 1e3:8.2f}" if "sisl" in r else f"{'-':>8}"
        print(f"{t:>7} {r['fill'] * 1e3:10.1f} {r['lorix'] * 1e3:9.2f} {r['position'] * 1e3:9.2f} "
              f"{r['scipy'] * 1e3:8.2f} {sisl_ms}")
    scaling = bloch[1]["lorix"] / bloch[cores]["lorix"]
    same = bloch[1]["digest"] == bloch[cores]["digest"]
    speedup = bloch[cores]["scipy"] / bloch[cores]["lorix"]
    print(f"goals: sample_k {cores} threads / 1 thread {scaling:.1f}x (5x); Bloch matrices bit-identical on "
          f"1 and {cores} threads: {same}; x scipy on {cores} threads {speedup:.1f}x"
          + (f"; x sisl {bloch[cores]['sisl'] / bloch[cores]['lorix']:.1f}x" if "sisl" in bloch[cores] else ""))

    c = run_fresh(cores, "--worker", "cost", "--atoms", str(args.atoms), "--list-blocks", str(args.list_blocks))
    mib = 2.0 ** 20
    print(f"\nCost on {cores} threads: liquid of {c['atoms']} atoms x {NORB} orbitals, {c['blocks']} blocks, "
          f"values {c['values'] / mib:.0f} MiB")
    print(f"empty container: {c['empty'] / mib:.1f} MiB resident, {c['empty'] / c['values']:.1%} of the values "
          f"(goal at most 10%), built in {c['build']:.3f} s (5.5 s before at 10^6 atoms; goal 5x faster)")
    print(f"filled: {c['filled'] / mib:.0f} MiB resident; add_blocks from an (E, {NORB}, {NORB}) array "
          f"{c['array_us']:.3f} us per block (goal 0.2), from a list {c['list_us']:.3f} us per block "
          f"({c['list_blocks']} blocks)")

    if args.processes and shutil.which("mpirun"):
        counts = [int(p) for p in args.processes.split(",")]
        per = {p: run_fresh(1, "--worker", "memory", "--memory-atoms", str(args.memory_atoms), processes=p)
               for p in counts}
        first = counts[0]
        print(f"\nFilled container, {args.memory_atoms} atoms, resident MiB of the largest process (1 thread each):")
        for p in counts:
            ideal = per[first]["per_process"] * first / p
            print(f"{p:>3} processes: {per[p]['per_process'] / mib:8.1f} MiB, {per[p]['per_process'] / ideal:.2f} "
                  f"x the 1/P share (goal at most 1.2)")
    print("timings on a shared machine are noisy")


if __name__ == "__main__":
    main()
