"""Shared helpers of the Python tests."""
import os
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent

MPI_ENV = {
    "OMPI_ALLOW_RUN_AS_ROOT": "1",
    "OMPI_ALLOW_RUN_AS_ROOT_CONFIRM": "1",
    "OMPI_MCA_rmaps_base_oversubscribe": "1",
    "OMPI_MCA_btl_vader_single_copy_mechanism": "none",
}


def run_python(code_or_args, nprocs=None, timeout=120, env=None):
    """Runs Python in a fresh interpreter (under mpirun -n nprocs when given).

    Returns the CompletedProcess; a hang past `timeout` seconds fails the test
    instead of blocking the run.
    """
    args = code_or_args if isinstance(code_or_args, list) else ["-c", code_or_args]
    cmd = [sys.executable] + args
    if nprocs is not None:
        cmd = ["mpirun", "--oversubscribe", "-n", str(nprocs)] + cmd
    full_env = dict(os.environ)
    full_env.update(MPI_ENV)
    full_env.setdefault("OMP_NUM_THREADS", "2")
    if env:
        full_env.update(env)
    return subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, env=full_env, cwd=ROOT)


def gather_dense(comm, graph, local_dense, global_block_sizes):
    """The whole matrix (global scalar order) from every rank's to_dense().

    Local columns (owned blocks, then ghosts) are put at their global scalar
    columns; rows are gathered in rank order. comm may be None on one process.
    """
    import numpy as np

    sizes = np.asarray(global_block_sizes, dtype=np.int64)
    goff = np.concatenate([[0], np.cumsum(sizes)])
    local_sizes = np.asarray(graph.block_sizes, dtype=np.int64)
    loff = np.concatenate([[0], np.cumsum(local_sizes)])
    rows = np.zeros((local_dense.shape[0], goff[-1]), dtype=local_dense.dtype)
    for gid in range(len(sizes)):
        lid = graph.get_local_index(gid)
        if lid >= 0:
            rows[:, goff[gid]:goff[gid + 1]] = local_dense[:, loff[lid]:loff[lid + 1]]
    parts = comm.allgather(rows) if comm is not None else [rows]
    return np.concatenate(parts, axis=0)


def gather_owned(comm, graph, local_values):
    """Concatenates every rank's owned values in rank order (global order)."""
    import numpy as np

    parts = comm.allgather(np.asarray(local_values))
    return np.concatenate(parts) if parts else np.array([])


def local_global_indices(graph, n_global):
    """Global block index of every local block (owned, then ghosts) of a graph."""
    local = {}
    for gid in range(n_global):
        l = graph.get_local_index(gid)
        if l >= 0:
            local[l] = gid
    return [local[l] for l in range(len(local))]


def matrix_from_dense(cls, graph, dense):
    """A matrix of class cls on graph holding the local dense frame `dense`."""
    m = cls(graph)
    m.from_dense(dense)
    return m


def full_serial_graph(sizes, comm=None):
    """Serial graph over blocks of the given sizes that stores every block
    (comm: e.g. MPI.COMM_SELF to build it on one rank of a parallel run)."""
    import lorix_core as lc

    g = lc.DistGraph(comm)
    g.construct_serial(len(sizes), list(sizes), [list(range(len(sizes)))] * len(sizes))
    return g


def scale_blocks(dense, offsets, indices, factor):
    """Copy of a global dense matrix with every block (r, c), r and c in
    indices, multiplied by factor (offsets: scalar offsets of the blocks)."""
    out = dense.copy()
    for r in set(indices):
        for c in set(indices):
            out[offsets[r]:offsets[r + 1], offsets[c]:offsets[c + 1]] *= factor
    return out
