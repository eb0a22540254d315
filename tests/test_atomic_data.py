"""AtomicData on one process: neighbours against ASE, the per-atom arrays,
the periodic-flag and list-or-array rules, refusals, the empty object, and
the graph that matrices are built on."""
import gc
import re

import numpy as np
import pytest

import lorix_core as lc
from helpers import (ATOMIC_CASES, EXTREME_CELL, EXTREME_POS, EXTREME_Z, UNDER_SANITIZER, UNREADABLE_ERRORS,
                     FailingFloat, ase_edge_map, ase_edge_set, atomic_edge_map, atomic_structure, check_extreme_case,
                     check_outlier_case, dense_from_blocks, extreme_case_id, extreme_cases, local_global_indices,
                     outlier_cases, random_block_list, run_python)

pytest.importorskip("ase")

CUBE = np.eye(3) * 5.0


def build(name, type_norb=(), **kw):
    pos, z, cell, pbc, radius, r_max = atomic_structure(name)
    data = lc.AtomicData.from_points(pos, z, cell, pbc, r_max, list(type_norb), **kw)
    return data, (pos, z, cell, pbc, radius)


@pytest.mark.parametrize("name", sorted(ATOMIC_CASES))
def test_neighbours_match_ase(name):
    data, (pos, z, cell, pbc, radius) = build(name)
    mine = atomic_edge_map(data)
    assert mine == ase_edge_map(pos, z, cell, pbc, radius)
    # Where every neighbour is reached through one image, edge_index and
    # edge_shift hold every edge: the (i, j, shift) sets are equal.
    if name.startswith("wide"):
        full = ase_edge_set(pos, z, cell, pbc, radius)
        assert len({(i, j) for i, j, _ in full}) == len(full)
        assert {(i, j, s) for (i, j), s in mine.items() if i != j} == full
    ei = data.edge_index
    assert ei.dtype == np.int32 and data.edge_shift.dtype == np.int32
    assert np.all(np.diff(ei[0]) >= 0)
    assert {(i, i) for i in range(len(z))} <= set(zip(ei[0].tolist(), ei[1].tolist()))


def test_edge_shift_pairs_with_edge_index_through_several_images():
    # Two atoms in a cell far shorter than their radii: every neighbour column
    # of edge_index carries its smallest image shift, an atom's own column none.
    pos, cell = np.array([[0.1, 0.2, 0.3], [0.9, 0.8, 0.6]]), np.eye(3) * 1.5
    data = lc.AtomicData.from_points(pos, [1, 1], cell, True, [1.0], [])
    images = ase_edge_set(pos, np.array([1, 1]), cell, [True] * 3, {1: 1.0})
    idx = data.atom_indices.tolist()
    rows = list(zip(data.edge_index[0].tolist(), data.edge_index[1].tolist(), data.edge_shift.tolist()))
    assert [(a, b) for a, b, _ in rows] == [(0, 0), (0, 1), (1, 0), (1, 1)]
    for a, b, shift in rows:
        i, j = idx[a], idx[b]
        want = (0, 0, 0) if i == j else min(s for (p, q, s) in images if (p, q) == (i, j))
        assert tuple(shift) == want
    assert sum(1 for (p, q, _) in images if p != q) > 2  # several images per neighbour


def test_per_atom_arrays():
    data, (pos, z, cell, pbc, radius) = build("triclinic", type_norb=[2, 5, 3])
    idx = data.atom_indices
    assert sorted(idx.tolist()) == list(range(len(z)))
    types = np.searchsorted(np.unique(z), z[idx])
    np.testing.assert_array_equal(data.positions, pos[idx])
    np.testing.assert_array_equal(data.atom_types, types)
    for name in ("z", "atomic_numbers"):
        np.testing.assert_array_equal(getattr(data, name), types)
    np.testing.assert_array_equal(data.indices, idx)
    np.testing.assert_array_equal(data.cell, cell)
    assert data.pbc is None
    assert data.graph.block_sizes[:len(z)] == [[2, 5, 3][t] for t in types]
    # Every access is a new copy.
    a, b = data.pos, data.positions
    assert a is not b
    a[:] = -1.0
    data.cell[0, 0] = 99.0
    data.atom_types[:] = 7
    np.testing.assert_array_equal(data.pos, pos[idx])
    np.testing.assert_array_equal(data.cell, cell)
    np.testing.assert_array_equal(data.atom_types, types)


