"""Lattice images on one process: images from the atoms' edges, block
assembly single and batched (against a serial add_block loop and NumPy),
Bloch sums under both phase conventions against NumPy sums, the errors of
the Python surface, and lifetimes."""
import gc
import re

import numpy as np
import pytest

import lorix_core as lc
from helpers import UNDER_SANITIZER, bloch_reference, hermitian_image_blocks, image_edges, json_objects, run_python

R_ONLY, R_AND_POSITION = lc.PhaseConvention.R_ONLY, lc.PhaseConvention.R_AND_POSITION

CELLS = {
    "triclinic": np.array([[3.0, 0.3, -0.2], [0.8, 2.9, 0.1], [0.4, -0.6, 3.2]]),
    "hexagonal": np.array([[2.5, 0.0, 0.0], [-1.25, 2.5 * np.sqrt(3) / 2, 0.0], [0.0, 0.0, 3.1]]),
}
Z = [6, 14, 6]          # two types: C (type 0) and Si (type 1)
R_MAX = [1.2, 1.5]      # radius per type
TYPE_NORB = [3, 2]      # orbitals per type
KPOINTS = [[0.0, 0.0, 0.0], [0.5, 0.0, 0.0], [0.13, -0.37, 0.29], [0.25, 0.5, -0.45]]


def crystal(cell_name, n_atoms, shifts=None, seed=3):
    """AtomicData of n atoms at seeded random fractional positions (shifted by
    whole lattice vectors where `shifts` says), with the stored positions."""
    cell = CELLS[cell_name]
    frac = np.random.default_rng(seed).uniform(0.0, 1.0, (n_atoms, 3))
    if shifts is not None:
        frac = frac + np.asarray(shifts, float)
    data = lc.AtomicData.from_points(frac @ cell, Z[:n_atoms], cell, True, R_MAX, TYPE_NORB)
    return data


def model(data, seed=0):
    """Edges (brute force) and random Hermitian image blocks of an AtomicData
    on one process (local index = global index)."""
    pos, sizes = data.pos, list(data.graph.block_sizes)
    radii = np.asarray(R_MAX)[data.atom_types]
    edges = image_edges(pos, data.cell, radii)
    return sizes, hermitian_image_blocks(edges, sizes, seed)


def fill(container, blocks, mode=lc.ADD):
    keys = list(blocks)
    container.add_blocks([list(s) for _, _, s in keys], [i for i, _, _ in keys], [j for _, j, _ in keys],
                         [blocks[key] for key in keys], mode)


def chain(onsite, hopping):
    """A 1-D chain: one atom, one orbital, neighbours at +-a only."""
    data = lc.AtomicData.from_points([[0.0, 0.0, 0.0]], [1], np.diag([1.0, 10.0, 10.0]), True, [0.6], [1])
    ic = lc.ImageContainer(data)
    ic.add_block((0, 0, 0), 0, 0, [[onsite]])
    for s in ((1, 0, 0), (-1, 0, 0)):
        if hopping is not None:
            ic.add_block(s, 0, 0, [[hopping]])
    ic.assemble()
    return data, ic


@pytest.mark.parametrize("k", [0.0, 0.1, 0.25, 0.5, 0.8, -0.3])
def test_chain_band(k):
    _, ic = chain(-1.5, 0.7)
    for convention in (R_ONLY, R_AND_POSITION):
        h = ic.sample_k([k, 0, 0], convention).to_dense()
        assert h.shape == (1, 1)
        assert h[0, 0] == pytest.approx(-1.5 + 2 * 0.7 * np.cos(2 * np.pi * k), abs=1e-14)


@pytest.mark.parametrize("k,factor", [(0.5, complex(-1.0, -1.2246467991473532e-16)),
                                      (0.25, complex(6.123233995736766e-17, -1.0))])
def test_exact_phase_of_one_image(k, factor):
    data = lc.AtomicData.from_points([[0.0, 0.0, 0.0]], [1], np.diag([1.0, 10.0, 10.0]), True, [0.6], [1])
    ic = lc.ImageContainer(data)
    ic.add_block([1, 0, 0], 0, 0, np.ones((1, 1)))
    for convention in (R_ONLY, R_AND_POSITION):
        assert ic.sample_k(np.array([k, 0.0, 0.0]), convention).to_dense()[0, 0] == factor


@pytest.mark.parametrize("cell_name", sorted(CELLS))
@pytest.mark.parametrize("n_atoms", [2, 3])
def test_bloch_sum_matches_numpy(cell_name, n_atoms):
    data = crystal(cell_name, n_atoms, seed=n_atoms)
    sizes, blocks = model(data, seed=n_atoms)
    ic = lc.ImageContainer(data)
    before = ic.sample_k([0.3, 0.1, 0.2])
    fill(ic, blocks)
    ic.assemble()
    assert not before.to_dense().any()  # earlier results are independent of later filling
    for k in KPOINTS:
        for convention, pos in ((R_ONLY, None), (R_AND_POSITION, data.pos)):
            h = ic.sample_k(k, convention).to_dense()
            ref = bloch_reference(blocks, sizes, k, pos, data.cell)
            np.testing.assert_allclose(h, ref, rtol=0, atol=1e-12)
            np.testing.assert_allclose(h, h.conj().T, rtol=0, atol=1e-13)
    # k = 0: the plain sum of the images, imaginary parts exactly zero.
    for convention in (R_ONLY, R_AND_POSITION):
        assert not ic.sample_k([0, 0, 0], convention).to_dense().imag.any()


def input_order(dense, data):
    """A dense matrix over atoms in global order, permuted to input order."""
    sizes = np.asarray(data.graph.block_sizes)
    off = np.concatenate([[0], np.cumsum(sizes)])
    by_input = np.argsort(data.atom_indices)
    perm = np.concatenate([np.arange(off[g], off[g + 1]) for g in by_input])
    return dense[np.ix_(perm, perm)]


