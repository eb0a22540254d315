"""Serial behaviour of the vector and multivector classes."""
import gc
import json

import numpy as np
import pytest

import lorix_core as lc
from helpers import run_python, serial_graph

VECTORS = [lc.DistVector_Double, lc.DistVector_Complex]
MULTIS = [lc.DistMultiVector_Double, lc.DistMultiVector_Complex]
DTYPE = {lc.DistVector_Double: np.float64, lc.DistVector_Complex: np.complex128,
         lc.DistMultiVector_Double: np.float64, lc.DistMultiVector_Complex: np.complex128}


def ring_graph(sizes=(2, 3, 2)):
    n = len(sizes)
    return serial_graph(sizes, [[i, (i + 1) % n] for i in range(n)])


def assert_close(actual, expected):
    # NumPy's complex loops may fuse multiply-adds; the library never does.
    np.testing.assert_allclose(actual, expected, rtol=1e-15, atol=1e-15)


def random_values(rng, shape, dtype):
    values = rng.standard_normal(shape)
    if dtype == np.complex128:
        values = values + 1j * rng.standard_normal(shape)
    return values


@pytest.fixture
def graph():
    return ring_graph()


@pytest.mark.parametrize("cls", VECTORS)
def test_vector_view_aliases_storage(graph, cls):
    v = cls(graph)
    assert (v.local_size, v.ghost_size, v.full_size) == (7, 0, 7)
    a = np.asarray(v)
    assert a.shape == (7,) and a.dtype == DTYPE[cls] and a.flags.writeable
    assert memoryview(v).format == ("d" if DTYPE[cls] == np.float64 else "Zd")
    assert not a.any()
    a[0] = 5.0
    assert v.dot(v) == 25.0
    v.set_constant(2)
    assert np.all(a == 2.0)
    a[:] = np.arange(7)
    v.sync_ghosts()  # one process: nothing to exchange
    v.reduce_ghosts()
    np.testing.assert_array_equal(a, np.arange(7))
    # Contiguous 1-D storage meets a request with no strides (C-contiguous) too.
    np.testing.assert_array_equal(np.frombuffer(v, dtype=DTYPE[cls]), np.arange(7))
    assert memoryview(v).c_contiguous and memoryview(v).f_contiguous


@pytest.mark.parametrize("cls", MULTIS)
def test_multivector_view_is_fortran_2d(graph, cls):
    m = cls(graph, 3)
    assert (m.local_rows, m.ghost_rows, m.num_vectors) == (7, 0, 3)
    a = np.asarray(m)
    item = np.dtype(DTYPE[cls]).itemsize
    assert a.shape == (7, 3) and a.strides == (item, 7 * item) and a.flags.f_contiguous
    assert a.dtype == DTYPE[cls] and a.flags.writeable
    a[:, 1] = np.arange(7)
    assert m.bdot(m) == [0.0, 91.0, 0.0]
    small = np.asarray(cls(ring_graph((1, 1)), 2))
    assert memoryview(cls(ring_graph((1, 1)), 2)).strides == (item, 2 * item)
    assert small.shape == (2, 2)
    with pytest.raises(BufferError):
        np.frombuffer(cls(ring_graph((1, 1)), 2))  # asks for a C-contiguous buffer
    empty = cls(graph, 0)
    assert np.asarray(empty).shape == (7, 0) and empty.bdot(cls(graph, 0)) == []


@pytest.mark.parametrize("cls", VECTORS + MULTIS)
def test_view_outlives_object_and_object_outlives_graph(cls):
    g = ring_graph()
    obj = cls(g) if cls in VECTORS else cls(g, 2)
    del g
    gc.collect()
    obj.set_constant(3)  # the graph is still alive
    a = np.asarray(obj)
    del obj
    gc.collect()
    assert np.all(a == 3.0)
    a[...] = 1.0  # the storage is still alive


