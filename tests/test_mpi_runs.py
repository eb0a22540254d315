"""Runs every multi-process test file of tests/mpi/ under mpirun.

A file's first line "# ranks: 2 3" lists the process counts it runs with.
Each run is one pytest session per rank (stopping at the first failure), so
the run fails when any rank fails, and a hang fails at the timeout.
"""
import pytest

from helpers import ROOT, run_python

MPI_DIR = ROOT / "tests" / "mpi"


def _runs():
    runs = []
    for path in sorted(MPI_DIR.glob("test_*.py")):
        first = path.read_text().splitlines()[0]
        assert first.startswith("# ranks:"), f"{path.name} must start with '# ranks: N ...'"
        for n in first.split(":", 1)[1].split():
            runs.append(pytest.param(path, int(n), id=f"{path.stem}-np{n}"))
    return runs


@pytest.mark.parametrize("path,nprocs", _runs())
def test_mpi_file(path, nprocs):
    proc = run_python(["-m", "pytest", "-x", "-q", "-p", "no:cacheprovider", str(path)],
                      nprocs=nprocs, timeout=600)
    assert proc.returncode == 0, f"stdout:\n{proc.stdout[-6000:]}\nstderr:\n{proc.stderr[-4000:]}"
