"""Shared helpers of the Python tests."""
import contextlib
import fcntl
import os
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent

# True inside scripts/sanitize.sh, whose runtime is preloaded into every process.
UNDER_SANITIZER = "asan" in os.environ.get("LD_PRELOAD", "")

MPI_ENV = {
    "OMPI_ALLOW_RUN_AS_ROOT": "1",
    "OMPI_ALLOW_RUN_AS_ROOT_CONFIRM": "1",
    "OMPI_MCA_rmaps_base_oversubscribe": "1",
    "OMPI_MCA_btl_vader_single_copy_mechanism": "none",
}


# A parallel run (pytest -n N, see conftest.py) shares N core slots among its
# workers: N files in one directory, each held by at most one process at a time
# (flock). A test holds the slots of its own worker process while it runs in
# it; a test that starts processes holds instead theirs, for as long as they
# run, so that the cores busy at once stay near N however the tests fall on
# the workers. Names "N:directory"; child processes do not inherit it (their
# parent holds their slots).
SLOTS = "LORIX_TEST_SLOTS"


class _Slots:
    PATIENCE = 10

    def __init__(self, spec):
        count, _, directory = spec.partition(":")
        self.gate = os.open(os.path.join(directory, "gate"), os.O_RDWR | os.O_CREAT)
        self.files = [os.open(os.path.join(directory, f"slot{i}"), os.O_RDWR | os.O_CREAT)
                      for i in range(int(count))]
        self.held = []

    def take(self, n):
        # All n at once when they are free, so that small requests pass a
        # large one that waits; a request that has waited PATIENCE seconds
        # keeps the gate and gathers slots as they come free, while no other
        # request takes any, so that it is not starved. Nobody waits at the
        # gate holding a slot, so no two requests wait for each other.
        since = time.monotonic()
        while True:
            fcntl.flock(self.gate, fcntl.LOCK_EX)
            try:
                patient = time.monotonic() - since < self.PATIENCE
                while True:
                    for fd in self.files:
                        if len(self.held) < n and fd not in self.held:
                            try:
                                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                                self.held.append(fd)
                            except BlockingIOError:
                                pass
                    if len(self.held) == n:
                        return
                    if patient:
                        self.release()
                        break
                    time.sleep(0.05)
            finally:
                fcntl.flock(self.gate, fcntl.LOCK_UN)
            time.sleep(0.05)

    def release(self):
        for fd in self.held:
            fcntl.flock(fd, fcntl.LOCK_UN)
        self.held = []


_slots = None


@contextlib.contextmanager
def cores(n):
    """Holds n of a parallel run's core slots (all of them when n is more)
    while the block runs, in place of what this process held before; does
    nothing outside a parallel run."""
    global _slots
    spec = os.environ.get(SLOTS)
    if not spec:
        yield
        return
    if _slots is None:
        _slots = _Slots(spec)
    before = len(_slots.held)
    _slots.release()
    _slots.take(min(max(n, 1), len(_slots.files)))
    try:
        yield
    finally:
        _slots.release()
        if before:
            _slots.take(before)


def process_slots(env):
    """The core slots of one fresh process with environment `env`: one for
    every two OpenMP threads it runs (OMP_NUM_THREADS, its first level; else
    a thread per core), at least one. An MPI rank keeps its core busy even
    while it waits, and a second thread adds work only inside parallel
    regions: here a 3-rank run on two threads a rank keeps about 4 cores
    busy, on one thread about 2.5."""
    try:
        threads = max(1, int(env.get("OMP_NUM_THREADS", "").split(",")[0]))
    except ValueError:
        threads = len(os.sched_getaffinity(0))
    return (threads + 1) // 2


def virtual_memory_bytes():
    """This process's mapped address space (VmSize), what RLIMIT_AS caps."""
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmSize in /proc/self/status")