def test_position_phase_does_not_depend_on_where_atoms_are_stored():
    """Atoms stored outside the cell (shifted by lattice vectors) describe the
    same crystal: with blocks that depend on the bond vector only, the
    R_AND_POSITION Bloch matrix is the same."""
    cell = CELLS["triclinic"]

    def bond_model(data):
        pos = data.pos
        sizes = list(data.graph.block_sizes)
        edges = image_edges(pos, cell, np.asarray(R_MAX)[data.atom_types])
        blocks = {}
        for i, j, s in edges + [(i, i, (0, 0, 0)) for i in range(len(sizes))]:
            r = pos[j] + np.asarray(s) @ cell - pos[i]
            a, b = np.arange(sizes[i])[:, None], np.arange(sizes[j])[None, :]
            blocks[(i, j, s)] = np.exp(-np.linalg.norm(r)) * np.cos((a + b + 1) * (r @ [0.7, -0.3, 0.5]))
        return sizes, blocks

    results = []
    for shifts in (None, [[1, 0, 0], [0, -1, 1], [-1, 2, 0]]):
        data = crystal("triclinic", 3, shifts=shifts, seed=11)
        sizes, blocks = bond_model(data)
        ic = lc.ImageContainer(data)
        fill(ic, blocks)
        k = [0.21, -0.34, 0.4]
        h = ic.sample_k(k, R_AND_POSITION).to_dense()
        np.testing.assert_allclose(h, bloch_reference(blocks, sizes, k, data.pos, cell), rtol=0, atol=1e-12)
        results.append(input_order(h, data))
    np.testing.assert_allclose(results[0], results[1], rtol=0, atol=1e-12)


def layouts(block):
    """The same block as C-ordered, Fortran-ordered, a transposed view, a
    nested list and (integer-valued) int arrays."""
    t = np.ascontiguousarray(block.T)
    return [block, np.asfortranarray(block), t.T, block.tolist()]


def test_batch_matches_serial_loop():
    """add_blocks with repeated blocks spread over the whole list (so over
    every thread's share) ends exactly as add_block called entry by entry in
    list order, and as the NumPy account of ADD (sums) and INSERT (last wins)."""
    data = crystal("triclinic", 3, seed=5)
    sizes, blocks = model(data, seed=5)
    rng = np.random.default_rng(8)
    keys = list(blocks)
    calls = []
    for mode, copies in ((lc.ADD, 3), (lc.INSERT, 2), (lc.ADD, 2)):
        entries = [key for key in keys for _ in range(copies)]
        rng.shuffle(entries)
        data_items = []
        for n, key in enumerate(entries):
            b = rng.integers(-9, 10, (sizes[key[0]], sizes[key[1]])).astype(float) / 4
            data_items.append(layouts(b)[n % 4])
        calls.append((mode, entries, data_items))

    batched, looped = lc.ImageContainer(data), lc.ImageContainer(data)
    expected = {key: np.zeros((sizes[key[0]], sizes[key[1]])) for key in keys}
    for mode, entries, items in calls:
        batched.add_blocks([list(s) for _, _, s in entries], [i for i, _, _ in entries],
                           [j for _, j, _ in entries], items, mode)
        for (i, j, s), item in zip(entries, items):
            looped.add_block(list(s), i, j, item, mode)
            expected[(i, j, s)] = np.array(item, float) + (expected[(i, j, s)] if mode == lc.ADD else 0)
    batched.assemble()
    looped.assemble()
    for k in KPOINTS[1:]:
        h = batched.sample_k(k).to_dense()
        assert np.array_equal(h, looped.sample_k(k).to_dense())
        np.testing.assert_allclose(h, bloch_reference(expected, sizes, k), rtol=0, atol=1e-12)


@pytest.mark.parametrize("threads", [1, 2, 4])
def test_batch_under_thread_counts(threads):
    proc = run_python(["-m", "pytest", "-q", "-p", "no:cacheprovider", "tests/test_image_container.py",
                       "-k", "test_batch_matches_serial_loop"], env={"OMP_NUM_THREADS": str(threads)})
    assert proc.returncode == 0, proc.stdout[-4000:] + proc.stderr[-2000:]


def test_block_layouts_store_the_same_values():
    b = np.arange(6.0).reshape(2, 3) + 1
    wide = np.zeros((2, 6))
    wide[:, ::2] = b
    results = []
    for item in (b, b.T.copy().T, b[::-1].copy()[::-1], wide[:, ::2], b.astype(np.int32), b.tolist()):
        data = lc.AtomicData.from_points([[0.0, 0.0, 0.0], [0.5, 0.0, 0.0]], [1, 2], np.diag([10.0] * 3), True,
                                         [0.3, 0.3], [2, 3])
        ic = lc.ImageContainer(data)
        i, j = (0, 1) if list(data.graph.block_sizes) == [2, 3] else (1, 0)
        ic.add_block([0, 0, 0], i, j, item)
        ic.add_blocks([[0, 0, 0]], [i], [j], [item])
        h = ic.sample_k([0, 0, 0]).to_dense().real
        results.append(h)
        np.testing.assert_array_equal(h[0:2, 2:5] if i == 0 else h[3:5, 0:3], 2 * b)
    assert all(np.array_equal(r, results[0]) for r in results)


def test_reversed_rows_are_read_by_index():
    data, ic = chain(0.0, None)
    c = np.array([[2.0]])
    ic.add_block([0, 0, 0], 0, 0, c[::-1, :])
    assert ic.sample_k([0, 0, 0]).to_dense()[0, 0] == 2.0


MSG_R3 = "R must be a list/tuple of 3 integers"
MSG_2D = "Data must be 2D"
MSG_IMAGE = "R vector not found in ImageContainer (must be present in AtomicData)"
MSG_LENGTH = "add_blocks: all input lists must have the same length"
MSG_ELEMENT = "Each data element must be 2D"


