"""Block matrices on one process: assembly, array conversions, structure,
messages and warnings, and the lifetime of the graph behind a matrix."""
import gc

import numpy as np
import pytest

import lorix_core as lc
from helpers import ROOT, run_python, serial_graph

SIZES = [2, 3, 1, 4]
ADJ = [[0, 1, 3], [0, 1], [2, 3], [1, 3]]
CLASSES = [(lc.BlockSpMat_Double, np.float64), (lc.BlockSpMat_Complex, np.complex128)]
OFF = np.concatenate([[0], np.cumsum(SIZES)])


def make_graph(sizes=SIZES, adj=ADJ):
    return serial_graph(sizes, adj)


def block(rng, r, c, dtype):
    b = rng.standard_normal((SIZES[r], SIZES[c]))
    if dtype == np.complex128:
        b = b + 1j * rng.standard_normal(b.shape)
    return b


@pytest.mark.parametrize("cls,dtype", CLASSES)
def test_add_and_insert_match_numpy(cls, dtype):
    rng = np.random.default_rng(1)
    A = cls(make_graph())
    ref = np.zeros((OFF[-1], OFF[-1]), dtype=dtype)
    for r, cols in enumerate(ADJ):
        for c in cols:
            a, b = block(rng, r, c, dtype), block(rng, r, c, dtype)
            A.add_block(r, c, a)
            if (r + c) % 2:
                A.add_block(r, c, b, lc.AssemblyMode.INSERT)
                ref[OFF[r]:OFF[r + 1], OFF[c]:OFF[c + 1]] = b
            else:
                A.add_block(r, c, b, mode=lc.ADD)
                ref[OFF[r]:OFF[r + 1], OFF[c]:OFF[c + 1]] = a + b
    A.assemble()
    dense = A.to_dense()
    assert dense.dtype == dtype and dense.flags.c_contiguous
    np.testing.assert_array_equal(dense, ref)
    # get_values: blocks in stored order, each row by row.
    expect = np.concatenate([ref[OFF[r]:OFF[r + 1], OFF[c]:OFF[c + 1]].ravel()
                             for r, cols in enumerate(ADJ) for c in sorted(cols)])
    np.testing.assert_array_equal(A.get_values(), expect)
    for r, cols in enumerate(ADJ):
        for c in cols:
            np.testing.assert_array_equal(A.get_block(r, c), ref[OFF[r]:OFF[r + 1], OFF[c]:OFF[c + 1]])


LAYOUTS = {
    "C": lambda a: np.ascontiguousarray(a),
    "F": lambda a: np.asfortranarray(a),
    "every-second": lambda a: np.repeat(np.repeat(a, 2, axis=0), 2, axis=1)[::2, ::2],
    "reversed-rows": lambda a: np.ascontiguousarray(a[::-1])[::-1],
    "transposed-view": lambda a: np.ascontiguousarray(a.T).T,
    "int64": lambda a: a.astype(np.int64),
    "float32": lambda a: a.astype(np.float32),
    "nested-list": lambda a: a.tolist(),
}


@pytest.mark.parametrize("cls,dtype", CLASSES)
@pytest.mark.parametrize("layout", list(LAYOUTS))
def test_array_layouts_store_the_same_block(cls, dtype, layout):
    a = np.arange(12, dtype=np.int64).reshape(4, 3) - 5
    A = cls(make_graph())
    A.add_block(3, 1, LAYOUTS[layout](a))
    A.add_block(3, 1, LAYOUTS[layout](a))
    got = A.get_block(3, 1)
    assert got.shape == (4, 3) and got.dtype == dtype and got.flags.c_contiguous
    np.testing.assert_array_equal(got, 2 * a)