def call_under_memory_cap(comm, capped, headroom, call):
    """Calls `call` on every rank of `comm`, with rank `capped`'s address
    space capped `headroom` bytes above what it has mapped; returns ["ok"] or
    [exception type, message].

    Threaded calls come first, before the cap: the first parallel region of
    a process allocates the threads' runtime state, and OpenBLAS allocates a
    buffer for each BLAS call that overlaps others (an allocation it retries
    forever when memory is out). Here every thread makes long BLAS calls at
    once; the calls under the cap avoid BLAS all the same."""
    import resource

    import numpy as np
    from mpi4py import MPI

    import lorix_core as lc

    n = 8  # blocks, one or more per thread
    g = lc.DistGraph(MPI.COMM_SELF)
    g.construct_serial(n, [400] * n, [[i] for i in range(n)])
    A = lc.BlockSpMat_Double(g)
    for i in range(n):
        A.add_block(i, i, np.ones((400, 400)))
    A.assemble()
    A.spmm_self(0.0)
    comm.Barrier()
    hard = resource.getrlimit(resource.RLIMIT_AS)[1]
    try:
        if comm.rank == capped:
            resource.setrlimit(resource.RLIMIT_AS, (virtual_memory_bytes() + headroom, hard))
        try:
            call()
            return ["ok"]
        except Exception as e:  # noqa: BLE001 - the type is the point
            return [type(e).__name__, str(e)]
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (hard, hard))

def run_python(code_or_args, nprocs=None, timeout=120, env=None):
    """Runs Python in a fresh interpreter (under mpirun -n nprocs when given).

    Returns the CompletedProcess; a hang past `timeout` seconds fails the test
    instead of blocking the run. A variable given as None in `env` is removed.
    LORIX_TEST_TIMEOUT_SCALE multiplies the timeout, for runs that are slow as
    a whole (scripts/sanitize.sh). In a parallel run the processes take their
    core slots first (the wait is not part of the timeout).
    """
    args = code_or_args if isinstance(code_or_args, list) else ["-c", code_or_args]
    cmd = [sys.executable] + args
    if nprocs is not None:
        cmd = ["mpirun", "--oversubscribe", "-n", str(nprocs)] + cmd
    full_env = dict(os.environ)
    full_env.update(MPI_ENV)
    full_env.setdefault("OMP_NUM_THREADS", "2")
    # The children run as in a serial run: they take no slots (their parent
    # holds them), and a pytest session among them is no xdist worker.
    for name in [n for n in full_env if n == SLOTS or n.startswith("PYTEST_XDIST_")]:
        del full_env[name]
    for name, value in (env or {}).items():
        if value is None:
            full_env.pop(name, None)
        else:
            full_env[name] = value
    timeout *= float(os.environ.get("LORIX_TEST_TIMEOUT_SCALE", "1"))
    with cores((nprocs or 1) * process_slots(full_env)):
        return subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, env=full_env, cwd=ROOT)


def capped_job_result(script, args, timeout):
    """Runs tests/<script> on three processes (a call_under_memory_cap job)
    and returns the JSON object rank 0 printed last, once every rank has
    reported the same outcome ("outcomes": one per rank)."""
    import json

    proc = run_python([str(ROOT / "tests" / script), *map(str, args)], nprocs=3, timeout=timeout)
    assert proc.returncode == 0, proc.stderr[-4000:]
    result = json.loads(proc.stdout.strip().splitlines()[-1])
    outcomes = result["outcomes"]
    assert len(outcomes) == 3 and all(o == outcomes[0] for o in outcomes), outcomes
    return result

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