@pytest.mark.parametrize("call,error,message", [
    (lambda ic: ic.add_block([0, 0], 0, 0, [[1.0]]), RuntimeError, MSG_R3),
    (lambda ic: ic.add_block([0, 0, 0, 0], 0, 0, [[1.0]]), RuntimeError, MSG_R3),
    (lambda ic: ic.add_block([0, 0], 0, 0, np.ones((1, 1, 1))), RuntimeError, MSG_R3),
    (lambda ic: ic.add_block([5, 0, 0], 0, 0, [1.0]), RuntimeError, MSG_2D),
    (lambda ic: ic.add_block([0, 2, 0], 0, 0, [[1.0]]), RuntimeError, MSG_IMAGE),
    (lambda ic: ic.add_block("000", 0, 0, [[1.0]]), TypeError, None),
    (lambda ic: ic.add_block([0.0, 0.0, 0.0], 0, 0, [[1.0]]), TypeError, None),
    (lambda ic: ic.add_block([0, 0, 0], 0, 0, [[1.0]], 1), TypeError, None),
    (lambda ic: ic.add_block([0, 0, 0], 0, 0, [[1.0]], None), TypeError, None),
    (lambda ic: ic.add_block([0, 0, 0], 0, 0, np.ones((2, 1))), RuntimeError,
     "\n Dimension mismatch in update_local_block (DEBUG): Row: 0 (Expected: 1, Got: 2) \nCol: 0 (Expected: 1, Got: 1) \n"),
    (lambda ic: ic.add_blocks([[0, 0, 0]] * 2, [0, 0], [0, 0], [[[1.0]]]), RuntimeError, MSG_LENGTH),
    (lambda ic: ic.add_blocks([[0, 0, 0]], [0, 0], [0], [[[1.0]]]), RuntimeError, MSG_LENGTH),
    (lambda ic: ic.add_blocks([[0, 0, 0]], [0], [0], ([[1.0]],)), TypeError, None),
    (lambda ic: ic.add_blocks([[0, 0, 0]], [0], [0], [[[1.0]]], 0), TypeError, None),
    (lambda ic: ic.add_blocks([[0, 0, 0], [1, 0, 0]], [0, 0], [0, 0], [[[1.0]], [1.0]]), RuntimeError, MSG_ELEMENT),
    (lambda ic: ic.add_blocks([[0, 0, 0], [0, 0]], [0, 0], [0, 0], [[[1.0]], [[1.0]]]), RuntimeError, MSG_IMAGE),
    (lambda ic: ic.add_blocks([[0, 0, 0], [0, 0, 0, 0]], [0, 0], [0, 0], [[[1.0]], [[1.0]]]), RuntimeError, MSG_IMAGE),
    (lambda ic: ic.add_blocks([[0, 0, 0], [3, 0, 0]], [0, 0], [0, 0], [[[1.0]], [[1.0]]]), RuntimeError, MSG_IMAGE),
    (lambda ic: ic.add_blocks([[0, 0, 0], [1, 0, 0]], [0, 0], [0, 0], [[[1.0]], np.ones((1, 2))]), RuntimeError,
     "\n Dimension mismatch in update_local_block (DEBUG): Row: 0 (Expected: 1, Got: 1) \nCol: 0 (Expected: 1, Got: 2) \n"),
    (lambda ic: ic.add_blocks([[0, 0, 0], [1, 0, 0]], [0, 0], [0, 0], [[[1.0]], [["x"]]]), ValueError,
     "could not convert string to float: 'x'"),
    (lambda ic: ic.sample_k(np.zeros((3, 1))), ValueError, "array has incorrect number of dimensions: 2; expected 1"),
    (lambda ic: ic.sample_k(np.zeros((1, 3))), ValueError, "array has incorrect number of dimensions: 2; expected 1"),
    (lambda ic: ic.sample_k(np.zeros(4)), RuntimeError,
     "Only single k-point (3,) supported: a k-point has 3 components, and 4 were given"),
    (lambda ic: ic.sample_k([0.0, 0.0]), RuntimeError,
     "Only single k-point (3,) supported: a k-point has 3 components, and 2 were given"),
    (lambda ic: ic.sample_k([0.5]), RuntimeError,
     "Only single k-point (3,) supported: a k-point has 3 components, and 1 was given"),
    (lambda ic: ic.sample_k([0, 0, 0], 1), TypeError, None),
    (lambda ic: ic.sample_k([0, 0, 0], None), TypeError, None),
])
def test_errors_change_nothing(call, error, message):
    data, ic = chain(-1.0, 0.5)
    before = [ic.sample_k([k, 0, 0]).to_dense() for k in (0.0, 0.3)]
    with pytest.raises(error) as info:
        call(ic)
    if message is not None:
        assert str(info.value) == message
    after = [ic.sample_k([k, 0, 0]).to_dense() for k in (0.0, 0.3)]
    assert all(np.array_equal(a, b) for a, b in zip(before, after))


def test_accepted_arguments():
    data, ic = chain(0.0, None)
    ic.add_block(np.array([0, 0, 0]), 0, 0, [[1]])                      # NumPy integers, int data
    ic.add_block((1, 0, 0), 0, 0, [[2.0]], mode=lc.AssemblyMode.INSERT)  # keywords, INSERT
    ic.add_block((x for x in (-1, 0, 0)), 0, 0, [[4.0]])                 # a generator
    ic.add_blocks([], [], [], [])                                        # nothing, no error
    ic.add_blocks(R=[(0, 0, 0)], g_row=[0], g_col=[0], data=[np.ones((1, 1), np.int64)], mode=lc.ADD)
    assert ic.add_block([0, 0, 0], 0, 0, [[0.0]]) is None
    h = ic.sample_k(k_point=[0, 0, 0], convention=R_AND_POSITION).to_dense()
    assert h[0, 0] == 8.0
    assert isinstance(ic.sample_k((0, 0, 0)), lc.BlockSpMat_Complex)
    assert ic.sample_k(np.array([0.5, 0.0, 0.0, 9.0])[:3]).to_dense()[0, 0] == pytest.approx(2.0 - 2 - 4)
    assert ic.sample_k(np.array([0.5, 9.0, 0.0, 9.0, 0.0])[::2]).to_dense()[0, 0] == pytest.approx(-4.0)