@pytest.mark.parametrize("cls", VECTORS)
def test_vector_arithmetic_matches_numpy(graph, cls):
    rng = np.random.default_rng(1)
    dtype = DTYPE[cls]
    alpha, beta = (1.5, -0.25) if dtype == np.float64 else (1.5 - 2j, 0.5 + 0.25j)
    x, y = cls(graph), cls(graph)
    xv, yv = random_values(rng, 7, dtype), random_values(rng, 7, dtype)
    np.asarray(x)[:] = xv
    np.asarray(y)[:] = yv
    assert x.dot(y) == pytest.approx(np.vdot(xv, yv), rel=1e-14)
    assert type(x.dot(y)) is (float if dtype == np.float64 else complex)
    y.axpy(alpha, x)
    assert_close(np.asarray(y), alpha * xv + yv)
    y.axpby(alpha, x, beta)
    assert_close(np.asarray(y), alpha * xv + beta * (alpha * xv + yv))
    y.copy_from(x)
    y.pointwise_mult(x)
    assert_close(np.asarray(y), xv * xv)
    y.scale(beta)
    assert_close(np.asarray(y), xv * xv * beta)
    d = y.duplicate()
    assert type(d) is cls
    np.asarray(d)[0] = 42
    assert np.asarray(y)[0] == xv[0] * xv[0] * beta


@pytest.mark.parametrize("cls,vec", list(zip(MULTIS, VECTORS)))
def test_multivector_arithmetic_matches_numpy(graph, cls, vec):
    rng = np.random.default_rng(2)
    dtype = DTYPE[cls]
    alpha, beta = (2.0, 0.5) if dtype == np.float64 else (2 - 1j, 0.5j)
    x, y, v = cls(graph, 3), cls(graph, 3), vec(graph)
    xv, yv, vv = random_values(rng, (7, 3), dtype), random_values(rng, (7, 3), dtype), random_values(rng, 7, dtype)
    np.asarray(x)[:] = xv
    np.asarray(y)[:] = yv
    np.asarray(v)[:] = vv
    np.testing.assert_allclose(x.bdot(y), [np.vdot(xv[:, j], yv[:, j]) for j in range(3)], rtol=1e-14)
    y.axpby(alpha, x, beta)
    assert_close(np.asarray(y), alpha * xv + beta * yv)
    y.axpy(alpha, x)
    assert_close(np.asarray(y), alpha * xv + (alpha * xv + beta * yv))
    y.copy_from(x)
    y.pointwise_mult(x)
    y.pointwise_mult_vec(v)
    assert_close(np.asarray(y), xv * xv * vv[:, None])
    y.scale(alpha)
    y.set_constant(3)
    assert np.all(np.asarray(y) == 3)
    d = x.duplicate()
    np.asarray(d)[0, 0] = 42
    assert_close(np.asarray(x), xv)


def test_complex_dots_conjugate_self():
    g = ring_graph((1,))
    u, x = lc.DistVector_Complex(g), lc.DistVector_Complex(g)
    np.asarray(u)[0], np.asarray(x)[0] = 1j, 1
    assert u.dot(x) == -1j and x.dot(u) == 1j
    U, X = lc.DistMultiVector_Complex(g, 1), lc.DistMultiVector_Complex(g, 1)
    np.asarray(U)[0, 0], np.asarray(X)[0, 0] = 1j, 1
    assert U.bdot(X) == [-1j] and X.bdot(U) == [1j]


@pytest.mark.parametrize("cls", VECTORS + MULTIS)
def test_random_normal(graph, cls):
    obj = cls(graph) if cls in VECTORS else cls(graph, 4)
    obj.set_random_normal(True)
    norms = [obj.dot(obj)] if cls in VECTORS else obj.bdot(obj)
    np.testing.assert_allclose(norms, 1.0, rtol=1e-14, atol=1e-15)
    first = np.asarray(obj).copy()
    obj.set_random_normal(None)  # None is False: drawn, not normalised
    assert not np.array_equal(first, np.asarray(obj))
    if DTYPE[cls] == np.complex128:
        assert np.all(np.asarray(obj).imag != 0)


@pytest.mark.parametrize("cls", VECTORS + MULTIS)
def test_empty_layout(cls):
    g = serial_graph((), ())
    obj = cls(g) if cls in VECTORS else cls(g, 2)
    assert np.asarray(obj).size == 0
    obj.set_random_normal(True)  # no owned scalar anywhere: nothing to scale
    obj.sync_ghosts()
    assert (obj.dot(obj) == 0) if cls in VECTORS else (obj.bdot(obj) == [0, 0])


def other_graph():
    return ring_graph((2, 3))


