#!/usr/bin/env bash
# Installs everything, builds, and runs the demo.
set -euo pipefail
source "$(dirname "$0")/python-env.sh"
cd "$TQ_ROOT"
scripts/install-deps.sh
scripts/build.sh
use_project_venv
step "running examples/demo.py"
cd examples && "$PY" demo.py
