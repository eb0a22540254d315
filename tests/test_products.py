"""Products of block matrices with vectors and multivectors on one process."""
import gc

import numpy as np
import pytest

import lorix_core as lc
from helpers import dense_from_blocks, matrix_from_blocks, random_blocks, scalar_classes, serial_graph

# Block sizes through the fixed-size kernels (up to 16, and up to 10 rows for
# gemm) and past them (17) into BLAS. Row 2 stores no block.
SIZES = [1, 4, 5, 9, 13, 16, 17, 5, 4]
N = len(SIZES)
TOTAL = sum(SIZES)
ADJ = [sorted({i, (i + 1) % N, (i + 4) % N, (2 * i + 3) % N}) if i != 2 else [] for i in range(N)]

CLASSES = scalar_classes()
PRODUCTS = ["mult", "mult_adjoint", "mult_dense", "mult_dense_adjoint"]
NVEC = 3


def make_matrix(kind, sizes=SIZES, adj=ADJ, seed=1):
    dtype, _, _, mcls = CLASSES[kind]
    g = serial_graph(sizes, adj)
    blocks = random_blocks(sizes, adj, dtype, seed)
    return g, matrix_from_blocks(mcls, g, blocks), dense_from_blocks(sizes, blocks, dtype)


def random_array(shape, dtype, seed):
    rng = np.random.default_rng(seed)
    a = rng.standard_normal(shape)
    return (a + 1j * rng.standard_normal(shape)).astype(dtype) if np.dtype(dtype).kind == "c" else a


def operands(kind, product, graph, fill=0.0, nvec=NVEC, seed=2):
    """Input filled with random values, output filled with `fill`."""
    dtype, vcls, mvcls, _ = CLASSES[kind]
    make = (lambda: vcls(graph)) if product in ("mult", "mult_adjoint") else (lambda: mvcls(graph, nvec))
    x, y = make(), make()
    xa = np.asarray(x)
    xa[...] = random_array(xa.shape, dtype, seed)
    np.asarray(y)[...] = fill
    return x, y


def expected(dense, product, x):
    op = dense.conj().T if product.endswith("adjoint") else dense
    return op @ np.asarray(x)


@pytest.mark.parametrize("product", PRODUCTS)
@pytest.mark.parametrize("kind", CLASSES)
def test_products_agree_with_numpy(kind, product):
    g, A, dense = make_matrix(kind)
    x, y = operands(kind, product, g, fill=np.nan)
    getattr(A, product)(x, y)
    ref = expected(dense, product, x)
    np.testing.assert_allclose(np.asarray(y), ref, rtol=1e-12, atol=1e-12 * np.abs(ref).max())
    # Row 2 stores no block: zeros there for the plain products.
    if not product.endswith("adjoint"):
        assert not np.asarray(y)[5:10].any()


def reference_mult(A, sizes, x):
    """y = A x block by block in stored order, each block's columns added in
    ascending order into the running row values, every product and sum
    rounded separately (the fixed-size kernels' order)."""
    off = np.concatenate([[0], np.cumsum(sizes)]).astype(int)
    x = np.asarray(x)
    y = np.zeros_like(x)
    rp, ci = A.row_ptr, A.col_ind
    for i in range(len(rp) - 1):
        yi = np.zeros((sizes[i],) + x.shape[1:], dtype=x.dtype)
        for k in range(rp[i], rp[i + 1]):
            j = ci[k]
            block = A.get_block(i, j)
            for c in range(sizes[j]):
                col = block[:, c].reshape((-1,) + (1,) * (x.ndim - 1))
                yi = yi + col * x[off[j] + c]
        y[off[i]:off[i + 1]] = yi
    return y


@pytest.mark.parametrize("product,sizes", [
    ("mult", [1, 4, 5, 9, 13, 16, 3, 16, 1]),   # every block on the fixed gemv path
    ("mult_dense", [1, 4, 5, 9, 2, 10, 7, 1]),  # every block on the fixed gemm path
])
def test_real_fixed_size_products_bit_identical_to_stated_order(product, sizes):
    adj = [sorted({i, (i + 1) % len(sizes), (3 * i + 2) % len(sizes)}) for i in range(len(sizes))]
    g, A, _ = make_matrix("double", sizes, adj, seed=5)
    x, y = operands("double", product, g, fill=-7.0)
    getattr(A, product)(x, y)
    ref = reference_mult(A, sizes, x)
    assert np.asarray(y).view(np.uint64).tolist() == ref.view(np.uint64).tolist()


