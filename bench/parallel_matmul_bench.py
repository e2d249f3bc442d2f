"""parallel_matmul and jit_parallel_matmul against numpy's matmul (OpenBLAS)
with the same thread count.

    scripts/bench.sh parallel_matmul_bench [--rounds R] [--quiet-wait S] [thread counts...]   (default 1 8)

The worker pool is sized once per process, so each thread count runs in a
child process with RAYON_NUM_THREADS (and OPENBLAS_NUM_THREADS) set to it;
numpy's BLAS is also held to it with threadpoolctl. OPENBLAS_CORETYPE and
OPENBLAS_L2_SIZE change the kernel OpenBLAS picks: the children run without
them, and the line "numpy BLAS" shows which kernel it then runs.

Per thread count: square products n = 256, 512, 1024, 2048, 4096, the flat
product m = 128, n = k = 4096 and the tall one m = k = 4096, n = 128. On an
AVX-512F host parallel_matmul runs the 512-bit road. With one thread also
jit_parallel_matmul at n = 256 and 1024 on an AVX-512F host, where it
builds, maps and releases an AVX-512 kernel on every call and runs it on
the calling thread; its build cost is timed as the construction of
AVX512MatmulKernel(n, n, n), the same build.

Timing: R rounds (default 5) per product, each timing numpy, then the
engine, then numpy again; a side's time is a batch of calls of at least
50 ms divided by its calls. Each side's GFLOP/s is from its median time
over the rounds (numpy's over both of its timings per round); the ratio is
the median over the rounds of each round's own ratio (numpy's time there
the mean of its two batches), so that a burst of load elsewhere on the
machine weighs on both sides of a ratio alike. Idle threads of both pools
spin for a while after a call (OpenBLAS's for about 0.1 s): each batch
starts after the other side's have gone to sleep.

The machine is shared and OpenBLAS's threads spin, so a run with more than
one thread first waits until the one-minute load average is below 1, for
at most S seconds (--quiet-wait, default 600), and says whether it got
there; every row prints the load average when it started (the bench's own
threads count in it too).

Prints GFLOP/s (2·m·n·k flops per product), the ratio engine / numpy, and
each side's fraction of the machine's FMA peak for that many threads,
measured in the run: that many threads at once run a loop of twelve
independent fused multiply-adds (512-bit, 256-bit without AVX-512F),
so the peak is at the clock the cores keep under such load. Where
jit_parallel_matmul ran, a last table sets its time per call beside
parallel_matmul's at each thread count of the run, with the ratios of those
times (parallel_matmul's / jit_parallel_matmul's) worked out here. The
engine comes from where bench_env.py finds it (bench/README.md).
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from bench_env import load_average, wait_for_quiet

SQUARE = [256, 512, 1024, 2048, 4096]
FLAT = [(128, 4096, 4096), (4096, 128, 4096)]
JIT_SIZES = [256, 1024]
SETTLE_SECONDS = 0.5
QUIET_LOAD = 1.0

# f(passes): twelve zeroed accumulators, then `passes` times twelve
# independent fused multiply-adds (vfmadd231ps acc_i, src, src), vzeroupper,
# ret. The 512-bit form uses zmm0..11 with zmm30, zmm31; the 256-bit form
# ymm0..11 with ymm14, ymm15.
FMA_LOOP = {
    16: bytes.fromhex(
        "62f17d48efc0" "62f17548efc9" "62f16d48efd2" "62f16548efdb" "62f15d48efe4" "62f15548efed"
        "62f14d48eff6" "62f14548efff" "62513d48efc0" "62513548efc9" "62512d48efd2" "62512548efdb"
        "62010d40eff6" "62010540efff"  # vpxord: zmm0..11, zmm30, zmm31
        "62920d40b8c7" "62920d40b8cf" "62920d40b8d7" "62920d40b8df" "62920d40b8e7" "62920d40b8ef"
        "62920d40b8f7" "62920d40b8ff" "62120d40b8c7" "62120d40b8cf" "62120d40b8d7" "62120d40b8df"
        "48ffcf" "75b3"  # dec rdi; jnz to the first vfmadd231ps
        "c5f877" "c3"),
    8: bytes.fromhex(
        "c5fc57c0" "c5f457c9" "c5ec57d2" "c5e457db" "c5dc57e4" "c5d457ed" "c5cc57f6" "c5c457ff"
        "c4413c57c0" "c4413457c9" "c4412c57d2" "c4412457db" "c4410c57f6" "c4410457ff"  # vxorps
        "c4c20db8c7" "c4c20db8cf" "c4c20db8d7" "c4c20db8df" "c4c20db8e7" "c4c20db8ef"
        "c4c20db8f7" "c4c20db8ff" "c4420db8c7" "c4420db8cf" "c4420db8d7" "c4420db8df"
        "48ffcf" "75bf"
        "c5f877" "c3"),
}


class MachineCode:
    """A page holding `code`, written, then made read-and-execute (never
    both); `fn` calls it as uint64 f(uint64)."""

    def __init__(self, code):
        import ctypes
        import mmap
        libc = ctypes.CDLL(None, use_errno=True)
        libc.mmap.restype = ctypes.c_void_p
        libc.mmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                              ctypes.c_long]
        libc.mprotect.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]
        libc.munmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
        self._libc = libc
        page = libc.mmap(None, 4096, mmap.PROT_READ | mmap.PROT_WRITE, mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS, -1, 0)
        if page in (None, ctypes.c_void_p(-1).value):
            raise OSError(ctypes.get_errno(), "mmap")
        self._page = page
        ctypes.memmove(page, code, len(code))
        if libc.mprotect(page, 4096, mmap.PROT_READ | mmap.PROT_EXEC) != 0:
            raise OSError(ctypes.get_errno(), "mprotect")
        # ctypes releases the interpreter lock around the call: threads run it at once.
        self.fn = ctypes.CFUNCTYPE(ctypes.c_uint64, ctypes.c_uint64)(page)

    def close(self):
        self._libc.munmap(self._page, 4096)


def measure_fma_peak(threads, lanes):
    """GFLOP/s of `threads` threads running the FMA loop at once, the best
    of five tries. Each thread's run is long (about 0.1 s) beside the
    moments the threads take to get past the interpreter lock and start."""
    code = MachineCode(FMA_LOOP[lanes])
    try:
        passes = 25_000_000
        best = 0.0
        for _ in range(5):
            barrier = threading.Barrier(threads)
            spans = []

            def work():
                barrier.wait()
                t0 = time.perf_counter()
                code.fn(passes)
                spans.append((t0, time.perf_counter()))

            workers = [threading.Thread(target=work) for _ in range(threads)]
            for w in workers:
                w.start()
            for w in workers:
                w.join()
            seconds = max(end for _, end in spans) - min(start for start, _ in spans)
            best = max(best, threads * passes * 12 * lanes * 2 / seconds * 1e-9)
        return best
    finally:
        code.close()


def jit_summary(times, thread_counts):
    """Lines of the table of jit_parallel_matmul against parallel_matmul:
    milliseconds per call (medians) and the ratio of parallel_matmul's time
    to jit_parallel_matmul's at each thread count; `times` maps
    (function, threads, n) to seconds per call."""
    jit = sorted((n, s) for (name, _, n), s in times.items() if name == "jit_parallel_matmul")
    if not jit:
        return []
    head = ["n", "jit_parallel_matmul"]
    for t in thread_counts:
        head += [f"parallel_matmul, {t} thr", "ratio"]
    rows = [head]
    for n, seconds in jit:
        cells = [str(n), f"{seconds * 1e3:.3g} ms"]
        for t in thread_counts:
            other = times.get(("parallel_matmul", t, n))
            cells += [f"{other * 1e3:.3g} ms", f"{other / seconds:.2f}x"] if other else ["-", "-"]
        rows.append(cells)
    widths = [max(len(r[i]) for r in rows) for i in range(len(head))]
    return ["  ".join(c.rjust(w) for c, w in zip(r, widths)) for r in rows]


def child(threads, rounds, times_path):
    import numpy as np
    from threadpoolctl import threadpool_info, threadpool_limits

    from bench_env import engine_origin
    import tarquel_engine as te

    def operands(m, n, k):
        rng = np.random.default_rng(n)
        a = rng.uniform(-1, 1, (m, k)).astype(np.float32)
        b = rng.uniform(-1, 1, (k, n)).astype(np.float32)
        return a, b, np.empty((m, n), dtype=np.float32)

    def batch_seconds(fn):
        """Seconds per call over a batch of at least 50 ms, after the other
        side's threads have settled."""
        time.sleep(SETTLE_SECONDS)
        fn()
        reps, t0 = 1, time.perf_counter()
        fn()
        one = time.perf_counter() - t0
        reps = max(1, int(0.05 / max(one, 1e-9)))
        t0 = time.perf_counter()
        for _ in range(reps):
            fn()
        return (time.perf_counter() - t0) / reps

    def compare(engine, reference):
        """Median seconds per call of each side over the rounds, and the
        median over the rounds of each round's ratio (numpy's time there is
        the mean of its two batches around the engine's)."""
        eng, ref, ratios = [], [], []
        for _ in range(rounds):
            before = batch_seconds(reference)
            seconds = batch_seconds(engine)
            after = batch_seconds(reference)
            eng.append(seconds)
            ref += [before, after]
            ratios.append((before + after) / 2 / seconds)
        return statistics.median(eng), statistics.median(ref), statistics.median(ratios)

    def checked(fn, a, b, c, m, n, k):
        pa, pb, pc = a.ctypes.data, b.ctypes.data, c.ctypes.data
        fn(pa, pb, pc, m, n, k)
        if not np.allclose(c, a @ b, rtol=1e-4, atol=1e-3):
            raise SystemExit(f"MISMATCH: {fn.__name__} {m}x{n}x{k}")
        return lambda: fn(pa, pb, pc, m, n, k)

    lanes = 16 if te.has_avx512() else 8
    peak = measure_fma_peak(threads, lanes) if te.has_avx2() else float("nan")

    def row(name, shape, timing, load, extra=""):
        (m, n, k), (seconds, ref_seconds, ratio) = shape, timing
        flops = 2.0 * m * n * k
        gf, ref = flops / seconds * 1e-9, flops / ref_seconds * 1e-9
        print(f"{name:<22}{threads:>4}{f'{m}x{n}x{k}':>16}{gf:>10.1f}{ref:>10.1f}{ratio:>8.2f}"
              f"{gf / peak:>8.0%}{ref / peak:>8.0%}{load:>7.2f}{extra}", flush=True)

    with threadpool_limits(limits=threads):
        info = [(i["internal_api"], i.get("architecture"), i["num_threads"]) for i in threadpool_info()]
        print(f"-- {threads} thread(s): {engine_origin()}; numpy {np.__version__}")
        print("numpy BLAS (api, kernel, threads):", info)
        print(f"measured FMA peak of {threads} thread(s), {lanes} lanes: {peak:.0f} GFLOP/s; "
              f"median of {rounds} rounds")
        print(f"{'function':<22}{'thr':>4}{'m x n x k':>16}{'GFLOP/s':>10}{'numpy':>10}{'ratio':>8}"
              f"{'peak':>8}{'np peak':>8}{'load':>7}")
        times = []  # [function, threads, n, seconds per call] of the square products
        for shape in [(n, n, n) for n in SQUARE] + FLAT:
            load = load_average()
            a, b, c = operands(*shape)
            out = np.empty_like(c)
            engine = checked(te.parallel_matmul, a, b, c, *shape)
            timing = compare(engine, lambda: np.matmul(a, b, out=out))
            row("parallel_matmul", shape, timing, load)
            square = shape[0] == shape[1] == shape[2]
            if square:
                times.append(["parallel_matmul", threads, shape[0], timing[0]])
            if threads == 1 and te.has_avx512() and shape[0] in JIT_SIZES and square:
                n = shape[0]
                timing = compare(checked(te.jit_parallel_matmul, a, b, c, *shape), lambda: np.matmul(a, b, out=out))
                build = statistics.median(batch_seconds(lambda: te.AVX512MatmulKernel(n, n, n))
                                          for _ in range(rounds))
                row("jit_parallel_matmul", shape, timing, load, f"   build {build * 1e6:.0f} us/call")
                times.append(["jit_parallel_matmul", threads, n, timing[0]])
    with open(times_path, "w") as f:
        json.dump(times, f)


