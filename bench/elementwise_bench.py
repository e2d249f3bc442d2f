"""ElementwiseKernel against numpy, and the cost of building one kernel, in one run.

    scripts/bench.sh elementwise_bench [elements ...]   (default 1024 65536 1048576 16777216)

Throughput: ElementwiseKernel("add").execute_raw over three f32 arrays against
np.add(a, b, out=c) on the same arrays. Each figure is the best of several
repeats; the ratio is numpy time / engine time (above 1: the engine is
faster). At 16M elements both are bound by memory bandwidth; at the small
sizes call overhead and cache size dominate.

Build: the median time of ElementwiseKernel("add") construction (assembly,
dump file, mapping, protection), with the construction of
Phase3JitKernel("add", 0) (a one-operation kernel placed in the code arena)
as the reference measured in the same run.

Finds the engine through bench_env.py and prints the module file it
imported.
"""
import statistics
import sys
import time
import timeit

import numpy as np

from bench_env import engine_origin  # noqa: E402

import tarquel_engine as te  # noqa: E402

REPEATS = 7


def best(stmt, number):
    return min(timeit.repeat(stmt, number=number, repeat=REPEATS)) / number


def median_us(make, count=2000):
    times = []
    for _ in range(count):
        t0 = time.perf_counter_ns()
        make()
        times.append(time.perf_counter_ns() - t0)
    return statistics.median(times) / 1e3


def main():
    sizes = [int(s) for s in sys.argv[1:]] or [1024, 65536, 1 << 20, 1 << 24]
    print(f"{engine_origin()}; numpy {np.__version__}")
    k = te.ElementwiseKernel("add")
    print(f"{'elements':>10}{'engine us':>12}{'numpy us':>12}{'engine GB/s':>13}{'numpy/engine':>14}")
    for n in sizes:
        rng = np.random.default_rng(1)
        a = rng.uniform(-1, 1, n).astype(np.float32)
        b = rng.uniform(-1, 1, n).astype(np.float32)
        c = np.zeros(n, dtype=np.float32)
        pc, pa, pb = c.ctypes.data, a.ctypes.data, b.ctypes.data
        k.execute_raw(pc, pa, pb, n)
        if not np.array_equal(c, a + b):
            print(f"MISMATCH at {n} elements")
            return 1
        number = max(3, min(20000, (1 << 26) // max(n, 1)))
        t_engine = best(lambda: k.execute_raw(pc, pa, pb, n), number)
        t_numpy = best(lambda: np.add(a, b, out=c), number)
        print(f"{n:>10}{t_engine * 1e6:>12.2f}{t_numpy * 1e6:>12.2f}{3 * a.nbytes / t_engine * 1e-9:>13.2f}"
              f"{t_numpy / t_engine:>13.2f}x")
    print("target at 16M elements: at least 0.9x numpy (numpy/engine >= 0.9)")

    build = median_us(lambda: te.ElementwiseKernel("add"))
    arena = median_us(lambda: te.Phase3JitKernel("add", 0))
    print(f"build ElementwiseKernel('add'): {build:.1f} us median; "
          f"Phase3JitKernel('add', 0): {arena:.1f} us; ratio {build / arena:.2f}x")
    return 0


if __name__ == "__main__":
    sys.exit(main())
