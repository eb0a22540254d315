"""Serial submatrix extraction and insertion, their errors and argument conversion."""
import gc

import numpy as np
import pytest

import lorix_core as lc
from helpers import dense_from_blocks, full_serial_graph, matrix_from_dense, random_blocks, scale_blocks, serial_graph

CLASSES = [(lc.BlockSpMat_Double, np.float64), (lc.BlockSpMat_Complex, np.complex128)]
IDS = ["double", "complex"]

SIZES = [2, 1, 3, 2, 1, 2]
N = len(SIZES)
OFFSETS = np.concatenate([[0], np.cumsum(SIZES)]).astype(int)
# Blocks 1 and 4 store nothing with each other; row 3 stores only its diagonal.
ADJ = [[0, 2, 5], [2], [0, 1, 2, 5], [3], [0], [2, 5]]


def block(m, r, c):
    return m[OFFSETS[r]:OFFSETS[r + 1], OFFSETS[c]:OFFSETS[c + 1]]


def build(cls, dtype, sizes=SIZES, adj=ADJ):
    g = serial_graph(sizes, adj)
    ref = dense_from_blocks(sizes, random_blocks(sizes, adj, dtype, seed=7), dtype)
    return g, matrix_from_dense(cls, g, ref), ref


@pytest.fixture(params=CLASSES, ids=IDS)
def matrix(request):
    cls, dtype = request.param
    return (cls, dtype) + build(cls, dtype)


@pytest.mark.parametrize("indices,sizes,blocks", [
    # block i of the result is indices[i]; (position, position, source row, source col)
    ([5, 2], [2, 3], [(0, 0, 5, 5), (0, 1, 5, 2), (1, 0, 2, 5), (1, 1, 2, 2)]),
    ([3, 3], [0, 2], [(1, 1, 3, 3)]),
    ([1, 4], [1, 1], []),
    ([2, 0, 2, 1], [0, 2, 3, 1], [(1, 1, 0, 0), (1, 2, 0, 2), (2, 1, 2, 0), (2, 2, 2, 2), (2, 3, 2, 1), (3, 2, 1, 2)]),
    ([], [], []),
])
def test_extract_places_each_index_at_its_last_position(matrix, indices, sizes, blocks):
    cls, dtype, g, m, ref = matrix
    sub = m.extract_submatrix(indices)
    assert type(sub) is cls and sub.graph.block_sizes == sizes
    stored = sorted((i, int(sub.col_ind[k])) for i in range(len(sizes))
                    for k in range(sub.row_ptr[i], sub.row_ptr[i + 1]))
    assert stored == sorted((i, j) for i, j, _, _ in blocks)
    for i, j, r, c in blocks:
        np.testing.assert_array_equal(sub.get_block(i, j), block(ref, r, c))


def test_result_owns_its_graph(matrix):
    cls, dtype, g, m, ref = matrix
    sub = m.extract_submatrix([5, 0])
    del m, g
    gc.collect()
    scalars = [9, 10, 0, 1]
    np.testing.assert_array_equal(sub.to_dense(), ref[np.ix_(scalars, scalars)])


@pytest.mark.parametrize("make", [lambda v: tuple(v), lambda v: range(v[0], v[0] + 2),
                                  lambda v: np.array(v, dtype=np.int32), lambda v: (i for i in v)],
                         ids=["tuple", "range", "int32 array", "generator"])
def test_index_list_conversions(matrix, make):
    cls, dtype, g, m, ref = matrix
    sub = m.extract_submatrix(make([1, 2]))
    assert sub.graph.block_sizes == [SIZES[1], SIZES[2]]


@pytest.mark.parametrize("indices,error", [
    ("01", TypeError), ([0.0, 1.0], TypeError), ([0, 2**40], TypeError),
    ([0, N], IndexError), ([-1], IndexError),
])
def test_bad_index_lists_raise(matrix, indices, error):
    cls, dtype, g, m, ref = matrix
    with pytest.raises(error):
        m.extract_submatrix(indices)


def test_insert_writes_blocks_at_their_global_positions(matrix):
    cls, dtype, g, m, ref = matrix
    S = [5, 0, 2]
    sub = m.extract_submatrix(S)
    m.insert_submatrix(sub, S)
    np.testing.assert_array_equal(m.to_dense(), ref)
    m.insert_submatrix(matrix_from_dense(cls, sub.graph, 3 * sub.to_dense()), S)
    np.testing.assert_array_equal(m.to_dense(), scale_blocks(ref, OFFSETS, S, 3))


def test_insert_of_a_matrix_into_itself_reads_the_old_values():
    # All blocks of one size and every block stored, so a reversed index list
    # maps every block onto a stored one.
    n = 4
    g, m, ref = build(lc.BlockSpMat_Double, np.float64, sizes=[2] * n, adj=[list(range(n))] * n)
    m.insert_submatrix(m, list(range(n))[::-1])
    rev = np.concatenate([[2 * b, 2 * b + 1] for b in range(n)[::-1]])
    want = np.zeros_like(ref)
    want[np.ix_(rev, rev)] = ref
    np.testing.assert_array_equal(m.to_dense(), want)


@pytest.mark.parametrize("case", ["short", "long", "shape"])
def test_bad_insert_raises_and_changes_nothing(matrix, case):
    cls, dtype, g, m, ref = matrix
    S = [0, 2, 5]
    sub = m.extract_submatrix(S)
    if case == "short":
        args, message = (sub, S[:-1]), "insert_submatrix: global_indices size mismatch"
    elif case == "long":
        args, message = (sub, S + [1]), "insert_submatrix: global_indices size mismatch"
    else:
        # Blocks (0, 0), (0, 2) and (2, 0) fit; the ones of block 5 have one row or column too many.
        args, message = (matrix_from_dense(cls, full_serial_graph([2, 3, 3]), np.ones((8, 8), dtype)), S), "Dimension mismatch in update_local_block"
    with pytest.raises(RuntimeError, match=message):
        m.insert_submatrix(*args)
    np.testing.assert_array_equal(m.to_dense(), ref)