@pytest.mark.parametrize("cls,dtype", CLASSES)
def test_from_dense_round_trips(cls, dtype):
    rng = np.random.default_rng(2)
    A = cls(make_graph())
    full = rng.standard_normal((OFF[-1], OFF[-1])).astype(dtype)
    A.from_dense(full)
    mask = np.zeros(full.shape, bool)
    for r, cols in enumerate(ADJ):
        for c in cols:
            mask[OFF[r]:OFF[r + 1], OFF[c]:OFF[c + 1]] = True
    np.testing.assert_array_equal(A.to_dense(), np.where(mask, full, 0))
    before = A.to_dense()
    A.from_dense(before)
    np.testing.assert_array_equal(A.to_dense(), before)
    A.from_dense(np.asfortranarray(before))
    np.testing.assert_array_equal(A.to_dense(), before)
    # Only the element count is compared; the buffer is read row-major.
    A.from_dense(before.reshape(5, 20))
    np.testing.assert_array_equal(A.to_dense(), before)
    # Returned arrays are copies.
    for arr in (A.to_dense(), A.get_values(), A.get_block(0, 0), A.row_ptr, A.col_ind):
        arr[...] = 7
    np.testing.assert_array_equal(A.to_dense(), before)
    np.testing.assert_array_equal(A.row_ptr, [0, 3, 5, 7, 9])


def test_complex_from_real_and_list_inputs():
    A = lc.BlockSpMat_Complex(make_graph())
    full = np.arange(100.0).reshape(10, 10)
    A.from_dense(full.tolist())
    assert A.to_dense().dtype == np.complex128
    assert np.all(A.to_dense().imag == 0)
    np.testing.assert_array_equal(A.get_block(0, 0), full[:2, :2])


def test_structure_properties():
    A = lc.BlockSpMat_Double(make_graph())
    assert A.row_ptr.dtype == np.int32 and A.col_ind.dtype == np.int32
    np.testing.assert_array_equal(A.row_ptr, [0, 3, 5, 7, 9])
    np.testing.assert_array_equal(A.col_ind, [0, 1, 3, 0, 1, 2, 3, 1, 3])
    nnz = sum(SIZES[r] * SIZES[c] for r, cols in enumerate(ADJ) for c in cols)
    assert A.local_nnz == nnz == len(A.get_values())
    assert A.get_block_density() == pytest.approx(9 / 16)
    assert A.get_block(0, 2).shape == (0,)
    with pytest.raises(IndexError):
        A.get_block(4, 0)
    for prop in ("graph", "row_ptr", "col_ind", "local_nnz"):
        with pytest.raises(AttributeError):
            setattr(A, prop, None)


@pytest.mark.parametrize("cls,dtype", CLASSES)
@pytest.mark.parametrize("index", [-1, len(SIZES), 2**31 - 1, -2**31])
def test_get_block_refuses_a_column_outside_the_local_indices_as_it_refuses_the_row(cls, dtype, index):
    A = cls(make_graph())
    with pytest.raises(IndexError) as as_row:
        A.get_block(index, 0)
    for row in (0, 3):  # a row with blocks: no stored block has the column either
        with pytest.raises(IndexError) as as_col:
            A.get_block(row, index)
        assert str(as_col.value) == str(as_row.value) == "Local index out of range"
    assert A.get_block(3, 3).shape == (SIZES[3], SIZES[3])  # the last local index is one
    assert A.get_block(2, 0).shape == (0,)  # a column in range, not stored: empty


@pytest.mark.parametrize("cls,dtype", CLASSES)
def test_get_block_of_a_zero_orbital_atom_has_its_shape(cls, dtype):
    # Atom 1 has no orbitals; (0, 2) is not stored.
    A = cls(make_graph([5, 0, 2], [[0, 1], [0, 1], [2]]))
    assert [A.get_block(0, c).shape for c in (0, 1, 2)] == [(5, 5), (5, 0), (0,)]
    assert [A.get_block(1, c).shape for c in (0, 1, 2)] == [(0, 5), (0, 0), (0,)]
    assert A.get_block(0, 1).dtype == dtype


