import os
import shutil
import tempfile

import pytest

from helpers import SLOTS, cores, process_slots

# Multi-process test files under tests/mpi/ run under mpirun, launched by
# test_mpi_runs.py; pytest does not collect them in the serial run.
collect_ignore = ["mpi"]


def pytest_configure(config):
    config.addinivalue_line("markers", "xdist_group(name): tests that one worker runs, under --dist loadgroup")
    # The controller of a parallel run (pytest -n N) lays out N core slots
    # (helpers.cores), and gives each worker two OpenMP threads unless
    # OMP_NUM_THREADS says otherwise, as run_python gives its processes: N
    # workers of a thread per core each would run N times as many threads as
    # there are cores. The workers it starts inherit both.
    workers = getattr(config.option, "numprocesses", None)
    if workers and not hasattr(config, "workerinput") and SLOTS not in os.environ:
        config.lorix_slots = tempfile.mkdtemp(prefix="lorix-slots-")
        os.environ[SLOTS] = f"{workers}:{config.lorix_slots}"
        os.environ.setdefault("OMP_NUM_THREADS", "2")


def pytest_collection_modifyitems(items):
    # The longest tests first: each run of a tests/mpi file is a whole pytest
    # session on every rank. Started early, they end while the short tests
    # still keep the other workers busy, instead of running on alone at the
    # end of a parallel run.
    items.sort(key=lambda item: item.path.name != "test_mpi_runs.py")


def pytest_unconfigure(config):
    if getattr(config, "lorix_slots", None):
        shutil.rmtree(config.lorix_slots, ignore_errors=True)


@pytest.fixture(autouse=True)
def _core_slots():
    """The slots of the test's own work, in its worker process."""
    with cores(process_slots(os.environ)):
        yield
