"""Statements of docs/guide.md and README.md that a guide script cannot show:
how a job ends when one process fails, which calls are local, which errors of
a collective call reach every process, what a matrix reserves, and results
checked against NumPy or a plain loop."""
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from helpers import MPI_ENV, ROOT, SLOTS, cores, run_python

FAILURES = {
    "exception": "raise RuntimeError('stop')",
    "exit(1)": "sys.exit(1)",
    "SIGINT": "os.kill(os.getpid(), signal.SIGINT); time.sleep(60)",
}


def run_ok(code, nprocs=None):
    """Runs a script that prints "ok" (on rank 0) when its checks hold."""
    proc = run_python(code, nprocs=nprocs, timeout=60)
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert proc.stdout.strip() == "ok", proc.stdout
    return proc


def _stop_script(failure, mpi4py_first):
    """Rank 1 stops as `failure` says while rank 0 waits in a collective call."""
    first, after = ("from mpi4py import MPI", "") if mpi4py_first else ("", "from mpi4py import MPI")
    return textwrap.dedent(f"""
        import os, signal, sys, time
        {first}
        import lorix_core as lc

        g = lc.DistGraph()
        g.construct_serial(4, [1] * 4, [[i] for i in range(4)])
        {after}
        if g.rank == 1:
            {failure}
        lc.DistGraph().construct_serial(4, [1] * 4, [[i] for i in range(4)])
        lc.finalize_mpi()
    """)


@pytest.mark.parametrize("failure", FAILURES, ids=list(FAILURES))
def test_failure_on_one_process_aborts_under_python_m_mpi4py(failure, tmp_path):
    # With -m mpi4py the job ends (with an error) instead of hanging until
    # the timeout, although mpi4py started MPI.
    script = tmp_path / "stop.py"
    script.write_text(_stop_script(FAILURES[failure], mpi4py_first=True))
    proc = run_python(["-m", "mpi4py", str(script)], nprocs=2, timeout=60)
    assert proc.returncode != 0


@pytest.mark.parametrize("failure", {**FAILURES, "exit(0)": "sys.exit(0)"}.values(),
                         ids=[*FAILURES, "exit(0)"])
def test_failure_on_one_process_aborts_when_the_module_started_mpi(failure, tmp_path):
    # mpi4py imported after the first DistGraph: the stopped process leaves
    # without finalising MPI, so mpirun aborts the job, a normal exit too.
    script = tmp_path / "stop.py"
    script.write_text(_stop_script(failure, mpi4py_first=False))
    proc = run_python([str(script)], nprocs=2, timeout=60)
    assert proc.returncode != 0


def test_ctrl_c_at_the_terminal_ends_a_hung_job(tmp_path):
    # mpi4py started MPI and rank 1 raised: the job hangs. A Ctrl-C goes to
    # the terminal's foreground process group: here mpirun's own session,
    # which the ranks are not part of.
    script = tmp_path / "stop.py"
    script.write_text(_stop_script(FAILURES["exception"], mpi4py_first=True))
    err = tmp_path / "stderr"
    env = {**os.environ, **MPI_ENV, "OMP_NUM_THREADS": "1"}
    env.pop(SLOTS, None)
    scale = float(os.environ.get("LORIX_TEST_TIMEOUT_SCALE", "1"))
    with cores(2), open(err, "w") as stderr:
        job = subprocess.Popen(["mpirun", "-n", "2", sys.executable, str(script)], stdout=subprocess.DEVNULL,
                               stderr=stderr, env=env, cwd=ROOT, start_new_session=True)
        try:
            deadline = time.monotonic() + 60 * scale
            while ("RuntimeError: stop" not in err.read_text() and job.poll() is None
                   and time.monotonic() < deadline):
                time.sleep(0.2)
            assert "RuntimeError: stop" in err.read_text(), f"exit {job.poll()}: {err.read_text()[-3000:]}"
            time.sleep(2)
            assert job.poll() is None, f"the job was expected to hang after rank 1 raised: {err.read_text()[-3000:]}"
            # Now and then (a few runs in a few hundred, on a loaded machine)
            # mpirun misses the first Ctrl-C; a second one, as a user would
            # press it, ends the job, as the guide says.
            os.killpg(job.pid, signal.SIGINT)
            try:
                job.wait(timeout=10 * scale)
            except subprocess.TimeoutExpired:
                os.killpg(job.pid, signal.SIGINT)
                try:
                    job.wait(timeout=30 * scale)
                except subprocess.TimeoutExpired:
                    pytest.fail(f"the job still ran {30 * scale:.0f} s after a second Ctrl-C: "
                                f"{err.read_text()[-3000:]}")
        finally:
            _end_job(job)
    assert job.returncode != 0, err.read_text()[-3000:]


