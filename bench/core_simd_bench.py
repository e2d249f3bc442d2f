"""The raw-address functions of _tarquel_core against numpy, in one run.

    scripts/bench.sh core_simd_bench [grid side] [elements]   (defaults 4096, 16777216)

- stencil_compute and stencil_compute_unrolled on a side x side f32 grid,
  against numpy's 0.2 * (c + n + s + w + e) built from slices: with the
  whole worker pool, and in a child process with RAYON_NUM_THREADS=1
  (target: at least 8x numpy with the whole pool);
- simd_reduce_f32("sum") over `elements` f32 against np.max on the same
  array, which streams it once (target: within 1.1x np.max's time);
- simd_elementwise_f32("add") over `elements` f32 against
  np.add(a, b, out=c) (target: at least 0.9x numpy's speed), timed from
  Python around the whole call;
- the call overhead of simd_elementwise_f32 with n = 1 against a bare C
  function through the same binding layer (_tarquel_bindtest.add(1, 2) when
  the test-only module is importable, else _tarquel_core.vec_width())
  (target: at most 2x).
Figures are best-of runs; ratios are reference time / our time for speed-ups
and our time / reference time for the bounds.
"""
import os
import subprocess
import sys
import timeit

from bench_env import best_seconds, engine_origin  # noqa: E402

import numpy as np  # noqa: E402

import _tarquel_core as core  # noqa: E402


def stencil_figures(side):
    rng = np.random.default_rng(0)
    g = rng.standard_normal((side, side)).astype(np.float32)
    d = np.empty((side - 2, side - 2), np.float32)
    src, dst = g.ctypes.data, d.ctypes.data
    ours = {f.__name__: best_seconds(lambda f=f: f(src, dst, side, side)) for f in
            [core.stencil_compute, core.stencil_compute_unrolled]}
    ref = best_seconds(lambda: 0.2 * (g[1:-1, 1:-1] + g[:-2, 1:-1] + g[2:, 1:-1] + g[1:-1, :-2] + g[1:-1, 2:]))
    return ours, ref


def report_stencil(side, label, ours, ref):
    print(f"numpy 0.2 * (c + n + s + w + e) {side}x{side}: {ref * 1e3:8.2f} ms")
    for name, t in ours.items():
        print(f"{name:24s} {label:10s}: {t * 1e3:8.2f} ms   {ref / t:6.2f}x numpy")


def main():
    side = int(sys.argv[1]) if len(sys.argv) > 1 else 4096
    n = int(sys.argv[2]) if len(sys.argv) > 2 else 1 << 24
    if os.environ.get("CORE_SIMD_BENCH_CHILD"):
        ours, ref = stencil_figures(side)
        report_stencil(side, "1 thread", ours, ref)
        return
    print(engine_origin())

    ours, ref = stencil_figures(side)
    report_stencil(side, "pool", ours, ref)
    env = {k: v for k, v in os.environ.items() if not k.startswith("RAYON_")}
    env.update(RAYON_NUM_THREADS="1", CORE_SIMD_BENCH_CHILD="1")
    sys.stdout.flush()
    subprocess.run([sys.executable, __file__, str(side)], env=env, check=True)

    rng = np.random.default_rng(1)
    x = rng.uniform(-1, 1, n).astype(np.float32)
    t_sum = best_seconds(lambda: core.simd_reduce_f32("sum", x.ctypes.data, n))
    t_max = best_seconds(lambda: np.max(x))
    print(f"simd_reduce_f32 sum {n}: {t_sum * 1e3:8.2f} ms; np.max {t_max * 1e3:8.2f} ms; "
          f"time ratio {t_sum / t_max:5.2f} (target <= 1.1)")

    a, b, c = x, rng.uniform(-1, 1, n).astype(np.float32), np.empty(n, np.float32)
    pa, pb, pc = a.ctypes.data, b.ctypes.data, c.ctypes.data
    t_add = best_seconds(lambda: core.simd_elementwise_f32("add", pc, pa, pb, n))
    t_np = best_seconds(lambda: np.add(a, b, out=c))
    print(f"simd_elementwise_f32 add {n}: {t_add * 1e3:8.2f} ms; np.add {t_np * 1e3:8.2f} ms; "
          f"speed {t_np / t_add:5.2f}x numpy (target >= 0.9)")

    one = np.ones(1, np.float32)
    p1 = one.ctypes.data
    try:
        import _tarquel_bindtest as bt
        ref_name, ref_fn = "_tarquel_bindtest.add(1, 2)", (lambda: bt.add(1, 2))
    except ImportError:
        ref_name, ref_fn = "_tarquel_core.vec_width()", core.vec_width
    f = core.simd_elementwise_f32
    calls = 200_000
    t_call = min(timeit.repeat(lambda: f("add", p1, p1, p1, 1), number=calls, repeat=7)) / calls
    t_ref = min(timeit.repeat(ref_fn, number=calls, repeat=7)) / calls
    print(f"simd_elementwise_f32 n = 1: {t_call * 1e9:7.1f} ns/call; {ref_name}: {t_ref * 1e9:7.1f} ns/call; "
          f"ratio {t_call / t_ref:5.2f} (target <= 2)")


if __name__ == "__main__":
    main()
