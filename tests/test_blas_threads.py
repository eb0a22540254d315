"""The same bits on any OpenMP thread count in the environment a user has
(OPENBLAS_NUM_THREADS unset), with the OpenBLAS build the module is linked
with and with the pthreads build chosen through the library path; and no
operation changes the caller's OpenMP or OpenBLAS thread count; the real
adjoint products on uniform blocks of 9 to 25 rows agree with NumPy.

Each run is a fresh process (thread_bits_case.py); see there for the cases.
"""
import json
import os
from pathlib import Path

import pytest

from helpers import ROOT, run_python

PTHREADS_DIR = Path("/usr/lib/x86_64-linux-gnu/openblas-pthread")
THREADS = (1, 2, 3, 8)
# openblas_get_parallel(): 1 is a pthreads build, 2 the OpenMP one.
BUILDS = {
    "linked": (None, 2),
    "pthreads": (str(PTHREADS_DIR), 1),
}


def run_case(nprocs, threads, library_dir):
    env = {"OPENBLAS_NUM_THREADS": None, "OMP_NUM_THREADS": str(threads),
           "PYTHONPATH": os.pathsep.join(p for p in [str(ROOT / "tests"), os.environ.get("PYTHONPATH")] if p)}
    if library_dir:
        env["LD_LIBRARY_PATH"] = os.pathsep.join(p for p in [library_dir, os.environ.get("LD_LIBRARY_PATH")] if p)
    proc = run_python([str(ROOT / "tests" / "thread_bits_case.py")], nprocs=nprocs, timeout=240, env=env)
    assert proc.returncode == 0, proc.stdout[-2000:] + proc.stderr[-3000:]
    return json.loads(proc.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("nprocs", [None, 3], ids=["1 process", "3 processes"])
@pytest.mark.parametrize("build", list(BUILDS))
def test_same_bits_on_any_thread_count_and_thread_counts_kept(build, nprocs):
    library_dir, parallel = BUILDS[build]
    if library_dir and not Path(library_dir).is_dir():
        pytest.skip(f"no pthreads build of OpenBLAS in {library_dir} (Debian: libopenblas0-pthread)")
    runs = {t: run_case(nprocs, t, library_dir) for t in THREADS}
    for t, run in runs.items():
        assert run["parallel"] == [parallel], f"{t} threads loaded OpenBLAS build {run['parallel']}"
        assert run["changed"] == [], f"{t} threads: {run['changed']}"
        assert run["wrong"] == [], f"{t} threads: {run['wrong']}"
    first = runs[THREADS[0]]["digests"]
    assert len(first) == 2 * 10 + 2 * 5
    for t in THREADS[1:]:
        differ = sorted(name for name, d in runs[t]["digests"].items() if d != first[name])
        assert differ == [], f"{t} threads give other bits than 1 thread: {differ}"