def image_edges(pos, cell, radii):
    """Every neighbour pair (i, j, shift) of atoms in a periodic cell, by brute
    force over lattice shifts: |pos[j] + shift @ cell - pos[i]| <= radii[i] +
    radii[j] + 1e-9, an atom with itself at shift (0, 0, 0) excluded. Sorted."""
    import itertools

    import numpy as np

    pos, cell, radii = np.asarray(pos, float), np.asarray(cell, float), np.asarray(radii, float)
    volume = abs(np.linalg.det(cell))
    heights = [volume / np.linalg.norm(np.cross(cell[(a + 1) % 3], cell[(a + 2) % 3])) for a in range(3)]
    frac = np.linalg.solve(cell.T, pos.T).T
    spread = int(np.ceil(np.ptp(frac, axis=0).max(initial=0.0)))  # atoms a little outside the cell
    reach = int(np.ceil(2 * radii.max(initial=0.0) / min(heights))) + spread + 1
    out = []
    for shift in itertools.product(range(-reach, reach + 1), repeat=3):
        disp = pos[None, :, :] + (np.array(shift) @ cell)[None, None, :] - pos[:, None, :]
        near = np.linalg.norm(disp, axis=2) <= radii[:, None] + radii[None, :] + 1e-9
        for i, j in zip(*np.nonzero(near)):
            if i != j or any(shift):
                out.append((int(i), int(j), tuple(int(s) for s in shift)))
    return sorted(out)


def hermitian_image_blocks(edges, sizes, seed=0):
    """{(i, j, shift): block}: a seeded random block for every edge and an on-site
    block per atom, with H_{-R}(j, i) = H_R(i, j).T, so that every Bloch sum
    is Hermitian."""
    import numpy as np

    rng = np.random.default_rng(seed)
    blocks = {}
    for i in range(len(sizes)):
        b = rng.standard_normal((sizes[i], sizes[i]))
        blocks[(i, i, (0, 0, 0))] = b + b.T
    for i, j, s in edges:
        if (i, j, s) in blocks:
            continue
        b = rng.standard_normal((sizes[i], sizes[j]))
        blocks[(i, j, s)] = b
        blocks[(j, i, tuple(-x for x in s))] = b.T.copy()
    return blocks


def bloch_reference(blocks, sizes, k, pos=None, cell=None):
    """The dense Bloch matrix sum_R exp(-2 pi i k.R) H_R from {(i, j, R): block},
    built without the library; with pos and cell each block also takes
    exp(-2 pi i k.f), f = solve(cell.T, pos[j] - pos[i])."""
    import numpy as np

    off = np.concatenate([[0], np.cumsum(sizes)]).astype(int)
    out = np.zeros((off[-1], off[-1]), dtype=complex)
    k = np.asarray(k, float)
    for (i, j, shift), b in blocks.items():
        cycles = k @ np.asarray(shift, float)
        if pos is not None:
            cycles += k @ np.linalg.solve(np.asarray(cell, float).T, np.asarray(pos[j]) - np.asarray(pos[i]))
        out[off[i]:off[i + 1], off[j]:off[j + 1]] += np.exp(-2j * np.pi * cycles) * b
    return out


# Structures for the atomic tests: name -> (cell rows, periodic flags, atoms,
# radius per atomic number, fractional moves of the first atoms). The moves
# put atoms outside the cell (whole cells on periodic axes).
TRICLINIC = [[6.1, 0.4, -0.3], [0.8, 5.2, 0.2], [-0.5, 0.6, 7.3]]
ATOMIC_CASES = {
    "triclinic": (TRICLINIC, [True, True, True], 60, {1: 1.2, 8: 1.7, 26: 2.1}, []),
    "two_periodic": (TRICLINIC, [True, True, False], 50, {1: 1.4, 8: 2.0}, [[0, 0, -0.4], [0, 0, 1.6]]),
    "one_periodic": (TRICLINIC, [False, True, False], 50, {1: 1.5, 8: 1.9}, [[-0.3, 0, 0]]),
    "outside": (TRICLINIC, [True, True, True], 50, {1: 1.3, 8: 1.9}, [[1, 0, 0], [-1, 2, 0], [0, 0, -3]]),
    # a and b swapped: a negative determinant
    "left_handed": ([TRICLINIC[1], TRICLINIC[0], TRICLINIC[2]], [True, True, True], 50,
                    {1: 1.3, 8: 1.8, 26: 2.0}, [[1, 0, 0], [0, -2, 0]]),
    # cells wider than twice every radii sum: each neighbour through one image
    "wide": ([[2.2 * v for v in r] for r in TRICLINIC], [True, True, True], 150, {1: 1.2, 8: 1.7, 26: 2.1},
             [[1, 0, 0], [0, -1, 0], [0, 0, 2], [-1e-17, 0, 0]]),
    "wide_left_two_periodic": ([[2.2 * v for v in r] for r in (TRICLINIC[1], TRICLINIC[0], TRICLINIC[2])],
                               [True, False, True], 150, {1: 1.3, 8: 2.0}, [[-1, 0, 0], [0, 1.3, 0]]),
    # radii sums longer than the cell: neighbours through several images
    "images": ([[2.1, 0, 0], [0.3, 2.4, 0], [0.1, 0.2, 2.2]], [True, True, True], 6, {1: 1.6, 8: 2.3}, []),
}


