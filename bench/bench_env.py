"""Where the benchmarks find the engine: build/dev/python (scripts/dev-test.sh
builds it) unless TARQUEL_BUILD_PYTHON points elsewhere; tests/python holds
the wire helpers they share with the tests."""
import os
import pathlib
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
BUILD_PY = os.environ.get("TARQUEL_BUILD_PYTHON", str(ROOT / "build/dev/python"))
sys.path.insert(0, BUILD_PY)
sys.path.insert(0, str(ROOT / "tests/python"))


def best_seconds(fn, repeats=5):
    """Best time of one call: calls are batched to at least 50 ms per repeat."""
    fn()
    reps = 1
    while True:
        t0 = time.perf_counter()
        for _ in range(reps):
            fn()
        if time.perf_counter() - t0 > 0.05:
            break
        reps *= 2
    times = []
    for _ in range(repeats):
        t0 = time.perf_counter()
        for _ in range(reps):
            fn()
        times.append((time.perf_counter() - t0) / reps)
    return min(times)