def test_construction():
    data = lc.AtomicData.from_points([[0.0, 0.0, 0.0]], [1], np.diag([1.0, 10.0, 10.0]), True, [0.6], [1])
    with pytest.raises(TypeError):
        lc.ImageContainer(None)
    with pytest.raises(TypeError):
        lc.ImageContainer(atomic_data=data)
    with pytest.raises(TypeError):
        lc.ImageContainer(data.graph)
    for empty in (lc.AtomicData(), lc.AtomicData.from_points(np.zeros((0, 3)), [], np.eye(3), True, [1.0], [1])):
        with pytest.raises(RuntimeError, match="neighbour graph"):
            lc.ImageContainer(empty)
    ic = lc.ImageContainer(data)
    del ic
    gc.collect()
    assert list(data.graph.block_sizes) == [1]  # the atoms outlive their container


def test_enum():
    assert lc.R_ONLY is lc.PhaseConvention.R_ONLY
    assert lc.R_AND_POSITION is lc.PhaseConvention.R_AND_POSITION
    assert int(lc.R_AND_POSITION) == 1 and int(lc.R_ONLY) == 0
    assert lc.PhaseConvention.R_ONLY != 0
    assert lc.PhaseConvention(1) == lc.PhaseConvention.R_AND_POSITION
    assert lc.PhaseConvention.R_AND_POSITION != lc.AssemblyMode.ADD


def test_objects_outlive_their_sources():
    """A container over a temporary AtomicData, the matrices it returns and
    the atoms' graph stay usable when every source is gone."""
    ic = lc.ImageContainer(lc.AtomicData.from_points([[0.0, 0.0, 0.0]], [1], np.diag([1.0, 10.0, 10.0]), True,
                                                     [0.6], [1]))
    gc.collect()
    ic.add_blocks([[0, 0, 0], [1, 0, 0], [-1, 0, 0]], [0, 0, 0], [0, 0, 0], [[[1.0]], [[0.5]], [[0.5]]])
    ic.assemble()
    h = ic.sample_k([0.25, 0, 0], R_AND_POSITION)
    del ic
    gc.collect()
    assert h.to_dense()[0, 0] == pytest.approx(1.0, abs=1e-15)
    assert list(h.graph.block_sizes) == [1]
    g = lc.AtomicData.from_points([[0.0, 0.0, 0.0]], [1], np.eye(3), True, [0.1], [4]).graph
    gc.collect()
    assert list(g.block_sizes) == [4]
    m = lc.BlockSpMat_Double(g)
    m.add_block(0, 0, np.eye(4))
    assert np.array_equal(m.to_dense(), np.eye(4))


def test_skipped_entries_warn_and_the_others_apply(capfd):
    """Two atoms out of each other's reach: only the on-site image, with one
    block per row. Entries for a block outside the pattern or a row outside
    the atoms are skipped with a warning; the rest of the batch applies."""
    data = lc.AtomicData.from_points([[0.0, 0.0, 0.0], [5.0, 0.0, 0.0]], [1, 1], np.diag([10.0] * 3), True,
                                     [0.3], [2])
    ic = lc.ImageContainer(data)
    with pytest.raises(RuntimeError, match="R vector not found"):
        ic.add_block([1, 0, 0], 0, 0, np.eye(2))
    ic.add_blocks([[0, 0, 0]] * 4, [0, 0, 7, 1], [0, 1, 0, 1], [np.eye(2), np.ones((2, 2)), np.eye(2), 3 * np.eye(2)])
    err = capfd.readouterr().err
    assert "Warning: Block (row=0, col=1) not found in local graph of image (0, 0, 0). Ignoring.\n" in err
    assert "Warning: Block (row=7, col=0) belongs to invalid rank 1. Ignoring.\n" in err
    h = ic.sample_k([0.3, 0.2, 0.1], R_AND_POSITION).to_dense()
    np.testing.assert_array_equal(h, np.diag([1.0, 1.0, 3.0, 3.0]).astype(complex))


CHANGING_LIST = """
import numpy as np
import lorix_core as lc

class Changing:
    # A block whose conversion to an array changes the list being converted.
    def __init__(self, value, change):
        self.value, self.change = value, change
    def __array__(self, dtype=None, copy=None):
        self.change()
        return np.array([[self.value]], dtype=dtype)

data = lc.AtomicData.from_points([[0.0, 0.0, 0.0]], [1], np.diag([1.0, 10.0, 10.0]), True, [0.6], [1])
ic = lc.ImageContainer(data)
blocks = []
changes = {"clear": blocks.clear, "grow": lambda: blocks.extend(np.full((1, 1), 100.0) for _ in range(1000)),
           "shrink": lambda: blocks.__delitem__(slice(1, None))}
for name, change in changes.items():
    blocks[:] = [Changing(1.0, change), np.array([[2.0]]), Changing(4.0, change)]
    ic.add_blocks([[0, 0, 0], [1, 0, 0], [-1, 0, 0]], [0, 0, 0], [0, 0, 0], blocks)
ic.assemble()
print(ic.sample_k([0.0, 0.0, 0.0]).to_dense()[0, 0].real, ic.sample_k([0.25, 0.0, 0.0]).to_dense()[0, 0].real)
"""