def atomic_structure(name, seed=5):
    """pos, z, cell, pbc, radius per atomic number and r_max (by type) of a case."""
    import numpy as np

    cell, pbc, n, radius, moves = ATOMIC_CASES[name]
    cell = np.array(cell, dtype=float)
    rng = np.random.default_rng(seed)
    frac = rng.random((n, 3))
    for k, m in enumerate(moves):
        frac[k] += m
    species = sorted(radius)
    z = np.array([species[i % len(species)] for i in range(n)], dtype=np.int32)
    return frac @ cell, z, cell, list(pbc), radius, [radius[s] for s in species]


def ase_edge_map(pos, z, cell, pbc, radius):
    """{(i, j): shift} from ASE's neighbor_list with cutoffs r_i + r_j: every
    neighbour pair once, with its smallest image shift in lexicographic order,
    and (i, i): (0, 0, 0) for every atom."""
    from ase import Atoms
    from ase.neighborlist import neighbor_list

    atoms = Atoms(numbers=z, positions=pos, cell=cell, pbc=pbc)
    i, j, S = neighbor_list("ijS", atoms, [radius[k] for k in z.tolist()])
    out = {(k, k): (0, 0, 0) for k in range(len(z))}
    for a, b, s in zip(i.tolist(), j.tolist(), map(tuple, S.tolist())):
        if a != b:
            out[(a, b)] = min(out.get((a, b), s), s)
    return out


def ase_edge_set(pos, z, cell, pbc, radius):
    """Every (i, j, shift) of ASE's neighbor_list with cutoffs r_i + r_j."""
    from ase import Atoms
    from ase.neighborlist import neighbor_list

    atoms = Atoms(numbers=z, positions=pos, cell=cell, pbc=pbc)
    i, j, S = neighbor_list("ijS", atoms, [radius[k] for k in z.tolist()])
    return set(zip(i.tolist(), j.tolist(), map(tuple, S.tolist())))


def atomic_inputs_by_global(data, comm=None):
    """Input index of every global atom, from every rank's owned atoms."""
    mine = list(zip(data.graph.owned_global_indices, data.atom_indices.tolist()))
    parts = [mine] if comm is None else comm.allgather(mine)
    table = dict(p for part in parts for p in part)
    return [table[g] for g in range(len(table))]


def atomic_edge_map(data, comm=None):
    """{(input i, input j): shift} of edge_index and edge_shift over all ranks,
    checking that no pair appears twice."""
    inputs = atomic_inputs_by_global(data, comm)
    gids = local_global_indices(data.graph, len(inputs))
    ei, es = data.edge_index, data.edge_shift
    mine = [((inputs[gids[a]], inputs[gids[b]]), tuple(s)) for a, b, s in zip(ei[0], ei[1], es.tolist())]
    parts = [mine] if comm is None else comm.allgather(mine)
    pairs = [p for part in parts for p in part]
    out = dict(pairs)
    assert len(out) == len(pairs), "a pair of edge_index appears twice"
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