@pytest.mark.parametrize("type_norb,want", [([], [1, 1]), ([2.0, 5.0], [2, 5]), (np.array([3, 4, 9]), [3, 4]),
                                            (np.array([[2], [6]]), [2, 6]), (np.array([2, 3], np.uint64), [2, 3]),
                                            ([7, 0], [7, 0])])
def test_orbital_counts_per_type(type_norb, want):
    pos = np.array([[0, 0, 0], [1.0, 0, 0], [0, 1.0, 0]])
    data = lc.AtomicData.from_points(pos, [8, 1, 8], CUBE, True, [0.6, 0.6], type_norb)
    types = data.atom_types.tolist()
    assert data.graph.block_sizes == [want[t] for t in types]


def test_to_ase():
    data, (pos, z, cell, pbc, radius) = build("two_periodic")
    atoms = data.to_ase()
    idx = data.atom_indices
    np.testing.assert_allclose(atoms.positions, pos[idx], rtol=0, atol=0)
    np.testing.assert_allclose(atoms.cell[:], cell, rtol=0, atol=0)
    np.testing.assert_array_equal(atoms.numbers, np.searchsorted(np.unique(z), z[idx]))
    assert atoms.pbc.tolist() == [True, True, True]


@pytest.mark.parametrize("make", [lambda: lc.AtomicData(), lambda: lc.AtomicData(None),
                                  lambda: lc.AtomicData(comm=None),
                                  lambda: lc.AtomicData.from_points(np.zeros((0, 3)), [], CUBE, True, [], [])],
                         ids=["default", "none", "keyword", "no_atoms"])
def test_empty_object(make):
    data = make()
    assert data.graph is None and data.pbc is None
    for name, shape, dtype in [("pos", (0, 3), np.float64), ("positions", (0, 3), np.float64),
                               ("atom_indices", (0,), np.int32), ("indices", (0,), np.int32),
                               ("atom_types", (0,), np.int32), ("z", (0,), np.int32),
                               ("atomic_numbers", (0,), np.int32), ("edge_index", (2, 0), np.int32),
                               ("edge_shift", (0, 3), np.int32)]:
        arr = getattr(data, name)
        assert arr.shape == shape and arr.dtype == dtype, name
    np.testing.assert_array_equal(data.cell, np.zeros((3, 3)))
    atoms = data.to_ase()
    assert len(atoms) == 0 and atoms.pbc.tolist() == [True, True, True]


# A chain along x in a cell of 3: only periodicity along a links the ends.
CHAIN = np.array([[0.2, 1.0, 1.0], [1.2, 1.0, 1.0], [2.2, 1.0, 1.0], [0.2, 2.2, 1.0], [0.2, 1.0, 2.3]])


@pytest.mark.parametrize("pbc,flags", [
    (True, [True] * 3), (False, [False] * 3), ([True], [True] * 3), ((1,), [True] * 3),
    ((True, False, 1), [True, False, True]), (None, [False] * 3), (1, [True] * 3), (0, [False] * 3),
    (np.array([1, 0, 1]), [True, False, True]), (np.array([False, True, True]), [False, True, True]),
    (np.True_, [True] * 3), (np.False_, [False] * 3), (np.int64(1), [True] * 3),
    ([np.True_, 0, np.int32(1)], [True, False, True])])
def test_periodic_flag_forms(pbc, flags):
    cell = np.eye(3) * 3.0
    data = lc.AtomicData.from_points(CHAIN, [1] * 5, cell, pbc, [0.9], [])
    assert atomic_edge_map(data) == ase_edge_map(CHAIN, np.ones(5, np.int32), cell, flags, {1: 0.9})


@pytest.mark.parametrize("pbc", [[True, False], [True] * 4, [], 2, -1, 1.0, "abc", "T", [np.True_, 0.0, None],
                                 [None], np.array(True), np.array([[1, 1, 1]]), np.array([1.0, 0.0, 1.0]),
                                 (True, 2, False), {"a": 1}])
