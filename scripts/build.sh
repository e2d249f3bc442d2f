#!/usr/bin/env bash
# Builds the library (tarquel_engine's extension file) and _tarquel_core's
# extension file, which depends on it, and installs both into the project's
# virtual environment (see python-env.sh). The build tree, shared
# by the demo and the tests, is build/py; this builds only the modules, and
# scripts/test.sh builds the C++ tests in the same tree afterwards.
set -euo pipefail
source "$(dirname "$0")/python-env.sh"
cd "$TQ_ROOT"
use_project_venv

mkdir -p build
log="$TQ_ROOT/build/py-install.log"
step "building the engine for $("$PY" -V) and installing it into $VIRTUAL_ENV" \
     "(about 30 s on 8 cores, 2 min on 2; a rebuild takes seconds)…"
# --config-settings in full: the -C short form needs pip 23.1, newer than
# the pip a Debian 12 venv starts with. -O2 without debug info: the
# developer build's optimisation, and the cheapest to compile (the module
# took 83 CPU seconds here, against 100 at -O3 and 128 with -g).
if ! "$PY" -m pip install -v --no-cache-dir --no-build-isolation \
       --config-settings=build-dir=build/py --config-settings=cmake.build-type=Release \
       "--config-settings=cmake.define.CMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" \
       --config-settings=cmake.define.TARQUEL_BUILD_TESTS=ON --config-settings=build.targets=python_modules . 2>&1 \
     | tee "$log" | build_progress; then
  show_build_error "$log"
  exit 1
fi