def main():
    if len(sys.argv) > 4 and sys.argv[1] == "--child":
        child(int(sys.argv[2]), int(sys.argv[3]), sys.argv[4])
        return
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("threads", nargs="*", type=int, default=[1, 8])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--quiet-wait", type=int, default=600, help="seconds to wait for a quiet machine")
    args = parser.parse_args()
    here = os.path.dirname(os.path.abspath(__file__))
    times = {}
    for threads in args.threads:
        if threads > 1:
            wait_for_quiet(args.quiet_wait, QUIET_LOAD)
        else:
            print(f"load average {load_average():.2f}", flush=True)
        env = {k: v for k, v in os.environ.items() if k not in ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE")}
        env.update(RAYON_NUM_THREADS=str(threads), OPENBLAS_NUM_THREADS=str(threads),
                   PYTHONPATH=os.pathsep.join([here, env.get("PYTHONPATH", "")]))
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "times.json")
            subprocess.run([sys.executable, os.path.abspath(__file__), "--child", str(threads), str(args.rounds),
                            path], env=env, check=True)
            with open(path) as f:
                times.update({(name, t, n): s for name, t, n, s in json.load(f)})
    summary = jit_summary(times, args.threads)
    if summary:
        print("-- jit_parallel_matmul beside parallel_matmul (ratio: parallel_matmul's time / jit's)")
        print("\n".join(summary))
    print(f"load average at the end {load_average():.2f}", flush=True)


if __name__ == "__main__":
    main()
