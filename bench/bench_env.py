"""What every Python benchmark imports first: where it finds the engine, and
the line saying which engine it ran.

The engine comes from TARQUEL_BUILD_PYTHON when set, else build/dev/python
(scripts/dev-test.sh builds it) when that folder exists, else the modules
installed in the running Python (scripts/build.sh installs them into .venv).
TARQUEL_BINDTEST_DIR adds the test-only module where a benchmark uses it as
a reference. examples/ holds the trace builder; tests/python the reference
helpers the benchmarks share with the tests."""
import os
import pathlib
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
BUILD_PY = os.environ.get("TARQUEL_BUILD_PYTHON", str(ROOT / "build/dev/python"))
if os.path.isdir(BUILD_PY):
    sys.path.insert(0, BUILD_PY)
if os.environ.get("TARQUEL_BINDTEST_DIR"):
    sys.path.append(os.environ["TARQUEL_BINDTEST_DIR"])
elif os.path.isdir(BUILD_PY):
    sys.path.append(BUILD_PY)
sys.path.insert(0, str(ROOT / "tests/python"))
sys.path.insert(0, str(ROOT / "examples"))


def engine_origin():
    """'tarquel_engine from <the module file imported>; ISA <level>'."""
    import tarquel_engine
    return f"tarquel_engine from {tarquel_engine.__file__}; ISA {tarquel_engine.detect_isa()}"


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


def load_average():
    """The one-minute load average."""
    return os.getloadavg()[0]


def wait_for_quiet(limit, below):
    """Waits until the one-minute load average is below `below`, at most
    `limit` seconds; prints what it found."""
    t0 = time.monotonic()
    while load_average() >= below and time.monotonic() - t0 < limit:
        time.sleep(5)
    waited, load = time.monotonic() - t0, load_average()
    state = "quiet" if load < below else f"NOT quiet (still >= {below}): figures are noisy"
    print(f"load average {load:.2f} after waiting {waited:.0f} s (limit {limit} s): {state}", flush=True)
