# ranks: 2 3
"""AtomicData over several processes: neighbours gathered over the ranks
against ASE, the Morton split, products on the atom graph, and refusals
raised on every rank."""
import numpy as np
import pytest
from mpi4py import MPI

import lorix_core as lc
from helpers import (ATOMIC_CASES, ase_edge_map, atomic_edge_map, atomic_structure, check_extreme_case,
                     check_outlier_case, dense_from_blocks, extreme_case_id, extreme_cases, local_global_indices,
                     outlier_cases, random_block_list)

comm = MPI.COMM_WORLD
rank, size = comm.Get_rank(), comm.Get_size()
CUBE = np.eye(3) * 5.0
GOOD = dict(pos=np.array([[0, 0, 0], [1.0, 0, 0], [0, 2.0, 0]]), z=[1, 8, 8], cell=CUBE, pbc=True,
            r_max=[0.6, 1.1], type_norb=[])


def build(name, type_norb=()):
    pos, z, cell, pbc, radius, r_max = atomic_structure(name)
    data = lc.AtomicData.from_points(pos, z, cell, pbc, r_max, list(type_norb), comm)
    return data, (pos, z, cell, pbc, radius)


@pytest.mark.parametrize("name", sorted(ATOMIC_CASES))
def test_neighbours_match_ase_over_all_ranks(name):
    data, (pos, z, cell, pbc, radius) = build(name)
    assert atomic_edge_map(data, comm) == ase_edge_map(pos, z, cell, pbc, radius)


