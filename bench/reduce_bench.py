"""Reduction kernels against np.max, in one run.

    scripts/bench.sh reduce_bench [elements]        (default 16777216)

Builds the C++ half (bench/reduce_bench.cpp, target reduce_bench) in
build/bench with CMake, runs it, then times np.max over arrays of the same
size and type. np.max streams the array once and is bound by memory
bandwidth, so it is the bound each kernel is held to: sum and max over f32
and f64, each at most 1.1x np.max's time. Figures are the best of several
calls on one thread; the ratio is kernel time / np.max time.
"""
import pathlib
import subprocess
import sys
import time

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parent.parent
BUILD = ROOT / "build/bench"


def build():
    subprocess.run(["cmake", "-S", str(ROOT), "-B", str(BUILD), "-G", "Ninja", "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
                    "-DTARQUEL_BUILD_BENCH=ON", "-DTARQUEL_BUILD_TESTS=OFF"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", str(BUILD), "--target", "reduce_bench"], check=True, stdout=subprocess.DEVNULL)


def np_max_seconds(n, dtype):
    x = np.random.default_rng(1).uniform(-1, 1, n).astype(dtype)
    np.max(x)
    best = 1e30
    for _ in range(15):
        t0 = time.perf_counter()
        np.max(x)
        best = min(best, time.perf_counter() - t0)
    return best


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 1 << 24
    build()
    out = subprocess.run([str(BUILD / "reduce_bench"), str(n)], check=True, capture_output=True, text=True).stdout
    rows = []
    for line in out.splitlines():
        if line.startswith("#"):
            print(line[2:])
            continue
        element, op, count, seconds, _ = line.split()
        rows.append((element, op, int(count), float(seconds)))
    bound = {e: np_max_seconds(n, np.float32 if e == "f32" else np.float64) for e in ("f32", "f64")}
    print(f"{'kernel':<10}{'elements':>10}{'ms':>9}{'np.max ms':>11}{'ratio':>8}   (target <= 1.1)")
    for element, op, count, seconds in rows:
        print(f"{element + ' ' + op:<10}{count:>10}{seconds * 1e3:>9.2f}{bound[element] * 1e3:>11.2f}"
              f"{seconds / bound[element]:>8.2f}")


if __name__ == "__main__":
    main()