def test_periodic_flags_that_would_change_meaning_are_refused(pbc):
    with pytest.raises(ValueError) as err:
        lc.AtomicData.from_points(CHAIN, [1] * 5, np.eye(3) * 3.0, pbc, [0.9], [])
    assert str(err.value) == "pbc must be a bool or a sequence of 1 or 3 bools"


GOOD = dict(pos=np.array([[0, 0, 0], [1.0, 0, 0]]), z=[1, 8], cell=CUBE, pbc=True, r_max=[0.6, 0.6], type_norb=[])


@pytest.mark.parametrize("change,exc,message", [
    (dict(pos=np.zeros(6)), ValueError, "array has incorrect number of dimensions: 1; expected 2"),
    (dict(pos=np.zeros((2, 3, 1))), ValueError, "array has incorrect number of dimensions: 3; expected 2"),
    (dict(pos=np.zeros((2, 2))), RuntimeError, "pos must be (N, 3)"),
    (dict(pos="abc"), ValueError, "could not convert string to float: 'abc'"),
    (dict(cell=[["a"] * 3] * 3), ValueError, "could not convert string to float: 'a'"),
    # the conversion fails with an error whose text cannot be read: its type is kept
    (dict(pos=np.array([[FailingFloat(UNREADABLE_ERRORS["unprintable"]()), 0, 0], [1.0, 0, 0]], dtype=object)),
     RuntimeError, "helpers.Unprintable raised, and its message could not be read"),
    (dict(pos=np.array([[FailingFloat(UNREADABLE_ERRORS["surrogate"]()), 0, 0], [1.0, 0, 0]], dtype=object)),
     ValueError, "ValueError raised, and its message could not be read"),
    (dict(pbc="abc"), ValueError, "pbc must be a bool or a sequence of 1 or 3 bools"),
    (dict(z=[2**32 + 8, 8]), ValueError, "Atomic number z[0] = 4294967304 is not a 32-bit integer."),
    (dict(z=np.array([1, -2**31 - 1])), ValueError, "Atomic number z[1] = -2147483649 is not a 32-bit integer."),
    (dict(z=np.array([1, 2**63 + 8], np.uint64)), ValueError,
     "Atomic number z[1] = 9223372036854775816 is not a 32-bit integer."),
    (dict(z=[1, 2**70]), ValueError, "Atomic number z[1] = 1180591620717411303424 is not a 32-bit integer."),
    (dict(z=[8.5, 1]), ValueError, "Atomic number z[0] = 8.5 is not a 32-bit integer."),
    (dict(z=[1, np.nan]), ValueError, "Atomic number z[1] = nan is not a 32-bit integer."),
    (dict(z=["H", "O"]), ValueError, "Atomic number z[0] = H is not a 32-bit integer."),
    (dict(r_max=(0.6, 0.6)), RuntimeError, "from_points (C++): r_max must be list or array of floats"),
    (dict(r_max=0.6), RuntimeError, "from_points (C++): r_max must be list or array of floats"),
    (dict(r_max=(0.6,), type_norb=(1,)), RuntimeError, "from_points (C++): r_max must be list or array of floats"),
    (dict(type_norb=(1, 1)), RuntimeError, "from_points (C++): type_norb must be list or array of ints"),
    (dict(r_max=["a", "b"]), ValueError, None),
    (dict(z=[1]), ValueError, "Atomic numbers and positions differ in count: 1 atomic numbers for 2 positions."),
    (dict(z=[1, 8, 8]), ValueError, "Atomic numbers and positions differ in count: 3 atomic numbers for 2 positions."),
    (dict(r_max=[0.6]), ValueError, "r_max has 1 entries for 2 atom types (one radius per distinct atomic number)."),
    (dict(r_max=[]), ValueError, "r_max has 0 entries for 2 atom types (one radius per distinct atomic number)."),
    (dict(type_norb=[3]), ValueError,
     "type_norb has 1 entries for 2 atom types (one orbital count per distinct atomic number)."),
    (dict(type_norb=[3, -1]), ValueError, "type_norb[1] = -1 is negative."),
    (dict(type_norb=[2**32 + 1, 1]), ValueError, "type_norb[0] = 4294967297 is not a 32-bit integer."),
    (dict(type_norb=np.array([1, 2**32 + 2])), ValueError, "type_norb[1] = 4294967298 is not a 32-bit integer."),
    (dict(type_norb=[1.7, 1]), ValueError, "type_norb[0] = 1.7 is not a 32-bit integer."),
    (dict(type_norb=[1.9, 2.2]), ValueError, "type_norb[0] = 1.9 is not a 32-bit integer."),
    (dict(type_norb=[1, 2**31]), ValueError, "type_norb[1] = 2147483648 is not a 32-bit integer."),
    (dict(type_norb=[1e10, 1]), ValueError, "type_norb[0] = 10000000000.0 is not a 32-bit integer."),
    (dict(type_norb=[1, np.nan]), ValueError, "type_norb[1] = nan is not a 32-bit integer."),
    (dict(type_norb=np.array([1, 2**64 - 1], np.uint64)), ValueError,
     "type_norb[1] = 18446744073709551615 is not a 32-bit integer."),
    (dict(type_norb=["a", "b"]), ValueError, "type_norb[0] = a is not a 32-bit integer."),
    (dict(pos=np.array([[0, 0, 0], [np.nan, 0, 0]])), ValueError, "Position of atom 1 is not finite."),
    (dict(cell=np.diag([5.0, np.inf, 5.0])), ValueError, "Cell values must be finite."),
    (dict(r_max=[0.6, np.nan]), ValueError, "r_max[1] is not finite."),
    (dict(cell=np.eye(2)), ValueError, "Cell vector size must be 9."),
    (dict(cell=np.diag([5.0, 5.0, 1e-10])), ValueError, "Cell volume is too small or negative."),
    (dict(pos=np.array([[0, 0, 0], [1e300, 0, 0]])), ValueError,
     "Atom 1 lies more than 2^29 cells outside the cell along periodic axis 0."),
])
def test_refusals(change, exc, message):
    args = dict(GOOD, **change)
    with pytest.raises(exc) as err:
        lc.AtomicData.from_points(**args)
    if message is not None:
        assert str(err.value) == message
    # Nothing is left behind: the next call works.
    assert len(lc.AtomicData.from_points(**GOOD).atom_indices) == 2


