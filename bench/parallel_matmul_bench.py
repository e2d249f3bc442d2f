"""parallel_matmul and jit_parallel_matmul against numpy's matmul (OpenBLAS)
with the same thread count.

    scripts/bench.sh parallel_matmul_bench [thread counts...]   (default 1 8)

The worker pool is sized once per process, so each thread count runs in a
child process with RAYON_NUM_THREADS (and OPENBLAS_NUM_THREADS) set to it;
numpy's BLAS is also held to it with threadpoolctl. OPENBLAS_CORETYPE and
OPENBLAS_L2_SIZE change the kernel OpenBLAS picks: the children run without
them, and the line "numpy BLAS" shows which kernel it then runs.

Per thread count: square products n = 256, 512, 1024, 2048, 4096 and the
flat product m = 128, n = k = 4096. On an AVX-512F host parallel_matmul
runs the 512-bit road (the 6 x 16 road's sums in 12 x 32 register tiles,
tiles of work spread over the pool). With one thread also jit_parallel_matmul at n = 256 and 1024 on an
AVX-512F host, where it builds, maps and releases an AVX-512 kernel on every
call and runs it on the calling thread; its build cost is timed as the
construction of AVX512MatmulKernel(n, n, n), the same build.

Prints GFLOP/s (2·m·n·k flops per product, best of several repeats), the
ratio engine / numpy, and each side's fraction of the pool's FMA peak:
threads × clock × 2 FMA units × 16 lanes × 2 flops (8 lanes without
AVX-512F). The clock is measured in the run on a chain of dependent 64-bit
multiplies (3 cycles each) in a small machine-code loop; under 512-bit load
a core may run slower than that, so the fraction is a lower bound. The
engine comes from where bench_env.py finds it (bench/README.md).
"""
import os
import subprocess
import sys
import time

SQUARE = [256, 512, 1024, 2048, 4096]
FLAT = (128, 4096, 4096)
JIT_SIZES = [256, 1024]
# Idle threads of both pools spin for a while after a call (OpenBLAS's for
# about 0.1 s): each side is timed only after the other's have gone to sleep.
SETTLE_SECONDS = 0.5


# mov eax, 1; loop: imul rax, rax (x10); dec rdi; jnz loop; ret -- 30 cycles
# per pass on any x86-64 core of the last decade.
CLOCK_LOOP = (b"\xb8\x01\x00\x00\x00" + b"\x48\x0f\xaf\xc0" * 10 + b"\x48\xff\xcf\x75" + bytes([256 - 45])
              + b"\xc3")
CLOCK_CYCLES_PER_PASS = 30


def measure_clock_hz():
    """The core's clock, from a timed chain of dependent multiplies in a page
    that is written, then made read-and-execute (never both)."""
    import ctypes
    import mmap
    libc = ctypes.CDLL(None, use_errno=True)
    libc.mmap.restype = ctypes.c_void_p
    libc.mmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_long]
    libc.mprotect.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]
    libc.munmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
    page = libc.mmap(None, 4096, mmap.PROT_READ | mmap.PROT_WRITE, mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS, -1, 0)
    if page in (None, ctypes.c_void_p(-1).value):
        raise OSError(ctypes.get_errno(), "mmap")
    try:
        ctypes.memmove(page, CLOCK_LOOP, len(CLOCK_LOOP))
        if libc.mprotect(page, 4096, mmap.PROT_READ | mmap.PROT_EXEC) != 0:
            raise OSError(ctypes.get_errno(), "mprotect")
        loop = ctypes.CFUNCTYPE(ctypes.c_uint64, ctypes.c_uint64)(page)
        # Short runs, the best kept: a run that lost the core to another
        # process counts for nothing.
        passes = 1_000_000
        best = min(_timed_call(loop, passes) for _ in range(50))
        return passes * CLOCK_CYCLES_PER_PASS / best
    finally:
        libc.munmap(page, 4096)


def _timed_call(fn, arg):
    t0 = time.perf_counter()
    fn(arg)
    return time.perf_counter() - t0


