# The pytest plugin of the sanitizer run (scripts/sanitize.sh loads it with
# -p). pytest-xdist gives its workers 10 s to exit before it kills them, but a
# worker's leak check at exit takes longer: the slow unwinder has recorded
# every allocation of NumPy, SciPy and the module, and each leak of theirs is
# symbolised before the report is written. A worker killed then leaves its
# report cut short, or none, and its in-process tests go unchecked for leaks.
def pytest_configure(config):
    try:
        from xdist.workermanage import NodeManager
    except ImportError:
        return
    NodeManager.EXIT_TIMEOUT = 1800
