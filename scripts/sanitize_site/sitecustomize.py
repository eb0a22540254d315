# Loaded by every interpreter that scripts/sanitize.sh starts (this folder is
# on its PYTHONPATH). Writes one line per process, so that a sanitizer report
# file (named after the process id) can be traced back to its command and to
# the test that started it: child interpreters and mpirun ranks inherit
# PYTEST_CURRENT_TEST from the pytest process running that test.
import os

_dir = os.environ.get("LORIX_SANITIZE_PROCESSES")
if _dir:
    try:
        with open("/proc/self/cmdline", "rb") as f:
            _cmd = f.read().rstrip(b"\0").replace(b"\0", b" ").decode(errors="replace")
        _rank = os.environ.get("OMPI_COMM_WORLD_RANK", "")
        _test = os.environ.get("PYTEST_CURRENT_TEST", "")
        with open(os.path.join(_dir, str(os.getpid())), "w") as f:
            f.write(f"{os.getppid()}\t{_rank}\t{_test}\t{_cmd}\n")
    except OSError:
        pass  # a missing record only makes a report less specific