def child(threads):
    import numpy as np
    from threadpoolctl import threadpool_info, threadpool_limits

    from bench_env import best_seconds, engine_origin
    import tarquel_engine as te

    def operands(m, n, k):
        rng = np.random.default_rng(n)
        a = rng.uniform(-1, 1, (m, k)).astype(np.float32)
        b = rng.uniform(-1, 1, (k, n)).astype(np.float32)
        return a, b, np.empty((m, n), dtype=np.float32)

    def settled(fn):
        time.sleep(SETTLE_SECONDS)
        return best_seconds(fn)

    def timed(fn, a, b, c, m, n, k):
        pa, pb, pc = a.ctypes.data, b.ctypes.data, c.ctypes.data
        fn(pa, pb, pc, m, n, k)
        if not np.allclose(c, a @ b, rtol=1e-4, atol=1e-3):
            raise SystemExit(f"MISMATCH: {fn.__name__} {m}x{n}x{k}")
        return settled(lambda: fn(pa, pb, pc, m, n, k))

    clock = measure_clock_hz()
    lanes = 16 if te.has_avx512() else 8
    peak = threads * clock * 2 * lanes * 2 * 1e-9  # GFLOP/s

    def row(name, shape, seconds, ref_seconds, extra=""):
        m, n, k = shape
        flops = 2.0 * m * n * k
        gf, ref = flops / seconds * 1e-9, flops / ref_seconds * 1e-9
        print(f"{name:<22}{threads:>4}{f'{m}x{n}x{k}':>16}{gf:>10.1f}{ref:>10.1f}{gf / ref:>8.2f}"
              f"{gf / peak:>8.0%}{ref / peak:>8.0%}{extra}")

    with threadpool_limits(limits=threads):
        info = [(i["internal_api"], i.get("architecture"), i["num_threads"]) for i in threadpool_info()]
        print(f"-- {threads} thread(s): {engine_origin()}; "
              f"numpy {np.__version__}")
        print("numpy BLAS (api, kernel, threads):", info)
        print(f"clock {clock * 1e-9:.2f} GHz; FMA peak of {threads} core(s), {lanes} lanes: {peak:.0f} GFLOP/s")
        print(f"{'function':<22}{'thr':>4}{'m x n x k':>16}{'GFLOP/s':>10}{'numpy':>10}{'ratio':>8}"
              f"{'peak':>8}{'np peak':>8}")
        for shape in [(n, n, n) for n in SQUARE] + [FLAT]:
            a, b, c = operands(*shape)
            out = np.empty_like(c)
            # numpy before and after, its best kept: a burst of load on the
            # machine does not land on one side only.
            ref = settled(lambda: np.matmul(a, b, out=out))
            seconds = timed(te.parallel_matmul, a, b, c, *shape)
            ref = min(ref, settled(lambda: np.matmul(a, b, out=out)))
            row("parallel_matmul", shape, seconds, ref)
            if threads == 1 and te.has_avx512() and shape[0] in JIT_SIZES and shape[0] == shape[1]:
                n = shape[0]
                jit = timed(te.jit_parallel_matmul, a, b, c, *shape)
                build = best_seconds(lambda: te.AVX512MatmulKernel(n, n, n))
                row("jit_parallel_matmul", shape, jit, ref, f"   build {build * 1e6:.0f} us/call")


def main():
    if len(sys.argv) > 2 and sys.argv[1] == "--child":
        child(int(sys.argv[2]))
        return
    counts = [int(s) for s in sys.argv[1:]] or [1, 8]
    here = os.path.dirname(os.path.abspath(__file__))
    for threads in counts:
        env = {k: v for k, v in os.environ.items() if k not in ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE")}
        env.update(RAYON_NUM_THREADS=str(threads), OPENBLAS_NUM_THREADS=str(threads),
                   PYTHONPATH=os.pathsep.join([here, env.get("PYTHONPATH", "")]))
        subprocess.run([sys.executable, os.path.abspath(__file__), "--child", str(threads)], env=env, check=True)


if __name__ == "__main__":
    main()
