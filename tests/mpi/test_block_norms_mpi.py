# ranks: 1 2
"""Block norms of very large and very small blocks: the sparse product, block
filtering and the block density keep exactly the blocks their true norms
keep, while ordinary blocks keep the plain sum-of-squares norm to the bit."""
import math

import numpy as np
import pytest
from mpi4py import MPI

import lorix_core as lc
from helpers import gather_dense, global_pattern

comm = MPI.COMM_WORLD
rank, size = comm.Get_rank(), comm.Get_size()

CLASSES = [(lc.BlockSpMat_Double, np.float64), (lc.BlockSpMat_Complex, np.complex128)]
IDS = ["double", "complex"]
FULL = [(0, 0), (0, 1), (1, 0), (1, 1)]


def true_norm(block):
    """Frobenius norm without overflow or underflow (math.hypot scales)."""
    b = np.asarray(block).ravel()
    return math.hypot(*b.real, *b.imag)


def filled(cls, dtype, value, special=None):
    """Every block of a 2 x 2 block matrix of 2 x 2 blocks set to value;
    block (0, 0) has `special` at its element (1, 0) when given."""
    g = lc.DistGraph(comm)
    g.construct_serial(2, [2, 2], [[0, 1], [0, 1]])
    m = cls(g)
    for i in g.owned_global_indices:
        for j in range(2):
            block = np.full((2, 2), value, dtype=dtype)
            if special is not None and (i, j) == (0, 0):
                block[1, 0] = special
            m.add_block(i, j, block)
    m.assemble()
    return g, m


def dense_of(m):
    return gather_dense(comm, m.graph, m.to_dense(), [2, 2])


def full_dense(value, dtype):
    return np.full((4, 4), value, dtype=dtype)


@pytest.mark.parametrize("cls,dtype", CLASSES, ids=IDS)
@pytest.mark.parametrize("threshold", [-1.0, 0.0, 1e-300])
@pytest.mark.parametrize("trans", [False, True], ids=["A", "transA"])
def test_product_of_huge_and_tiny_blocks_keeps_every_block(cls, dtype, threshold, trans):
    big = 1e200 * (1 + 1j) if dtype == np.complex128 else 1e200
    small = 1e-200 * (1 - 2j) if dtype == np.complex128 else 1e-200
    _, A = filled(cls, dtype, big)
    _, B = filled(cls, dtype, small)
    C = A.spmm(B, threshold, trans)
    Ad, Bd = full_dense(big, dtype), full_dense(small, dtype)
    want = (Ad.conj().T if trans else Ad) @ Bd
    assert global_pattern(comm, C, 2) == FULL
    np.testing.assert_allclose(dense_of(C), want, rtol=1e-14)
    # The same product the other way round.
    D = B.spmm(A, threshold, trans)
    assert global_pattern(comm, D, 2) == FULL
    np.testing.assert_allclose(dense_of(D), (Bd.conj().T if trans else Bd) @ Ad, rtol=1e-14)


@pytest.mark.parametrize("cls,dtype", CLASSES, ids=IDS)
@pytest.mark.parametrize("value", [1e200, 1e-200, 1e-160, 3e-310, 1.5e154, 1e300], ids=str)
def test_filter_and_density_follow_the_true_norm(cls, dtype, value):
    v = value * (0.6 + 0.8j) if dtype == np.complex128 else value
    norm = true_norm(np.full((2, 2), v, dtype=dtype))
    assert math.isfinite(norm)
    for threshold, kept in [(norm * (1 - 1e-9), FULL), (norm * (1 + 1e-9), [])]:
        _, m = filled(cls, dtype, v)
        m.filter_blocks(threshold)
        assert global_pattern(comm, m, 2) == kept
        assert m.get_block_density() == len(kept) / 4
        if kept:
            np.testing.assert_array_equal(dense_of(m), full_dense(v, dtype))


@pytest.mark.parametrize("cls,dtype", CLASSES, ids=IDS)
def test_ordinary_blocks_keep_the_plain_norm_to_the_bit(cls, dtype):
    # The plain sum of squares in stored (column-major) order, then its
    # square root: a threshold equal to it keeps the block, the next double
    # above it drops it.
    rng = np.random.default_rng(3)
    b = rng.standard_normal((3, 3)) * 1e-3
    if dtype == np.complex128:
        b = b + 1j * rng.standard_normal((3, 3)) * 7e-4
    s = 0.0
    for x in np.asarray(b, dtype=dtype).ravel(order="F"):
        s += x.real * x.real + (x.imag * x.imag if dtype == np.complex128 else 0.0)
    plain = math.sqrt(s)
    for threshold, kept in [(plain, [(0, 0)]), (np.nextafter(plain, np.inf), [])]:
        g = lc.DistGraph(comm)
        g.construct_serial(1, [3], [[0]])
        m = cls(g)
        if 0 in g.owned_global_indices:
            m.add_block(0, 0, b.astype(dtype))
        m.assemble()
        m.filter_blocks(float(threshold))
        assert global_pattern(comm, m, 1) == kept


@pytest.mark.parametrize("cls,dtype", CLASSES, ids=IDS)
@pytest.mark.parametrize("special", [np.nan, np.inf], ids=["nan", "inf"])
def test_nan_and_infinite_blocks_keep_their_rules(cls, dtype, special):
    # A NaN value makes a NaN norm: the block fails every threshold and a
    # product estimate with it is dropped. An infinite value makes an
    # infinite norm, which passes every finite threshold.
    g, m = filled(cls, dtype, 1e200, special=special)
    _, small = filled(cls, dtype, 1e-200)
    C = m.spmm(small, 0.0)
    assert global_pattern(comm, C, 2) == (FULL[2:] if np.isnan(special) else FULL)
    m.filter_blocks(1e300)
    assert global_pattern(comm, m, 2) == ([] if np.isnan(special) else [(0, 0)])