def _end_job(job):
    """Ends mpirun and its ranks if they still run, so that no job is left to
    a later test."""
    if job.poll() is not None:
        return
    try:
        with open(f"/proc/{job.pid}/task/{job.pid}/children") as f:
            ranks = [int(pid) for pid in f.read().split()]
    except OSError:
        ranks = []
    for pid in [job.pid] + ranks:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    job.wait()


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
    run_ok(code, 3)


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
    run_ok(code)


# The start of three scripts: a tridiagonal pattern of 6 atoms of 2 and 3
# orbitals, and the gathering of a distributed matrix.
TRIDIAGONAL_SCRIPT = textwrap.dedent("""
    import sys
    import numpy as np
    from mpi4py import MPI
    import lorix_core as lc

    sys.path.insert(0, "tests")
    from helpers import gather_dense

    comm = MPI.COMM_WORLD
    n, sizes = 6, [2, 3] * 3
    adj = [[j for j in (i - 1, i, i + 1) if 0 <= j < n] for i in range(n)]
""")


@pytest.mark.parametrize("nprocs", [1, 3])
def test_insert_submatrix_writes_the_blocks_in_the_pattern_and_warns_of_the_rest(nprocs):
    code = TRIDIAGONAL_SCRIPT + textwrap.dedent("""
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
    proc = run_ok(code, nprocs)
    assert "(row=2, col=4) not found in local graph" in proc.stderr


def test_calls_that_their_arguments_make_local_exchange_nothing():
    # Rank 1 alone makes each call in the form the guide calls local; a call
    # that exchanged anything would leave it waiting, or meet the dot the
    # others are in. Values against NumPy.
    code = TRIDIAGONAL_SCRIPT + textwrap.dedent("""
        off = np.cumsum([0] + sizes)
        M = np.random.default_rng(0).standard_normal((off[-1], off[-1]))
        def matrix(graph, pattern):
            A = lc.BlockSpMat_Double(graph)
            for i in graph.owned_global_indices:
                for j in pattern[i]:
                    A.add_block(i, j, M[off[i]:off[i + 1], off[j]:off[j + 1]])
            A.assemble()
            return A
        g = lc.DistGraph()
        g.construct_serial(n, sizes, adj)
        diagonal = lc.DistGraph()
        diagonal.construct_serial(n, sizes, [[i] for i in range(n)])
        A, other = matrix(g, adj), matrix(diagonal, [[i] for i in range(n)])
        want = gather_dense(comm, g, A.to_dense(), sizes)
        graph_before = A.graph
        if comm.rank == 1:
            A.filter_blocks(0.0)
            A.filter_blocks(-1.0)
            S = A.add(A.duplicate(False), 3.0, 0.0)     # 3 A
            A.axpy(0.0, other)                          # another graph, alpha 0
            A.axpy(1.0, A)                              # 2 A
            A.axpy(1.0, A.duplicate(False))             # same graph object and pattern: 4 A
            lc.DistVector_Double(g).set_random_normal(False)
            lc.DistMultiVector_Double(g, 2).set_random_normal(False)
        else:
            S = A.add(A.duplicate(False), 3.0, 0.0)
            A.scale(4.0)
        v = lc.DistVector_Double(g)
        v.set_constant(1.0)
        assert v.dot(v) == off[-1]
        assert A.graph is graph_before
        assert np.array_equal(gather_dense(comm, g, A.to_dense(), sizes), 4 * want)
        assert np.array_equal(gather_dense(comm, S.graph, S.to_dense(), sizes), 3 * want)
        if comm.rank == 0:
            print("ok")
        lc.finalize_mpi()
    """)
    run_ok(code, 3)


@pytest.mark.parametrize("nprocs", [1, 3])
def test_forgotten_assemble_loses_only_the_blocks_of_other_processes_rows(nprocs):
    code = TRIDIAGONAL_SCRIPT + textwrap.dedent("""
        off = np.cumsum([0] + sizes)
        M = np.zeros((off[-1], off[-1]))
        rng = np.random.default_rng(0)
        for i in range(n):
            for j in adj[i]:
                M[off[i]:off[i + 1], off[j]:off[j + 1]] = rng.standard_normal((sizes[i], sizes[j]))
        g = lc.DistGraph()
        g.construct_serial(n, sizes, adj)
        rank0_rows = set(g.owned_global_indices) if comm.rank == 0 else set()
        rank0_rows = comm.bcast(rank0_rows)
        for adder in ("each its own", "rank 0 all"):
            A = lc.BlockSpMat_Double(g)
            rows = g.owned_global_indices if adder == "each its own" else (range(n) if comm.rank == 0 else [])
            for i in rows:
                for j in adj[i]:
                    A.add_block(i, j, M[off[i]:off[i + 1], off[j]:off[j + 1]])
            # no assemble()
            want = M.copy()
            if adder == "rank 0 all":                  # the staged rows are missing
                for i in set(range(n)) - rank0_rows:
                    want[off[i]:off[i + 1]] = 0.0
            x, y = lc.DistVector_Double(g), lc.DistVector_Double(g)
            np.asarray(x)[:x.local_size] = 1.0
            A.mult(x, y)
            got_y = np.concatenate(comm.allgather(np.asarray(y)[:y.local_size]))
            assert np.allclose(got_y, want.sum(axis=1), rtol=1e-13, atol=1e-13), adder
            assert np.array_equal(gather_dense(comm, g, A.to_dense(), sizes), want), adder
            A.assemble()
            assert np.array_equal(gather_dense(comm, g, A.to_dense(), sizes), M), adder
        if comm.rank == 0:
            print("ok")
        lc.finalize_mpi()
    """)
    run_ok(code, nprocs)


def test_assemble_applies_staged_blocks_by_sending_rank_and_insert_submatrix_writes_own_rows_last():
    # A model in the order the guide states: each process merges what it
    # stages for one block (ADD adds, INSERT replaces and makes it an INSERT),
    # writes its own rows at once, and the owner applies the staged blocks by
    # sending rank, rank 0 first.
    code = textwrap.dedent("""
        import sys
        import numpy as np
        from mpi4py import MPI
        import lorix_core as lc

        sys.path.insert(0, "tests")
        from helpers import gather_dense

        comm = MPI.COMM_WORLD
        P, n = comm.size, 4
        g = lc.DistGraph()
        g.construct_serial(n, [1] * n, [list(range(n))] * n)
        owner = np.concatenate(comm.allgather([comm.rank] * len(g.owned_global_indices)))
        rng = np.random.default_rng(7)
        for trial in range(20):
            ops = [(int(rng.integers(P)), int(rng.integers(n)), int(rng.integers(n)),
                    float(rng.integers(1, 50)), bool(rng.integers(2))) for _ in range(30)]
            A = lc.BlockSpMat_Double(g)
            for who, i, j, value, insert in ops:
                if who == comm.rank:
                    A.add_block(i, j, np.full((1, 1), value), lc.INSERT if insert else lc.ADD)
            A.assemble()
            want = np.zeros((n, n))
            staged = [dict() for _ in range(P)]
            for who, i, j, value, insert in ops:
                if owner[i] == who:
                    want[i, j] = value if insert else want[i, j] + value
                elif insert or (i, j) not in staged[who]:
                    staged[who][i, j] = [value, insert or staged[who].get((i, j), [0, False])[1]]
                else:
                    staged[who][i, j][0] += value
            for who in range(P):
                for (i, j), (value, insert) in staged[who].items():
                    want[i, j] = value if insert else want[i, j] + value
            got = gather_dense(comm, g, A.to_dense(), [1] * n)
            assert np.array_equal(got, want), (trial, got, want)

            # insert_submatrix after another process staged an ADD to the
            # diagonal: every process inserts 100 + its rank on the diagonal
            # (0 elsewhere), and the owner's own values come last.
            if comm.rank == P - 1:
                for i in range(n):
                    A.add_block(i, i, np.full((1, 1), 0.5))
            S = A.extract_submatrix(list(range(n)))
            S.scale(0.0)
            S.shift(100.0 + comm.rank)
            A.insert_submatrix(S, list(range(n)))
            got = gather_dense(comm, g, A.to_dense(), [1] * n)
            diag = np.array([100.0 + owner[i] for i in range(n)])
            assert np.array_equal(np.diag(got), diag), (trial, got)
            assert np.array_equal(got - np.diag(np.diag(got)), np.zeros((n, n))), (trial, got)
        if comm.rank == 0:
            print("ok")
        lc.finalize_mpi()
    """)
    run_ok(code, 3)


@pytest.mark.parametrize("cls, page_mib", [("BlockSpMat_Double", 32), ("BlockSpMat_Complex", 64)])
def test_a_matrix_reserves_a_page_only_where_its_pattern_holds_a_block(cls, page_mib):
    # Address space (VmSize) each new matrix adds, on each of 3 processes.
    code = textwrap.dedent(f"""
        import sys
        import numpy as np
        from mpi4py import MPI
        import lorix_core as lc

        comm = MPI.COMM_WORLD
        sys.path.insert(0, "tests")
        from helpers import virtual_memory_bytes
        def vm_mib():
            return virtual_memory_bytes() / (1 << 20)
        cases = {{                                       # name: (n, sizes, adjacency)
            "no rows": (2, [2, 2], [[0, 1], [0, 1]]),   # rank 2 owns no row
            "rows without blocks": (3, [2, 2, 2], [[], [], []]),
            "0 x 0 blocks": (3, [0, 0, 0], [[0], [1], [2]]),
            "5 x 0 blocks": (6, [5, 0] * 3, [[1], [], [3], [], [5], []]),
            "nothing written": (3, [2, 2, 2], [[0], [1], [2]]),
        }}
        graphs, mats, grown = [], [], {{}}
        for name, (n, sizes, adj) in cases.items():
            g = lc.DistGraph()
            g.construct_serial(n, sizes, adj)
            lc.DistVector_Double(g).set_constant(1.0)   # threads started before measuring
            before = vm_mib()
            mats.append(lc.{cls}(g))
            grown[name] = vm_mib() - before
            graphs.append(g)
        got = comm.gather(grown)
        if comm.rank == 0:
            page = {page_mib}
            for rank, g in enumerate(got):
                for name, mib in g.items():
                    reserves = not (name == "rows without blocks" or (name == "no rows" and rank == 2))
                    assert (page <= mib < page + 16) if reserves else (mib < 16), (rank, name, mib)
            print("ok")
        lc.finalize_mpi()
    """)
    run_ok(code, 3)


def test_bdot_sums_each_column_row_by_row_and_dot_repeats_its_bits_on_one_thread_count():
    # The reference is a plain loop in index order; bdot must give its bits
    # on every thread count, dot on one thread (and the same bits from call to
    # call, and from run to run, on any one count).
    code = textwrap.dedent("""
        import numpy as np
        import lorix_core as lc

        n = 700
        g = lc.DistGraph()
        g.construct_serial(n, [3] * n, [[i] for i in range(n)])
        rng = np.random.default_rng(1)
        x, y = lc.DistVector_Double(g), lc.DistVector_Double(g)
        np.asarray(x)[:] = rng.standard_normal(x.local_size)
        np.asarray(y)[:] = rng.standard_normal(y.local_size)
        X, Y = lc.DistMultiVector_Double(g, 5), lc.DistMultiVector_Double(g, 5)
        np.asarray(X)[...] = rng.standard_normal(np.asarray(X).shape)
        np.asarray(Y)[...] = rng.standard_normal(np.asarray(Y).shape)
        def in_order(a, b):
            s = 0.0
            for u, v in zip(a.tolist(), b.tolist()):
                s += u * v
            return s
        xa, ya = np.asarray(x), np.asarray(y)
        want_dot = in_order(xa, ya)
        want_bdot = [in_order(np.asarray(X)[:, c], np.asarray(Y)[:, c]) for c in range(5)]
        dots = {x.dot(y).hex() for _ in range(5)}
        assert len(dots) == 1, dots
        assert [v.hex() for v in X.bdot(Y)] == [v.hex() for v in want_bdot]
        assert abs(x.dot(y) - want_dot) <= 1e-12 * abs(want_dot)
        print(dots.pop(), want_dot.hex())
        lc.finalize_mpi()
    """)
    dots = {}
    for threads in ("1", "2", "8", "8"):
        proc = run_python(code, timeout=60, env={"OMP_NUM_THREADS": threads})
        assert proc.returncode == 0, proc.stderr[-3000:]
        got, loop = proc.stdout.split()
        dots.setdefault(threads, set()).add(got)
    assert dots["1"] == {loop}
    assert len(dots["8"]) == 1


@pytest.mark.parametrize("build", ["from_points", "construct_distributed"])
def test_zero_orbital_ghosts_print_the_warning_and_work(build):
    code = textwrap.dedent(f"""
        import numpy as np
        from mpi4py import MPI
        import lorix_core as lc

        comm = MPI.COMM_WORLD
        if "{build}" == "from_points":
            pos = np.array([[float(i), 0.0, 0.0] for i in range(6)])
            data = lc.AtomicData.from_points(pos, [1, 8] * 3, np.eye(3) * 10.0, False, [0.6, 0.6], [0, 3])
            g = data.graph
            sizes = np.array([0, 3] * 3)[data.atom_indices]             # of the owned atoms, in order
        else:
            n = 3 * comm.size
            owned = list(range(3 * comm.rank, 3 * comm.rank + 3))
            g = lc.DistGraph()
            g.construct_distributed(owned, [[0, 3, 1][i % 3] for i in owned],
                                    [[(i - 1) % n, i, (i + 1) % n] for i in owned])
            sizes = np.array([[0, 3, 1][i % 3] for i in owned])
        assert list(g.block_sizes[:len(sizes)]) == sizes.tolist()
        A = lc.BlockSpMat_Double(g)
        for i, s in zip(g.owned_global_indices, sizes):
            A.add_block(i, i, 2.0 * np.eye(s))
        A.assemble()
        x, y = lc.DistVector_Double(g), lc.DistVector_Double(g)
        np.asarray(x)[:x.local_size] = np.arange(x.local_size)
        A.mult(x, y)
        assert np.array_equal(np.asarray(y)[:y.local_size], 2.0 * np.arange(y.local_size))
        if comm.rank == 0:
            print("ok")
        lc.finalize_mpi()
    """)
    proc = run_ok(code, 3)
    assert "is still ZERO!" in proc.stderr


def test_a_thread_of_the_users_gets_its_team_in_its_first_call_and_memory_errors_there():
    # 4 threads: the thread's team needs 3 stacks of several MiB, more than
    # the cap leaves. Its first call runs alone instead of ending the process.
    code = textwrap.dedent("""
        import os, resource, sys, threading
        import numpy as np
        sys.path.insert(0, "tests")
        from helpers import serial_graph, virtual_memory_bytes
        import lorix_core as lc

        n = 8
        adj = [[(i - 1) % n, i, (i + 1) % n] for i in range(n)]
        g = serial_graph([20] * n, adj)
        A = lc.BlockSpMat_Double(g)
        rng = np.random.default_rng(0)
        for i in range(n):
            for j in adj[i]:
                A.add_block(i, j, rng.standard_normal((20, 20)))
        A.assemble()
        dense = A.to_dense()
        x, y = lc.DistVector_Double(g), lc.DistVector_Double(g)
        np.asarray(x)[:] = rng.standard_normal(x.local_size)
        ref = dense @ np.asarray(x)[:x.local_size]
        outcome = {}

        def tasks():
            return len(os.listdir("/proc/self/task"))

        def work():
            hard = resource.getrlimit(resource.RLIMIT_AS)[1]
            before = tasks()
            resource.setrlimit(resource.RLIMIT_AS, (virtual_memory_bytes() + (4 << 20), hard))
            try:
                try:                                      # no thread can start under the cap
                    threading.Thread(target=len, args=((),)).start()
                    outcome["cap stops threads"] = False
                except RuntimeError:
                    outcome["cap stops threads"] = True
                A.mult(x, y)                              # this thread's first call
                outcome["capped mult"] = bool(np.allclose(np.asarray(y)[:y.local_size], ref, rtol=1e-13))
                outcome["no team under the cap"] = tasks() == before
                try:
                    lc.BlockSpMat_Double(g)               # a page of values: more than the cap leaves
                    outcome["MemoryError"] = False
                except MemoryError:
                    outcome["MemoryError"] = True
            finally:
                resource.setrlimit(resource.RLIMIT_AS, (hard, hard))
            A.mult(x, y)
            outcome["mult"] = bool(np.allclose(np.asarray(y)[:y.local_size], ref, rtol=1e-13))
            outcome["team of 3 more threads"] = tasks() == before + 3

        t = threading.Thread(target=work)
        t.start()
        t.join()
        assert all(outcome.values()) and len(outcome) == 6, outcome
        print("ok")
    """)
    proc = run_python(code, env={"OMP_NUM_THREADS": "4"})
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert proc.stdout.strip() == "ok", proc.stdout


@pytest.mark.parametrize("nprocs", [1, 3])
def test_a_zero_factor_skips_its_operand_nan_and_inf_included(nprocs):
    code = textwrap.dedent("""
        import numpy as np
        from mpi4py import MPI
        import lorix_core as lc

        n = 6
        adj = [[(i - 1) % n, i, (i + 1) % n] for i in range(n)]
        for cls, dtype in ((lc.BlockSpMat_Double, float), (lc.BlockSpMat_Complex, complex)):
            g = lc.DistGraph()
            g.construct_serial(n, [2] * n, adj)
            A, B, X = cls(g), cls(g), cls(g)
            rng = np.random.default_rng(3)
            for i in range(n):
                for j in adj[i]:
                    a = rng.standard_normal((2, 2)).astype(dtype)
                    if i in g.owned_global_indices:
                        A.add_block(i, j, a)
                        B.add_block(i, j, np.array([[np.nan, np.inf], [-np.inf, np.nan]], dtype=dtype))
                        X.add_block(i, j, np.full((2, 2), np.nan, dtype=dtype))
            for m in (A, B, X):
                m.assemble()
            dense = A.to_dense()
            assert np.array_equal(A.add(B, 1.0, 0.0).to_dense(), dense)
            assert np.array_equal(A.add(B, 2.5, 0.0).to_dense(), 2.5 * dense)
            A.axpy(0.0, X)
            A.axpy(0.0, B)
            assert np.array_equal(A.to_dense(), dense)
            # The factor of the matrix itself multiplies: NaN stays NaN.
            assert np.isnan(X.add(A, 0.0, 1.0).to_dense()[X.to_dense() != 0]).all()
        if MPI.COMM_WORLD.rank == 0:
            print("ok")
        lc.finalize_mpi()
    """)
    run_ok(code, nprocs)


@pytest.mark.parametrize("nprocs", [1, 3])
def test_every_process_adding_every_block_multiplies_by_the_process_count(nprocs):
    code = textwrap.dedent("""
        import numpy as np
        from mpi4py import MPI
        import lorix_core as lc

        comm = MPI.COMM_WORLD
        n = 7
        adj = [[(i - 1) % n, i, (i + 1) % n] for i in range(n)]
        sizes = [1, 2, 3, 1, 2, 3, 1]
        g = lc.DistGraph()
        g.construct_serial(n, sizes, adj)
        rng = np.random.default_rng(0)
        blocks = {(i, j): rng.standard_normal((sizes[i], sizes[j])) for i in range(n) for j in adj[i]}
        H, added, inserted = (lc.BlockSpMat_Double(g) for _ in range(3))
        for (i, j), b in blocks.items():
            if i in g.owned_global_indices:
                H.add_block(i, j, b)
            added.add_block(i, j, b)
            inserted.add_block(i, j, b, lc.INSERT)
        for m in (H, added, inserted):
            m.assemble()
        ref = H.to_dense()
        assert np.allclose(added.to_dense(), comm.size * ref, rtol=1e-15, atol=0)
        assert np.array_equal(inserted.to_dense(), ref)
        if comm.rank == 0:
            print("ok")
        lc.finalize_mpi()
    """)
    proc = run_ok(code, nprocs)
    assert "Warning" not in proc.stderr


AFFINITY = textwrap.dedent("""
    import os
    import numpy as np
    from mpi4py import MPI
    import lorix_core as lc

    n = 8
    g = lc.DistGraph()
    g.construct_serial(n, [3] * n, [[i] for i in range(n)])
    A = lc.BlockSpMat_Double(g)
    for i in g.owned_global_indices:
        A.add_block(i, i, np.eye(3) * (i + 1))
    A.assemble()
    x, y = lc.DistVector_Double(g), lc.DistVector_Double(g)
    np.asarray(x)[:] = 1.0
    A.mult(x, y)
    expected = np.repeat(np.array(g.owned_global_indices, dtype=float) + 1, 3)
    assert np.array_equal(np.asarray(y)[:y.local_size], expected)
    cores = MPI.COMM_WORLD.gather(len(os.sched_getaffinity(0)))
    if g.rank == 0:
        print(" ".join(map(str, cores)))
    lc.finalize_mpi()
""")


@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 4, reason="needs 4 cores")
@pytest.mark.parametrize("args, threads, expected", [
    (["-n", "1"], 2, lambda cpus: [1]),
    (["-n", "2"], 2, lambda cpus: [1, 1]),
    (["-n", "3"], 1, lambda cpus: [cpus] * 3),
    (["-n", "2", "--bind-to", "none"], 2, lambda cpus: [cpus] * 2),
    (["-n", "2", "--map-by", "slot:PE=2", "--bind-to", "core"], 2, lambda cpus: [2, 2]),
], ids=["n1", "n2", "n3", "bind-to-none", "PE=2"])
def test_open_mpi_binds_one_or_two_processes_to_a_core_and_hybrid_lines_work(args, threads, expected, tmp_path):
    # The guide's hybrid line, with 2 threads a process: each process gets
    # as many cores as it has threads. Run without --oversubscribe, as a user would.
    script = tmp_path / "where.py"
    script.write_text(AFFINITY)
    env = {**os.environ, **MPI_ENV, "OMP_NUM_THREADS": str(threads)}
    for name in [n for n in env if n in (SLOTS, "OMPI_MCA_rmaps_base_oversubscribe") or n.startswith("PYTEST_XDIST_")]:
        del env[name]
    nprocs = int(args[1])
    with cores(nprocs * threads):
        proc = subprocess.run(["mpirun", *args, sys.executable, str(script)], capture_output=True, text=True,
                              timeout=120, env=env, cwd=ROOT)
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert proc.stdout.split() == [str(c) for c in expected(len(os.sched_getaffinity(0)))]
