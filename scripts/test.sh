#!/usr/bin/env bash
# Installs everything, builds, and runs every test (GoogleTest through CTest,
# then pytest against the modules installed in the virtual environment).
set -euo pipefail
source "$(dirname "$0")/python-env.sh"
cd "$TQ_ROOT"
scripts/install-deps.sh
scripts/build.sh
use_project_venv

log="$TQ_ROOT/build/py-tests-build.log"
step "building the C++ tests in build/py (about 40 s on 8 cores)…"
if ! cmake --build build/py -j "$(nproc)" 2>&1 | tee "$log" | build_progress; then
  show_build_error "$log"
  exit 1
fi

step "running the C++ tests (GoogleTest through CTest)…"
# One line per test is noise: keep CTest's summary and every failure's output.
ctest --test-dir build/py --output-on-failure -j "$(nproc)" 2>&1 \
  | grep -vE '^ *Start +[0-9]+: |^ *[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed +[0-9.]+ sec$'

step "running the Python tests (pytest)…"
# The installed modules are tested; the test-only binding module comes from the build tree.
TARQUEL_BINDTEST_DIR="$PWD/build/py/python" "$PY" -m pytest tests/python
step "running the C++ tests again under AddressSanitizer and UndefinedBehaviorSanitizer…"
scripts/sanitize-test.sh