def test_matrix_without_blocks():
    g = lc.DistGraph(None)
    g.construct_serial(0, [], [])
    A = lc.BlockSpMat_Double(g)
    assert A.to_dense().shape == (0, 0)
    assert A.get_values().shape == (0,)
    assert A.local_nnz == 0 and A.col_ind.shape == (0,)
    np.testing.assert_array_equal(A.row_ptr, [0])
    assert A.get_block_density() == 0.0
    A.from_dense(np.zeros((0, 5)))
    A.assemble()


@pytest.mark.parametrize("cls,dtype", CLASSES)
@pytest.mark.parametrize("side", [46341, 65536])  # just past 2^31 elements; exactly 2^32 (0 in 32 bits)
def test_dense_frame_of_2_31_elements_or_more_is_refused(cls, dtype, side):
    # One block row without stored blocks: the frame is side x side, the matrix holds nothing.
    A = cls(make_graph([side], [[]]))
    with pytest.raises(ValueError) as info:
        A.to_dense()
    assert str(info.value) == "cannot create std::vector larger than max_size()"
    # An empty array matches the frame's element count taken modulo 2^32 for side 65536.
    with pytest.raises(RuntimeError, match="^from_dense: size mismatch$"):
        A.from_dense(np.zeros((0, 0)))
    assert A.get_values().shape == (0,) and A.local_nnz == 0


@pytest.mark.parametrize("cls,dtype", CLASSES)
def test_block_of_2_31_values_or_more_is_refused(cls, dtype):
    # 46341 x 46341 values do not fit the 32-bit offsets of a value page; a
    # row of that size without stored blocks is fine.
    with pytest.raises(ValueError, match=r"block \(0, 0\) of 46341 x 46341 values has 2\^31 values or more"):
        cls(make_graph([46341], [[0]]))
    assert cls(make_graph([46341, 1], [[1], [1]])).local_nnz == 46341 + 1


def test_first_too_long_block_in_stored_order_is_named_on_every_thread_count():
    # Two such blocks in rows that different threads size: the refusal names
    # the first in stored order, on one thread as on eight.
    code = """
import lorix_core as lc
sizes = [1] * 40
sizes[13] = sizes[31] = 46341
g = lc.DistGraph(); g.construct_serial(40, sizes, [[i] for i in range(40)])
try:
    lc.BlockSpMat_Double(g)
except ValueError as e:
    print(e)
"""
    for threads in ("1", "8"):
        out = run_python(code, env={"OMP_NUM_THREADS": threads})
        assert out.returncode == 0, out.stderr
        assert out.stdout.strip() == "BlockSpMat: block (13, 13) of 46341 x 46341 values has 2^31 values or more"


@pytest.mark.parametrize("cls,dtype", CLASSES)
def test_from_dense_invalidates_block_norms(cls, dtype):
    A = cls(make_graph())
    A.from_dense(np.ones((OFF[-1], OFF[-1]), dtype=dtype))
    A.filter_blocks(1e-12)  # keeps every block and leaves their norms cached
    assert len(A.col_ind) == sum(map(len, ADJ))
    only_00 = np.zeros((OFF[-1], OFF[-1]), dtype=dtype)
    only_00[:2, :2] = 3.0
    A.from_dense(only_00)
    A.filter_blocks(0.5)  # must see the new norms: every block but (0, 0) is zero now
    np.testing.assert_array_equal(A.row_ptr, [0, 1, 1, 1, 1])
    np.testing.assert_array_equal(A.col_ind, [0])
    np.testing.assert_array_equal(A.to_dense(), only_00)