def op(dense, trans):
    """dense, or its conjugate transpose when trans is set."""
    return dense.conj().T if trans else dense


def op_pattern(adj, trans):
    """The (row, col) blocks of an adjacency, transposed when trans is set."""
    pattern = {(i, j) for i, row in enumerate(adj) for j in row}
    return {(j, i) for i, j in pattern} if trans else pattern


def product_pattern(pattern_a, pattern_b):
    """The blocks (i, j) that some product of a block (i, k) and a block (k, j) reaches."""
    return {(i, j) for i, k in pattern_a for k2, j in pattern_b if k == k2}


def graded(blocks, seed):
    """The blocks scaled by seeded factors from 1 down to 1e-3, so that norm
    thresholds fall between them."""
    import numpy as np

    rng = np.random.default_rng(seed)
    return {key: b * 10.0 ** -rng.uniform(0, 3) for key, b in blocks.items()}


def spmm_reference(dense_a, pattern_a, dense_b, pattern_b, sizes, threshold):
    """The sparse product by its three threshold tests, in plain loops over the
    stored blocks (patterns: sets of (row, col)): column j of row i is kept when
    sum_k ||A_ik|| ||B_kj|| > threshold; a product A_ik B_kj is added unless
    threshold / (blocks in A's row i) > ||A_ik|| ||B_kj||; for a positive (or
    NaN) threshold a block stays when its norm is at least the threshold.
    Returns the dense result and the set of its blocks."""
    import numpy as np

    off = np.concatenate([[0], np.cumsum(sizes)]).astype(int)
    blk = lambda d, i, j: d[off[i]:off[i + 1], off[j]:off[j + 1]]
    rows_a = {i: sorted(k for r, k in pattern_a if r == i) for i in range(len(sizes))}
    rows_b = {k: sorted(j for r, j in pattern_b if r == k) for k in range(len(sizes))}
    out = np.zeros((off[-1], off[-1]), dtype=np.result_type(dense_a, dense_b))
    kept = set()
    for i in range(len(sizes)):
        estimate = {}
        for k in rows_a[i]:
            a = np.linalg.norm(blk(dense_a, i, k))
            for j in rows_b[k]:
                estimate[j] = estimate.get(j, 0.0) + np.linalg.norm(blk(dense_b, k, j)) * a
        for j, e in estimate.items():
            if not e > threshold:
                continue
            value = np.zeros((sizes[i], sizes[j]), dtype=out.dtype)
            for k in rows_a[i]:
                if j not in rows_b[k]:
                    continue
                a, b = blk(dense_a, i, k), blk(dense_b, k, j)
                if threshold / len(rows_a[i]) > np.linalg.norm(a) * np.linalg.norm(b):
                    continue
                value = value + a @ b
            if not threshold <= 0 and not np.linalg.norm(value) >= threshold:
                continue
            kept.add((i, j))
            out[off[i]:off[i + 1], off[j]:off[j + 1]] = value
    return out, kept


def check_threshold_bound(got, pattern, exact, sizes, threshold, rtol=1e-12):
    """What the three threshold tests allow of a product computed with a
    positive threshold: every stored block has norm >= threshold and differs
    from the exact block by less than the threshold (its skipped products,
    each below threshold / (blocks in the row of A), at most one per block of
    that row); an absent block has exact norm below twice the threshold
    (dropped by its estimate, or by the filter after skips)."""
    import numpy as np

    off = np.concatenate([[0], np.cumsum(sizes)]).astype(int)
    slack = rtol * max(1.0, np.abs(exact).max())
    for i in range(len(sizes)):
        for j in range(len(sizes)):
            g = got[off[i]:off[i + 1], off[j]:off[j + 1]]
            e = exact[off[i]:off[i + 1], off[j]:off[j + 1]]
            if (i, j) in pattern:
                assert np.linalg.norm(g) >= threshold, (i, j)
                assert np.linalg.norm(g - e) < threshold + slack, (i, j)
            else:
                assert not g.any(), (i, j)
                assert np.linalg.norm(e) < 2 * threshold + slack, (i, j)