@pytest.mark.parametrize("nvec", [3, 8, 16])
def test_mult_dense_with_columns_a_multiple_of_4kib_apart(nvec):
    """512 real scalars: X's columns lie 4 KiB apart (with 8 and 16 columns the
    product reads X through a copy with a padded leading dimension). The bits
    are those of the stated order; a later call with larger blocks and more
    columns (its tiles grown from the ones this thread kept) agrees with NumPy."""
    sizes = [1, 4, 5, 9, 2, 10, 7] + [8] * 59 + [2]
    assert sum(sizes) == 512
    n = len(sizes)
    adj = [sorted({i, (i + 1) % n, (7 * i + 3) % n, (i + 17) % n}) for i in range(n)]
    g, A, _ = make_matrix("double", sizes, adj, seed=9)
    x, y = operands("double", "mult_dense", g, fill=np.nan, nvec=nvec)
    A.mult_dense(x, y)
    ref = reference_mult(A, sizes, x)
    assert np.asarray(y).view(np.uint64).tolist() == ref.view(np.uint64).tolist()

    big = [17, 25, 13, 9] * 4
    adj = [sorted({i, (i + 1) % len(big), (3 * i + 2) % len(big)}) for i in range(len(big))]
    g, A, dense = make_matrix("double", big, adj, seed=10)
    x, y = operands("double", "mult_dense", g, fill=np.nan, nvec=nvec + 5)
    A.mult_dense(x, y)
    np.testing.assert_allclose(np.asarray(y), dense @ np.asarray(x), rtol=1e-12, atol=1e-12)


@pytest.mark.parametrize("nvec", [1, 8])
def test_complex_mult_dense_with_columns_a_multiple_of_4kib_apart(nvec):
    """256 complex scalars (4 KiB per column), fixed-size and BLAS blocks."""
    sizes = [13, 17, 25, 9] + [8] * 24
    assert sum(sizes) == 256
    n = len(sizes)
    adj = [sorted({i, (i + 1) % n, (5 * i + 2) % n}) for i in range(n)]
    g, A, dense = make_matrix("complex", sizes, adj, seed=11)
    x, y = operands("complex", "mult_dense", g, fill=np.nan, nvec=nvec)
    A.mult_dense(x, y)
    ref = dense @ np.asarray(x)
    np.testing.assert_allclose(np.asarray(y), ref, rtol=1e-12, atol=1e-12 * np.abs(ref).max())


def reference_complex_mult_dense(A, sizes, X):
    """Y = A X for complex values on pairs of doubles, in the order of the
    fixed-size complex gemm: each row's sums start at +0, and every stored
    block, in stored order, scales them by beta = 1 and adds t·A(i, p) for p
    ascending, t = alpha·X(p) with alpha = 1, every product by the plain
    formula (re = a·c − b·d, im = a·d + b·c), each operation rounded."""
    def product(a, b, c, d):
        return a * c - b * d, a * d + b * c

    off = np.concatenate([[0], np.cumsum(sizes)]).astype(int)
    X = np.asarray(X)
    xr, xi = X.real.copy(), X.imag.copy()
    yr, yi = np.zeros_like(xr), np.zeros_like(xi)
    rp, ci = A.row_ptr, A.col_ind
    one, zero = np.float64(1.0), np.float64(0.0)
    for i in range(len(rp) - 1):
        sr = np.zeros((sizes[i], X.shape[1]))
        si = np.zeros_like(sr)
        for k in range(rp[i], rp[i + 1]):
            j = ci[k]
            block = A.get_block(i, j)
            sr, si = product(one, zero, sr, si)
            for p in range(sizes[j]):
                tr, ti = product(one, zero, xr[off[j] + p], xi[off[j] + p])
                ar, ai = block[:, p].real[:, None], block[:, p].imag[:, None]
                qr, qi = product(tr, ti, ar, ai)
                sr, si = sr + qr, si + qi
        yr[off[i]:off[i + 1]], yi[off[i]:off[i + 1]] = sr, si
    return yr, yi


