#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer in
# build/san and runs the C++ tests and the C interface's C program (CTest). With TQ_SAN_PYTEST=1 it runs pytest
# against the sanitized modules too: the interpreter does not link libasan or
# libstdc++, so both are preloaded (ASan would otherwise abort at the first
# C++ exception thrown through the module).
# Usage: scripts/sanitize-test.sh   (TQ_JOBS=N, default nproc; TQ_GTEST_FILTER narrows CTest)
set -euo pipefail
source "$(dirname "$0")/python-env.sh"   # the build's progress filter and error report
cd "$TQ_ROOT"
jobs="${TQ_JOBS:-$(nproc)}"
# The build's output goes to its log; progress lines and, on failure, the
# first error show here.
mkdir -p build
log="$TQ_ROOT/build/san-build.log"
targets=(--target tarquel_tests poly_c_test)
[ "${TQ_SAN_PYTEST:-0}" = 1 ] && targets=()
# -O1 without debug info: the build is most of the cost (the test binary's
# template-heavy files), and -O1 keeps the sanitized tests fast enough.
if ! { cmake -S . -B build/san -G Ninja -DCMAKE_BUILD_TYPE=None -DCMAKE_CXX_FLAGS="-O1" -DTARQUEL_SANITIZE=ON &&
       cmake --build build/san -j "$jobs" "${targets[@]}"; } 2>&1 | tee "$log" | build_progress; then
  show_build_error "$log"
  exit 1
fi
# Executable memory is made by the engine itself; leak reports of the
# interpreter are not ours to judge, so leaks are checked in the C++ run only.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:halt_on_error=1:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"
filter=()
[ -n "${TQ_GTEST_FILTER:-}" ] && filter=(-R "${TQ_GTEST_FILTER}")
# One line per passing test is noise: keep CTest's summary and every failure.
ctest --test-dir build/san --output-on-failure -j "$jobs" "${filter[@]}" 2>&1 \
  | grep -vE '^ *Start +[0-9]+: |^ *[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed +[0-9.]+ sec$'

if [ "${TQ_SAN_PYTEST:-0}" = 1 ]; then
  preload="$(g++ -print-file-name=libasan.so):$(g++ -print-file-name=libstdc++.so)"
  ASAN_OPTIONS="${ASAN_OPTIONS}:detect_leaks=0" LD_PRELOAD="$preload" \
    TARQUEL_BUILD_PYTHON="$PWD/build/san/python" TARQUEL_BINDTEST_DIR="$PWD/build/san/python" \
    python3 -m pytest -q tests/python
fi
