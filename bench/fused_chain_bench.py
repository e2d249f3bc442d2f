"""Fused elementwise chains against numpy and numexpr, in one run.

    scripts/bench.sh fused_chain_bench [elements]     (default 16777216)

Every figure is the best of several repeats on one thread (numexpr limited
to one thread). Three chains:

  relu(2x + 3y - 1) over two f32 arrays, written out (reduce 255). References:
    np.add(x, y, out=z) on the same arrays (reads two arrays and writes one,
    as the chain does: the memory-bandwidth bound; target at most 1.2x its
    time), numpy's unfused np.maximum(2*x + 3*y - 1, 0), and numexpr's
    maximum(2*x + 3*y - 1, 0) (target at least 1.0x its speed).
  sum(2x + 1) over one f64 array (reduce 0). References: np.sum(2*x + 1)
    (target at least 3x its speed) and np.max(x), a read-only pass (the
    bandwidth bound; target at most 1.2x its time).
  tanh(exp(-x*x) - 0.5) over one f32 array, written out: reported against
    numpy and numexpr.

Ratios "time / bound" are our time over the bound's (below 1.2 meets the
target); "speedup" ratios are the other's time over ours (above 1: faster).
Without numexpr (scripts/install-deps.sh installs it) its figures are left
out. Finds the engine through bench_env.py and prints the module file it
imported.
"""
import sys
import time

import numpy as np

from bench_env import engine_origin  # noqa: E402

import tarquel_engine as te  # noqa: E402

try:
    import numexpr as ne
except ImportError:
    ne = None

INPUT, CONST, PREV = 0, 1, 2
REPEATS = 9


def best(f, repeats=REPEATS):
    f()
    times = []
    for _ in range(repeats):
        t0 = time.perf_counter()
        f()
        times.append(time.perf_counter() - t0)
    return min(times)


def ms(t):
    return f"{t * 1e3:8.2f} ms"


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 1 << 24
    rng = np.random.default_rng(0)
    if ne is not None:
        ne.set_num_threads(1)
    else:
        print("numexpr is not installed: its figures are left out")
    print(engine_origin())
    print(f"{n} elements, AVX2 path: {te.has_avx2()}")

    # ---- relu(2x + 3y - 1), f32, written out
    x = rng.standard_normal(n).astype(np.float32)
    y = rng.standard_normal(n).astype(np.float32)
    z = np.empty(n, np.float32)
    ops = [(2, CONST, 0, INPUT, 0), (2, CONST, 1, INPUT, 1), (0, PREV, 0, PREV, 1), (1, PREV, 2, CONST, 2),
           (15, PREV, 3, CONST, 0)]
    fused = best(lambda: te.simd_fused_elementwise_f32(ops, [x.ctypes.data, y.ctypes.data], [2.0, 3.0, 1.0], n,
                                                       255, z.ctypes.data))
    assert np.array_equal(z, np.maximum(np.float32(2) * x + np.float32(3) * y - np.float32(1), 0))
    bound = best(lambda: np.add(x, y, out=z))
    unfused = best(lambda: np.maximum(2 * x + 3 * y - 1, 0))
    print("\nrelu(2x + 3y - 1), f32, written out")
    print(f"  fused chain                {ms(fused)}")
    print(f"  np.add(x, y, out=z) bound  {ms(bound)}   time / bound {fused / bound:5.2f}  (target <= 1.2)")
    print(f"  numpy unfused              {ms(unfused)}   speedup {unfused / fused:5.2f}")
    if ne is not None:
        names = {"x": x, "y": y, "a": np.float32(2), "b": np.float32(3), "c": np.float32(1), "zero": np.float32(0)}
        nx = best(lambda: ne.evaluate("maximum(a*x + b*y - c, zero)", local_dict=names, out=z))
        print(f"  numexpr, one thread        {ms(nx)}   speedup {nx / fused:5.2f}  (target >= 1.0)")

    # ---- sum(2x + 1), f64
    xd = rng.standard_normal(n)
    ops = [(2, INPUT, 0, CONST, 0), (0, PREV, 0, CONST, 1)]
    fused = best(lambda: te.simd_fused_elementwise_f64(ops, [xd.ctypes.data], [2.0, 1.0], n, 0, 0))
    unfused = best(lambda: np.sum(2 * xd + 1))
    bound = best(lambda: np.max(xd))
    print("\nsum(2x + 1), f64")
    print(f"  fused chain                {ms(fused)}")
    print(f"  np.max(x) bound            {ms(bound)}   time / bound {fused / bound:5.2f}  (target <= 1.2)")
    print(f"  np.sum(2*x + 1)            {ms(unfused)}   speedup {unfused / fused:5.2f}  (target >= 3)")
    if ne is not None:
        nx = best(lambda: ne.evaluate("sum(2*xd + 1)", local_dict={"xd": xd}))
        print(f"  numexpr, one thread        {ms(nx)}   speedup {nx / fused:5.2f}")

    # ---- tanh(exp(-x*x) - 0.5), f32, written out
    x = (rng.standard_normal(n) * 2).astype(np.float32)
    ops = [(2, INPUT, 0, INPUT, 0), (6, PREV, 0, CONST, 0), (9, PREV, 1, CONST, 0), (1, PREV, 2, CONST, 0),
           (13, PREV, 3, CONST, 0)]
    fused = best(lambda: te.simd_fused_elementwise_f32(ops, [x.ctypes.data], [0.5], n, 255, z.ctypes.data), 3)
    unfused = best(lambda: np.tanh(np.exp(-x * x) - np.float32(0.5)), 3)
    print("\ntanh(exp(-x*x) - 0.5), f32, written out")
    print(f"  fused chain                {ms(fused)}   ({fused / n * 1e9:.2f} ns per element)")
    print(f"  numpy unfused              {ms(unfused)}   speedup {unfused / fused:5.2f}")
    if ne is not None:
        names = {"x": x, "half": np.float32(0.5)}
        nx = best(lambda: ne.evaluate("tanh(exp(-x*x) - half)", local_dict=names, out=z), 3)
        print(f"  numexpr, one thread        {ms(nx)}   speedup {nx / fused:5.2f}")


if __name__ == "__main__":
    main()