def test_add_blocks_keeps_the_items_it_was_given():
    # Each item's __array__ clears, grows or shrinks the list while the batch
    # is converted; the blocks added are the three items of the call, each
    # time. Under the debug allocator a read of freed list storage crashes;
    # under the address sanitizer (with the plain allocator it sets) it is
    # reported.
    proc = run_python(CHANGING_LIST, env=None if UNDER_SANITIZER else {"PYTHONMALLOC": "debug"})
    assert proc.returncode == 0, proc.stderr[-4000:]
    at_gamma, at_quarter = map(float, proc.stdout.split())
    # Three batches of H(0) = 1, H(+a) = 2, H(-a) = 4: k = 0 sums all, k = 1/4
    # gives 1 + 2 e^{-i pi/2} + 4 e^{i pi/2}, real part 1.
    assert at_gamma == 3 * (1.0 + 2.0 + 4.0)
    assert at_quarter == pytest.approx(3 * 1.0, abs=1e-12)


# A fresh interpreter's mapped address space (run from the project root).
VM_SIZE = r"""
import sys
sys.path.insert(0, "tests")
from helpers import virtual_memory_bytes as vm_size
"""

MAPPING_LIMIT_CASE = VM_SIZE + r"""
import ctypes, gc, json, mmap, sys
import numpy as np
import lorix_core as lc

mode, nprocs = sys.argv[1], int(sys.argv[2])
comm = None
if nprocs > 1:
    from mpi4py import MPI
    comm = MPI.COMM_WORLD
rank = comm.Get_rank() if comm else 0
starved = rank == 1 % nprocs  # rank 1 of 3, or the only process
RESERVE = 4096  # mappings a container leaves to threads, MPI and the allocator

libc = ctypes.CDLL(None, use_errno=True)
libc.mmap.restype = ctypes.c_void_p
libc.mmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_long]
libc.mprotect.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]
libc.munmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
PAGE, MAP_NORESERVE = mmap.PAGESIZE, 0x4000
LIMIT = int(open("/proc/sys/vm/max_map_count").read())


def mappings():
    with open("/proc/self/maps") as maps:
        return sum(1 for _ in maps)


class Filler:
    # Mappings taken from the kernel's limit: one region whose pages alternate
    # between read-only and read-write, so that none of them merge.
    def __init__(self):
        self.pages = 2 * LIMIT + 1
        self.base = libc.mmap(None, self.pages * PAGE, mmap.PROT_READ,
                              mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS | MAP_NORESERVE, -1, 0)
        assert self.base not in (None, ctypes.c_void_p(-1).value)
        self.next = 1

    def take(self, left=0):
        # Until `left` mappings remain below the limit (none: until refused).
        steps = (LIMIT - left - mappings()) // 2 if left else self.pages
        for _ in range(max(steps, 0)):
            if self.next + 1 >= self.pages:
                break
            if libc.mprotect(self.base + self.next * PAGE, PAGE, mmap.PROT_READ | mmap.PROT_WRITE) != 0:
                break
            self.next += 2

    def release(self):
        assert libc.munmap(self.base, self.pages * PAGE) == 0


# bcc Fe, three atoms in a row of primitive cells: some 300 images per process.
a = 2.87
cell = 0.5 * a * np.array([[-1.0, 1, 1], [1, -1, 1], [1, 1, -1]]) * np.array([[3.0], [1.0], [1.0]])
frac = np.array([[i / 3, 0.0, 0.0] for i in range(3)])
data = lc.AtomicData.from_points(frac @ cell, [26] * 3, cell, True, [6.0], [9], comm)
filler = Filler()
if mode == "refused":
    if starved:
        filler.take(left=100)
else:
    # Room for the images (measured on a first container) and the reserve,
    # then, once the container stands, not one mapping more.
    start = mappings()
    ic = lc.ImageContainer(data)
    need = mappings() - start
    del ic
    gc.collect()
    if starved:
        filler.take(left=RESERVE + need + 300)
before = vm_size()
try:
    ic = lc.ImageContainer(data)
    outcome = "built"
    if mode == "dropped" and starved:
        filler.take()
    del ic
except MemoryError as e:
    outcome = "MemoryError: " + str(e)
gc.collect()
grown = vm_size() - before
filler.release()
print(json.dumps({"rank": rank, "outcome": outcome, "grown": grown}), flush=True)
"""


@pytest.mark.skipif(UNDER_SANITIZER, reason="the address sanitizer maps shadow memory of its own on demand")
@pytest.mark.parametrize("nprocs", [1, 3])
@pytest.mark.parametrize("mode", ["refused", "dropped"])
def test_images_at_the_mapping_limit(mode, nprocs):
    """Images that the kernel's mapping limit (vm.max_map_count) leaves no
    room for, on one rank: MemoryError on every rank, saying how many images
    and what helps, and no address space left behind. A container that fits
    and is dropped when the process stands at the limit gives back all of
    its address space."""
    proc = run_python(["-c", MAPPING_LIMIT_CASE, mode, str(nprocs)], nprocs=nprocs if nprocs > 1 else None,
                      timeout=60)
    assert proc.returncode == 0, proc.stdout[-3000:] + proc.stderr[-3000:]
    results = json_objects(proc.stdout)
    assert sorted(r["rank"] for r in results) == list(range(nprocs))
    outcomes = {r["outcome"] for r in results}
    if mode == "refused":
        assert len(outcomes) == 1, outcomes
        message = outcomes.pop()
        # The agreement adds the rank where the text does not name it.
        where, rank = ("on rank 1", "") if nprocs > 1 else ("on this process", r" \(rank 0\)")
        assert re.fullmatch(rf"MemoryError: ImageContainer: \d+ lattice images need \d+ memory mappings {where}, "
                            r"and the kernel's limit \(vm.max_map_count = \d+\) leaves 0 \(\d+ in use, 4096 kept "
                            r"for threads, MPI and the allocator\): use a smaller r_max \(fewer images\), or raise "
                            rf"vm.max_map_count{rank}", message), message
    else:
        assert outcomes == {"built"}
    for r in results:
        assert abs(r["grown"]) < 64 << 20, r