def test_arguments_in_any_layout():
    data, (pos, z, cell, pbc, radius) = build("triclinic")
    want = atomic_edge_map(data)
    # Transposed and strided views, other dtypes, a (9,) cell: the same atoms.
    pos_t = np.ascontiguousarray(pos.T).T
    wide = np.zeros((len(z), 6))
    wide[:, ::2] = pos
    for p, zz, c in [(pos_t, z.astype(np.int64), cell.ravel()), (wide[:, ::2], z.tolist(), cell.tolist()),
                     (pos.tolist(), z.astype(np.float32), np.asfortranarray(cell))]:
        other = lc.AtomicData.from_points(p, zz, c, pbc, np.array([1.2, 1.7, 2.1]), [])
        assert atomic_edge_map(other) == want


@pytest.mark.parametrize("comm", [1.5, "world"])
def test_communicator_that_is_no_handle_is_refused(comm):
    with pytest.raises(RuntimeError):
        lc.AtomicData(comm)
    with pytest.raises(RuntimeError):
        lc.AtomicData.from_points(**GOOD, comm=comm)


def test_from_points_on_an_instance_is_independent():
    empty = lc.AtomicData()
    data = empty.from_points(**GOOD)
    assert len(data.atom_indices) == 2 and empty.graph is None


def test_graph_is_shared_and_outlives_the_atoms():
    data, _ = build("images")
    g = data.graph
    assert data.graph is g
    sizes = list(g.block_sizes)
    del data
    gc.collect()
    v = lc.DistVector_Double(g)  # the graph is still whole
    assert v.local_size == sum(sizes) and g.block_sizes == sizes


def test_atom_graph_cannot_be_rebuilt_under_the_atoms():
    data, _ = build("images")
    with pytest.raises(RuntimeError, match="cannot rebuild a graph"):
        data.graph.construct_serial(1, [1], [[0]])
    assert len(data.graph.block_sizes) == len(data.atom_indices)


