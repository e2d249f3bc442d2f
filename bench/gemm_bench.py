"""Matrix-product benchmark: the engine's cache-tiled kernels and its CBLAS
road against numpy's matmul, everything on one thread.

    scripts/bench.sh gemm_bench [sizes...]        (default 64 256 512 1024)

Builds bench/gemm_bench.cpp with the engine's GEMM sources and float flags
into build/bench/, runs it with the system OpenBLAS pinned to one thread, then
times numpy.matmul under threadpoolctl's one-thread limit. Prints GFLOP/s and
the ratio engine / numpy. OPENBLAS_CORETYPE or OPENBLAS_L2_SIZE in the
environment change the kernel OpenBLAS picks; unset them for a fair figure.
"""
import os
import pathlib
import subprocess
import sys
import time

import numpy as np
from threadpoolctl import threadpool_info, threadpool_limits

ROOT = pathlib.Path(__file__).resolve().parent.parent
SOURCES = [ROOT / "bench/gemm_bench.cpp", ROOT / "engine/src/phase3_jit/runtime/gemm.cpp",
           ROOT / "engine/src/phase3_jit/runtime/blas.cpp", ROOT / "engine/src/types/panic.cpp"]
BINARY = ROOT / "build/bench/gemm_bench"


def build():
    newest = max(p.stat().st_mtime for p in SOURCES + list((ROOT / "engine/src/phase3_jit").rglob("*.hpp")))
    if BINARY.exists() and BINARY.stat().st_mtime > newest:
        return
    BINARY.parent.mkdir(parents=True, exist_ok=True)
    cmd = ["g++", "-std=c++20", "-O2", "-ffp-contract=off", "-fno-math-errno", "-Wall", "-Wextra",
           f"-I{ROOT / 'engine/src'}", *map(str, SOURCES), "-ldl", "-o", str(BINARY)]
    subprocess.run(cmd, check=True)


def engine_figures(sizes):
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1")
    out = subprocess.run([str(BINARY), *map(str, sizes)], check=True, capture_output=True, text=True, env=env).stdout
    figures, notes = {}, []
    for line in out.splitlines():
        if line.startswith("#"):
            notes.append(line[2:])
            continue
        name, n, gf = line.split()
        figures[name, int(n)] = float(gf)
    return figures, notes


def numpy_gflops(n, dtype):
    rng = np.random.default_rng(0)
    a = rng.uniform(-1, 1, (n, n)).astype(dtype)
    b = rng.uniform(-1, 1, (n, n)).astype(dtype)
    a @ b
    reps = 1
    while True:
        t0 = time.perf_counter()
        for _ in range(reps):
            a @ b
        if time.perf_counter() - t0 > 0.05:
            break
        reps *= 2
    best = min(_timed(a, b, reps) for _ in range(5))
    return 2.0 * n ** 3 / best * 1e-9


def _timed(a, b, reps):
    t0 = time.perf_counter()
    for _ in range(reps):
        a @ b
    return (time.perf_counter() - t0) / reps


def main():
    sizes = [int(s) for s in sys.argv[1:]] or [64, 256, 512, 1024]
    for var in ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE"):
        if var in os.environ:
            print(f"warning: {var}={os.environ[var]} is set", file=sys.stderr)
    build()
    figures, notes = engine_figures(sizes)
    with threadpool_limits(limits=1):
        info = [(i["internal_api"], i.get("architecture"), i["num_threads"]) for i in threadpool_info()]
        ref = {(dt, n): numpy_gflops(n, dt) for n in sizes for dt in (np.float32, np.float64)}
    print("numpy BLAS (api, kernel, threads):", info)
    for note in notes:
        print("engine:", note)
    print(f"{'kernel':<22}{'n':>6}{'GFLOP/s':>10}{'numpy':>10}{'ratio':>8}")
    names = sorted({name for name, _ in figures}, key=lambda s: (s.startswith("blas"), "dgemm" in s, s))
    for name in names:
        dt = np.float64 if "dgemm" in name else np.float32
        for n in sizes:
            gf, np_gf = figures[name, n], ref[dt, n]
            print(f"{name:<22}{n:>6}{gf:>10.1f}{np_gf:>10.1f}{gf / np_gf:>8.2f}")


if __name__ == "__main__":
    main()