BCC_FE_IMAGES = VM_SIZE + r"""
import gc
import numpy as np
import lorix_core as lc

cell = 0.5 * 2.87 * np.array([[-1.0, 1, 1], [1, -1, 1], [1, 1, -1]])
small = lc.ImageContainer(lc.AtomicData.from_points([[0.0, 0.0, 0.0]], [26], cell, True, [1.0], [9]))
small.sample_k([0.0, 0.0, 0.0])  # the threads and their arenas count in what was there before
del small
gc.collect()
before = vm_size()
for r_max in (30.0, 27.0):
    data = lc.AtomicData.from_points([[0.0, 0.0, 0.0]], [26], cell, True, [r_max], [9])
    try:
        ic = lc.ImageContainer(data)
        ic.add_block([0, 0, 0], 0, 0, np.eye(9))
        print(r_max, "built", ic.sample_k([0.1, 0.2, 0.3]).to_dense()[0, 0].real)
        del ic
    except MemoryError as e:
        print(r_max, "MemoryError:", e)
    gc.collect()
print("grown", vm_size() - before)
"""


@pytest.mark.skipif(UNDER_SANITIZER, reason="the address sanitizer maps shadow memory of its own on demand")
@pytest.mark.skipif(int(open("/proc/sys/vm/max_map_count").read()) != 65530,
                    reason="the image counts are set against the kernel's default mapping limit")
def test_bcc_fe_images_under_the_default_mapping_limit():
    # 76 753 images (r_max = 30) pass the limit: refused before any is built.
    # 55 849 images (r_max = 27) fit, with room for the threads of a Bloch sum.
    proc = run_python(BCC_FE_IMAGES, timeout=120, env={"OMP_NUM_THREADS": "8"})
    assert proc.returncode == 0, proc.stdout[-3000:] + proc.stderr[-3000:]
    refused, built, grown = proc.stdout.splitlines()
    assert refused.startswith("30.0 MemoryError: ImageContainer: 76753 lattice images need 76753 memory mappings "
                              "on this process"), refused
    assert built == "27.0 built 1.0"
    # 1.7 TiB were mapped; what stays is heap the allocator keeps of the
    # graphs, less than 16 pages' worth.
    assert abs(int(grown.split()[1])) < 512 << 20, grown


# ---- add_blocks from one stacked array of blocks ---------------------------

def liquid_entries(seed):
    """A periodic liquid of 400 atoms with 2 orbitals (about 10 blocks per
    atom, 19 images), and every block of its owned rows as (row, column,
    shift) entries with rows ascending: each entry listed once to three times,
    repeats both next to each other and apart within their row."""
    n = 400
    rng = np.random.default_rng(seed)
    box = n ** (1 / 3)
    data = lc.AtomicData.from_points(rng.uniform(0.0, box, (n, 3)), np.ones(n, int), np.eye(3) * box, True,
                                     [0.65], [2])
    gids = np.asarray(data.graph.owned_global_indices)  # one process: no ghosts
    ei, shifts = data.edge_index, data.edge_shift
    rows, cols = gids[ei[0]], gids[ei[1]]
    picks = []
    for r in np.unique(rows):
        mine = np.flatnonzero(rows == r)
        listed = np.repeat(mine, rng.integers(1, 4, len(mine)))
        if r % 2:
            rng.shuffle(listed)
        picks.append(listed)
    picks = np.concatenate(picks)
    return data, rows[picks], cols[picks], shifts[picks], rng.standard_normal((len(picks), 2, 2))


def k0_reference(entries, mode, n):
    """The real Bloch matrix at k = 0 that the entries give, on one process:
    each image block accumulated in list order (ADD from zero, INSERT the last
    one), then the images summed in key order from zero."""
    rows, cols, shifts, blocks = entries
    images = {}
    for r, c, s, b in zip(rows, cols, map(tuple, shifts), blocks):
        key = (s, r, c)
        images[key] = b if mode == lc.INSERT or key not in images else images[key] + b
    dense = np.zeros((2 * n, 2 * n))
    for (s, r, c), b in sorted(images.items()):
        dense[2 * r:2 * r + 2, 2 * c:2 * c + 2] += b
    return dense


INDEX_FORMS = {
    "int32 arrays": lambda a: np.ascontiguousarray(a, dtype=np.int32),
    "int64 arrays": lambda a: np.ascontiguousarray(a, dtype=np.int64),
    "strided int32 views": lambda a: np.repeat(np.asarray(a, dtype=np.int32), 2, axis=0)[::2],
    "lists": lambda a: np.asarray(a).tolist(),
}


@pytest.mark.parametrize("mode", [lc.ADD, lc.INSERT])
def test_rows_in_ascending_order_on_every_index_form(mode):
    """Batches whose rows ascend are applied without reordering, split over
    the threads at row boundaries: with repeats next to each other and apart,
    every index form, the array and the list of blocks give the NumPy account
    bit for bit (ADD sums in list order, INSERT keeps the last)."""
    data, rows, cols, shifts, blocks = liquid_entries(seed=11)
    n = len(data.atom_indices)
    expected = k0_reference((rows, cols, shifts, blocks), mode, n)
    for form, convert in INDEX_FORMS.items():
        for given in (blocks, list(blocks)):
            ic = lc.ImageContainer(data)
            ic.add_blocks(convert(shifts), convert(rows), convert(cols), given, mode)
            got = ic.sample_k([0.0, 0.0, 0.0]).to_dense()
            assert np.array_equal(got.real, expected), form
            assert not got.imag.any(), form


