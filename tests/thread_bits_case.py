"""One run of test_blas_threads.py (on one or several processes): every
operation that reaches BLAS on blocks too large for the fixed-size code, plus
the Bloch sums and from_points, each followed by a look at the process's
OpenMP and OpenBLAS thread counts; and the real adjoint products on uniform
blocks of 9 to 25 rows (the fixed-size kernels' last sizes and the kernels
beyond them), each checked against NumPy.

Rank 0 prints one JSON object: the loaded OpenBLAS build, a SHA-256 of each
result (gathered in global order), every operation after which a thread
count had changed, and every adjoint product that NumPy does not confirm.
"""
import ctypes
import hashlib
import json
import sys

import numpy as np
from mpi4py import MPI

import lorix_core as lc
from helpers import gather_dense, gather_owned, serial_graph

comm = MPI.COMM_WORLD
# Rings of blocks of 24, 48 and 200 orbitals: every block couples two of
# them, and each neighbourhood of spmf holds up to 272 orbitals.
SIZES = [24, 48, 200, 24, 48, 200]
N = len(SIZES)
OFF = np.concatenate([[0], np.cumsum(SIZES)]).astype(int)
ADJ = [sorted({(i - 1) % N, i, (i + 1) % N}) for i in range(N)]

# The libraries the module loaded (dlopen by name returns those).
openblas = ctypes.CDLL("libopenblas.so.0")
gomp = ctypes.CDLL("libgomp.so.1")


def thread_counts():
    return openblas.openblas_get_num_threads(), gomp.omp_get_max_threads()


counts = [thread_counts()]
changed = []
digests = {}


def after(name):
    """Notes the operation just run if it changed a thread count."""
    now = thread_counts()
    if now != counts[-1]:
        changed.append(f"{name}: (OpenBLAS, OpenMP) threads {counts[-1]} -> {now}")
    counts.append(now)


def record(name, values):
    digests[name] = hashlib.sha256(np.ascontiguousarray(values).tobytes()).hexdigest()


def hermitian_matrix(cls, dtype, seed):
    """A on the ring, Hermitian and positive definite (for isqrt)."""
    rng = np.random.default_rng(seed)
    blocks = {}
    for i in range(N):
        for j in ADJ[i]:
            if (i, j) in blocks:
                continue
            b = rng.standard_normal((SIZES[i], SIZES[j]))
            if dtype == np.complex128:
                b = b + 1j * rng.standard_normal(b.shape)
            if i == j:
                b = b + b.conj().T + 80.0 * np.eye(SIZES[i])
            blocks[(i, j)], blocks[(j, i)] = b, b.conj().T
    g = serial_graph(SIZES, ADJ, comm)
    m = cls(g)
    for (i, j), b in blocks.items():
        if i in g.owned_global_indices:
            m.add_block(i, j, b)
    m.assemble()
    return g, m


def owned_rows(g):
    owned = g.owned_global_indices
    return (OFF[owned[0]], OFF[owned[-1] + 1]) if owned else (0, 0)


def products(kind, g, A, dtype, vcls, mvcls):
    lo, hi = owned_rows(g)
    rng = np.random.default_rng(5)
    for nvec in (None, 1, 64):
        shape = (OFF[-1],) if nvec is None else (OFF[-1], nvec)
        x_global = rng.standard_normal(shape) + (1j * rng.standard_normal(shape) if dtype == np.complex128 else 0)
        names = ("mult", "mult_adjoint") if nvec is None else ("mult_dense", "mult_dense_adjoint")
        for name in names:
            x, y = (vcls(g), vcls(g)) if nvec is None else (mvcls(g, nvec), mvcls(g, nvec))
            np.asarray(x)[: hi - lo] = x_global[lo:hi]
            getattr(A, name)(x, y)
            after(name)
            record(f"{kind} {name} {nvec or 1}", gather_owned(comm, g, np.asarray(y)[: hi - lo]))


# Rings of 12 blocks of one size, each block row coupled to four others.
UNIFORM_SIZES = (9, 11, 13, 16, 25)
UNIFORM_N = 12
wrong = []