def threshold_between_block_norms(dense, sizes, fraction):
    """A threshold halfway between two neighbouring nonzero block norms of
    dense, about `fraction` of the way up, so that no block sits on it."""
    import numpy as np

    off = np.concatenate([[0], np.cumsum(sizes)]).astype(int)
    n = len(sizes)
    norms = sorted({np.linalg.norm(dense[off[i]:off[i + 1], off[j]:off[j + 1]]) for i in range(n) for j in range(n)} - {0.0})
    k = max(1, int(fraction * len(norms)))
    return float((norms[k - 1] + norms[k]) / 2)


def check_thresholded_product(got, kept, dense_a, pattern_a, dense_b, pattern_b, sizes, threshold):
    """A product computed with a threshold (global dense result and set of its
    blocks) against spmm_reference, and, for a positive threshold, against the
    bound of check_threshold_bound."""
    import numpy as np

    ref, ref_kept = spmm_reference(dense_a, pattern_a, dense_b, pattern_b, sizes, threshold)
    assert kept == ref_kept
    np.testing.assert_allclose(got, ref, rtol=1e-12, atol=1e-12 * max(np.abs(ref).max(), 1e-300))
    if threshold > 0:
        check_threshold_bound(got, kept, dense_a @ dense_b, sizes, threshold)


# The extreme-input table of from_points: a fixed structure with its cell,
# positions and radii scaled by magnitudes from 1e-300 to 1e300.
EXTREME_CELL = [[1.0, 0.0, 0.0], [0.1, 1.0, 0.0], [0.2, 0.1, 1.0]]  # determinant 1
# Digits to the last bit, so that positions scaled by 1e8 do not fall on
# the lattice (and so on each other's images).
EXTREME_POS = [[0.1414213562373095, 0.2718281828459045, 0.3141592653589793],
               [0.6180339887498949, 0.1732050807568877, 0.2236067977499790],
               [0.3010299956639812, 0.6931471805599453, 0.5772156649015329],
               [0.8660254037844386, 0.7071067811865476, 0.9189385332046727]]
EXTREME_Z = [1, 1, 8, 8]
EXTREME_RADII = [0.3, 0.5]  # per type, times the radius magnitude
MAGNITUDES = [-300, -100, -8, 0, 8, 100, 300]  # decimal exponents


def extreme_cases():
    """(cell, pos, radius exponents, periodic): every combination."""
    import itertools

    table = [(c, p, r, per) for c, p, r in itertools.product(MAGNITUDES, repeat=3) for per in (False, True)]
    # Cells whose widths once overflowed to zero, or whose determinant does.
    return table + [(80, 80, 80, True), (90, 0, 89, True), (200, 0, 0, False), (200, 200, 200, True)]


def extreme_expectation(c, p, r, periodic):
    """The outcome the rules give, from the exponents alone: None for a
    result, else a fragment of the ValueError message. The volume is 10^(3c);
    along periodic axes the atoms lie about 10^(p - c) cells out and the
    radii reach about 10^(r - c) cells in every direction."""
    if 3 * c < -8:
        return "Cell volume is too small"
    if 3 * c > 308:
        return "Cell determinant is not finite"
    if periodic and p - c > 8.7:  # 2^29 cells
        return "cells outside the cell"
    if periodic and r - c >= 8:
        return "lattice images"
    return None


def extreme_case_id(case):
    c, p, r, periodic = case
    return f"c{c}-p{p}-r{r}-{'pbc' if periodic else 'vacuum'}"


def _scaled(x, e):
    import numpy as np

    return np.ldexp(np.asarray(x, float), -e)