@pytest.mark.parametrize("threads", [1, 8])
def test_rows_in_ascending_order_under_thread_counts(threads):
    proc = run_python(["-m", "pytest", "-q", "-p", "no:cacheprovider", "tests/test_image_container.py",
                       "-k", "test_rows_in_ascending_order_on_every_index_form or test_batch_matches_serial_loop"],
                      env={"OMP_NUM_THREADS": str(threads)})
    assert proc.returncode == 0, proc.stdout[-4000:] + proc.stderr[-2000:]


def one_type_model(seed=5):
    """Four atoms of one type (3 orbitals) in a triclinic cell: every block is
    3 x 3, so the batch stacks into one (E, 3, 3) array."""
    cell = CELLS["triclinic"]
    frac = np.random.default_rng(seed).uniform(0.0, 1.0, (4, 3))
    data = lc.AtomicData.from_points(frac @ cell, [14] * 4, cell, True, [1.2], [3])
    sizes = list(data.graph.block_sizes)
    blocks = hermitian_image_blocks(image_edges(data.pos, data.cell, [1.2] * 4), sizes, seed)
    keys = list(blocks)
    R = np.array([s for _, _, s in keys], dtype=np.int64)
    rows = np.array([i for i, _, _ in keys], dtype=np.int32)
    cols = np.array([j for _, j, _ in keys], dtype=np.int64)
    return data, sizes, blocks, R, rows, cols, np.stack([blocks[key] for key in keys])


def strided(stack):
    """The same blocks as every other block of a larger array."""
    wide = np.zeros((2 * len(stack),) + stack.shape[1:])
    wide[::2] = stack
    return wide[::2]


STACKED = {
    "C order": lambda s: np.ascontiguousarray(s),
    "Fortran order": lambda s: np.asfortranarray(s),
    "column-major blocks": lambda s: np.ascontiguousarray(np.swapaxes(s, 1, 2)).swapaxes(1, 2),
    "every other block": strided,
    "reversed blocks": lambda s: np.ascontiguousarray(s[::-1])[::-1],
    "inner stride": lambda s: np.repeat(s, 2, axis=2)[:, :, ::2],
    "float32": lambda s: s.astype(np.float32),
}


@pytest.mark.parametrize("layout", sorted(STACKED))
def test_stacked_blocks_match_the_list_form_and_numpy(layout):
    data, sizes, blocks, R, rows, cols, stack = one_type_model()
    given = STACKED[layout](stack)
    np.testing.assert_array_equal(given, stack.astype(given.dtype))
    as_array, as_list = lc.ImageContainer(data), lc.ImageContainer(data)
    as_array.add_blocks(R, rows, cols, given)
    as_list.add_blocks(R.tolist(), rows.tolist(), cols.tolist(), list(given))
    expected = {key: b.astype(given.dtype).astype(float) for key, b in blocks.items()}
    for k in KPOINTS[1:3]:
        h = as_array.sample_k(k).to_dense()
        np.testing.assert_array_equal(h, as_list.sample_k(k).to_dense())
        np.testing.assert_allclose(h, bloch_reference(expected, sizes, k), rtol=0, atol=1e-12)


@pytest.mark.parametrize("mode", [lc.ADD, lc.INSERT])
def test_stacked_repeats_apply_in_list_order(mode):
    data, sizes, blocks, R, rows, cols, stack = one_type_model()
    twice = np.concatenate([stack, 3 * stack])
    ic = lc.ImageContainer(data)
    ic.add_blocks(np.concatenate([R, R]), np.concatenate([rows, rows]), np.concatenate([cols, cols]), twice, mode)
    factor = 4.0 if mode == lc.ADD else 3.0
    ref = bloch_reference({key: factor * b for key, b in blocks.items()}, sizes, KPOINTS[2])
    np.testing.assert_allclose(ic.sample_k(KPOINTS[2]).to_dense(), ref, rtol=0, atol=1e-12)


def test_stacked_complex_blocks_lose_their_imaginary_part_as_listed_ones_do():
    data, sizes, blocks, R, rows, cols, stack = one_type_model()
    as_array, as_list = lc.ImageContainer(data), lc.ImageContainer(data)
    with pytest.warns(np.exceptions.ComplexWarning):
        as_array.add_blocks(R, rows, cols, stack + 2j)
    with pytest.warns(np.exceptions.ComplexWarning):
        as_list.add_blocks(R.tolist(), rows.tolist(), cols.tolist(), list(stack + 2j))
    h = as_array.sample_k(KPOINTS[1]).to_dense()
    np.testing.assert_array_equal(h, as_list.sample_k(KPOINTS[1]).to_dense())
    np.testing.assert_allclose(h, bloch_reference(blocks, sizes, KPOINTS[1]), rtol=0, atol=1e-12)


ARRAY_ERRORS = {
    "count": (lambda R, r, c, s: (R, r, c, s[:-1]), RuntimeError, MSG_LENGTH),
    "count of rows": (lambda R, r, c, s: (R, r[:-1], c, s), RuntimeError, MSG_LENGTH),
    "block shape": (lambda R, r, c, s: (R, r, c, np.zeros((len(s), 3, 2))), RuntimeError,
                    "\n Dimension mismatch in update_local_block (DEBUG): Row: {i} (Expected: 3, Got: 3) \n"
                    "Col: {j} (Expected: 3, Got: 2) \n"),
    "two dimensions": (lambda R, r, c, s: (R, r, c, s[:, 0, :]), RuntimeError, MSG_ELEMENT),
    "four dimensions": (lambda R, r, c, s: (R, r, c, s[:, :, :, None]), RuntimeError, MSG_ELEMENT),
    "R of two values": (lambda R, r, c, s: (R[:, :2], r, c, s), RuntimeError, MSG_IMAGE),
    "float R": (lambda R, r, c, s: (R.astype(float), r, c, s), TypeError,
                r"^add_blocks\(\): incompatible function arguments\. R is a numpy\.ndarray of float64, shape "
                r"\(\d+, 3\), not a list of lists of 3 integers or an \(E, 3\) integer array$"),
    "bool rows": (lambda R, r, c, s: (R, r > 0, c, s), TypeError, r"boolean mask"),
    "rows beyond 32 bits": (lambda R, r, c, s: (R, r.astype(np.int64) + 2**31, c, s), TypeError,
                            r"^add_blocks\(\): incompatible function arguments\. g_row is a numpy\.ndarray of int64, "
                            r"shape "
                            r"\(\d+,\), not a list of 32-bit integers \(it holds 2147483648\)$"),
    "tuple of blocks": (lambda R, r, c, s: (R, r, c, tuple(s)), TypeError,
                        r"^add_blocks\(\): incompatible function arguments\. data is a tuple, not a list of 2-D "
                        r"blocks or an array of shape \(E, rows, cols\)$"),
    "mode as int": (lambda R, r, c, s: (R, r, c, s, 1), TypeError,
                    r"^add_blocks\(\): incompatible function arguments\. mode is 1 \(int\), not an AssemblyMode$"),
}


