"""from_points gives the same graph, edge order and arrays on 1, 2 and 8
OpenMP threads, on one process and on three, and its neighbours equal ASE's,
on random, crystal, slab and thin-cell structures, and on one large enough
for the threaded bins, distribution and graph rows. Each run is a fresh
process (atomic_threads_case.py)."""
import json
import os

import pytest

from helpers import ROOT, run_python

pytest.importorskip("ase")

THREADS = (1, 2, 8)


def run_case(nprocs, threads):
    env = {"OMP_NUM_THREADS": str(threads),
           "PYTHONPATH": os.pathsep.join(p for p in [str(ROOT / "tests"), os.environ.get("PYTHONPATH")] if p)}
    proc = run_python([str(ROOT / "tests" / "atomic_threads_case.py")], nprocs=nprocs, timeout=300, env=env)
    assert proc.returncode == 0, proc.stdout[-2000:] + proc.stderr[-3000:]
    return json.loads(proc.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("nprocs", [None, 3], ids=["1 process", "3 processes"])
def test_same_graph_on_every_thread_count_and_equal_to_ase(nprocs):
    runs = {t: run_case(nprocs, t) for t in THREADS}
    first = runs[THREADS[0]]
    assert sorted(first) == ["crystal", "large", "random", "slab", "thin"]
    for name, case in first.items():
        assert case["edges"] > 20 * 500, name  # every structure has many neighbours per atom
    for t, run in runs.items():
        assert {name: case["ase"] for name, case in run.items()} == dict.fromkeys(first, True), f"{t} threads"
        assert {name: case["digest"] for name, case in run.items()} == \
            {name: case["digest"] for name, case in first.items()}, f"{t} threads differ from 1 thread"
