#!/usr/bin/env bash
# Installs everything, builds, and runs every test (GoogleTest through CTest, then pytest).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
ctest --test-dir build/py --output-on-failure -j "$(nproc)"
# The installed modules are tested; the test-only binding module comes from the build tree.
TARQUEL_BINDTEST_DIR="$PWD/build/py/python" python3 -m pytest -q tests/python
# The C++ tests once more under AddressSanitizer and UndefinedBehaviorSanitizer.
scripts/sanitize-test.sh