def uniform_adjoints(size):
    sizes = [size] * UNIFORM_N
    off = np.arange(UNIFORM_N + 1) * size
    adj = [sorted({i, (i + 1) % UNIFORM_N, (i + 5) % UNIFORM_N, (i + UNIFORM_N - 2) % UNIFORM_N})
           for i in range(UNIFORM_N)]
    rng = np.random.default_rng(size)
    dense = np.zeros((off[-1], off[-1]))
    g = serial_graph(sizes, adj, comm)
    A = lc.BlockSpMat_Double(g)
    for i in range(UNIFORM_N):
        for j in adj[i]:
            b = rng.standard_normal((size, size))
            dense[off[i]:off[i + 1], off[j]:off[j + 1]] = b
            if i in g.owned_global_indices:
                A.add_block(i, j, b)
    A.assemble()
    owned = g.owned_global_indices
    lo, hi = (off[owned[0]], off[owned[-1] + 1]) if owned else (0, 0)
    for nvec, name, cls in ((None, "mult_adjoint", lambda: lc.DistVector_Double(g)),
                            (16, "mult_dense_adjoint", lambda: lc.DistMultiVector_Double(g, 16))):
        shape = (off[-1],) if nvec is None else (off[-1], nvec)
        x_global = rng.standard_normal(shape)
        x, y = cls(), cls()
        np.asarray(x)[: hi - lo] = x_global[lo:hi]
        getattr(A, name)(x, y)
        after(name)
        result = gather_owned(comm, g, np.asarray(y)[: hi - lo])
        record(f"uniform {size} {name}", result)
        want = dense.T @ x_global
        if not np.allclose(result, want, rtol=1e-12, atol=1e-12 * np.abs(want).max()):
            wrong.append(f"{name}, blocks of {size}: off NumPy by {np.abs(result - want).max():.1e}")


def main():
    for kind, cls, vcls, mvcls, dtype in [
        ("real", lc.BlockSpMat_Double, lc.DistVector_Double, lc.DistMultiVector_Double, np.float64),
        ("complex", lc.BlockSpMat_Complex, lc.DistVector_Complex, lc.DistMultiVector_Complex, np.complex128),
    ]:
        g, A = hermitian_matrix(cls, dtype, seed=7)
        products(kind, g, A, dtype, vcls, mvcls)
        C = A.spmm(A, 0.0)
        after("spmm")
        record(f"{kind} spmm", gather_dense(comm, C.graph, C.to_dense(), SIZES))
        C = A.spmm_self(0.0, True)
        after("spmm_self")
        record(f"{kind} spmm_self", gather_dense(comm, C.graph, C.to_dense(), SIZES))
        for method in ("dense", "lanczos"):
            F = A.spmf("isqrt", method)
            after("spmf")
            record(f"{kind} spmf {method}", gather_dense(comm, F.graph, F.to_dense(), SIZES))

    for size in UNIFORM_SIZES:
        uniform_adjoints(size)

    pos = np.array([[0.0, 0.0, 0.0], [1.4, 0.2, 0.1], [0.3, 1.6, 0.4], [1.5, 1.5, 1.2]])
    data = lc.AtomicData.from_points(pos, [1, 8, 1, 8], np.eye(3) * 3.0, True, [1.0, 1.2], [2, 3], comm)
    after("from_points")
    ic = lc.ImageContainer(data)
    sizes = data.graph.block_sizes
    for i, gid in enumerate(data.graph.owned_global_indices):
        ic.add_block([0, 0, 0], gid, gid, np.full((sizes[i], sizes[i]), 1.0 + gid))
    ic.assemble()
    ic.sample_k([0.1, 0.2, 0.3])
    after("sample_k")

    out = {
        "parallel": sorted(set(comm.allgather(openblas.openblas_get_parallel()))),
        "digests": digests,
        "changed": [f"rank {r}: {c}" for r, part in enumerate(comm.allgather(changed)) for c in part],
        "wrong": wrong,
    }
    if comm.rank == 0:
        print(json.dumps(out))
    lc.finalize_mpi()


if __name__ == "__main__":
    main()
