#!/usr/bin/env bash
# Installs the system packages, the Python packages and lorix_core itself,
# then runs the examples serially and on three processes.
set -euo pipefail
cd "$(dirname "$0")/.."

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update
# OpenBLAS: the OpenMP build is the one the module links and loads (CMake
# finds it in its own directory, whichever build Debian's alternatives
# choose); the pthreads build is there for the tests that run on it too.
$SUDO apt-get install -y --no-install-recommends \
  build-essential libopenmpi-dev openmpi-bin libopenblas-openmp-dev libopenblas0-pthread \
  libgtest-dev libbenchmark-dev binutils \
  python3 python3-dev python3-pip

# Debian marks its Python as externally managed; this machine's Python is
# the one the module and its tests are installed into.
export PIP_BREAK_SYSTEM_PACKAGES=1

PY=${PYTHON:-python3}
$PY -m pip install --upgrade "pybind11>=3.0.1" "scikit-build-core>=0.10" cmake ninja numpy scipy pytest pytest-xdist ase
# mpi4py is compiled against the system Open MPI, the one the module uses.
$PY -m pip install --no-binary=mpi4py mpi4py
$PY -m pip install --no-build-isolation -v . 2>&1 | tail -n 5

. scripts/mpi_env.sh
$PY examples/first_steps.py
mpirun -n 3 $PY examples/first_steps.py
$PY examples/bloch_bands.py
mpirun -n 3 $PY examples/bloch_bands.py
