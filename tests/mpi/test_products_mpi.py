# ranks: 2 3
"""Block products on several processes: blocks crossing ranks, ghost returns,
rebinding and errors agreed on every rank."""
import gc

import numpy as np
import pytest
from mpi4py import MPI

import lorix_core as lc
from helpers import dense_from_blocks, random_blocks, scalar_classes

comm = MPI.COMM_WORLD
rank, size = comm.Get_rank(), comm.Get_size()

SIZES = [1, 4, 5, 9, 13, 16, 17, 5, 4, 2, 9]
N = len(SIZES)
TOTAL = sum(SIZES)
OFF = np.concatenate([[0], np.cumsum(SIZES)]).astype(int)
# Every row reaches far across the ring, so blocks cross every rank boundary.
ADJ = [sorted({i, (i + 1) % N, (i + 5) % N, (3 * i + 7) % N}) if i != 4 else [] for i in range(N)]
CLASSES = scalar_classes()
PRODUCTS = ["mult", "mult_adjoint", "mult_dense", "mult_dense_adjoint"]
NVEC = 3


def matrix_graph():
    g = lc.DistGraph(comm)
    g.construct_serial(N, SIZES, ADJ)
    return g


def owned_range(g):
    owned = g.owned_global_indices
    return (OFF[owned[0]], OFF[owned[-1] + 1]) if owned else (0, 0)


def same_owned_graph(g, sizes_of=lambda gid: SIZES[gid]):
    """Another graph with the matrix graph's owned blocks and no adjacency (no ghosts)."""
    owned = g.owned_global_indices
    other = lc.DistGraph(comm)
    other.construct_distributed(owned, [sizes_of(i) for i in owned], [[] for _ in owned])
    return other


def setup(kind):
    dtype, _, _, mcls = CLASSES[kind]
    blocks = random_blocks(SIZES, ADJ, dtype, seed=3)  # the same on every rank
    g = matrix_graph()
    A = mcls(g)
    # Rank 0 adds every block, so most reach their owners through assemble.
    if rank == 0:
        for (i, j), b in blocks.items():
            A.add_block(i, j, b)
    A.assemble()
    return g, A, dense_from_blocks(SIZES, blocks, dtype)


def global_input(kind, nvec=None):
    dtype = CLASSES[kind][0]
    rng = np.random.default_rng(11)
    shape = (TOTAL,) if nvec is None else (TOTAL, nvec)
    a = rng.standard_normal(shape)
    return (a + 1j * rng.standard_normal(shape)).astype(dtype) if kind == "complex" else a


def operands(kind, product, g, fill=np.nan):
    """x (owned part of the global input) and y (filled) on graph g."""
    _, vcls, mvcls, _ = CLASSES[kind]
    dense_case = product.startswith("mult_dense")
    make = (lambda: mvcls(g, NVEC)) if dense_case else (lambda: vcls(g))
    x, y = make(), make()
    lo, hi = owned_range(g)
    np.asarray(x)[: hi - lo] = global_input(kind, NVEC if dense_case else None)[lo:hi]
    np.asarray(y)[...] = fill
    return x, y


def expected(dense, product, kind):
    op = dense.conj().T if product.endswith("adjoint") else dense
    return op @ global_input(kind, NVEC if product.startswith("mult_dense") else None)


@pytest.mark.parametrize("product", PRODUCTS)
@pytest.mark.parametrize("kind", CLASSES)
def test_owned_rows_equal_rows_of_global_product(kind, product):
    g, A, dense = setup(kind)
    x, y = operands(kind, product, g)
    getattr(A, product)(x, y)
    lo, hi = owned_range(g)
    ref = expected(dense, product, kind)
    np.testing.assert_allclose(np.asarray(y)[: hi - lo], ref[lo:hi], rtol=1e-12, atol=1e-12 * np.abs(ref).max())
    if product.endswith("adjoint"):
        # Ghost entries keep this rank's own contributions to other ranks' rows.
        local = A.to_dense()  # owned rows by local columns
        partial = local.conj().T @ np.asarray(x)[: hi - lo]
        np.testing.assert_allclose(np.asarray(y)[hi - lo:], partial[hi - lo:], rtol=1e-12, atol=1e-12)
    else:
        # The plain products write the owned rows only; the ghosts keep the fill.
        assert np.isnan(np.asarray(y)[hi - lo:]).all()


@pytest.mark.parametrize("product", PRODUCTS)
@pytest.mark.parametrize("kind", CLASSES)
def test_operands_on_other_graph_are_rebound(kind, product):
    g, A, dense = setup(kind)
    x, y = operands(kind, product, same_owned_graph(g))
    view = np.asarray(x)
    old = view.copy()
    getattr(A, product)(x, y)
    lo, hi = owned_range(g)
    ref = expected(dense, product, kind)
    np.testing.assert_allclose(np.asarray(y)[: hi - lo], ref[lo:hi], rtol=1e-12, atol=1e-12 * np.abs(ref).max())
    ghosts = A.to_dense().shape[1] - (hi - lo)
    rows = np.asarray(x).shape[0]
    assert rows == hi - lo + ghosts
    if not product.endswith("adjoint"):
        # y had no ghosts before: the rebinding appended zeros, which the product leaves.
        assert np.asarray(y).shape[0] == rows and not np.asarray(y)[hi - lo:].any()
    # A view taken before the rebinding still reads the storage it was taken on.
    np.testing.assert_array_equal(view, old)