# (id, class, call(target, other, graph), message): `other` lives on a graph of
# 5 owned scalars, `target` on one of 7; no call may change `target`.
def _error_cases():
    cases = []
    for cls in VECTORS:
        s = 1.0 if cls is lc.DistVector_Double else 1 + 1j
        name = cls.__name__
        cases += [
            (f"{name}.axpy", cls, lambda t, o, g, s=s: t.axpy(s, o), "axpy: operand has 5 owned scalars"),
            (f"{name}.axpby", cls, lambda t, o, g, s=s: t.axpby(s, o, s), "axpby: operand has 5"),
            (f"{name}.pointwise_mult", cls, lambda t, o, g: t.pointwise_mult(o), "pointwise_mult: operand has 5"),
            (f"{name}.dot", cls, lambda t, o, g: t.dot(o), "dot: operand has 5"),
            (f"{name}.copy_from", cls, lambda t, o, g: t.copy_from(o), "Vector size mismatch in copy_from"),
        ]
    for cls in MULTIS:
        s = 1.0 if cls is lc.DistMultiVector_Double else 1 + 1j
        name = cls.__name__
        cases += [
            (f"{name}.axpy", cls, lambda t, o, g, s=s: t.axpy(s, o), "does not match this multivector's"),
            (f"{name}.axpby", cls, lambda t, o, g, s=s: t.axpby(s, o, s), "axpby: operand of 5 owned"),
            (f"{name}.pointwise_mult", cls, lambda t, o, g: t.pointwise_mult(o), "pointwise_mult: operand"),
            (f"{name}.bdot rows", cls, lambda t, o, g: t.bdot(o), "bdot: operand has 5 owned rows"),
            (f"{name}.copy_from rows", cls, lambda t, o, g: t.copy_from(o), "DistMultiVector::copy_from: size mismatch"),
            (f"{name}.bdot columns", cls, lambda t, o, g: t.bdot(type(t)(g, 2)), "Dimension mismatch in bdot"),
            (f"{name}.copy_from columns", cls, lambda t, o, g: t.copy_from(type(t)(g, 2)),
             "DistMultiVector::copy_from: size mismatch"),
        ]
    return cases


@pytest.mark.parametrize("case", _error_cases(), ids=lambda c: c[0])
def test_layout_errors_change_nothing(graph, case):
    _, cls, call, message = case
    target = cls(graph) if cls in VECTORS else cls(graph, 3)
    other = cls(other_graph()) if cls in VECTORS else cls(other_graph(), 3)
    np.asarray(target)[...] = 7.0
    np.asarray(other)[...] = 1.0
    with pytest.raises(RuntimeError, match=message.replace("(", r"\(")):
        call(target, other, graph)
    assert np.all(np.asarray(target) == 7.0)


@pytest.mark.parametrize("mcls,vcls", list(zip(MULTIS, VECTORS)))
def test_pointwise_mult_vec_layout_error(graph, mcls, vcls):
    m = mcls(graph, 2)
    np.asarray(m)[...] = 7.0
    with pytest.raises(RuntimeError, match="pointwise_mult_vec: vector of 5 owned"):
        m.pointwise_mult_vec(vcls(other_graph()))
    assert np.all(np.asarray(m) == 7.0)


@pytest.mark.parametrize("make,exc,message", [
    (lambda g: lc.DistVector_Double(lc.DistGraph()), RuntimeError, "Graph not constructed"),
    (lambda g: lc.DistMultiVector_Complex(lc.DistGraph(), 1), RuntimeError, "Graph not constructed"),
    (lambda g: lc.DistVector_Complex(None), TypeError, "not None"),
    (lambda g: lc.DistMultiVector_Double(None, 1), TypeError, "not None"),
    (lambda g: lc.DistMultiVector_Double(g, -1), ValueError, "negative number of vectors -1"),
    # 7 rows x 2^29 columns is past the 32-bit counts: refused before allocating.
    (lambda g: lc.DistMultiVector_Complex(g, 2**29), ValueError, "more than the 32-bit counts"),
    (lambda g: lc.DistMultiVector_Double(g, 2.0), TypeError, "incompatible"),
    (lambda g: lc.DistMultiVector_Double(g, 2**31), TypeError, "incompatible"),
], ids=["vec-unbuilt", "multi-unbuilt", "vec-None", "multi-None", "negative-k", "huge-k", "float-k", "k-past-int32"])
def test_construction_errors(graph, make, exc, message):
    with pytest.raises(exc, match=message):
        make(graph)


class _Index:
    def __index__(self):
        return 3