def extreme_reference_pairs(pos, cell, radii, periodic, types):
    """(must, may): the pairs (i, j) with an image within r_i + r_j + 1e-9,
    by brute force over the lattice shifts around the nearest one, computed on
    values scaled by one power of two (so that nothing overflows); `must`
    holds the pairs inside the bound by a margin, `may` also those near it."""
    import itertools

    import numpy as np

    pos, cell, radii = np.asarray(pos, float), np.asarray(cell, float), np.asarray(radii, float)
    big = max(np.abs(pos).max(), np.abs(cell).max(), radii.max(), 1.0)
    e = int(np.frexp(big)[1])
    P, C = _scaled(pos, e), _scaled(cell, e)
    bound = _scaled(radii[types][:, None] + radii[types][None, :], e) + _scaled(1e-9, e)
    frac, reach = np.zeros_like(P), [0, 0, 0]
    if any(periodic):
        frac = np.linalg.solve(C.T, P.T).T
        for a in np.nonzero(periodic)[0]:
            width = abs(np.linalg.det(C)) / np.linalg.norm(np.cross(C[(a + 1) % 3], C[(a + 2) % 3]))
            reach[a] = int(np.ceil(bound.max() / width)) + 2
    must, may = set(), set()
    n = len(pos)
    # Every shift of the box around the nearest image at once, per pair.
    box = np.array(list(itertools.product(*[range(-k, k + 1) for k in reach])), float)
    row_sums = np.abs(C).sum(axis=1)
    for i, j in itertools.product(range(n), repeat=2):
        base = np.where(periodic, -np.round(frac[j] - frac[i]), 0.0)
        shifts = base + box
        if i == j:
            shifts = shifts[shifts.any(axis=1)]
        dist = np.linalg.norm(P[j] - P[i] + shifts @ C, axis=1)
        # Rounding of the terms of the distance, and more.
        slack = 1e-6 * bound[i, j] + 1e-13 * (np.abs(P[[i, j]]).sum() + np.abs(shifts) @ row_sums)
        if (dist <= bound[i, j] + slack).any():
            may.add((i, j))
        if (dist <= bound[i, j] - slack).any():
            must.add((i, j))
    return must, may


def check_extreme_case(case, comm=None):
    """Runs one case of the table (collectively when comm is given) and checks
    its outcome: the expected ValueError, or pairs equal to the brute force."""
    import numpy as np
    import pytest

    import lorix_core as lc

    c, p, r, periodic = case
    cell = np.array(EXTREME_CELL) * 10.0 ** c
    pos = np.array(EXTREME_POS) * 10.0 ** p
    radii = np.array(EXTREME_RADII) * 10.0 ** r
    want = extreme_expectation(c, p, r, periodic)
    args = (pos, EXTREME_Z, cell, periodic, radii, [])
    if want is not None:
        with pytest.raises(ValueError, match=want):
            lc.AtomicData.from_points(*args, comm=comm)
        return
    data = lc.AtomicData.from_points(*args, comm=comm)
    got = set(atomic_edge_map(data, comm))
    types = np.searchsorted(np.unique(EXTREME_Z), EXTREME_Z)
    must, may = extreme_reference_pairs(pos, cell, radii, [periodic] * 3, types)
    diagonal = {(i, i) for i in range(len(pos))}
    assert must | diagonal <= got <= may | diagonal