def test_integer_positions_are_cast():
    pos = [[0, 0, 0], [1, 0, 0], [0, 2, 0]]
    data = lc.AtomicData.from_points(pos, np.array([1, 1, 1], np.int64), CUBE, False, [0.6], [])
    np.testing.assert_array_equal(data.positions, np.array(pos, float)[data.atom_indices])
    assert atomic_edge_map(data) == ase_edge_map(np.array(pos, float), np.ones(3, np.int32), CUBE, [False] * 3,
                                                 {1: 0.6})


def test_matrix_on_the_atom_graph_multiplies_like_numpy():
    data, (pos, z, cell, pbc, radius) = build("triclinic", type_norb=[1, 4, 3])
    g = data.graph
    n = len(z)
    gids = local_global_indices(g, n)
    sizes = [g.block_sizes[g.get_local_index(i)] for i in range(n)]
    pairs = [(gids[a], gids[b]) for a, b in zip(*data.edge_index.tolist())]
    blocks = random_block_list(sizes, pairs, np.float64, seed=2)
    A = lc.BlockSpMat_Double(g)
    for (i, j), b in blocks:
        A.add_block(i, j, b)
    A.assemble()
    x, y = lc.DistVector_Double(g), lc.DistVector_Double(g)
    rng = np.random.default_rng(4)
    xs = rng.standard_normal(sum(sizes))
    np.asarray(x)[:] = xs
    A.mult(x, y)
    np.testing.assert_allclose(np.asarray(y), dense_from_blocks(sizes, dict(blocks), np.float64) @ xs,
                               rtol=1e-13, atol=1e-13)


@pytest.mark.parametrize("z,types", [([2**31 - 1, -2**31], [1, 0]), (np.array([8.0, 1.0], np.float32), [1, 0]),
                                     (np.array([1, 8], np.uint64), [0, 1]), (np.array([8, 1], object), [1, 0])])
def test_atomic_numbers_that_fit_are_kept(z, types):
    data = lc.AtomicData.from_points(GOOD["pos"], z, CUBE, True, [0.6, 0.6], [])
    assert data.atom_types[np.argsort(data.atom_indices)].tolist() == types


@pytest.mark.parametrize("case", extreme_cases(), ids=extreme_case_id)
def test_extreme_magnitudes_give_a_result_or_a_value_error(case):
    check_extreme_case(case)


# The edge limit's refusal: the advice follows the bound that binds.
EDGE_LIMIT_MESSAGE = (
    r"The radii give at least (?P<edges>[\d.e+]+) edges \(pairs of an atom and an image of an atom\), more than the "
    r"(?P<limit>\d+) that (?:the (?P<by>memory) of rank 0 allows \(set by (?:its physical memory|what its "
    r"address-space limit, ulimit -v, leaves|what its cgroup memory limit leaves)\)\. The search runs on rank 0, "
    r"so more processes do not raise this limit; use smaller radii or give rank 0 more memory\.|32-bit edge counts "
    r"on \d+ process(?:es)? allow; use smaller radii or more processes\.)$")


def test_edges_beyond_what_can_be_held_are_refused():
    # One periodic axis, few enough images, but radii that make every pair a
    # neighbour through about 1e9 images: more than 32-bit counts on 3
    # processes allow, whatever the memory.
    with pytest.raises(ValueError, match=EDGE_LIMIT_MESSAGE):
        lc.AtomicData.from_points(np.array(EXTREME_POS), EXTREME_Z, np.array(EXTREME_CELL), [True, False, False],
                                  [1.5e8, 2.5e8], [])


@pytest.mark.parametrize("name", sorted(outlier_cases()))
def test_an_outlier_widens_only_its_own_search(name):
    # A far atom or a long cell vector: the neighbours of the others, and of
    # the far atoms among themselves, as if each group were alone.
    check_outlier_case(name)


@pytest.mark.parametrize("z,radius,neighbours", [
    (9e307, 1.0, False), (9e307, 1e308, False),   # the difference overflows: never a neighbour
    (8.9e307, 1.0, False), (8.9e307, 8.91e307, True), (8.9e307, 8.89e307, False)])
