"""Integer and real-scalar arguments on one process. An integer argument
takes what NumPy indexing takes (an int, a NumPy integer, an object with
__index__) and refuses every other number (bools, floats of every kind,
Decimal, Fraction, an object with only __int__) as it refuses a Python float,
instead of truncating it; a boolean mask given for a list of indices is
refused as a mask; a real scalar refuses a complex number instead of dropping
its imaginary part. References come from NumPy."""
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pytest
from mpi4py import MPI

import lorix_core as lc
from helpers import full_serial_graph, matrix_from_dense, scale_blocks

SIZES = [1, 2, 3, 2]
N = len(SIZES)
OFFSETS = np.concatenate([[0], np.cumsum(SIZES)]).astype(int)
FULL = [list(range(N))] * N
DENSE = np.random.default_rng(4).standard_normal((OFFSETS[-1], OFFSETS[-1]))


class Index:
    """An integer through __index__ only, as an index type of another library."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value

    def __repr__(self):
        return f"Index({self.value})"


class IntOnly:
    """A number that int() converts, but that is no index."""

    def __init__(self, value):
        self.value = value

    def __int__(self):
        return self.value

    def __repr__(self):
        return f"IntOnly({self.value})"


def scalars(indices):
    return np.concatenate([np.arange(OFFSETS[i], OFFSETS[i + 1]) for i in indices])


def block(dense, r, c):
    return dense[OFFSETS[r]:OFFSETS[r + 1], OFFSETS[c]:OFFSETS[c + 1]]


def full_matrix():
    return matrix_from_dense(lc.BlockSpMat_Double, full_serial_graph(SIZES), DENSE)


def built_serial(n, sizes, adj):
    g = lc.DistGraph()
    g.construct_serial(n, sizes, adj)
    return g


def built_distributed(owned, sizes, adj):
    g = lc.DistGraph()
    g.construct_distributed(owned, sizes, adj)
    return g


def pattern(g):
    """The stored (row, column) pairs of a matrix on g (one process: local = global)."""
    A = lc.BlockSpMat_Double(g)
    return sorted((i, int(A.col_ind[k])) for i in range(len(g.block_sizes)) for k in range(A.row_ptr[i], A.row_ptr[i + 1]))


def added_at(row, col):
    """The dense matrix after add_block(row, col, ...) of block (1, 2) of DENSE."""
    A = lc.BlockSpMat_Double(full_serial_graph(SIZES))
    A.add_block(row, col, block(DENSE, 1, 2))
    A.assemble()
    return A.to_dense()


def block_1_2_alone():
    out = np.zeros_like(DENSE)
    block(out, 1, 2)[...] = block(DENSE, 1, 2)
    return out


def chain():
    """One atom, one orbital, images along x."""
    data = lc.AtomicData.from_points([[0.0, 0.0, 0.0]], [1], np.diag([1.0, 10.0, 10.0]), True, [0.6], [1])
    return lc.ImageContainer(data)


K = 0.25


def bloch_of_image(add):
    """h(k) of a chain holding one unit block, added by `add(container)`."""
    ic = chain()
    add(ic)
    ic.assemble()
    return ic.sample_k([K, 0.0, 0.0]).to_dense()


def inserted(indices):
    """A full matrix after insert_submatrix of 3 x its (0, 2) submatrix at `indices`."""
    A = full_matrix()
    sub = A.extract_submatrix([0, 2])
    A.insert_submatrix(matrix_from_dense(lc.BlockSpMat_Double, sub.graph, 3 * sub.to_dense()), indices)
    return A.to_dense()


def mismatch(name, constructor=False):
    what = "constructor" if constructor else "function"
    return rf"^{name}\(\): incompatible {what} arguments\. "


def builder(call, argument, label):
    return rf"^{call}: {argument} on rank 0: {label} is .+, not a 32-bit integer$"


# Each integer argument: its value k, the call with k replaced by the value
# under test, the result with k itself (NumPy or plain Python), and the
# refusal of a Python float (type and message pattern).
SITES = {
    "construct_serial n": (
        4, lambda v: built_serial(v, SIZES, FULL).block_sizes, SIZES,
        TypeError, builder("construct_serial", "n", "n")),
    "construct_serial block_sizes": (
        2, lambda v: built_serial(N, [1, v, 3, 2], FULL).block_sizes, SIZES,
        TypeError, builder("construct_serial", "block_sizes", r"block_sizes\[1\]")),
    "construct_serial adjacency": (
        2, lambda v: pattern(built_serial(N, SIZES, [[0], [1, v], [2], [3]])),
        [(0, 0), (1, 1), (1, 2), (2, 2), (3, 3)],
        TypeError, builder("construct_serial", "adjacency", r"adjacency\[1\]\[1\]")),
    "construct_distributed owned": (
        1, lambda v: built_distributed([0, v, 2, 3], SIZES, FULL).owned_global_indices, [0, 1, 2, 3],
        TypeError, builder("construct_distributed", "owned", r"owned\[1\]")),
    "construct_distributed block_sizes": (
        3, lambda v: built_distributed(range(N), [1, 2, v, 2], FULL).block_sizes, SIZES,
        TypeError, builder("construct_distributed", "block_sizes", r"block_sizes\[2\]")),
    "construct_distributed adjacency": (
        3, lambda v: pattern(built_distributed(range(N), SIZES, [[0, v], [1], [2], [3]])),
        [(0, 0), (0, 3), (1, 1), (2, 2), (3, 3)],
        TypeError, builder("construct_distributed", "adjacency", r"adjacency\[0\]\[1\]")),
    "DistMultiVector num_vectors": (
        2, lambda v: lc.DistMultiVector_Double(full_serial_graph(SIZES), v).num_vectors, 2,
        TypeError, mismatch("__init__", constructor=True)),
    "DistGraph comm handle": (
        MPI.COMM_WORLD.py2f(), lambda v: lc.DistGraph(v).size, 1,
        RuntimeError, r"^Unable to cast Python instance of type .* to an MPI communicator handle: "),
    "get_local_index": (
        2, lambda v: full_serial_graph(SIZES).get_local_index(v), 2, TypeError, mismatch("get_local_index")),
    "add_block g_row": (1, lambda v: added_at(v, 2), block_1_2_alone(), TypeError, mismatch("add_block")),
    "add_block g_col": (2, lambda v: added_at(1, v), block_1_2_alone(), TypeError, mismatch("add_block")),
    "get_block row": (1, lambda v: full_matrix().get_block(v, 2), block(DENSE, 1, 2), TypeError, mismatch("get_block")),
    "get_block col": (2, lambda v: full_matrix().get_block(1, v), block(DENSE, 1, 2), TypeError, mismatch("get_block")),
    "extract_submatrix global_indices": (
        2, lambda v: full_matrix().extract_submatrix([0, v]).to_dense(), DENSE[np.ix_(scalars([0, 2]), scalars([0, 2]))],
        TypeError, mismatch("extract_submatrix")),
    "insert_submatrix global_indices": (
        2, lambda v: inserted([0, v]), scale_blocks(DENSE, OFFSETS, [0, 2], 3.0),
        TypeError, mismatch("insert_submatrix")),
    # The image at R = (1, 0, 0) carries the phase exp(-2 pi i k.R).
    "ImageContainer.add_block R": (
        1, lambda v: bloch_of_image(lambda ic: ic.add_block([v, 0, 0], 0, 0, np.ones((1, 1)))),
        [[np.exp(-2j * np.pi * K)]], TypeError, mismatch("add_block")),
    "ImageContainer.add_block g_row": (
        0, lambda v: bloch_of_image(lambda ic: ic.add_block([1, 0, 0], v, 0, np.ones((1, 1)))),
        [[np.exp(-2j * np.pi * K)]], TypeError, mismatch("add_block")),
    "ImageContainer.add_blocks R": (
        1, lambda v: bloch_of_image(lambda ic: ic.add_blocks([(v, 0, 0)], [0], [0], [np.ones((1, 1))])),
        [[np.exp(-2j * np.pi * K)]], TypeError, mismatch("add_blocks")),
    "ImageContainer.add_blocks g_col": (
        0, lambda v: bloch_of_image(lambda ic: ic.add_blocks([(1, 0, 0)] * 2, [0, 0], [0, v], [np.ones((1, 1))] * 2)),
        [[2 * np.exp(-2j * np.pi * K)]], TypeError, mismatch("add_blocks")),
}

# Integers, as NumPy indexing takes them.
INTEGERS = {
    "int": int, "np.int32": np.int32, "np.int64": np.int64, "np.uint8": np.uint8, "__index__": Index,
}

# Numbers that int() would truncate to k (and bools, which it reads as 0 and
# 1): each is refused as a Python float is.
NOT_INTEGERS = {
    "float": lambda k: k + 0.5,
    "np.float32": lambda k: np.float32(k + 0.9),
    "np.float16": lambda k: np.float16(k + 0.6),
    "np.float64": lambda k: np.float64(k),
    "Decimal": lambda k: Decimal(k) + Decimal("0.7"),
    "Fraction": lambda k: Fraction(2 * k + 1, 2),
    "__int__ only": IntOnly,
    "bool": lambda k: bool(k),
    "np.bool_": lambda k: np.bool_(k),
}


def check_result(result, reference):
    if isinstance(reference, list) and not isinstance(reference[0], list):
        assert result == reference
    else:
        np.testing.assert_allclose(result, reference, rtol=0, atol=1e-15)


@pytest.mark.parametrize("kind", INTEGERS)
@pytest.mark.parametrize("site", SITES)
def test_integer_argument_takes_integers(site, kind):
    k, call, reference, _, _ = SITES[site]
    check_result(call(INTEGERS[kind](k)), reference)


@pytest.mark.parametrize("kind", NOT_INTEGERS)
@pytest.mark.parametrize("site", SITES)
def test_integer_argument_refuses_other_numbers(site, kind):
    k, call, _, error, refusal = SITES[site]
    with pytest.raises(error, match=refusal):
        call(NOT_INTEGERS[kind](k))


MASK = np.array([True, False, True, False])
MASK_REFUSAL = ("a boolean mask ({}), not a list of indices: pass np.flatnonzero(mask), the indices of its True "
                "entries")


def test_the_suggested_indices_select_what_the_mask_does():
    np.testing.assert_array_equal(full_matrix().extract_submatrix(np.flatnonzero(MASK)).to_dense(),
                                  DENSE[np.ix_(MASK[np.repeat(np.arange(N), SIZES)],
                                               MASK[np.repeat(np.arange(N), SIZES)])])


# Boolean masks where lists of indices are wanted, and bools among integers.
@pytest.mark.parametrize("call, message", [
    (lambda: full_matrix().extract_submatrix(MASK), "the argument is " + MASK_REFUSAL.format("a numpy.ndarray of bool")),
    (lambda: full_matrix().extract_submatrix(MASK.tolist()), "the argument is " + MASK_REFUSAL.format("a list of bools")),
    (lambda: full_matrix().extract_submatrix(tuple(np.bool_(b) for b in MASK)),
     "the argument is " + MASK_REFUSAL.format("a tuple of bools")),
    (lambda: inserted(MASK), "the argument is " + MASK_REFUSAL.format("a numpy.ndarray of bool")),
    (lambda: chain().add_blocks([(0, 0, 0)], np.array([True]), [0], [np.ones((1, 1))]),
     "the argument is " + MASK_REFUSAL.format("a numpy.ndarray of bool")),
    (lambda: chain().add_blocks(np.zeros((1, 3), bool), [0], [0], [np.ones((1, 1))]),
     "the argument is " + MASK_REFUSAL.format("a numpy.ndarray of bool")),
    (lambda: built_distributed(np.ones(N, bool), SIZES, FULL),
     "construct_distributed: owned on rank 0: owned is " + MASK_REFUSAL.format("a numpy.ndarray of bool")),
    # A dense adjacency matrix: each row is a mask.
    (lambda: built_serial(N, SIZES, np.ones((N, N), bool)),
     "construct_serial: adjacency on rank 0: adjacency[0] is " + MASK_REFUSAL.format("a numpy.ndarray of bool")),
    (lambda: built_distributed(range(N), SIZES, [[0], [True], [2], [3]]),
     "construct_distributed: adjacency on rank 0: adjacency[1] is " + MASK_REFUSAL.format("a list of bools")),
    # Block sizes are no indices: their bools are refused one by one.
    (lambda: built_serial(6, np.ones(6, bool), [[(i - 1) % 6, i, (i + 1) % 6] for i in range(6)]),
     "construct_serial: block_sizes on rank 0: block_sizes[0] is np.True_ (numpy.bool), not a 32-bit integer"),
    (lambda: built_serial(N, SIZES, [[0, True], [1], [2], [3]]),
     "construct_serial: adjacency on rank 0: adjacency[0][1] is True (bool), not a 32-bit integer"),
])
def test_boolean_masks_are_refused_as_masks(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_bool_among_indices_is_refused_as_a_float_is():
    with pytest.raises(TypeError, match=mismatch("extract_submatrix")):
        full_matrix().extract_submatrix([0, True])


def vector(cls, value=1.5):
    x = cls(full_serial_graph(SIZES)) if cls is lc.DistVector_Double else cls(full_serial_graph(SIZES), 2)
    x.set_constant(value)
    return x


# Each real scalar argument: the call with the scalar under test.
REAL_SCALARS = {
    f"{cls.__name__}.{name}": (lambda c, f: lambda a: f(vector(c), a))(cls, f)
    for cls in (lc.DistVector_Double, lc.DistMultiVector_Double)
    for name, f in {
        "set_constant": lambda x, a: x.set_constant(a),
        "scale": lambda x, a: x.scale(a),
        "axpy alpha": lambda x, a: x.axpy(a, x.duplicate()),
        "axpby alpha": lambda x, a: x.axpby(a, x.duplicate(), 0.0),
        "axpby beta": lambda x, a: x.axpby(1.0, x.duplicate(), a),
    }.items()
}
REAL_SCALARS.update({
    "BlockSpMat_Double.scale": lambda a: full_matrix().scale(a),
    "BlockSpMat_Double.shift": lambda a: full_matrix().shift(a),
    "BlockSpMat_Double.axpy alpha": lambda a: full_matrix().axpy(a, full_matrix()),
    "BlockSpMat_Double.add alpha": lambda a: (lambda A: A.add(A, a, 1.0))(full_matrix()),
    "BlockSpMat_Double.add beta": lambda a: (lambda A: A.add(A, 1.0, a))(full_matrix()),
    "BlockSpMat_Complex.add alpha": lambda a: (
        lambda A: A.add(A, a, 1.0))(matrix_from_dense(lc.BlockSpMat_Complex, full_serial_graph(SIZES), DENSE)),
    "BlockSpMat_Double.filter_blocks": lambda a: full_matrix().filter_blocks(a),
    "BlockSpMat_Double.spmm threshold": lambda a: (lambda A: A.spmm(A, a))(full_matrix()),
    "BlockSpMat_Double.spmm_self threshold": lambda a: full_matrix().spmm_self(a),
})

COMPLEX_SCALARS = {
    "complex": 2 + 3j, "np.complex128": np.complex128(2 + 3j), "np.complex64": np.complex64(2 + 3j),
    "np.clongdouble": np.clongdouble(2 + 3j), "zero imaginary part": np.complex128(2), "0-d array": np.array(2 + 3j),
}


@pytest.mark.parametrize("value", COMPLEX_SCALARS)
@pytest.mark.parametrize("site", REAL_SCALARS)
def test_real_scalar_refuses_complex_numbers(site, value):
    name = site.split(".")[1].split()[0]
    with pytest.raises(TypeError, match=mismatch(name)):
        REAL_SCALARS[site](COMPLEX_SCALARS[value])


@pytest.mark.parametrize("value", [2.5, np.float32(2.5), np.float16(2.5), np.longdouble(2.5), Fraction(5, 2),
                                   Decimal("2.5"), np.array(2.5), 3, np.int64(3), np.uint8(3), Index(3)])
def test_real_scalar_takes_real_numbers(value):
    x = vector(lc.DistMultiVector_Double)
    x.scale(value)
    np.testing.assert_array_equal(np.asarray(x), np.full(np.asarray(x).shape, 1.5 * float(value)))
    A = full_matrix()
    A.scale(value)
    np.testing.assert_array_equal(A.to_dense(), DENSE * float(value))
