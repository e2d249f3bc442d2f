"""The SSA road against the baseline translator, measured in one run.

    scripts/bench.sh ssa_road_bench

Compile latency, Python call to runnable kernel: the compile call plus the
kernel's first run (which seals its code pages), median of many, in
microseconds, for straight-line integer traces of 20, 200 and 2000
instructions. Two trace mixes:

  stencil mix   loads, copies, add/sub/mul, bit operations, shifts, eq/lt,
                neg/not: every operation has a stencil, so phase3_compile
                takes the stencil road;
  full mix      the same plus min/max, ge, logical and/or, abs, relu and
                bitnot: phase3_compile takes the full path (translate_full).

Every trace lifts, so phase3_compile_ssa compiles it with the SSA emitter.
Columns: tarquel_engine.phase3_compile_ssa, _tarquel_core.phase3_compile_ssa
(dictionary and registry included), tarquel_engine.phase3_compile of the same
bytes, and the ratio engine SSA / phase3_compile. Targets at 200
instructions: at most 3x phase3_compile on the stencil mix (the stencil
road), at most 1x on the full mix (the full path).

Run time: ns per call of the same kernels through Phase3CompiledKernel.benchmark
(the execute_int body, timed inside the engine), SSA road / phase3_compile.

The engine comes from where bench_env.py finds it (bench/README.md).
"""
import random
import statistics
import time

from bench_env import engine_origin  # noqa: E402

import _tarquel_core as core  # noqa: E402
import scalar_ref as ref  # noqa: E402
import tarquel_engine as te  # noqa: E402
from trace_wire import (ABS, ADD, AND, BITAND, BITNOT, BITOR, BITXOR, EQ, GE, LT, MAX, MIN, MUL, NEG, NOT, OR,  # noqa: E402
                        RELU, SHL, SHR, SUB)

SIZES = {20: 2000, 200: 500, 2000: 60}   # instructions -> compiles timed
TARGET_RATIO_200 = {"stencil": 3.0, "full": 1.0}  # per mix: SSA over phase3_compile
ARGS = [12345, -678]

MIXES = {
    "stencil": ([ADD, SUB, MUL, BITAND, BITOR, BITXOR, SHL, SHR, EQ, LT], [NEG, NOT]),
    "full": ([ADD, SUB, MUL, BITXOR, SHL, SHR, MIN, MAX, GE, AND, OR], [NEG, ABS, RELU, BITNOT]),
}


def make_trace(n, mix, seed=1):
    """Exactly n instructions over integer slots 0-15 (0 and 1 the
    arguments); the last returns a slot."""
    binops, unops = MIXES[mix]
    rng = random.Random(seed)
    slots, dsts = range(16), range(2, 16)
    prog = [("i64", s, rng.randint(-1000, 1000)) for s in range(2, 6)]
    while len(prog) < n - 1:
        r = rng.random()
        if r < 0.1:
            prog.append(("i64", rng.choice(dsts), rng.randint(-1000, 1000)))
        elif r < 0.75:
            prog.append(("bin", rng.choice(dsts), rng.choice(binops), rng.choice(slots), rng.choice(slots)))
        elif r < 0.92:
            prog.append(("un", rng.choice(dsts), rng.choice(unops), rng.choice(slots)))
        else:
            prog.append(("mov", rng.choice(dsts), rng.choice(slots)))
    prog = prog[:n - 1] + [("ret", rng.choice(dsts))]
    assert len(prog) == n
    return ref.encode(prog)


def to_runnable_us(compile_and_run, count):
    times = []
    for _ in range(count):
        t0 = time.perf_counter_ns()
        compile_and_run()
        times.append(time.perf_counter_ns() - t0)
    return statistics.median(times) / 1000


def main():
    print(engine_origin())
    print("compile latency, call to runnable kernel (median us)")
    print(f"{'mix':>8}{'instrs':>8}{'SSA':>10}{'core SSA':>10}{'phase3':>10}{'SSA/phase3':>12}")
    ratio_200 = {}
    runtimes = []
    for mix in MIXES:
        for n, count in SIZES.items():
            code = make_trace(n, mix)
            ssa, base = te.phase3_compile_ssa(code, 2), te.phase3_compile(code, 2)
            assert ssa.execute_int(ARGS) == base.execute_int(ARGS)

            def engine_ssa():
                te.phase3_compile_ssa(code, 2).execute_int(ARGS)

            def core_ssa():
                core.phase3_execute_int(core.phase3_compile_ssa(code, 2)["kernel_id"], ARGS)

            def baseline():
                te.phase3_compile(code, 2).execute_int(ARGS)

            for f in (engine_ssa, core_ssa, baseline):
                to_runnable_us(f, max(5, count // 10))  # warm up
            a = to_runnable_us(engine_ssa, count)
            b = to_runnable_us(core_ssa, count)
            core.clear_kernels()
            c = to_runnable_us(baseline, count)
            if n == 200:
                ratio_200[mix] = a / c
            print(f"{mix:>8}{n:>8}{a:>10.1f}{b:>10.1f}{c:>10.1f}{a / c:>12.2f}")
            iters = max(2000, 2_000_000 // n)
            runtimes.append((mix, n, ssa.benchmark(ARGS, iters) * 1e9, base.benchmark(ARGS, iters) * 1e9,
                             ssa.code_size(), base.code_size()))
    print("run time (ns per call, engine-timed)")
    print(f"{'mix':>8}{'instrs':>8}{'SSA':>10}{'phase3':>10}{'SSA/phase3':>12}{'SSA bytes':>11}{'phase3 bytes':>14}")
    for mix, n, s, p, sb, pb in runtimes:
        print(f"{mix:>8}{n:>8}{s:>10.1f}{p:>10.1f}{s / p:>12.2f}{sb:>11}{pb:>14}")
    for mix, r in ratio_200.items():
        verdict = "met" if r <= TARGET_RATIO_200[mix] else "NOT met"
        print(f"target ({mix} mix): 200 instructions at most {TARGET_RATIO_200[mix]:.0f}x phase3_compile -> "
              f"{r:.2f}x, {verdict}")


if __name__ == "__main__":
    main()
