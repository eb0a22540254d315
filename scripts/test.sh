#!/usr/bin/env bash
# Runs the whole test suite: the Python tests (serial, and multi-process runs
# under mpirun launched from them) and the C++ tests through ctest, both on
# the machine's cores (scripts/cores.py: the CPUs, less a cgroup quota).
# pytest-xdist runs one worker per core, and a test that starts processes
# holds a core for each of their threads (tests/helpers.py, cores); ctest
# counts an mpirun case as one job per rank.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/mpi_env.sh
PY=${PYTHON:-python3}
BUILD=${LORIX_BUILD_DIR:-build/pip}
if [ -n "${LORIX_BUILD_DIR:-}" ]; then export PYTHONPATH="$PWD/$BUILD${PYTHONPATH:+:$PYTHONPATH}"; fi
CORES=$("$PY" scripts/cores.py)
if ! "$PY" -c "import xdist" 2> /dev/null; then
  echo "test.sh: pytest-xdist is not installed for $PY; run scripts/install.sh first" >&2
  exit 2
fi

status=0
$PY -m pytest -q -n "$CORES" --dist loadgroup tests || status=$?
if [ -f "$BUILD/CTestTestfile.cmake" ]; then
  ctest --test-dir "$BUILD" --output-on-failure --timeout 600 -j "$CORES" || status=$?
else
  echo "no C++ test build in $BUILD" >&2
  status=1
fi
bash scripts/check_no_fma.sh "$BUILD" || status=$?
exit $status
