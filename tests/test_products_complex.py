"""Complex products whose blocks all run fixed-size kernels, bit for bit
against loops on pairs of floats in the kernels' order of operations."""
import os

import numpy as np
import pytest

from helpers import ROOT, matrix_from_blocks, random_blocks, run_python, serial_graph
import lorix_core as lc

ONE = (1.0, 0.0)
ZERO = (0.0, 0.0)
NVEC = 3
# Block sizes of the fixed-size paths: up to 16 for the vector products, up
# to 10 for the multivector one.
CASES = {
    "mult": [1, 4, 5, 9, 13, 16, 3, 16, 1, 11],
    "mult_adjoint": [1, 4, 5, 9, 13, 16, 3, 16, 1, 11],
    "mult_dense_adjoint": [1, 4, 5, 9, 2, 10, 7, 1, 3, 8],
}


def mul(a, b):
    """(a0 + a1 i)(b0 + b1 i), every product and sum rounded on its own
    (finite data: the recovery of infinities never applies)."""
    return (a[0] * b[0] - a[1] * b[1], a[0] * b[1] + a[1] * b[0])


def add(a, b):
    return (a[0] + b[0], a[1] + b[1])


def pair(v):
    return (float(v.real), float(v.imag))


def conj(p):
    return (p[0], -p[1])


def gemv(block, x, y):
    """beta·y + alpha·A·x with alpha = beta = 1: y_i = 1·y_i, then
    y_i = y_i + (1·x_j)·A(i, j) for j ascending."""
    m, n = block.shape
    out = [mul(ONE, v) for v in y]
    for j in range(n):
        t = mul(ONE, x[j])
        for i in range(m):
            out[i] = add(out[i], mul(t, pair(block[i, j])))
    return out


def gemv_adjoint(block, x, y):
    """alpha·Aᴴ·x + beta·y with alpha = beta = 1: s = +0 + Σ_i x_i·conj(A(i, j))
    (i ascending), y_j = s·1 + 1·y_j."""
    m, n = block.shape
    out = []
    for j in range(n):
        s = ZERO
        for i in range(m):
            s = add(s, mul(x[i], conj(pair(block[i, j]))))
        out.append(add(mul(s, ONE), mul(ONE, y[j])))
    return out


def reference(A, sizes, product, x):
    """The product block by block in stored order, as the products call the
    kernels; the adjoint ones accumulate into one zeroed buffer (one thread)
    that is then added to the zeroed output."""
    off = np.concatenate([[0], np.cumsum(sizes)]).astype(int)
    cols = [[pair(v) for v in col] for col in np.asarray(x).reshape(off[-1], -1).T]
    rp, ci = A.row_ptr, A.col_ind
    out = []
    for xc in cols:
        y = [ZERO] * off[-1]
        for i in range(len(sizes)):
            ri = slice(off[i], off[i + 1])
            if product == "mult":
                y[ri] = [ZERO] * sizes[i]
            for k in range(rp[i], rp[i + 1]):
                j = ci[k]
                rj = slice(off[j], off[j + 1])
                block = A.get_block(i, j)
                if product == "mult":
                    y[ri] = gemv(block, xc[rj], y[ri])
                else:
                    y[rj] = gemv_adjoint(block, xc[ri], y[rj])
        if product != "mult":
            y = [add(ZERO, v) for v in y]
        out.append([complex(*v) for v in y])
    return np.array(out).T.reshape(np.asarray(x).shape)


def check_bit_identical(product):
    sizes = CASES[product]
    n = len(sizes)
    adj = [sorted({i, (i + 1) % n, (3 * i + 2) % n, (5 * i + 1) % n}) for i in range(n)]
    g = serial_graph(sizes, adj)
    A = matrix_from_blocks(lc.BlockSpMat_Complex, g, random_blocks(sizes, adj, np.complex128, seed=7))
    dense = product == "mult_dense_adjoint"
    x = lc.DistMultiVector_Complex(g, NVEC) if dense else lc.DistVector_Complex(g)
    y = lc.DistMultiVector_Complex(g, NVEC) if dense else lc.DistVector_Complex(g)
    rng = np.random.default_rng(8)
    xa = np.asarray(x)
    xa[...] = rng.standard_normal(xa.shape) + 1j * rng.standard_normal(xa.shape)
    np.asarray(y)[...] = np.nan
    getattr(A, product)(x, y)
    want = reference(A, sizes, product, x)
    got = np.ascontiguousarray(np.asarray(y))
    want = np.ascontiguousarray(want)
    assert got.view(np.uint64).tolist() == want.view(np.uint64).tolist(), product


def _pythonpath():
    """PYTHONPATH for a fresh interpreter that imports this file."""
    return os.pathsep.join(p for p in [str(ROOT / "tests"), os.environ.get("PYTHONPATH", "")] if p)


# One thread: the adjoint products add their threads' buffers in no fixed order.
@pytest.mark.parametrize("product", list(CASES))
def test_complex_fixed_size_products_bit_identical_to_stated_order(product):
    code = f"from test_products_complex import check_bit_identical; check_bit_identical({product!r})"
    r = run_python(code, env={"OMP_NUM_THREADS": "1", "PYTHONPATH": _pythonpath()})
    assert r.returncode == 0, r.stdout + r.stderr