# Structures with an outlier: a far atom or a long cell vector whose own
# rounding once widened the search along every axis. name -> (cell, pbc,
# radius, main atoms (fractions of `box`), box, far atoms, translation that
# brings the far atoms next to the origin, reference cell). The reference is
# ASE on each group alone in the reference cell, whose other images are out of
# reach as in the given one.
def outlier_cases():
    import numpy as np

    rng = np.random.default_rng(11)
    side = (2000 / 0.1) ** (1 / 3)
    slab, slab_cell = rng.random((40, 3)) * [3, 3, 10], np.diag([3.0, 3.0, 10.0])
    return {
        "long_cell_1e50": (np.diag([1e50, 1.0, 1.0]), [True] * 3, 0.3, rng.random((6, 3)) * [3, 1, 1],
                           np.c_[np.full(3, 5e49), rng.random((3, 2))], [-5e49, 0, 0], np.diag([100.0, 1, 1])),
        "slab_far_1e20": (slab_cell, [True, True, False], 1.0, slab[:9], [[1.0, 2.0, 1e20]], [0, 0, -1e20], slab_cell),
        "slab_far_1e16": (slab_cell, [True, True, False], 1.0, slab, [[1.0, 2.0, 1e16], [1.5, 2.5, 1e16 + 2]],
                          [0, 0, -1e16], slab_cell),
        "long_cell_1e16": (np.diag([1e16, 3.0, 3.0]), [True] * 3, 1.0, rng.random((8, 3)) * [5, 3, 3],
                           [[7e15, 0.5, 0.5], [7e15 + 1, 1.0, 2.9]], [-7e15, 0, 0], np.diag([100.0, 3, 3])),
        "vacuum_far_1e300": (np.eye(3) * side, False, 1.5, rng.random((2000, 3)) * side, [[1e300, 1.0, 1.0]],
                             [-1e300, 0, 0], np.eye(3) * side),
    }


def check_outlier_case(name, comm=None):
    """from_points on one outlier case (collectively when comm is given)
    against ASE on the main and the far atoms apart."""
    import numpy as np

    import lorix_core as lc

    cell, pbc, radius, main, far, move, ref_cell = outlier_cases()[name]
    main, far = np.asarray(main, float), np.asarray(far, float)
    pos = np.vstack([main, far])
    z = np.ones(len(pos), np.int32)
    data = lc.AtomicData.from_points(pos, z, cell, pbc, [radius], [], comm=comm)
    flags = [bool(pbc)] * 3 if isinstance(pbc, bool) else pbc
    want = ase_edge_map(main, z[:len(main)], ref_cell, flags, {1: radius})
    n = len(main)
    for (i, j), s in ase_edge_map(far + np.asarray(move), z[:len(far)], ref_cell, flags, {1: radius}).items():
        want[(i + n, j + n)] = s
    assert atomic_edge_map(data, comm) == want


def json_objects(text):
    """Every JSON object in `text`, in order: the ranks' lines that mpirun
    forwards can arrive joined on one line."""
    import json

    decoder, found, at = json.JSONDecoder(), [], 0
    while (at := text.find("{", at)) >= 0:
        obj, at = decoder.raw_decode(text, at)
        found.append(obj)
    return found


class Unprintable(Exception):
    """An exception whose text cannot be had: str() of it raises another of its kind."""

    def __str__(self):
        raise Unprintable()


# Exceptions whose text cannot be read, by name: "unprintable", and a text with
# a lone surrogate (as text decoded with surrogateescape has), which UTF-8
# cannot hold.
UNREADABLE_ERRORS = {"unprintable": Unprintable, "surrogate": lambda: ValueError("bad \ud800 value")}


class ClaimingList(list):
    """A list whose len() raises `failure` or claims `length` items."""

    def __init__(self, items, length=None, failure=None):
        super().__init__(items)
        self.length, self.failure = length, failure

    def __len__(self):
        if self.failure is not None:
            raise self.failure
        return self.length


class FailingFloat:
    """A value whose conversion to float raises `failure`."""

    def __init__(self, failure):
        self.failure = failure

    def __float__(self):
        raise self.failure


class FailingIndex:
    """A value whose conversion to an index raises `failure`."""

    def __init__(self, failure):
        self.failure = failure

    def __index__(self):
        raise self.failure


class FailingArray:
    """An array-like whose __array__ raises `failure` (a block read from a missing file)."""

    def __init__(self, failure):
        self.failure = failure

    def __array__(self, dtype=None, copy=None):
        raise self.failure


def rows_then_failure(failure, rows):
    """A generator of `rows` adjacency rows [0] that then raises `failure`."""
    yield from [[0]] * rows
    raise failure


class Stop(BaseException):
    """A BaseException of the script's own, as KeyboardInterrupt is one."""
