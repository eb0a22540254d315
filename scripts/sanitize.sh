#!/usr/bin/env bash
# Builds the module and the C++ tests with AddressSanitizer and
# UndefinedBehaviorSanitizer in their own build directory, then runs ctest
# (serial and mpirun cases) and the pytest suite against that build, with the
# sanitizer runtime preloaded into the interpreter. Ends with one line,
# "sanitize: clean (N ctest, M pytest)" or "sanitize: FAILED (what)", and
# exits non-zero unless clean.
#
# It fails on a fault: a failed test, or a report from any process (a test
# program, the interpreter, an mpirun rank) of a memory error, undefined
# behaviour or a leak of our code. Leaks that the MPI stack keeps until exit
# are suppressed (scripts/lsan.supp), and those of other programs are left out
# (scripts/sanitizer_reports.py). Every process runs with a preloaded dlclose
# that does nothing (scripts/sanitize_site/keep_loaded.c), so that each leak
# frame still names its module when the leak check runs at exit. mpirun itself
# runs without the runtime and that library, its ranks with both
# (scripts/sanitize_site/bin/mpirun): it is not our code.
#
# The build, ctest and pytest (pytest-xdist) use the machine's cores
# (scripts/cores.py: the CPUs, less a cgroup quota); the build and pytest run
# fewer jobs when memory is short, and LORIX_JOBS sets the build's job count.
#
# It fails as well, reported apart from faults and naming the process and the
# test that started it, when a sanitizer tool itself failed (LeakSanitizer's
# tracer crashed, an internal check of the runtime failed) or a report file
# holds text it does not recognise, or a leak has a frame that lies in no
# module's loaded segments: that process went unchecked, so the run proves
# nothing about it and must not pass.
#
#   bash scripts/sanitize.sh            # build/sanitize; LORIX_SANITIZE_BUILD_DIR chooses another
#
# Not part of .ci/run: the instrumented build alone takes a quarter of an hour
# on 8 cores.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
. scripts/mpi_env.sh
# The interpreter itself, not a launcher script (which would run with the
# runtime preloaded as well).
PY=$("${PYTHON:-python3}" -c 'import sys; print(sys.executable)')
CXX=${CXX:-c++}
CC=${CC:-cc}
BUILD=${LORIX_SANITIZE_BUILD_DIR:-build/sanitize}
CORES=$("$PY" scripts/cores.py)
# The instrumented compile of a binding file takes up to about 1.3 GiB.
JOBS=${LORIX_JOBS:-$("$PY" scripts/cores.py --gib-per-job 2)}

missing=()
for tool in cmake ninja mpirun "$CXX" "$CC"; do
  command -v "$tool" > /dev/null || missing+=("$tool")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "sanitize.sh: missing ${missing[*]}; run scripts/install.sh first" >&2
  exit 2
fi
# The compiler names the runtime's full path only when it is installed.
ASAN_LIB=$("$CXX" -print-file-name=libasan.so)
UBSAN_LIB=$("$CXX" -print-file-name=libubsan.so)
STDCXX_LIB=$("$CXX" -print-file-name=libstdc++.so)
if [ ! -e "$ASAN_LIB" ] || [ ! -e "$UBSAN_LIB" ]; then
  gcc_major=$("$CXX" -dumpversion | cut -d. -f1)
  echo "sanitize.sh: $CXX has no sanitizer runtime; install it with" >&2
  echo "  apt-get install libgcc-${gcc_major}-dev libasan${gcc_major/#12/8} libubsan1" >&2
  exit 2
fi
if ! PYBIND11_DIR=$("$PY" -m pybind11 --cmakedir 2> /dev/null); then
  echo "sanitize.sh: pybind11 is not installed for $PY; run scripts/install.sh first" >&2
  exit 2
fi
if ! "$PY" -c "import xdist" 2> /dev/null; then
  echo "sanitize.sh: pytest-xdist is not installed for $PY; run scripts/install.sh first" >&2
  exit 2
fi
# Every mpirun of the run, the tests' (found on PATH) and ctest's (the C++
# tests' launcher), goes through the wrapper that keeps the runtime out of it.
LORIX_SANITIZE_MPIRUN=$(command -v mpirun)
export LORIX_SANITIZE_MPIRUN
MPIRUN_WRAPPER=$ROOT/scripts/sanitize_site/bin/mpirun

# -O3 stays (the targets add it), so the instrumented code is the code that
# ships; frame pointers and debug lines make the reports readable, and the
# library's bounds assertions add checks of container indexing.
SAN_FLAGS="-fsanitize=address,undefined -fno-omit-frame-pointer -g -D_GLIBCXX_ASSERTIONS"
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -Dpybind11_DIR="$PYBIND11_DIR" \
  -DLORIX_BUILD_TESTS=ON -DMPIEXEC_EXECUTABLE="$MPIRUN_WRAPPER" \
  -DCMAKE_C_FLAGS="$SAN_FLAGS" -DCMAKE_CXX_FLAGS="$SAN_FLAGS" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
  -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=address,undefined" \
  -DCMAKE_MODULE_LINKER_FLAGS="-fsanitize=address,undefined"
ninja -C "$BUILD" -j"$JOBS" || { echo "sanitize: FAILED (the instrumented build)"; exit 1; }
if [ ! -f "$BUILD/CTestTestfile.cmake" ]; then
  echo "sanitize.sh: no C++ tests in $BUILD; install GoogleTest with: apt-get install libgtest-dev" >&2
  exit 2
