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


def gather_dense(comm, graph, local_frame, sizes):
    """Global dense matrix from every rank's local dense frame (owned scalar
    rows by owned-then-ghost scalar columns, as to_dense returns it) of a
    matrix whose global blocks have the given sizes."""
    import numpy as np

    offsets = np.concatenate([[0], np.cumsum(sizes)]).astype(int)

    def scalars(gids):
        return np.array([s for g in gids for s in range(offsets[g], offsets[g + 1])], dtype=int)

    rows = scalars(graph.owned_global_indices)
    cols = scalars(local_global_indices(graph, len(sizes)))
    full = np.zeros((offsets[-1], offsets[-1]), dtype=np.asarray(local_frame).dtype)
    full[np.ix_(rows, cols)] = local_frame
    # Every row is owned by exactly one rank.
    return comm.allreduce(full)
