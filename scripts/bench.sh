#!/usr/bin/env bash
# Runs one benchmark of bench/ by name (see bench/README.md):
#   scripts/bench.sh NAME [arguments...]
# NAME is the file name with or without its extension: codegen_bench,
# gemm_bench.py, scop_bench. A Python benchmark runs with the project's
# virtual environment (the one scripts/demo.sh and scripts/build.sh install
# into); one written in C++ is built first in build/bench (its log:
# build/bench-build.log). Without a name it lists the benchmarks.
set -euo pipefail
source "$(dirname "$0")/python-env.sh"
cd "$TQ_ROOT"

if [ $# -eq 0 ]; then
  echo "usage: scripts/bench.sh NAME [arguments...]; NAME is one of:"
  ls bench | sed -nE 's/^(.*_bench)\.(py|cpp)$/\1/p' | sort -u | sed 's/^/  /'
  exit 2
fi
name="${1%.py}"
name="${name%.cpp}"
shift
if [ ! -f "bench/$name.py" ] && [ ! -f "bench/$name.cpp" ]; then
  echo "error: no benchmark bench/$name.py or bench/$name.cpp; scripts/bench.sh alone lists them" >&2
  exit 2
fi
# Both kinds build with the environment's Python first on PATH, so build/bench
# is configured the same way whichever builds it first.
use_project_venv

if [ -f "bench/$name.py" ]; then
  # A Python benchmark builds the C++ half it needs (gemm, reduce) itself.
  exec "$PY" "bench/$name.py" "$@"
else
  log="$TQ_ROOT/build/bench-build.log"
  mkdir -p build
  step "building $name in build/bench…"
  if ! { cmake -S . -B build/bench -G Ninja -DTARQUEL_BUILD_BENCH=ON -DTARQUEL_BUILD_TESTS=OFF &&
         cmake --build build/bench --target "$name"; } 2>&1 | tee "$log" | build_progress; then
    show_build_error "$log"
    exit 1
  fi
  exec "build/bench/$name" "$@"
fi