def test_blocks_follow_the_morton_split():
    data, (pos, z, cell, pbc, radius) = build("triclinic", type_norb=[2, 1, 3])
    n = len(z)
    counts = comm.allgather(len(data.atom_indices))
    assert counts == [n // size + (p < n % size) for p in range(size)]
    idx = data.atom_indices
    assert sorted(np.concatenate(comm.allgather(idx)).tolist()) == list(range(n))
    np.testing.assert_array_equal(data.positions, pos[idx])
    types = np.searchsorted(np.unique(z), z[idx])
    np.testing.assert_array_equal(data.atom_types, types)
    assert data.graph.block_sizes[:len(idx)] == [[2, 1, 3][t] for t in types]
    assert data.graph.rank == rank and data.graph.size == size
    atoms = data.to_ase()
    np.testing.assert_array_equal(atoms.positions, pos[idx])
    assert atoms.pbc.tolist() == [True] * 3


def test_only_rank_zero_arguments_count():
    pos, z, cell, pbc, radius, r_max = atomic_structure("outside")
    if rank == 0:
        data = lc.AtomicData.from_points(pos, z, cell, pbc, r_max, [], comm)
    else:
        data = lc.AtomicData.from_points(np.zeros((0, 3)), [], np.zeros(2), False, [], [4], comm)
    assert atomic_edge_map(data, comm) == ase_edge_map(pos, z, cell, pbc, radius)
    assert data.graph.block_sizes[:len(data.atom_indices)] == [1] * len(data.atom_indices)


def test_fewer_atoms_than_ranks():
    pos = np.array([[0.5, 0.5, 0.5], [1.5, 0.5, 0.5]])
    data = lc.AtomicData.from_points(pos, [1, 1], CUBE, True, [0.6], [], comm=comm)
    assert len(data.atom_indices) == (1 if rank < 2 else 0)
    if rank >= 2:
        assert data.pos.shape == (0, 3) and data.edge_index.shape == (2, 0) and data.edge_shift.shape == (0, 3)
    assert atomic_edge_map(data, comm) == ase_edge_map(pos, np.ones(2, np.int32), CUBE, [True] * 3, {1: 0.6})


def test_atoms_outlive_a_freed_communicator():
    pos, z, cell, pbc, radius, r_max = atomic_structure("triclinic")
    c = comm.Dup()
    data = lc.AtomicData.from_points(pos, z, cell, pbc, r_max, [], c)
    c.Free()
    v = lc.DistVector_Double(data.graph)
    v.sync_ghosts()  # collective on the graph's own communicator
    assert atomic_edge_map(data, comm) == ase_edge_map(pos, z, cell, pbc, radius)


def test_empty_object_on_an_mpi4py_communicator():
    data = lc.AtomicData(comm=comm)
    assert data.graph is None and data.pos.shape == (0, 3) and data.edge_index.shape == (2, 0)


def test_no_atoms_on_rank_zero_gives_empty_objects():
    pos, z = (np.zeros((0, 3)), []) if rank == 0 else (GOOD["pos"], [1, 1, 1])
    data = lc.AtomicData.from_points(pos, z, CUBE, True, [1.0], [], comm)
    assert data.graph is None and data.pos.shape == (0, 3)


def test_matrix_on_the_atom_graph_multiplies_like_numpy():
    data, (pos, z, cell, pbc, radius) = build("triclinic", type_norb=[1, 4, 3])
    g = data.graph
    n = len(z)
    gids = local_global_indices(g, n)
    sizes = dict(p for part in comm.allgather([(gids[i], s) for i, s in enumerate(g.block_sizes)]) for p in part)
    sizes = [sizes[i] for i in range(n)]
    pairs = sorted(p for part in comm.allgather([(gids[a], gids[b]) for a, b in zip(*data.edge_index.tolist())])
                   for p in part)
    blocks = random_block_list(sizes, pairs, np.float64, seed=2)  # the same on every rank
    A = lc.BlockSpMat_Double(g)
    # Rank 0 adds every block, so most travel to their owners.
    if rank == 0:
        for (i, j), b in blocks:
            A.add_block(i, j, b)
    A.assemble()
    off = np.concatenate([[0], np.cumsum(sizes)]).astype(int)
    xs = np.random.default_rng(4).standard_normal(off[-1])
    x, y = lc.DistVector_Double(g), lc.DistVector_Double(g)
    owned = g.owned_global_indices
    lo, hi = (off[owned[0]], off[owned[-1] + 1]) if owned else (0, 0)
    np.asarray(x)[:x.local_size] = xs[lo:hi]
    A.mult(x, y)
    want = dense_from_blocks(sizes, dict(blocks), np.float64) @ xs
    np.testing.assert_allclose(np.asarray(y)[:y.local_size], want[lo:hi], rtol=1e-13, atol=1e-13)


def agreed_failure(call):
    """Runs call on every rank; returns (exception type, message) of this rank."""
    try:
        call()
    except Exception as e:  # noqa: BLE001 - the type is the point
        return type(e), str(e)
    return None, None


@pytest.mark.parametrize("change,message", [
    (dict(z=[1, 8]), "Atomic numbers and positions differ in count: 2 atomic numbers for 3 positions."),
    (dict(r_max=[0.6]), "r_max has 1 entries for 2 atom types (one radius per distinct atomic number)."),
    (dict(type_norb=[2, -3]), "type_norb[1] = -3 is negative."),
    (dict(type_norb=[2**32 + 1, 1]), "type_norb[0] = 4294967297 is not a 32-bit integer."),
    (dict(type_norb=[1, np.nan]), "type_norb[1] = nan is not a 32-bit integer."),
    (dict(r_max=[0.6, np.inf]), "r_max[1] is not finite."),
    (dict(cell=np.diag([5.0, 5.0, 0.0])), "Cell volume is too small or negative."),
])
def test_rank_zero_refusal_reaches_every_rank(change, message):
    # The other ranks pass good arguments: only rank 0's are read.
    args = dict(GOOD, **change) if rank == 0 else GOOD
    kind, text = agreed_failure(lambda: lc.AtomicData.from_points(**args, comm=comm))
    assert kind is ValueError and text == message
    assert set(comm.allgather(text)) == {message}
    # Nothing is left behind: the next collective call works.
    assert sum(comm.allgather(len(lc.AtomicData.from_points(**GOOD, comm=comm).atom_indices))) == 3


@pytest.mark.parametrize("change,own_kind,message", [
    (dict(pos=np.zeros((3, 2))), RuntimeError, "pos must be (N, 3)"),
    (dict(pos=np.zeros(9)), ValueError, "array has incorrect number of dimensions: 1; expected 2"),
    (dict(r_max=(1.0,)), RuntimeError, "from_points (C++): r_max must be list or array of floats"),
    (dict(pbc=[True, False]), ValueError, "pbc must be a bool or a sequence of 1 or 3 bools"),
    (dict(pos="abc"), ValueError, "could not convert string to float: 'abc'"),
    (dict(z=[1, 2**32 + 8, 8]), ValueError, "Atomic number z[1] = 4294967304 is not a 32-bit integer."),
    (dict(type_norb=np.array([1, 2**32 + 2])), ValueError, "type_norb[1] = 4294967298 is not a 32-bit integer."),
    (dict(type_norb=[1.7, 1]), ValueError, "type_norb[0] = 1.7 is not a 32-bit integer."),
    (dict(pos=[[0, 0, {}]] * 3), TypeError, "float() argument must be a string or a real number, not 'dict'"),
])
def test_refusal_on_one_rank_reaches_every_rank(change, own_kind, message):
    bad = size - 1
    args = dict(GOOD, **change) if rank == bad else GOOD
    kind, text = agreed_failure(lambda: lc.AtomicData.from_points(**args, comm=comm))
    assert (kind, text) == (own_kind, message)
    assert set(comm.allgather(text)) == {message}
    assert sum(comm.allgather(len(lc.AtomicData.from_points(**GOOD, comm=comm).atom_indices))) == 3


def test_the_lowest_refusing_rank_is_heard_on_every_rank():
    # Ranks 1, 2, ... refuse with messages (and types) of their own; rank 1's reaches all, rank 2 included.
    changes = [dict(pos=[[0, 0, {}]] * 3), dict(r_max=(1.0,))]
    args = dict(GOOD, **changes[(rank - 1) % 2]) if rank > 0 else GOOD
    got = agreed_failure(lambda: lc.AtomicData.from_points(**args, comm=comm))
    assert got == (TypeError, "float() argument must be a string or a real number, not 'dict'")
    assert comm.allgather(got) == [got] * size
    assert sum(comm.allgather(len(lc.AtomicData.from_points(**GOOD, comm=comm).atom_indices))) == 3


@pytest.mark.parametrize("case", extreme_cases(), ids=extreme_case_id)
def test_extreme_magnitudes_agree_over_the_ranks(case):
    # check_extreme_case asserts the expected ValueError, or the edges, here.
    check_extreme_case(case, comm)
    # Every rank is still in step: the next collective call works.
    assert sum(comm.allgather(len(lc.AtomicData.from_points(**GOOD, comm=comm).atom_indices))) == 3


@pytest.mark.parametrize("name", sorted(outlier_cases()))
def test_an_outlier_widens_only_its_own_search_over_the_ranks(name):
    check_outlier_case(name, comm)


@pytest.mark.parametrize("z,radius,neighbours", [(9e307, 1e308, False), (8.9e307, 8.91e307, True)])
def test_a_distance_beyond_the_double_range_is_no_neighbour_on_any_rank(z, radius, neighbours):
    pos = np.array([[0.0, 0.0, z], [0.0, 0.0, -z]])
    data = lc.AtomicData.from_points(pos, [1, 1], np.eye(3), False, [radius], [], comm)
    assert set(atomic_edge_map(data, comm)) == {(0, 0), (1, 1)} | ({(0, 1), (1, 0)} if neighbours else set())
