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


def fill_blocks(mat, blocks, sizes, complex_values, seed):
    """Adds a seeded random block at every (row, col) of `blocks` that this rank owns.

    Returns the global dense matrix of all those blocks, built on every rank
    alike, independently of the library.
    """
    dtype = complex if complex_values else float
    drawn = random_block_list(sizes, blocks, dtype, seed)
    owned = set(mat.graph.owned_global_indices)
    for (i, j), block in drawn:
        if i in owned:
            mat.add_block(i, j, block)
    return dense_from_blocks(sizes, dict(drawn), dtype)


def global_pattern(comm, mat, n):
    """Sorted (global row, global column) of every stored block, over all ranks."""
    gids = local_global_indices(mat.graph, n)
    owned = mat.graph.owned_global_indices
    rp, ci = mat.row_ptr, mat.col_ind
    mine = [(owned[i], gids[ci[k]]) for i in range(len(owned)) for k in range(rp[i], rp[i + 1])]
    parts = [mine] if comm is None else comm.allgather(mine)
    return sorted(p for part in parts for p in part)


def random_block_list(sizes, pairs, dtype, seed=0):
    """[((row, col), block)] with a seeded standard normal block for every pair,
    in order (a complex block draws its real part, then its imaginary part)."""
    import numpy as np

    rng = np.random.default_rng(seed)
    out = []
    for i, j in pairs:
        b = rng.standard_normal((sizes[i], sizes[j]))
        if np.dtype(dtype).kind == "c":
            b = b + 1j * rng.standard_normal((sizes[i], sizes[j]))
        out.append(((i, j), b.astype(dtype)))
    return out


def random_blocks(sizes, adj, dtype, seed=0):
    """One random block per (row, column) pair of the adjacency, keyed by global indices."""
    return dict(random_block_list(sizes, [(i, j) for i, row in enumerate(adj) for j in row], dtype, seed))


def dense_from_blocks(sizes, blocks, dtype):
    """The global dense matrix of a dict of blocks, built without the library."""
    import numpy as np

    off = np.concatenate([[0], np.cumsum(sizes)]).astype(int)
    dense = np.zeros((off[-1], off[-1]), dtype=dtype)
    for (i, j), b in blocks.items():
        dense[off[i]:off[i + 1], off[j]:off[j + 1]] = b
    return dense


def scalar_classes():
    """dtype, vector, multivector and matrix class of each scalar type, by name."""
    import numpy as np

    import lorix_core as lc

    return {
        "double": (np.float64, lc.DistVector_Double, lc.DistMultiVector_Double, lc.BlockSpMat_Double),
        "complex": (np.complex128, lc.DistVector_Complex, lc.DistMultiVector_Complex, lc.BlockSpMat_Complex),
    }


def matrix_from_dense(cls, graph, dense):
    """A matrix of class cls on graph holding the local dense frame `dense`."""
    m = cls(graph)
    m.from_dense(dense)
    return m


def serial_graph(sizes, adj, comm=None):
    """Graph over blocks of the given sizes with block row i adjacent to adj[i],
    split by construct_serial over comm (None: one process)."""
    import lorix_core as lc

    g = lc.DistGraph(comm)
    g.construct_serial(len(sizes), list(sizes), [list(a) for a in adj])
    return g


def matrix_from_blocks(cls, graph, blocks):
    """A matrix of class cls on graph with every block of the dict {(row, col): block}
    added (by global indices) and assembled."""
    m = cls(graph)
    for (i, j), b in blocks.items():
        m.add_block(i, j, b)
    m.assemble()
    return m


def full_serial_graph(sizes, comm=None):
    """Serial graph over blocks of the given sizes that stores every block
    (comm: e.g. MPI.COMM_SELF to build it on one rank of a parallel run)."""
    return serial_graph(sizes, [range(len(sizes))] * len(sizes), comm)


def scale_blocks(dense, offsets, indices, factor):
    """Copy of a global dense matrix with every block (r, c), r and c in
    indices, multiplied by factor (offsets: scalar offsets of the blocks)."""
    out = dense.copy()
    for r in set(indices):
        for c in set(indices):
            out[offsets[r]:offsets[r + 1], offsets[c]:offsets[c + 1]] *= factor
    return out


def even_graph(sizes, adj, comm=None, builder="serial"):
    """Graph over blocks of the given sizes split evenly over comm (None: one
    process), built by construct_serial or by construct_distributed with each
    rank passing its own rows of `adj`."""
    import lorix_core as lc

    if builder == "serial":
        return serial_graph(sizes, adj, comm)
    nprocs, rank = (1, 0) if comm is None else (comm.Get_size(), comm.Get_rank())
    q, r = divmod(len(sizes), nprocs)
    lo = rank * q + min(rank, r)
    hi = lo + q + (rank < r)
    g = lc.DistGraph(comm)
    g.construct_distributed(list(range(lo, hi)), list(sizes[lo:hi]), [list(a) for a in adj[lo:hi]])
    return g


def check_repeated_neighbours_change_nothing(comm, builder, scalar):
    """Builds one matrix on a graph whose rows list neighbours several times
    (in any order, as lattice-image neighbour lists do) and one on the graph
    without repeats; both must hold each block once and give the same values."""
    import numpy as np

    dtype, vcls, _, mcls = scalar_classes()[scalar]
    sizes = [2, 1, 3, 2, 1, 2, 3]
    n = len(sizes)
    plain = [sorted({(i - 1) % n, i, (i + 1) % n, (i + 3) % n}) for i in range(n)]
    repeated = [[(i + 3) % n, i, (i + 1) % n, i, (i - 1) % n, (i + 3) % n, (i + 1) % n, i] for i in range(n)]
    pairs = [(i, j) for i in range(n) for j in plain[i]]
    graphs = [even_graph(sizes, adj, comm, builder) for adj in (plain, repeated)]
    mats = []
    for g in graphs:
        m = mcls(g)
        ref = fill_blocks(m, pairs, sizes, dtype == np.complex128, seed=5)
        m.assemble()
        mats.append(m)
    A, B = mats
    g = graphs[0]
    assert graphs[1].block_sizes == g.block_sizes
    assert local_global_indices(graphs[1], n) == local_global_indices(g, n)
    owned = g.owned_global_indices
    # Storage: each block once, so the stored values are those of the blocks.
    expected_nnz = sum(sizes[i] * sizes[j] for i in owned for j in plain[i])
    assert A.local_nnz == B.local_nnz == expected_nnz
    np.testing.assert_array_equal(B.get_values(), A.get_values())
    assert len(B.get_values()) == expected_nnz
    off = np.concatenate([[0], np.cumsum(sizes)])
    for m, graph in zip(mats, graphs):
        np.testing.assert_array_equal(gather_dense(comm, graph, m.to_dense(), sizes), ref)
        for i in owned:
            for j in plain[i]:
                np.testing.assert_array_equal(m.get_block(graph.get_local_index(i), graph.get_local_index(j)),
                                              ref[off[i]:off[i + 1], off[j]:off[j + 1]])
        x, y = vcls(graph), vcls(graph)
        xg = np.arange(1, off[-1] + 1, dtype=dtype) * (1 - 0.5j if dtype == np.complex128 else 1)
        lo = off[owned[0]] if owned else 0
        np.asarray(x)[: x.local_size] = xg[lo:lo + x.local_size]
        m.mult(x, y)
        y_own = np.asarray(y)[: y.local_size].copy()
        y_all = y_own if comm is None else np.concatenate(comm.allgather(y_own))
        np.testing.assert_allclose(y_all, ref @ xg, rtol=1e-13, atol=1e-13)