# How an operand's graph differs from the matrix graph (the same owned
# blocks): the adjacency of each owned block row. Moving onto the matrix
# graph shrinks the storage, keeps its layout, or grows it.
MOVES = {"from more ghosts": lambda i: range(N),
         "from the same layout": lambda i: ADJ[i],
         "from no ghosts": lambda i: []}


@pytest.mark.parametrize("move", MOVES)
@pytest.mark.parametrize("product", PRODUCTS)
@pytest.mark.parametrize("kind", CLASSES)
def test_views_taken_before_a_move_keep_showing_the_old_storage(kind, product, move):
    g, A, dense = setup(kind)
    owned = g.owned_global_indices
    other = lc.DistGraph(comm)
    other.construct_distributed(owned, [SIZES[i] for i in owned], [list(MOVES[move](i)) for i in owned])
    x, y = operands(kind, product, other, fill=0.5)
    lo, hi = owned_range(g)
    n = hi - lo
    np.asarray(x)[n:] = -2.0  # the ghosts too: a view shows the whole storage
    rows_before = np.asarray(x).shape[0]
    views = [np.asarray(v) for v in (x, y)]
    before = [view.copy() for view in views]
    getattr(A, product)(x, y)

    rows = np.asarray(x).shape[0]
    assert rows == A.to_dense().shape[1]
    shrinks = comm.allreduce(rows < rows_before, op=MPI.LOR)
    assert shrinks == (move == "from more ghosts")
    for view, b in zip(views, before):
        np.testing.assert_array_equal(view, b)
    ref = expected(dense, product, kind)
    np.testing.assert_allclose(np.asarray(y)[:n], ref[lo:hi], rtol=1e-12, atol=1e-12 * np.abs(ref).max())
    np.testing.assert_array_equal(np.asarray(x)[:n], before[0][:n])

    # Writing through the old views changes neither operand.
    now = [np.asarray(v).copy() for v in (x, y)]
    for view in views:
        view[...] = 99.0
    for v, b in zip((x, y), now):
        np.testing.assert_array_equal(np.asarray(v), b)


def test_rebound_vectors_outlive_matrix_and_graphs():
    g, A, dense = setup("double")
    x, y = operands("double", "mult", same_owned_graph(g))
    A.mult(x, y)
    lo, hi = owned_range(g)
    ghost_scalars = x.ghost_size
    del A, g
    gc.collect()
    # Only x and y hold the matrix graph now; its exchange pattern must still work.
    np.asarray(x)[hi - lo:] = 0
    x.sync_ghosts()
    gx = global_input("double")
    local_gids = sorted({j for i in range(N) if lo <= OFF[i] < hi for j in ADJ[i]} - {
        i for i in range(N) if lo <= OFF[i] < hi})
    assert ghost_scalars == sum(SIZES[j] for j in local_gids)
    ghost_ref = np.concatenate([gx[OFF[j]:OFF[j + 1]] for j in local_gids]) if local_gids else np.zeros(0)
    np.testing.assert_array_equal(np.asarray(x)[hi - lo:], ghost_ref)
    assert y.dot(y) == pytest.approx(float(np.sum((dense @ gx) ** 2)), rel=1e-12)


@pytest.mark.parametrize("product", PRODUCTS)
def test_binding_mismatch_on_one_rank_raises_everywhere(product):
    g, A, _ = setup("complex")
    bad_rank = size - 1
    # Only the last rank's owned scalar count differs from the matrix graph's.
    other = same_owned_graph(g, lambda gid: SIZES[gid] + (1 if rank == bad_rank and gid == g.owned_global_indices[0]
                                                          else 0))
    for x_graph, y_graph in ((other, g), (g, other)):
        x, _ = operands("complex", product, x_graph, fill=2.0)
        _, y = operands("complex", product, y_graph, fill=2.0)
        before = [np.asarray(v).copy() for v in (x, y)]
        with pytest.raises(RuntimeError, match="^Cannot bind to graph with different owned structure$"):
            getattr(A, product)(x, y)
        for v, b in zip((x, y), before):
            assert np.asarray(v).shape == b.shape
            np.testing.assert_array_equal(np.asarray(v), b)
    # The matrix still works afterwards on every rank.
    x, y = operands("complex", product, g)
    getattr(A, product)(x, y)
    lo, hi = owned_range(g)
    assert np.isfinite(np.asarray(y)[: hi - lo]).all()


def test_column_count_mismatch_on_one_rank_raises_everywhere():
    g, A, _ = setup("double")
    X = lc.DistMultiVector_Double(g, NVEC)
    Y = lc.DistMultiVector_Double(g, NVEC + (1 if rank == 0 else 0))
    with pytest.raises(RuntimeError):
        A.mult_dense(X, Y)