@pytest.mark.parametrize("call", [
    lambda v, x, m, g: v.scale(alpha=2.0),
    lambda v, x, m, g: v.set_constant(1j),
    lambda v, x, m, g: v.set_constant("1"),
    lambda v, x, m, g: v.axpy(1.0, None),
    lambda v, x, m, g: v.axpy(1.0, x),
    lambda v, x, m, g: v.dot(m),
    lambda v, x, m, g: v.set_random_normal([True]),
    lambda v, x, m, g: m.axpy(1.0, lc.DistMultiVector_Complex(g, 3)),
    lambda v, x, m, g: m.pointwise_mult_vec(x),
    lambda v, x, m, g: m.pointwise_mult_vec(None),
    lambda v, x, m, g: m.bdot(X=m),
    lambda v, x, m, g: lc.DistMultiVector_Double(graph=g, num_vectors=2),
], ids=["keyword", "complex-for-real", "str", "None-vector", "other-scalar-type", "multi-for-vector",
        "list-for-bool", "other-multi-type", "complex-vec-for-real-multi", "None-vec", "keyword-bdot",
        "keyword-init"])
def test_argument_mismatches_raise_type_error(graph, call):
    v, x, m = lc.DistVector_Double(graph), lc.DistVector_Complex(graph), lc.DistMultiVector_Double(graph, 3)
    np.asarray(v)[:] = 4.0
    with pytest.raises(TypeError):
        call(v, x, m, graph)
    assert np.all(np.asarray(v) == 4.0)


def test_lenient_scalar_conversions(graph):
    v, c = lc.DistVector_Double(graph), lc.DistVector_Complex(graph)
    v.set_constant(2)
    v.scale(np.float32(1.5))
    v.axpy(_Index(), v)  # 3 * v + v
    assert np.all(np.asarray(v) == 12.0)
    c.set_constant(2)
    c.scale(1 + 2j)
    assert np.all(np.asarray(c) == 2 + 4j)
    m = lc.DistMultiVector_Complex(graph, _Index())
    assert m.num_vectors == 3
    m.set_random_normal(np.bool_(True))
    np.testing.assert_allclose(m.bdot(m), 1.0, rtol=1e-14)


def test_graph_in_use_cannot_be_rebuilt(graph):
    # Storage laid out on the graph would no longer match a new layout.
    v, m = lc.DistVector_Double(graph), lc.DistMultiVector_Double(graph, 2)
    with pytest.raises(RuntimeError, match="cannot rebuild a graph that vectors or matrices still use"):
        graph.construct_serial(2, [4, 4], [[0], [1]])
    assert v.full_size == sum(graph.block_sizes) and m.local_rows == v.local_size
    del v, m
    graph.construct_serial(2, [4, 4], [[0], [1]])
    assert lc.DistVector_Double(graph).full_size == 8


_THREAD_SCRIPT = r"""
import json, numpy as np, lorix_core as lc
g = lc.DistGraph(); g.construct_serial(4, [3, 1, 4, 2], [[0], [1], [2], [3]])
out = {}
for V, M, a, b in [(lc.DistVector_Double, lc.DistMultiVector_Double, 1.25, -0.75),
                   (lc.DistVector_Complex, lc.DistMultiVector_Complex, 1.25 - 0.5j, 0.3 + 2j)]:
    x, y = V(g), V(g)
    X, Y = M(g, 3), M(g, 3)
    t = np.arange(10) / 7.0 + 0.1
    np.asarray(x)[:] = t; np.asarray(y)[:] = t[::-1] * 3.3
    np.asarray(X)[:] = np.outer(t, [1.1, -2.2, 3.3]); np.asarray(Y)[:] = np.outer(t[::-1], [0.7, 0.9, -1.3])
    y.axpby(a, x, b); y.axpy(b, x); y.pointwise_mult(x); y.scale(a)
    Y.axpby(a, X, b); Y.axpy(b, X); Y.pointwise_mult(X); Y.pointwise_mult_vec(x); Y.scale(a)
    out[V.__name__] = np.asarray(y).tobytes().hex() + np.asarray(Y).tobytes().hex()
print(json.dumps(out))
"""


def test_elementwise_results_do_not_depend_on_thread_count():
    results = []
    for threads in ("1", "4"):
        proc = run_python(_THREAD_SCRIPT, env={"OMP_NUM_THREADS": threads})
        assert proc.returncode == 0, proc.stderr
        results.append(json.loads(proc.stdout))
    assert results[0] == results[1]
