"""Tracing JIT tiers from Python: the call overhead of TracingJitKernel and the
latency of its tier-up calls.

    scripts/bench.sh tracing_jit_tiers_bench

1. Per-call overhead of TracingJitKernel.execute_int([a, b]) on a
   2-instruction trace, at the Baseline tier (calls 1 to 90 of fresh objects)
   and after 1000 calls (Global tier), against Phase3CompiledKernel.execute_int
   on the same trace measured the same way in the same run. Target: at most
   1.5x at both points.
2. Latency of the 100th call (Optimized compilation) and of the 1000th call
   (Global pipeline) of a 50-instruction trace with one counted loop, median
   in microseconds over fresh objects. Targets: under 100 us and under 500 us.
   The loop's jumps keep it out of the Global tier's lifting, so the 1000th
   call pays the pipeline up to the lifting's refusal; a straight-line trace
   of the same length is measured as well.
"""
import statistics
import time

from bench_env import engine_origin  # noqa: E402

import tarquel_engine as te  # noqa: E402
from trace_builder import Trace, binop, ret  # noqa: E402

REPEATS = 7
TRACE_2 = binop(2, "add", 0, 1) + ret(2)


def loop_trace_50():
    """n in slot 0; a counted loop whose body mixes the arguments; 50 instructions."""
    t = Trace(params=2).load_i64(2, 0).load_i64(3, 1).load_i64(4, 0)
    t.label("loop").binop(5, "lt", 2, 0).jump_if_false(5, "done")
    body = 0
    while len(t) < 47:
        t.binop(6 + body % 6, ["add", "mul", "bitxor", "sub"][body % 4], 4, 1 + body % 3)
        t.binop(4, "add", 4, 6 + body % 6)
        body += 1
    t.binop(2, "add", 2, 3).jump("loop").label("done").ret(4)
    assert len(t) == 50, len(t)
    return t.build()


def straight_trace_50():
    t = Trace(params=2)
    for i in range(49):
        t.binop(2 + i % 8, ["add", "mul", "bitxor", "sub"][i % 4], (i + 1) % 10, i % 2)
    t.ret(2)
    return t.build()


def per_call(make, calls):
    """Best seconds per call over REPEATS of: `calls` calls on each of 200 fresh objects."""
    best = float("inf")
    for _ in range(REPEATS):
        objs = [make() for _ in range(200)]
        t0 = time.perf_counter()
        for k in objs:
            for _ in range(calls):
                k.execute_int([3, 4])
        best = min(best, (time.perf_counter() - t0) / (200 * calls))
    return best


def hot_per_call(k, number=200_000):
    best = float("inf")
    for _ in range(REPEATS):
        t0 = time.perf_counter()
        for _ in range(number):
            k.execute_int([3, 4])
        best = min(best, (time.perf_counter() - t0) / number)
    return best


def call_latency_us(data, nth, objects=15):
    samples = []
    for _ in range(objects):
        k = te.TracingJitKernel(data)
        for _ in range(nth - 1):
            k.execute_int([5, 3])
        t0 = time.perf_counter_ns()
        k.execute_int([5, 3])
        samples.append((time.perf_counter_ns() - t0) / 1000)
    return statistics.median(samples)


def main():
    print(engine_origin())
    print("1. call overhead, 2-instruction trace (ns per call)")
    ref = per_call(lambda: te.phase3_compile(TRACE_2), 90)
    base = per_call(lambda: te.TracingJitKernel(TRACE_2), 90)
    print(f"   Baseline tier  TracingJitKernel {base * 1e9:7.1f}   Phase3CompiledKernel {ref * 1e9:7.1f}"
          f"   ratio {base / ref:.2f} (target <= 1.5)")
    hot = te.TracingJitKernel(TRACE_2)
    for _ in range(1000):
        hot.execute_int([3, 4])
    assert hot.trace_tier() == "Tier4-Global"
    hot_ref = te.phase3_compile(TRACE_2)
    g, r = hot_per_call(hot), hot_per_call(hot_ref)
    print(f"   Global tier    TracingJitKernel {g * 1e9:7.1f}   Phase3CompiledKernel {r * 1e9:7.1f}"
          f"   ratio {g / r:.2f} (target <= 1.5)")

    print("2. tier-up call latency, 50 instructions (median us)")
    for name, data in [("one counted loop", loop_trace_50()), ("straight line", straight_trace_50())]:
        first = call_latency_us(data, 1)
        c100 = call_latency_us(data, 100)
        c1000 = call_latency_us(data, 1000)
        print(f"   {name:17s} call 1 {first:7.1f}   call 100 {c100:7.1f} (target < 100)"
              f"   call 1000 {c1000:7.1f} (target < 500)")


if __name__ == "__main__":
    main()
