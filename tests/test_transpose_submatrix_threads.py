"""Transpose and submatrix extraction give NumPy's bits on 1 and on 8 threads
per process, as on the 2 threads of the multi-process runs (the file is
tests/mpi/test_transpose_submatrix_mpi.py)."""
import pytest

from helpers import ROOT, run_python

CASES = ROOT / "tests" / "mpi" / "test_transpose_submatrix_mpi.py"


@pytest.mark.parametrize("nprocs,threads", [(1, 1), (1, 8), (3, 1), (2, 8), (4, 1)])
def test_transpose_and_extract_on_thread_counts(nprocs, threads):
    proc = run_python(["-m", "pytest", "-x", "-q", "-p", "no:cacheprovider", str(CASES)], nprocs=nprocs,
                      timeout=600, env={"OMP_NUM_THREADS": str(threads)})
    assert proc.returncode == 0, f"stdout:\n{proc.stdout[-6000:]}\nstderr:\n{proc.stderr[-4000:]}"
