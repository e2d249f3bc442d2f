#!/usr/bin/env bash
# Developer loop: build in build/dev (no install) and run the tests against it.
# Usage: scripts/dev-test.sh [pytest args...]   (TQ_GTEST_FILTER=... narrows CTest)
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build/dev -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/dev -j "${TQ_JOBS:-4}"
ctest --test-dir build/dev --output-on-failure -j "${TQ_JOBS:-4}" ${TQ_CTEST_ARGS:-}
TARQUEL_BUILD_PYTHON="$PWD/build/dev/python" TARQUEL_BINDTEST_DIR="$PWD/build/dev/python" \
  python3 -m pytest -q tests/python "$@"
