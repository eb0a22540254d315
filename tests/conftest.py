# Multi-process test files under tests/mpi/ run under mpirun, launched by
# test_mpi_runs.py; pytest does not collect them in the serial run.
collect_ignore = ["mpi"]
