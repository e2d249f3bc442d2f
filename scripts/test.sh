#!/usr/bin/env bash
# Installs everything, builds, and runs every test: GoogleTest through CTest,
# pytest against the modules installed in the virtual environment, and the
# C++ tests again under AddressSanitizer and UndefinedBehaviorSanitizer.
# One "==>" line per stage; build output goes to the logs in build/; the last
# line sums up the tests passed per stage and the time of each stage.
set -euo pipefail
source "$(dirname "$0")/python-env.sh"
cd "$TQ_ROOT"
mkdir -p build

start=$SECONDS
times=()
# Runs a stage and records its time under the given name.
timed() {
  local name="$1" t0=$SECONDS
  shift
  "$@"
  times+=("$name $(duration $((SECONDS - t0)))")
}

# The "passed" count of a CTest or pytest summary in a log.
ctest_passed() {
  sed -nE 's/.*tests passed, ([0-9]+) tests failed out of ([0-9]+).*/\2 \1/p' "$1" | tail -n 1 \
    | { read -r total failed && echo "$((total - failed)) passed"; }
}
pytest_counts() { grep -E '^=+ .*(passed|failed).* in [0-9.]+s' "$1" | tail -n 1 | sed -E 's/^=+ //; s/ in [0-9.]+s.*//'; }

timed "set-up" scripts/install-deps.sh
timed "engine build" scripts/build.sh
use_project_venv

build_cpp_tests() {
  local log="$TQ_ROOT/build/py-tests-build.log"
  step "building the C++ tests in build/py…"
  if ! cmake --build build/py -j "$(nproc)" 2>&1 | tee "$log" | build_progress; then
    show_build_error "$log"
    exit 1
  fi
}
timed "C++ test build" build_cpp_tests

# One line per test is noise: keep CTest's summary and every failure's output.
ctest_quiet() { grep -vE '^ *Start +[0-9]+: |^ *[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed +[0-9.]+ sec$'; }

run_cpp_tests() {
  step "running the C++ tests (GoogleTest through CTest)…"
  ctest --test-dir build/py --output-on-failure -j "$(nproc)" 2>&1 | tee build/py-ctest.log | ctest_quiet
}
timed "C++ tests" run_cpp_tests

run_python_tests() {
  step "running the Python tests (pytest)…"
  # The installed modules are tested; the test-only binding module comes from the build tree.
  TARQUEL_BINDTEST_DIR="$PWD/build/py/python" "$PY" -m pytest tests/python 2>&1 | tee build/py-pytest.log
}
timed "Python tests" run_python_tests

run_sanitized_tests() {
  step "building and running the C++ tests under AddressSanitizer and UndefinedBehaviorSanitizer" \
       "(build log: build/san-build.log)…"
  scripts/sanitize-test.sh 2>&1 | tee build/san-ctest.log
}
timed "sanitizer" run_sanitized_tests

printf -v stage_times '%s, ' "${times[@]}"
step "all tests passed in $(duration $((SECONDS - start))):" \
     "C++ $(ctest_passed build/py-ctest.log), Python $(pytest_counts build/py-pytest.log)," \
     "sanitized C++ $(ctest_passed build/san-ctest.log); stages: ${stage_times%, }"