@pytest.mark.parametrize("nvec", [1, 3, 8])
def test_complex_fixed_size_mult_dense_bit_identical_to_stated_order(nvec):
    sizes = [1, 4, 5, 9, 2, 10, 7, 1, 3, 8, 6]  # rows and inner sizes all on the fixed gemm path
    adj = [sorted({i, (i + 1) % len(sizes), (3 * i + 2) % len(sizes)}) for i in range(len(sizes))]
    g, A, _ = make_matrix("complex", sizes, adj, seed=7)
    x, y = operands("complex", "mult_dense", g, fill=np.nan, nvec=nvec, seed=8)
    A.mult_dense(x, y)
    yr, yi = reference_complex_mult_dense(A, sizes, x)
    out = np.asarray(y)
    assert out.real.view(np.uint64).tolist() == yr.view(np.uint64).tolist()
    assert out.imag.view(np.uint64).tolist() == yi.view(np.uint64).tolist()


@pytest.mark.parametrize("nvec", [1, 5, 16])
def test_complex_mult_dense_fixed_and_blas_blocks_agree_with_numpy(nvec):
    # Rows of 1, 3, 7 and 10 with inner sizes 54 (fixed), 42 (a gap of the
    # table) and 11; rows of 11, 42 and 54 go to BLAS.
    sizes = [1, 10, 42, 54, 11, 3, 7]
    adj = [sorted({i, (i + 2) % len(sizes), (i + 3) % len(sizes)}) for i in range(len(sizes))]
    g, A, dense = make_matrix("complex", sizes, adj, seed=9)
    x, y = operands("complex", "mult_dense", g, fill=np.nan, nvec=nvec, seed=10)
    A.mult_dense(x, y)
    ref = dense @ np.asarray(x)
    np.testing.assert_allclose(np.asarray(y), ref, rtol=1e-12, atol=1e-12 * np.abs(ref).max())


@pytest.mark.parametrize("product", PRODUCTS)
@pytest.mark.parametrize("kind", CLASSES)
def test_result_does_not_depend_on_old_output(kind, product):
    g, A, _ = make_matrix(kind)
    results = []
    for fill in (0.0, np.nan, np.inf, -1e300):
        x, y = operands(kind, product, g, fill=fill)
        getattr(A, product)(x, y)
        results.append(np.asarray(y).copy())
    for r in results[1:]:
        if product.endswith("adjoint"):  # threads add their sums in no fixed order
            np.testing.assert_allclose(r, results[0], rtol=1e-13, atol=1e-13)
        else:
            assert r.tobytes() == results[0].tobytes()


@pytest.mark.parametrize("product", PRODUCTS)
@pytest.mark.parametrize("kind", CLASSES)
def test_operand_on_other_graph_with_same_owned_layout_is_rebound(kind, product):
    # Same owned scalars, cut into different blocks and without adjacency.
    g, A, dense = make_matrix(kind)
    other = serial_graph([40, 1, TOTAL - 41], [[], [], []])
    x, y = operands(kind, product, other, fill=np.nan)
    getattr(A, product)(x, y)
    ref = expected(dense, product, x)
    np.testing.assert_allclose(np.asarray(y), ref, rtol=1e-12, atol=1e-12 * np.abs(ref).max())
    # Both now read through the matrix graph; a second call gives the same.
    again = np.asarray(y).copy()
    getattr(A, product)(x, y)
    np.testing.assert_allclose(np.asarray(y), again, rtol=1e-13, atol=1e-13)


def _checked_failure(call, message, x, y):
    before = [np.asarray(v).copy() for v in (x, y)]
    with pytest.raises(RuntimeError, match=message):
        call(x, y)
    for v, b in zip((x, y), before):
        assert np.asarray(v).shape == b.shape
        np.testing.assert_array_equal(np.asarray(v), b)


