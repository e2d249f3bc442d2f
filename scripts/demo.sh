#!/usr/bin/env bash
# Installs everything, builds, and runs the demo.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
TARQUEL_BUILD_TESTS=OFF scripts/build.sh
cd examples && python3 demo.py
