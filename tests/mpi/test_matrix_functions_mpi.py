# ranks: 2 3
"""Matrix functions across processes: rows from each atom's neighbourhood
fetched from its owners, progress lines by rank, and errors raised on every
rank."""
import numpy as np
import pytest
from mpi4py import MPI

import lorix_core as lc
from helpers import gather_dense
from krylov_cases import cases as krylov_cases
from test_matrix_functions import (CLASSES, IDS, VALID, eigh_function, lanczos_bound, neighbourhood_rows, random_spd,
                                   relative_error, scipy_function)

comm = MPI.COMM_WORLD
rank, size = comm.Get_rank(), comm.Get_size()

SIZES = [3, 1, 2, 4, 2, 1, 3, 2, 2, 1, 3]
N = len(SIZES)
ADJ = [sorted({i, (i + 1) % N, (i - 1) % N, (i + 4) % N, (i - 4) % N}) for i in range(N)]
# Uneven ranges: the process with fewer atoms runs its last batches empty.
RANGES = {2: [(0, 3), (3, 11)], 3: [(0, 5), (5, 6), (6, 11)]}


def matrix(cls, a, off):
    lo, hi = RANGES[size][rank]
    g = lc.DistGraph(comm)
    g.construct_distributed(list(range(lo, hi)), SIZES[lo:hi], [ADJ[i] for i in range(lo, hi)])
    m = cls(g)
    for i in range(lo, hi):
        for j in ADJ[i]:
            m.add_block(i, j, a[off[i]:off[i + 1], off[j]:off[j + 1]])
    m.assemble()
    return g, m


def symmetric_pattern_matrix(dtype):
    off = np.concatenate([[0], np.cumsum(SIZES)]).astype(int)
    full = random_spd(off[-1], dtype, seed=17, shift=0.0)
    mask = np.zeros(full.shape, dtype=bool)
    for i, row in enumerate(ADJ):
        for j in row:
            mask[off[i]:off[i + 1], off[j]:off[j + 1]] = True
    return np.where(mask, full, 0) + 3 * np.eye(off[-1]), off


@pytest.mark.parametrize("cls,dtype", CLASSES, ids=IDS)
@pytest.mark.parametrize("name", ["isqrt", "exp", "inv", "sqrt"])
def test_rows_equal_their_neighbourhood_function(cls, dtype, name):
    a, off = symmetric_pattern_matrix(dtype)
    g, m = matrix(cls, a, off)
    ref = neighbourhood_rows(name, a, off, ADJ)
    for method, tol in [("dense", 1e-12), ("lanczos", 1e-8)]:
        f = m.spmf(name, method)
        got = gather_dense(comm, f.graph, f.to_dense(), SIZES)
        assert np.abs(got - ref).max() / np.abs(ref).max() < tol, method


def test_progress_lines_by_rank(capfd):
    a, off = symmetric_pattern_matrix(np.float64)
    g, m = matrix(lc.BlockSpMat_Double, a, off)
    max_owned = max(hi - lo for lo, hi in RANGES[size])
    m.spmf("exp", "lanczos", verbose=True)
    out = capfd.readouterr().out.splitlines()
    working = [line for line in out if line.startswith("working on atom: ")]
    if rank == 0:
        assert out[0] == "graph_matrix_function: Initializing using subgraph method (lanczos)..."
        assert len(working) == RANGES[size][0][1] and all(f"/{max_owned} total dim: " in line for line in working)
    else:
        assert working == [] and not any(line.startswith("graph_matrix_function") for line in out)
    # Lanczos lines come from the per-atom serial graphs: every rank prints them.
    lo, hi = RANGES[size][rank]
    assert sum(line == "  Timing Breakdown (Dense MVP):" for line in out) == hi - lo


def test_bad_method_on_one_rank_raises_everywhere():
    a, off = symmetric_pattern_matrix(np.float64)
    g, m = matrix(lc.BlockSpMat_Double, a, off)
    for args, message in [
        (("exp", "qr" if rank == size - 1 else "dense"), "Unknown method: 'qr'"),
        (("log" if rank == 0 else "exp",), "Unsupported function: 'log'"),
        (("isqrt\x00" if rank == size - 1 else "isqrt", "dense"), "Unsupported function: 'isqrt\\x00'"),
        (("exp", "dense\x00" if rank == 0 else "dense\x00\x00"), "Unknown method: 'dense\\x00'"),
    ]:
        with pytest.raises(RuntimeError) as info:
            m.spmf(*args)
        assert str(info.value) == message + VALID[message.split(":")[0]]


@pytest.mark.parametrize("method", ["dense", "lanczos"])
def test_non_finite_value_on_one_rank_raises_everywhere(method):
    # A NaN in block (9, 10), owned by the last rank: every rank refuses the
    # call with the same message, and the job goes on.
    clean, off = symmetric_pattern_matrix(np.float64)
    a = clean.copy()
    a[off[9], off[10]] = a[off[10], off[9]] = np.nan
    g, m = matrix(lc.BlockSpMat_Double, a, off)
    with pytest.raises(ValueError) as info:
        m.spmf("exp", method)
    assert str(info.value) == ("graph_matrix_function: block (9, 10) holds a value that is not finite; "
                               "f of such a matrix is not defined")
    g2, m2 = matrix(lc.BlockSpMat_Double, clean, off)
    m2.spmf("exp", method)


def test_one_atom_per_batch_and_empty_ranks():
    # More processes than a rank has atoms for: a rank without atoms still
    # takes part in every batch's fetch.
    g = lc.DistGraph(comm)
    owned = [0, 1, 2] if rank == 0 else []
    g.construct_distributed(owned, [2, 1, 2][:len(owned)], [[0, 1, 2]] * len(owned))
    a = random_spd(5, np.complex128, seed=6)
    m = lc.BlockSpMat_Complex(g)
    m.from_dense(a if rank == 0 else np.zeros((0, 0)))
    f = m.spmf("isqrt", "dense")
    if rank == 0:
        np.testing.assert_allclose(f.to_dense(), eigh_function("isqrt", a), atol=1e-13)
    else:
        assert f.to_dense().shape[0] == 0


@pytest.mark.parametrize("case", [c for c in krylov_cases() if c[0].startswith(("benzene-cond4e8", "silicon-k0.5"))],
                         ids=lambda c: c[0])
def test_closing_krylov_spaces_match_dense(case):
    # Every neighbourhood is the whole matrix, its rows spread over the ranks.
    case_id, sizes, a, name = case
    off = np.concatenate([[0], np.cumsum(sizes)]).astype(int)
    cls = lc.BlockSpMat_Complex if np.iscomplexobj(a) else lc.BlockSpMat_Double
    g = lc.DistGraph(comm)
    g.construct_serial(len(sizes), sizes, [list(range(len(sizes)))] * len(sizes))
    m = cls(g)
    for i in g.owned_global_indices:
        for j in range(len(sizes)):
            m.add_block(i, j, a[off[i]:off[i + 1], off[j]:off[j + 1]])
    m.assemble()
    ref = scipy_function(name, a)
    dense = gather_dense(comm, g, m.spmf(name, "dense").to_dense(), sizes)
    lanczos = gather_dense(comm, g, m.spmf(name).to_dense(), sizes)
    bound, against = lanczos_bound(dense, ref)
    assert relative_error(lanczos, dense if against == "dense" else ref) < bound
