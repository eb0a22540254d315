"""One run of test_allocation_failure.py on three processes: the collective
entry named by argv[1] is called with the address space of one rank (argv[3],
rank 1 by default) capped argv[2] MiB above what it has mapped, so that an
allocation of that rank fails inside the call (the others have all the
memory they need). A new matrix
reserves a 32 MiB page wherever it stores a block, so spmf under a cap of
more than 34 MiB gets its result and fails inside a batch, where each
atom's neighbourhood is a dense array of 768 x 768 values per thread.

Rank 0 prints one JSON object: "outcomes", each rank's ["ok"] or [exception
type, message], and "in_step", whether a collective call made afterwards on
every rank gave the right result.
"""
import json
import sys
from functools import partial

import numpy as np
from mpi4py import MPI

import lorix_core as lc
from helpers import call_under_memory_cap

comm = MPI.COMM_WORLD
rank = comm.rank
assert comm.size == 3
CAPPED = int(sys.argv[3]) if len(sys.argv) > 3 else 1
MiB = 1 << 20


def graph(owned, sizes, adj):
    g = lc.DistGraph(comm)
    g.construct_distributed(owned, sizes, adj)
    return g


def one_block_each(sizes, adj):
    """Block r of sizes[r] scalars owned by rank r, its row coupling to adj[r]."""
    return graph([rank], [sizes[rank]], [adj[rank]])


def vector_on(g, cls=lc.DistVector_Double, *k):
    v = cls(g, *k)
    v.set_constant(1.0)
    return v


# The star: block 1 (rank 1's) has 2 M scalars, the blocks of ranks 0 and 2
# have one, and both couple to block 1. Rank 1 sends 32 MB of every vector
# to them and receives 32 MB of their partial sums; a vector on a graph
# without ghosts grows to a new 16 MB storage on rank 1 when it is moved
# onto the star. Its matrix has blocks of 1 x 1, 1 x 2 M and 2 M x 1.
BIG = 2_000_000
STAR = ([1, BIG, 1], [[0, 1], [0, 2], [1, 2]])
# Wide multivectors: 2 M columns of one row per rank.
WIDE = 2_000_000


def star():
    return one_block_each(*STAR)


def star_operator():
    g = star()
    A = lc.BlockSpMat_Double(g)
    for j in STAR[1][rank]:
        A.add_block(rank, j, np.full((STAR[0][rank], STAR[0][j]), 0.5))
    A.assemble()
    return g, A


# The comb, for the adjoint products: ranks 0 and 2 own one block of one
# scalar whose row couples to every block of rank 1, 250 000 blocks of 8
# scalars with empty rows. Each adds 16 MB of partial sums into rank 1's
# blocks; every block is 1 x 8, within the fixed-size kernels (a BLAS call
# under the cap could stop in OpenBLAS's allocation of a buffer).
TEETH = 250_000


def comb_operator():
    teeth = list(range(1, 1 + TEETH))
    if rank == 1:
        g = graph(teeth, [8] * TEETH, [[] for _ in teeth])
    else:
        g = graph([0 if rank == 0 else 1 + TEETH], [1], [teeth])
    A = lc.BlockSpMat_Double(g)
    if rank != 1:
        A.from_dense(np.full((1, 1 + 8 * TEETH), 0.5))
    return g, A


def wide():
    return vector_on(one_block_each([1, 1, 1], [[], [], []]), lc.DistMultiVector_Double, WIDE)


# Block matrices of 6 blocks, two rows per rank, symmetric (block (j, i) is
# block (i, j) transposed). A new matrix reserves a 32 MiB page on every
# rank where it stores a block, far above the headroom.
N = 6
RING = [sorted({(i - 1) % N, i, (i + 1) % N}) for i in range(N)]


def ring_matrix(size=256, adj=RING, seed=0):
    g = lc.DistGraph(comm)
    g.construct_serial(N, [size] * N, adj)
    A = lc.BlockSpMat_Double(g)
    rng = np.random.default_rng(seed)
    blocks = {}
    for i in range(N):
        for j in adj[i]:
            b = rng.standard_normal((size, size)) / size
            blocks[(i, j)] = blocks[(j, i)].T if (j, i) in blocks else (b + b.T) / 2 if i == j else b
    for i in g.owned_global_indices:
        for j in adj[i]:
            A.add_block(i, j, blocks[(i, j)])
    A.assemble()
    return A