@pytest.mark.parametrize("case", sorted(ARRAY_ERRORS))
def test_stacked_errors_change_nothing(case):
    data, sizes, blocks, R, rows, cols, stack = one_type_model()
    change, error, message = ARRAY_ERRORS[case]
    ic = lc.ImageContainer(data)
    ic.add_blocks(R, rows, cols, stack)
    before = ic.sample_k(KPOINTS[2]).to_dense()
    with pytest.raises(error) as info:
        ic.add_blocks(*change(R, rows, cols, stack))
    if error is TypeError:
        assert re.search(message, str(info.value)), str(info.value)
        assert len(str(info.value)) < 200
    else:
        assert str(info.value) == message.format(i=rows[0], j=cols[0])
    np.testing.assert_array_equal(ic.sample_k(KPOINTS[2]).to_dense(), before)


def test_refusals_name_the_argument_without_its_value():
    """A batch of many blocks with one wrong argument: the TypeError names the
    argument and its type, and stays short."""
    data, sizes, blocks, R, rows, cols, stack = one_type_model()
    many = [b for b in stack] * 2000
    ic = lc.ImageContainer(data)
    for args, name in (((R.tolist() * 2000, rows.tolist() * 2000, cols.tolist() * 2000, set()), "data is a set"),
                       ((R.tolist() * 2000, rows.astype(float), cols.tolist() * 2000, many),
                        "g_row is a numpy.ndarray of float64"),
                       ((R.tolist() * 2000, rows.tolist() * 2000, "x" * 1000, many), "g_col is 'xxx")):
        with pytest.raises(TypeError) as info:
            ic.add_blocks(*args)
        text = str(info.value)
        assert text.startswith("add_blocks(): incompatible function arguments. " + name), text
        assert len(text) < 200, len(text)


def test_stacked_blocks_on_a_chain_with_images_and_warnings(capfd):
    """One atom and one orbital: images +-a. A block outside an image's
    pattern is skipped with a warning naming the image."""
    data = lc.AtomicData.from_points([[0.0, 0.0, 0.0]], [1], np.diag([1.0, 10.0, 10.0]), True, [0.6], [1])
    ic = lc.ImageContainer(data)
    ic.add_blocks(np.array([[0, 0, 0], [1, 0, 0], [-1, 0, 0]]), np.zeros(3, np.int32), np.zeros(3, np.int32),
                  np.array([[[1.0]], [[2.0]], [[4.0]]]))
    ic.add_block([1, 0, 0], 0, 5, [[1.0]])
    err = capfd.readouterr().err
    assert "Warning: Block (row=0, col=5) not found in local graph of image (1, 0, 0). Ignoring.\n" in err
    h = ic.sample_k([0.25, 0.0, 0.0]).to_dense()[0, 0]
    assert h == pytest.approx(1.0 + 2.0 * np.exp(-0.5j * np.pi) + 4.0 * np.exp(0.5j * np.pi), abs=1e-15)


BLOCH_BITS = """
import hashlib
import numpy as np
import lorix_core as lc

# A random liquid of 600 atoms of two types: rows of different lengths and
# sizes, 3 x 3, 3 x 2 and 2 x 2 blocks, in every image.
rng = np.random.default_rng(8)
cell = np.array([[8.0, 0.4, 0.0], [0.0, 7.5, 0.3], [0.2, 0.0, 9.0]])
pos = rng.uniform(0.0, 1.0, (600, 3)) @ cell
data = lc.AtomicData.from_points(pos, rng.choice([1, 8], 600), cell, True, [0.7, 0.9], [2, 3])
ic = lc.ImageContainer(data)
g = data.graph
local = np.array([g.get_local_index(a) for a in range(600)])
gids = np.zeros(local.max() + 1, dtype=np.int32)
gids[local[local >= 0]] = np.flatnonzero(local >= 0)
rows, cols = data.edge_index
sizes = np.asarray(g.block_sizes)
blocks = [rng.standard_normal((sizes[i], sizes[j])) for i, j in zip(rows, cols)]
ic.add_blocks(data.edge_shift, rows, gids[cols], blocks)
digest = hashlib.sha256()
for k in ([0.1, -0.23, 0.37], [0.5, 0.0, 0.25]):
    for convention in (lc.R_ONLY, lc.R_AND_POSITION):
        digest.update(ic.sample_k(k, convention).get_values().tobytes())
print(digest.hexdigest())
"""


def test_bloch_sums_are_the_same_bits_on_every_thread_count():
    digests = set()
    for threads in (1, 3, 8):
        proc = run_python(BLOCH_BITS, env={"OMP_NUM_THREADS": str(threads)})
        assert proc.returncode == 0, proc.stderr[-4000:]
        digests.add(proc.stdout.strip())
    assert len(digests) == 1, digests
