"""The matrix-multiply kernel classes against numpy's matmul on one thread.

    scripts/bench.sh matmul_bench [sizes...]   (default 128 256 512 1024; fused: 64 256 1024)

Square products n × n × n of f32 matrices: AVX512MatmulKernel(n, n, n) (on an
AVX-512F host), AVX2MatmulKernel, and MatmulKernel (at n = 128 it runs its
AVX-512 kernel on an AVX-512F host, at every other size its run-time-sized
kernel), each against `a @ b`; FusedMatMulBiasReLUKernel against
`np.maximum(a @ b + bias, 0)`. Prints GFLOP/s (2·n³ flops per product, best
of several repeats) and the ratio engine / numpy.

Every matrix starts on a 64-byte boundary (numpy's own allocations here are
16-byte aligned); numpy writes into a preallocated output as the kernels do.
The kernels have no packing, so a zmm load of a row that does not start on a
cache line touches two lines: the AVX-512 kernel is also run once on 16-byte
aligned copies, in the rows marked "(16-byte aligned)".

numpy's BLAS is pinned to one thread with threadpoolctl (OPENBLAS_NUM_THREADS=1
as well). OPENBLAS_CORETYPE and OPENBLAS_L2_SIZE change the kernel OpenBLAS
picks: when either is set the script runs itself again without them, so the
figures are for the kernel OpenBLAS chooses for this processor; the line
"numpy BLAS" shows which it runs.

Finds the engine through bench_env.py and prints the module file it
imported.
"""
import os
import sys

OPENBLAS_OVERRIDES = ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE")
if any(v in os.environ for v in OPENBLAS_OVERRIDES) or os.environ.get("OPENBLAS_NUM_THREADS") != "1":
    # OpenBLAS reads these when it loads: run again with a clean environment.
    env = {k: v for k, v in os.environ.items() if k not in OPENBLAS_OVERRIDES}
    env["OPENBLAS_NUM_THREADS"] = "1"
    os.execve(sys.executable, [sys.executable, *sys.argv], env)

import numpy as np  # noqa: E402
from threadpoolctl import threadpool_info, threadpool_limits  # noqa: E402

from bench_env import best_seconds, engine_origin  # noqa: E402

import tarquel_engine as te  # noqa: E402


def aligned(values, alignment=64, offset=0):
    """A copy of `values` whose data starts `offset` bytes past an
    `alignment`-byte boundary."""
    buf = np.empty(values.size + (alignment + offset) // 4, dtype=np.float32)
    start = ((-buf.ctypes.data) % alignment + offset) // 4
    out = buf[start:start + values.size].reshape(values.shape)
    out[...] = values
    return out


def operands(n, offset=0):
    rng = np.random.default_rng(n)
    a = aligned(rng.uniform(-1, 1, (n, n)).astype(np.float32), offset=offset)
    b = aligned(rng.uniform(-1, 1, (n, n)).astype(np.float32), offset=offset)
    c = aligned(np.zeros((n, n), dtype=np.float32), offset=offset)
    bias = aligned(rng.uniform(-1, 1, n).astype(np.float32), offset=offset)
    return a, b, c, bias


def row(name, n, seconds, ref_seconds):
    gf, ref = 2.0 * n ** 3 / seconds * 1e-9, 2.0 * n ** 3 / ref_seconds * 1e-9
    print(f"{name:<38}{n:>6}{gf:>10.1f}{ref:>10.1f}{gf / ref:>8.2f}")


def rows_against(reference, runs):
    """Times the reference before and after the runs and keeps its best, so
    that a burst of load on the machine does not land on one side only;
    prints one row per run."""
    ref = best_seconds(reference)
    timed = [(name, n, best_seconds(fn)) for name, n, fn in runs]
    ref = min(ref, best_seconds(reference))
    for name, n, seconds in timed:
        row(name, n, seconds, ref)


def matmul_label(isa, n):
    """Which of MatmulKernel's kernels runs for n × n × n."""
    if isa == "AVX-512" and n == 128:
        return "MatmulKernel (AVX-512, 128^3)"
    return "MatmulKernel (scalar)" if isa == "SSE" else "MatmulKernel (AVX2)"


def check(c, want, what):
    if not np.allclose(c, want, rtol=1e-4, atol=1e-3):
        raise SystemExit(f"MISMATCH: {what}")


def product(name, k, n, a, b, c, want):
    """A timed run of k on (a, b, c), checked once against `want`."""
    pa, pb, pc = a.ctypes.data, b.ctypes.data, c.ctypes.data
    k.execute_raw(pa, pb, pc, n, n, n)
    check(c, want, f"{name} n={n}")
    return name, n, lambda: k.execute_raw(pa, pb, pc, n, n, n)


def main():
    sizes = [int(s) for s in sys.argv[1:]] or [128, 256, 512, 1024]
    fused_sizes = [int(s) for s in sys.argv[1:]] or [64, 256, 1024]
    with threadpool_limits(limits=1):
        info = [(i["internal_api"], i.get("architecture"), i["num_threads"]) for i in threadpool_info()]
        print(f"{engine_origin()}; numpy {np.__version__}")
        print("numpy BLAS (api, kernel, threads):", info)
        print(f"{'kernel':<38}{'n':>6}{'GFLOP/s':>10}{'numpy':>10}{'ratio':>8}")
        avx2, auto = te.AVX2MatmulKernel(), te.MatmulKernel()
        for n in sizes:
            a, b, c, _ = operands(n)
            out = np.empty_like(c)
            want = a @ b
            runs = []
            if te.has_avx512():
                avx512 = te.AVX512MatmulKernel(n, n, n)
                runs.append(product("AVX512MatmulKernel(n, n, n)", avx512, n, a, b, c, want))
                a16, b16, c16, _ = operands(n, offset=16)
                runs.append(product("AVX512MatmulKernel (16-byte aligned)", avx512, n, a16, b16, c16, want))
            runs.append(product("AVX2MatmulKernel", avx2, n, a, b, c, want))
            runs.append(product(matmul_label(auto.isa_level(), n), auto, n, a, b, c, want))
            rows_against(lambda: np.matmul(a, b, out=out), runs)
        fused = te.FusedMatMulBiasReLUKernel()
        for n in fused_sizes:
            a, b, c, bias = operands(n)
            pa, pb, pc, pbias = a.ctypes.data, b.ctypes.data, c.ctypes.data, bias.ctypes.data
            fused.execute_raw(pa, pb, pc, pbias, n, n, n)
            check(c, np.maximum(a @ b + bias, 0), f"fused n={n}")
            rows_against(lambda: np.maximum(a @ b + bias, 0),
                         [("FusedMatMulBiasReLUKernel", n, lambda: fused.execute_raw(pa, pb, pc, pbias, n, n, n))])


if __name__ == "__main__":
    main()