def iron_atoms(norb):
    """The two atoms of a bcc iron cell and a third between them, one per rank."""
    a = 2.87
    pos = np.array([[0.0, 0.0, 0.0], [0.5, 0.5, 0.5], [0.25, 0.25, 0.75]]) * a if rank == 0 else np.zeros((0, 3))
    z = [26, 26, 26] if rank == 0 else []
    return lc.AtomicData.from_points(pos, z, np.eye(3) * a, True, [2.6], [norb], comm)


# ---- The entries: each builds its inputs and returns the call to make
# under the cap.

def e_graph_on_own_comm():
    own = comm.Dup()
    return lambda: lc.DistGraph(own)


def e_dot():
    v = vector_on(star())
    return lambda: v.dot(v)


def e_bdot():
    X = wide()
    return lambda: X.bdot(X)


def e_construct_serial():
    # Rank 1's first row couples to every row: 200 000 ghosts, with their
    # map entries, block sizes and exchange lists. Only rank 0's lists are
    # read: capped, rank 0 runs short while it converts them.
    n = 300_000
    g = lc.DistGraph(comm)
    adj, sizes = [], []
    if rank == 0:
        adj, sizes = [[i] for i in range(n)], [1] * n
        adj[n // 3] = list(range(n))
    return lambda: g.construct_serial(n, sizes, adj)


def e_construct_distributed():
    n = 300_000
    owned = list(range(rank * n // 3, (rank + 1) * n // 3))
    adj = [[i] for i in owned]
    if rank == 1:
        adj[0] = list(range(n))
    g = lc.DistGraph(comm)
    return lambda: g.construct_distributed(owned, [1] * len(owned), adj)


def e_mult():
    # x and y live on a graph without ghosts and are moved onto the star.
    g, A = star_operator()
    plain = one_block_each(STAR[0], [[], [], []])
    x, y = vector_on(plain), vector_on(plain)
    return lambda: A.mult(x, y)


def adjoint_product(method, *cls_and_k):
    g, A = comb_operator()
    x, y = vector_on(g, *cls_and_k), vector_on(g, *cls_and_k)
    return lambda: getattr(A, method)(x, y)


def e_mult_dense():
    # Rank 1's block row of 2 M scalars needs a 16 MB tile per thread.
    g, A = star_operator()
    X, Y = vector_on(g, lc.DistMultiVector_Double, 1), vector_on(g, lc.DistMultiVector_Double, 1)
    return lambda: A.mult_dense(X, Y)


def e_moved_from_star(method, viewed, *cls_and_k):
    # x and y live on the star and are moved onto a graph without ghosts,
    # where a matrix without blocks multiplies them: their storage fits. A
    # view of x holds its storage, so x moves to a new storage of 16 MB on
    # rank 1; without a view both are re-laid in place.
    plain = one_block_each(STAR[0], [[], [], []])
    A = lc.BlockSpMat_Double(plain)
    A.assemble()
    x, y = vector_on(star(), *cls_and_k), vector_on(star(), *cls_and_k)
    view = np.asarray(x) if viewed else None
    shape = np.asarray(x).shape

    def call():
        try:
            getattr(A, method)(x, y)
        except MemoryError:
            # The refused move left x as it was.
            now = np.asarray(x)
            assert now.shape == shape and now.ravel()[0] == 1.0 and view.ravel()[0] == 1.0, "x changed"
            raise

    return call


def e_assemble():
    # Rank 0 stages two 8 MB blocks of rank 1's row, which rank 1 receives.
    g = lc.DistGraph(comm)
    g.construct_serial(3, [1024] * 3, [[0, 1, 2]] * 3)
    A = lc.BlockSpMat_Double(g)
    if rank == 0:
        A.add_block(1, 0, np.ones((1024, 1024)))
        A.add_block(1, 2, np.ones((1024, 1024)))
    return A.assemble


def e_axpy():
    # X stores every block: the sum moves A onto the union, whose 6 new
    # blocks of 8 MB on rank 1 need new pages.
    A = ring_matrix(1024, [[i] for i in range(N)])
    X = ring_matrix(1024, [list(range(N))] * N, seed=1)
    return lambda: A.axpy(0.5, X)


def e_add():
    A = ring_matrix()
    C = A.duplicate(False)  # on A's graph
    return lambda: A.add(C, 1.0, 2.0)


def e_filter_blocks():
    # Rank 1 owns 300 000 one-scalar blocks: the compacted structure and the
    # new graph's lists take far more than the headroom.
    counts = [1, 300_000, 1]
    first = sum(counts[:rank])
    owned = list(range(first, first + counts[rank]))
    A = lc.BlockSpMat_Double(graph(owned, [1] * len(owned), [[i] for i in owned]))
    return lambda: A.filter_blocks(1.0)


def e_insert_submatrix():
    # Every rank writes every block of the submatrix: rank 1 stages the 12
    # blocks of the rows of ranks 0 and 2 (2 MB each) for their owners.
    A = ring_matrix(512)
    sub = A.extract_submatrix(list(range(N)))
    return lambda: A.insert_submatrix(sub, list(range(N)))


def e_from_points():
    # 30 000 atoms with about 60 neighbours each: rank 1 receives 12 MB of
    # edges, and more of keys and atoms.
    n = 30_000
    side = (n / 0.1) ** (1 / 3)
    pos = np.random.default_rng(0).random((n, 3)) * side if rank == 0 else np.zeros((0, 3))
    z = [1] * n if rank == 0 else []
    return lambda: lc.AtomicData.from_points(pos, z, np.eye(3) * side, True, [2.6], [1], comm)


def e_image_container():
    data = iron_atoms(1)
    return lambda: lc.ImageContainer(data)


def e_image_container_assemble():
    # Rank 0 stages two 8 MB blocks of rank 1's atom in the on-site image.
    H = lc.ImageContainer(iron_atoms(1024))
    if rank == 0:
        H.add_block([0, 0, 0], 1, 0, np.ones((1024, 1024)))
        H.add_block([0, 0, 0], 1, 2, np.ones((1024, 1024)))
    return H.assemble


def e_spmm():
    A, C = ring_matrix(), ring_matrix(seed=1)
    return lambda: A.spmm(C, 0.0)


def e_extract_submatrix():
    A = ring_matrix()
    return lambda: A.extract_submatrix([0, 1, 2, 3])


ENTRIES = {
    "DistGraph(comm)": e_graph_on_own_comm,
    "construct_serial": e_construct_serial,
    "construct_distributed": e_construct_distributed,
    "sync_ghosts": lambda: vector_on(star()).sync_ghosts,
    "reduce_ghosts": lambda: vector_on(star(), lc.DistMultiVector_Double, 1).reduce_ghosts,
    "dot": e_dot,
    "bdot": e_bdot,
    "set_random_normal(True) vector": lambda: partial(vector_on(star()).set_random_normal, True),
    "set_random_normal(True) multivector": lambda: partial(wide().set_random_normal, True),
    "mult viewed": lambda: e_moved_from_star("mult", True),
    "mult not viewed": lambda: e_moved_from_star("mult", False),
    "mult_dense viewed": lambda: e_moved_from_star("mult_dense", True, lc.DistMultiVector_Double, 1),
    "assemble": e_assemble,
    "mult": e_mult,
    "mult_adjoint": lambda: adjoint_product("mult_adjoint"),
    "mult_dense": e_mult_dense,
    "mult_dense_adjoint": lambda: adjoint_product("mult_dense_adjoint", lc.DistMultiVector_Double, 1),
    # Twelve vectors: the same agreed failure as with one.
    "mult_dense_adjoint 12 vectors": lambda: adjoint_product("mult_dense_adjoint", lc.DistMultiVector_Double, 12),
    "spmm": e_spmm,
    "spmm_self": lambda: partial(ring_matrix().spmm_self, 0.0, True),
    "transpose": lambda: ring_matrix().transpose,
    "axpy": e_axpy,
    "add": e_add,
    "filter_blocks": e_filter_blocks,
    "get_block_density": lambda: ring_matrix().get_block_density,
    "extract_submatrix": e_extract_submatrix,
    "insert_submatrix": e_insert_submatrix,
    "spmf": lambda: partial(ring_matrix().spmf, "exp", "dense"),
    "AtomicData.from_points": e_from_points,
    "ImageContainer(data)": e_image_container,
    "ImageContainer.assemble": e_image_container_assemble,
}



def main(name, headroom):
    call = ENTRIES[name]()
    outcome = call_under_memory_cap(comm, CAPPED, headroom, call)
    # The ranks are still in step: a collective call of the library works.
    v = vector_on(one_block_each([1, 1, 1], [[], [], []]))
    outcomes = comm.allgather(outcome)
    if rank == 0:
        print(json.dumps({"outcomes": outcomes, "in_step": v.dot(v) == 3.0}), flush=True)
    else:
        v.dot(v)


main(sys.argv[1], int(float(sys.argv[2]) * MiB))
lc.finalize_mpi()
