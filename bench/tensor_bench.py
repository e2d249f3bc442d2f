"""Element-wise tensor add in a trace against numpy, in one run.

    scripts/bench.sh tensor_bench [elements]      (default 1000000)

A trace loads the addresses of three numpy arrays into slots and runs one
TensorBinOp add (F32, then F64) over all elements; it is compiled once by
tarquel_engine.phase3_compile and called through execute_int. The reference is
np.add(a, b, out=c) on the same arrays. Each figure is the best of several
repeats; the ratio is numpy time / engine time (above 1: the engine is
faster). When this build refuses tensor instructions the script says so and
exits with status 0.

Finds the engine through bench_env.py and prints the module file it
imported.
"""
import sys
import timeit

import numpy as np

from bench_env import engine_origin  # noqa: E402

import tarquel_engine as te  # noqa: E402
from trace_builder import ADD, F32, F64, load_i64, ret_void, tensor_binop, trace  # noqa: E402

REPEATS = 9
NUMBER = 20


def best(stmt):
    return min(timeit.repeat(stmt, number=NUMBER, repeat=REPEATS)) / NUMBER


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    print(f"{engine_origin()}; numpy {np.__version__}; {n} elements")
    rows = []
    for dtype, np_type in [(F32, np.float32), (F64, np.float64)]:
        rng = np.random.default_rng(1)
        a = rng.uniform(-1, 1, n).astype(np_type)
        b = rng.uniform(-1, 1, n).astype(np_type)
        c = np.zeros(n, dtype=np_type)
        code = trace(load_i64(0, a.ctypes.data), load_i64(1, b.ctypes.data), load_i64(2, c.ctypes.data),
                     tensor_binop(2, ADD, 0, 1, dtype, [n]), ret_void())
        try:
            k = te.phase3_compile(code)
        except RuntimeError as e:
            print(f"tensor instructions not available ({e})")
            return 0
        k.execute_int([])
        if not np.array_equal(c, a + b):
            print(f"MISMATCH: the {np_type.__name__} tensor add does not match numpy")
            return 1
        t_engine = best(lambda: k.execute_int([]))
        t_numpy = best(lambda: np.add(a, b, out=c))
        rows.append((np_type.__name__, t_engine, t_numpy, a.nbytes * 3))
    print(f"{'dtype':<9}{'engine us':>11}{'numpy us':>11}{'engine GB/s':>13}{'numpy/engine':>14}")
    for name, t_engine, t_numpy, nbytes in rows:
        print(f"{name:<9}{t_engine * 1e6:>11.1f}{t_numpy * 1e6:>11.1f}{nbytes / t_engine * 1e-9:>13.2f}"
              f"{t_numpy / t_engine:>13.2f}x")
    print("target: at least 0.8x numpy (numpy/engine >= 0.8)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
