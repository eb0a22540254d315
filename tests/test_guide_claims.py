"""Statements of docs/guide.md and README.md that a guide script cannot show:
how a job ends when one process fails, which errors of a collective call
reach every process, and results checked against NumPy."""
import textwrap

import pytest

from helpers import run_python

FAILURES = {
    "exception": "raise RuntimeError('stop')",
    "exit(1)": "sys.exit(1)",
}


@pytest.mark.parametrize("failure", FAILURES, ids=list(FAILURES))
def test_failure_on_one_process_aborts_under_python_m_mpi4py(failure, tmp_path):
    # Rank 1 stops while rank 0 waits in a collective call: with -m mpi4py
    # the job ends (with an error) instead of hanging until the timeout.
    script = tmp_path / "stop.py"
    script.write_text(textwrap.dedent(f"""
        import sys
        from mpi4py import MPI
        import lorix_core as lc

        g = lc.DistGraph()
        g.construct_serial(4, [1] * 4, [[i] for i in range(4)])
        if g.rank == 1:
            {FAILURES[failure]}
        lc.DistGraph().construct_serial(4, [1] * 4, [[i] for i in range(4)])
        lc.finalize_mpi()
    """))
    proc = run_python(["-m", "mpi4py", str(script)], nprocs=2, timeout=60)
    assert proc.returncode != 0


def test_type_error_stays_on_its_process_and_call_errors_reach_every_process():
    code = textwrap.dedent("""
        import numpy as np
        from mpi4py import MPI
        import lorix_core as lc

        comm = MPI.COMM_WORLD
        adj = [[0, 1], [0, 1, 2], [1, 2]]
        g = lc.DistGraph()
        g.construct_serial(3, [2] * 3, adj)
        other = lc.DistGraph()
        other.construct_serial(3, [3] * 3, adj)
        A = lc.BlockSpMat_Double(g)
        A.assemble()
        x, y = lc.DistVector_Double(g), lc.DistVector_Double(g)
        wrong_type = lc.DistVector_Complex(g) if comm.rank == 1 else x
        try:
            A.mult(wrong_type, y)
            seen = "none"
        except TypeError:
            seen = "TypeError"
            A.mult(x, y)                       # the call the others are waiting in
        wrong_layout = lc.DistVector_Double(other) if comm.rank == 1 else x
        try:
            A.mult(wrong_layout, y)
            inside = "none"
        except RuntimeError as e:
            inside = str(e)
        got = comm.gather((seen, inside))
        if comm.rank == 0:
            assert [s for s, _ in got] == ["none", "TypeError", "none"], got
            assert len({m for _, m in got}) == 1 and got[0][1] != "none", got
            print("ok")
        lc.finalize_mpi()
    """)
    proc = run_python(code, nprocs=3, timeout=60)
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert proc.stdout.strip() == "ok"


@pytest.mark.parametrize("r_max", [[-5.0, 5.0], [-0.4, 1.5], [-1.0, -0.5]])
def test_negative_radii_count_in_the_sum(r_max):
    # Pairs (i, j) with |pos_j - pos_i| <= r_i + r_j + 1e-9, brute force in NumPy.
    code = textwrap.dedent(f"""
        import numpy as np
        import lorix_core as lc

        rng = np.random.default_rng(3)
        pos = rng.random((40, 3)) * 8.0
        z = rng.choice([1, 8], 40)
        r = np.array({r_max})[np.searchsorted([1, 8], z)]
        dist = np.linalg.norm(pos[:, None] - pos[None, :], axis=2)
        want = {{(i, j) for i, j in zip(*np.nonzero(dist <= r[:, None] + r[None, :] + 1e-9))}}
        data = lc.AtomicData.from_points(pos, z, np.eye(3) * 8.0, False, {r_max}, [])
        row = data.atom_indices
        ei = data.edge_index
        got = {{(int(row[a]), int(row[b])) for a, b in zip(ei[0], ei[1])}}
        assert got == want | {{(i, i) for i in range(40)}}, sorted(got ^ want)[:10]
        print("ok")
        lc.finalize_mpi()
    """)
    proc = run_python(code, timeout=60)
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert proc.stdout.strip() == "ok"


@pytest.mark.parametrize("nprocs", [1, 3])
def test_insert_submatrix_writes_the_blocks_in_the_pattern_and_warns_of_the_rest(nprocs):
    code = textwrap.dedent("""
        import sys
        import numpy as np
        from mpi4py import MPI
        import lorix_core as lc

        sys.path.insert(0, "tests")
        from helpers import gather_dense

        comm = MPI.COMM_WORLD
        n, sizes = 6, [2, 3] * 3
        adj = [[j for j in (i - 1, i, i + 1) if 0 <= j < n] for i in range(n)]   # tridiagonal
        g = lc.DistGraph()
        g.construct_serial(n, sizes, adj)
        A = lc.BlockSpMat_Double(g)
        for i in g.owned_global_indices:
            for j in adj[i]:
                A.add_block(i, j, np.ones((sizes[i], sizes[j])))
        A.assemble()
        full = lc.DistGraph()
        full.construct_serial(n, sizes, [list(range(n))] * n)
        off = np.cumsum([0] + sizes)
        values = np.random.default_rng(0).standard_normal((off[-1], off[-1]))
        F = lc.BlockSpMat_Double(full)
        for i in full.owned_global_indices:
            for j in range(n):
                F.add_block(i, j, values[off[i]:off[i + 1], off[j]:off[j + 1]])
        F.assemble()
        idx = [1, 2, 4]
        assert A.insert_submatrix(F.extract_submatrix(idx), idx) is None
        want = np.zeros((off[-1], off[-1]))
        for i in range(n):
            for j in adj[i]:
                block = values if (i in idx and j in idx) else np.ones_like(values)
                want[off[i]:off[i + 1], off[j]:off[j + 1]] = block[off[i]:off[i + 1], off[j]:off[j + 1]]
        got = gather_dense(comm, g, A.to_dense(), sizes)
        assert np.array_equal(got, want)
        if comm.rank == 0:
            print("ok")
        lc.finalize_mpi()
    """)
    proc = run_python(code, nprocs=nprocs, timeout=60)
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert proc.stdout.strip() == "ok"
    assert "(row=2, col=4) not found in local graph" in proc.stderr