fi
# Not instrumented: it must not itself be checked, only keep libraries loaded.
KEEP_LOADED=$ROOT/$BUILD/keep_loaded.so
"$CC" -shared -fPIC -O2 -o "$KEEP_LOADED" scripts/sanitize_site/keep_loaded.c \
  || { echo "sanitize: FAILED (building scripts/sanitize_site/keep_loaded.c)"; exit 1; }

# Reports go to files (one per process), so that none is lost in a child
# process whose output a test swallows, and none changes what a test reads
# on standard error. Each interpreter also leaves a line in $PROCESSES (see
# scripts/sanitize_site/sitecustomize.py) naming its command and its test.
REPORTS=$ROOT/$BUILD/reports
PROCESSES=$ROOT/$BUILD/processes
LOGS=$ROOT/$BUILD/logs
rm -rf "$REPORTS" "$PROCESSES" "$LOGS"
mkdir -p "$REPORTS" "$PROCESSES" "$LOGS"
# intercept_tls_get_addr=0: this runtime records each thread's dynamic TLS
# block (of a dlopen'ed library: the module, NumPy, OpenBLAS) by guessing a
# glibc header before it. With this glibc the guess never finds the real size,
# and when a block starts 16 bytes past a page boundary it reads a garbage
# range, which LeakSanitizer's tracer then scans and crashes on ("Tracer caught
# signal 11" at exit, at random, more often the more threads a process has).
# Nothing is lost by not recording them: glibc allocates those blocks from the
# dynamic linker through malloc, and LeakSanitizer scans every block the
# linker allocates as reachable (use_ld_allocations), contents included.
COMMON="log_path=$REPORTS/asan:log_exe_name=1:detect_leaks=1:check_initialization_order=1:strict_init_order=1:detect_stack_use_after_return=1:intercept_tls_get_addr=0"
export LSAN_OPTIONS="suppressions=$ROOT/scripts/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="log_path=$REPORTS/ubsan:log_exe_name=1:print_stacktrace=1"

# The C++ tests: the slow unwinder follows allocations through the MPI
# libraries (built without frame pointers), so that the suppressions know them.
# The test programs link the runtime themselves; the library that keeps the
# others loaded comes before it (and before ctest, which it does not change
# otherwise; mpirun passes it to the ranks only), which the runtime must be
# told to accept. ctest counts an mpirun case as one job per rank.
ctest_status=0
LD_PRELOAD="$KEEP_LOADED" ASAN_OPTIONS="$COMMON:fast_unwind_on_malloc=0:verify_asan_link_order=0" \
  ctest --test-dir "$BUILD" --output-on-failure --timeout 900 -j "$CORES" 2>&1 | tee "$LOGS/ctest.log" \
  || ctest_status=$?

# The Python tests. The interpreter is not instrumented: the runtime must be
# loaded first, and the C++ library with it, so that the runtime finds the
# exception functions it wraps; child processes inherit both, and the library
# that keeps the others loaded (mpirun's ranks get them from the wrapper, which
# starts mpirun itself without them). Every allocation
# goes through malloc, where the sanitizer sees it (Python's own allocator
# hides overruns and the pointers it holds). The slow unwinder is needed here
# too: the fast one reads garbage past a frame without a frame pointer (glibc's
# asprintf, which Open MPI calls from MPI_Init in every process), and the leak
# then has a frame in no module and hides the frames that would say whose it
# is. It makes the tests several times slower: 16 frames (not 30) still reach
# from the allocation into our code or the MPI libraries and cut the cost by a
# third, and the tests' timeouts stretch. sanitizer_reports.py keeps the leaks whose
# allocation frames lie in our code. A report does not change a process's exit
# status (the tests check the status of their child processes, which the
# interpreter's own leaks would fail); the report files decide. Plugins that
# start other programs (pytest-benchmark runs git) stay off, in the child
# pytest sessions too. pytest-xdist runs the tests on one worker per core
# (and waits for each one's leak check at exit: lorix_sanitize_plugin.py),
# and the tests that start processes take a core for each of their threads
# (tests/helpers.py, cores). An instrumented interpreter holds most of a GiB,
# and a worker's processes add as many again: on many cores the workers are
# fewer, 2 GiB of the memory available each, so that none is killed for
# want of memory.
TEST_WORKERS=$("$PY" scripts/cores.py --gib-per-job 2)
pytest_status=0
PYTHONPATH="$ROOT/scripts/sanitize_site:$ROOT/$BUILD${PYTHONPATH:+:$PYTHONPATH}" \
  LORIX_SANITIZE_PROCESSES="$PROCESSES" LD_PRELOAD="$ASAN_LIB $KEEP_LOADED $STDCXX_LIB" PYTHONMALLOC=malloc \
  ASAN_OPTIONS="$COMMON:exitcode=0:fast_unwind_on_malloc=0:malloc_context_size=16" LORIX_TEST_TIMEOUT_SCALE=4 \
  PYTEST_ADDOPTS="-p no:benchmark -p lorix_sanitize_plugin" PATH="$(dirname "$MPIRUN_WRAPPER"):$PATH" \
  "$PY" -m pytest -q -p no:cacheprovider -n "$TEST_WORKERS" --dist loadgroup tests 2>&1 | tee "$LOGS/pytest.log" \
  || pytest_status=$?

exec "$PY" "$ROOT/scripts/sanitizer_reports.py" "$REPORTS" --processes "$PROCESSES" \
  --ctest "$LOGS/ctest.log" "$ctest_status" --pytest "$LOGS/pytest.log" "$pytest_status"
