#!/usr/bin/env bash
# Installs what the project needs to build, test and benchmark:
#   - Debian/Ubuntu packages through apt (compilers, CMake, Ninja, headers and
#     libraries; python3-dev and python3-venv for building against Python and
#     making the virtual environment);
#   - PyPI packages into the project's virtual environment (.venv, or the
#     active one; see python-env.sh), never into a system Python.
set -euo pipefail
source "$(dirname "$0")/python-env.sh"

APT_PACKAGES=(build-essential cmake ninja-build python3-dev python3-venv
              libxbyak-dev libgtest-dev libopenblas-dev)

# The one list of PyPI packages: build backend, tests, demo and benchmarks.
PIP_PACKAGES=(
  "scikit-build-core>=0.8"   # build backend (the build runs without isolation)
  pytest                     # tests/python
  numpy                      # tests, demo, benchmarks
  threadpoolctl              # bench/gemm_bench.py
  numexpr                    # bench/fused_chain_bench.py
)

missing=()
for p in "${APT_PACKAGES[@]}"; do dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p"); done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  step "installing Debian packages: ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi

step "installing Python packages into $(project_venv): ${PIP_PACKAGES[*]}"
use_project_venv
"$PY" -m pip install -q "${PIP_PACKAGES[@]}"
