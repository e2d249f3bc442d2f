#!/usr/bin/env bash
# Builds and installs the library under both module names, keeping the build
# tree (with the C++ tests) in build/py.
set -euo pipefail
cd "$(dirname "$0")/.."
python3 -m pip install -q --disable-pip-version-check --root-user-action=ignore \
  --no-build-isolation -C build-dir=build/py \
  -C cmake.define.TARQUEL_BUILD_TESTS=${TARQUEL_BUILD_TESTS:-ON} .