@pytest.mark.parametrize("product", PRODUCTS)
@pytest.mark.parametrize("kind", CLASSES)
def test_operand_errors_leave_everything_unchanged(kind, product):
    g, A, _ = make_matrix(kind)
    call = getattr(A, product)
    wrong = serial_graph([SIZES[0] + 1] + SIZES[1:], [[] for _ in SIZES])
    good_x, good_y = operands(kind, product, g, fill=3.0)
    bad_x, bad_y = operands(kind, product, wrong, fill=3.0)
    msg = "Cannot bind to graph with different owned structure"
    _checked_failure(call, msg, bad_x, good_y)
    _checked_failure(call, msg, good_x, bad_y)
    with pytest.raises(RuntimeError, match="same object"):
        call(good_x, good_x)
    if product.startswith("mult_dense"):
        _, mvcls = CLASSES[kind][1:3]
        for cols in (NVEC - 1, NVEC + 1):
            narrow = mvcls(g, cols)
            np.asarray(narrow)[...] = 5.0
            _checked_failure(call, f"X has {NVEC} vectors but Y has {cols}", good_x, narrow)


@pytest.mark.parametrize("product", ["mult_dense", "mult_dense_adjoint"])
def test_zero_columns(product):
    g, A, _ = make_matrix("complex")
    other = serial_graph([TOTAL], [[]])
    x, y = operands("complex", product, other, nvec=0)
    getattr(A, product)(x, y)
    assert np.asarray(y).shape == (TOTAL, 0) and x.num_vectors == 0


@pytest.mark.parametrize("product", ["mult_adjoint", "mult_dense_adjoint"])
@pytest.mark.parametrize("kind", CLASSES)
def test_adjoints_follow_structure_changes(kind, product):
    """The adjoint products keep an index of the matrix structure between
    calls: after filter_blocks drops blocks and after a sum brings new ones,
    they use the new structure."""
    dtype, _, _, mcls = CLASSES[kind]
    blocks = random_blocks(SIZES, ADJ, dtype, seed=4)
    tiny = sorted(blocks)[::3]
    for key in tiny:
        blocks[key] = blocks[key] * 1e-9
    g = serial_graph(SIZES, ADJ)
    A = matrix_from_blocks(mcls, g, blocks)

    def check(dense):
        x, y = operands(kind, product, g, fill=np.nan)
        getattr(A, product)(x, y)
        ref = expected(dense, product, x)
        np.testing.assert_allclose(np.asarray(y), ref, rtol=1e-12, atol=1e-12 * np.abs(ref).max())

    check(dense_from_blocks(SIZES, blocks, dtype))
    stored = len(A.col_ind)
    A.filter_blocks(1e-6)
    for key in tiny:
        del blocks[key]
    assert len(A.col_ind) == stored - len(tiny)
    check(dense_from_blocks(SIZES, blocks, dtype))
    extra_adj = [[(i + 2) % N, (i + 6) % N] for i in range(N)]
    extra = random_blocks(SIZES, extra_adj, dtype, seed=6)
    A.axpy(1.0, matrix_from_blocks(mcls, serial_graph(SIZES, extra_adj), extra))
    assert len(A.col_ind) == len(set(blocks) | set(extra))
    check(dense_from_blocks(SIZES, blocks, dtype) + dense_from_blocks(SIZES, extra, dtype))


def test_argument_conversion():
    g, A, _ = make_matrix("double")
    x, y = lc.DistVector_Double(g), lc.DistVector_Double(g)
    xc = lc.DistVector_Complex(g)
    for args, kwargs in [((x, None), {}), ((xc, lc.DistVector_Complex(g)), {}), ((), {"x": x, "y": y}),
                         ((lc.DistMultiVector_Double(g, 1), y), {})]:
        with pytest.raises(TypeError):
            A.mult(*args, **kwargs)
    with pytest.raises(TypeError):
        A.mult_dense(x, y)


def test_rebound_vector_keeps_matrix_graph_alive():
    g, A, dense = make_matrix("double")
    other = serial_graph([TOTAL], [[]])
    x, y = operands("double", "mult", other)
    A.mult(x, y)
    ref = dense @ np.asarray(x)
    del A, g, other, dense
    gc.collect()
    # x and y now are the only holders of the matrix graph.
    y.sync_ghosts()
    y.reduce_ghosts()
    assert y.dot(y) == pytest.approx(float(ref @ ref), rel=1e-12)
    assert y.full_size == TOTAL and np.asarray(y).shape == (TOTAL,)