def test_a_distance_beyond_the_double_range_is_no_neighbour(z, radius, neighbours):
    pos = np.array([[0.0, 0.0, z], [0.0, 0.0, -z]])
    data = lc.AtomicData.from_points(pos, [1, 1], np.eye(3), False, [radius], [])
    assert set(atomic_edge_map(data)) == {(0, 0), (1, 1)} | ({(0, 1), (1, 0)} if neighbours else set())


def test_rounding_that_spans_too_many_images_is_blamed_on_its_atom():
    # A far atom along a tilted non-periodic axis: its fractional coordinates
    # along the periodic axes round by many cells; the radii alone are fine.
    cell = np.array([[3.0, 0, 0], [0, 3.0, 0], [2.0, 2.0, 10.0]])
    pos = np.array([[0.5, 0.5, 0.5], [1.0, 1.0, 1.0], [2e16, 2e16, 1e17]])
    with pytest.raises(ValueError, match=r"^The rounding of the coordinates of atom 2 \(up to .* cells along periodic "
                                         r"axis 0\) widens the search to .* lattice images"):
        lc.AtomicData.from_points(pos, [1, 1, 1], cell, [True, True, False], [1.0], [])
    # Nearer, the same atoms give a result.
    pos[2] = [0.2, 0.0, 1.0]
    assert len(lc.AtomicData.from_points(pos, [1, 1, 1], cell, [True, True, False], [1.0], []).atom_indices) == 3


EDGES_PAST_THE_LIMIT = """
import resource
import sys
resource.setrlimit(resource.RLIMIT_AS, ({cap_gib} << 30, resource.getrlimit(resource.RLIMIT_AS)[1]))
import numpy as np
import lorix_core as lc

cell = np.diag({cell})
pos = np.random.default_rng(0).random(({n}, 3)) @ cell
try:
    lc.AtomicData.from_points(pos, [1] * len(pos), cell, True, [{radius}], [1])
    line = "built"
except ValueError as e:
    line = f"{{type(e).__name__}} {{e}}"
from mpi4py import MPI                  # rank 0 prints every rank's line: forwarded lines can join
lines = MPI.COMM_WORLD.gather(line)
if MPI.COMM_WORLD.rank == 0:
    sys.stdout.write("\\n".join(lines) + "\\n")
lc.finalize_mpi()
"""


@pytest.mark.skipif(UNDER_SANITIZER,
                    reason="the sanitizer's shadow memory does not fit an address-space cap")
@pytest.mark.parametrize("nprocs", [1, 3])
@pytest.mark.parametrize("cap_gib,cell,n,radius", [
    # Every pair within reach: about 1e10 edges, in rows of a few bins.
    (8, [10.0, 10.0, 10.0], 100_000, 5.0),
    # A thin periodic cell: each row of bins spans 2001 images of the one
    # bin, and one source's row alone holds about 1e8 edges.
    (4, [0.001, 1.0, 1.0], 100_000, 0.5),
], ids=["dense cloud", "thin cell"])
def test_edges_found_past_the_limit_stop_the_search(nprocs, cap_gib, cell, n, radius):
    # No bound sees these edges before the search: it must stop when the
    # edges found pass the limit, near it and within the cap (not run out
    # of it), with the same ValueError on every rank.
    code = EDGES_PAST_THE_LIMIT.format(cap_gib=cap_gib, cell=cell, n=n, radius=radius)
    proc = run_python(code, nprocs=nprocs, timeout=300)  # about 30 s on a quiet machine; a loaded one takes over 120
    assert proc.returncode == 0, proc.stderr[-4000:]
    lines = proc.stdout.split("\n")[:-1]
    assert len(lines) == nprocs and len(set(lines)) == 1, proc.stdout
    found = re.match(r"ValueError " + EDGE_LIMIT_MESSAGE, lines[0])
    # Rank 0's memory binds, whatever the process count, and the search stops
    # past it by a few bins' edges at most.
    assert found and found["by"] == "memory", lines[0]
    assert int(found["limit"]) < int(found["edges"]) <= 1.05 * int(found["limit"])