@pytest.mark.parametrize("call,exc,text", [
    (lambda A: A.add_block(0, 0, np.ones(4)), RuntimeError, "Data must be 2D"),
    (lambda A: A.add_block(0, 0, np.ones((2, 2, 1))), RuntimeError, "Data must be 2D"),
    (lambda A: A.from_dense(np.ones(100)), RuntimeError, "from_dense: array must be 2D"),
    (lambda A: A.from_dense(3.0), RuntimeError, "from_dense: array must be 2D"),
    (lambda A: A.from_dense(np.ones(101).reshape(1, 101)), RuntimeError, "from_dense: size mismatch"),
    (lambda A: A.from_dense({"a": 1}), TypeError, None),
    (lambda A: A.add_block(0, 0, np.ones((2, 2)), 1), TypeError, None),
    (lambda A: A.add_block(0.0, 0, np.ones((2, 2))), TypeError, None),
    (lambda A: A.add_block(2 ** 31, 0, np.ones((2, 2))), TypeError, None),
    (lambda A: A.add_block(0, 1, np.ones((3, 2))), RuntimeError,
     "\n Dimension mismatch in update_local_block (DEBUG): Row: 0 (Expected: 2, Got: 3) \n"
     "Col: 1 (Expected: 3, Got: 2) \n"),
])
def test_errors_leave_the_matrix_unchanged(call, exc, text):
    A = lc.BlockSpMat_Double(make_graph())
    A.from_dense(np.arange(100.0).reshape(10, 10))
    before = A.to_dense()
    with pytest.raises(exc) as info:
        call(A)
    if text is not None:
        assert str(info.value) == text
    np.testing.assert_array_equal(A.to_dense(), before)


def test_constructor_arguments():
    g = make_graph()
    with pytest.raises(TypeError):
        lc.BlockSpMat_Double(graph=g)
    with pytest.raises(TypeError):
        lc.BlockSpMat_Double(None)
    with pytest.raises(RuntimeError, match="Graph not constructed"):
        lc.BlockSpMat_Double(lc.DistGraph(None))


@pytest.mark.parametrize("row,col,text", [
    (0, 2, "Warning: Block (row=0, col=2) not found in local graph. Ignoring."),
    (0, 9, "Warning: Block (row=0, col=9) not found in local graph. Ignoring."),
    (-1, 0, "Warning: Block (row=-1, col=0) belongs to invalid rank -1. Ignoring."),
    (4, 0, "Warning: Block (row=4, col=0) belongs to invalid rank 1. Ignoring."),
])
def test_warnings_leave_everything_unchanged(capfd, row, col, text):
    A = lc.BlockSpMat_Double(make_graph())
    A.add_block(0, 0, np.ones((2, 2)))
    before = A.to_dense()
    capfd.readouterr()
    A.add_block(row, col, np.ones((2, 1)))
    assert capfd.readouterr().err == text + "\n"
    A.assemble()
    np.testing.assert_array_equal(A.to_dense(), before)


@pytest.mark.parametrize("cls,dtype", CLASSES)
def test_graph_object_lives_with_the_matrix(cls, dtype):
    g = make_graph()
    A = cls(g)
    assert A.graph is g
    del g
    gc.collect()
    first = A.graph
    assert A.graph is first
    first_id = id(first)
    del first
    gc.collect()
    assert id(A.graph) == first_id and A.graph is A.graph
    assert A.graph.block_sizes == SIZES
    A.add_block(3, 3, np.ones((4, 4)))
    assert A.to_dense().shape == (10, 10)
    # A second matrix on the same graph shares the object.
    B = cls(A.graph)
    assert B.graph is A.graph
    del A
    gc.collect()
    assert B.graph.block_sizes == SIZES
    assert B.to_dense().shape == (10, 10)


def test_same_result_with_one_and_four_threads():
    script = ROOT / "tests" / "mpi" / "test_matrix_assembly_mpi.py"
    for threads in ("1", "4"):
        proc = run_python(["-m", "pytest", "-x", "-q", "-p", "no:cacheprovider", str(script)],
                          nprocs=3, env={"OMP_NUM_THREADS": threads}, timeout=300)
        assert proc.returncode == 0, proc.stdout[-4000:] + proc.stderr[-2000:]
