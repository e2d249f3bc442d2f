"""Compile latency of the full translator: a Python call of
tarquel_engine.phase3_compile for traces of 20, 200 and 2000 instructions,
median of many, in microseconds.

    scripts/bench.sh compile_latency_bench

Two families of traces, both down the full path. "mixed": integer and float
arithmetic, comparisons, unary operations and forward branches, then a
counted loop, like the traces a tracing front end hands over. "float
subexpressions": float arithmetic that repeats operations on the same
operands before a counted loop, in its body and after it, with integer
arithmetic between (what the passes rewrite, and what the check of the
classes after them looks at). The median covers wire decoding, the
translation and the placing of the code; a first run of each kernel is
timed separately (it seals the code pages).

Reference, measured the same way in the same run: phase3_compile of a
200-instruction straight-line integer trace whose every instruction has a
stencil (the stencil mix of ssa_road_bench.py), so it takes the stencil road.
Targets, for each family: the 200-instruction full-path trace at most 2.5x
that reference, and the 2000-instruction one at most 11x the 200-instruction
one (linear growth).

Finds the engine through bench_env.py and prints the module file it
imported.
"""
import random
import statistics
import sys
import time

from bench_env import engine_origin  # noqa: E402

import tarquel_engine as te  # noqa: E402
import scalar_ref as ref  # noqa: E402
from ssa_road_bench import make_trace as straight_trace  # noqa: E402
from trace_builder import (ABS, ADD, BITXOR, EXP, GT, LE, LT, MAX, MIN, MUL, NEG, SHL, SHR, SUB)  # noqa: E402

SIZES = {20: 3000, 200: 1000, 2000: 200}   # instructions -> compiles timed
TARGET_RATIO_STENCIL = 2.5   # full path at 200 over the stencil road at 200
TARGET_GROWTH = 11.0         # full path at 2000 over the full path at 200


def make_trace(n, seed=1):
    """Exactly n instructions: integer slots 0-15 (0 and 1 are arguments),
    float slots 16-23, a counted loop of eight instructions at the end."""
    rng = random.Random(seed)
    ints, floats = range(2, 16), range(16, 24)
    prog = [("f64", s, rng.uniform(-4, 4)) for s in floats]
    while len(prog) < n - 9:
        r = rng.random()
        if r < 0.15:
            prog.append(("i64", rng.choice(ints), rng.randint(-1000, 1000)))
        elif r < 0.55:
            prog.append(("bin", rng.choice(ints), rng.choice([ADD, SUB, MUL, BITXOR, SHL, SHR, MIN, MAX, LT, GT]),
                         rng.choice(range(16)), rng.choice(range(16))))
        elif r < 0.75:
            prog.append(("bin", rng.choice(floats), rng.choice([ADD, SUB, MUL, MIN, MAX]),
                         rng.choice(floats), rng.choice(floats)))
        elif r < 0.85:
            prog.append(("un", rng.choice(ints), rng.choice([NEG, ABS]), rng.choice(range(16))))
        elif r < 0.9:
            prog.append(("un", rng.choice(floats), EXP, rng.choice(floats)))
        elif len(prog) < n - 12:  # skip the next two instructions when a slot is zero
            prog.append(("jf", rng.choice(range(16)), 2))
    prog += [("i64", 2, 0), ("i64", 3, 1), ("bin", 4, LE, 0, 2), ("jt", 4, 3), ("bin", 5, ADD, 5, 2),
             ("bin", 2, ADD, 2, 3), ("jmp", -5)]
    prog += [("ret", 5)] * (n - len(prog))
    assert len(prog) == n
    return ref.encode(prog)


def make_cse_trace(n, seed=2):
    """Exactly n instructions of float arithmetic with common subexpressions
    (the same operation on the same operands again, nothing written between)
    before a counted loop, in its body and after it, with integer arithmetic
    between: the shapes the passes rewrite and the class check looks at.
    Integer slots 2-15 (0 and 1 are arguments, 2-4 the loop's), float slots
    from 16 (16 of them from 128 instructions on); the trace returns a float
    slot."""
    rng = random.Random(seed)
    ints, floats = range(5, 16), range(16, 16 + min(16, max(4, n // 8)))

    def stretch(count):
        out = []
        while len(out) < count:
            r = rng.random()
            if r < 0.5:  # a float operation, a few others, the same operation again
                op, a, b = rng.choice([ADD, SUB, MIN, MAX]), rng.choice(floats), rng.choice(floats)
                keep = {a, b}
                d1 = rng.choice([s for s in floats if s not in keep])
                out.append(("bin", d1, op, a, b))
                for _ in range(rng.randint(0, 2)):
                    d = rng.choice([s for s in floats if s not in keep | {d1}])
                    out.append(("bin", d, rng.choice([ADD, SUB]), rng.choice(floats), rng.choice(floats)))
                out.append(("bin", rng.choice([s for s in floats if s not in keep]), op, a, b))
            elif r < 0.8:
                out.append(("bin", rng.choice(ints), rng.choice([ADD, SUB, MUL, BITXOR, MIN, MAX, LT]),
                            rng.choice(range(16)), rng.choice(range(16))))
            elif r < 0.9:
                out.append(("un", rng.choice(floats), rng.choice([NEG, ABS]), rng.choice(floats)))
            else:
                out.append(("i64", rng.choice(ints), rng.randint(-1000, 1000)))
        return out[:count]

    prog = [("f64", s, rng.uniform(-4, 4)) for s in floats]
    setup, loop_end = [("i64", 2, 0), ("i64", 3, 1)], 5  # compare, exit test, step, back jump, return
    room = n - len(prog) - len(setup) - loop_end
    before, body = stretch(room // 4), stretch(room // 2)
    after = stretch(room - len(before) - len(body))
    prog += before + setup + [("bin", 4, LE, 0, 2), ("jt", 4, len(body) + 2)]
    prog += body + [("bin", 2, ADD, 2, 3), ("jmp", -(len(body) + 4))] + after + [("ret", 16)]
    assert len(prog) == n
    return ref.encode(prog)


def median_us(code, count):
    times = []
    for _ in range(count):
        t0 = time.perf_counter_ns()
        te.phase3_compile(code)
        times.append(time.perf_counter_ns() - t0)
    return statistics.median(times) / 1000


def run(kernel):
    """One run; a float result past the 64-bit range (the float family's sums
    grow over 2000 instructions) still ran."""
    try:
        kernel.execute_int([5, 7])
    except OverflowError:
        pass


def first_run_us(code, count):
    times = []
    for _ in range(count):
        k = te.phase3_compile(code)
        t0 = time.perf_counter_ns()
        run(k)
        times.append(time.perf_counter_ns() - t0)
    return statistics.median(times) / 1000


def main():
    print(engine_origin())
    results = {}
    for family, make in (("mixed", make_trace), ("float subexpressions", make_cse_trace)):
        print(f"{family}")
        print(f"{'instructions':>12}{'code bytes':>12}{'compile us':>12}{'us/instr':>10}{'first run us':>14}")
        for n, count in SIZES.items():
            code = make(n)
            k = te.phase3_compile(code)
            assert k.instr_count() == n
            run(k)
            median_us(code, min(count, 50))  # warm up
            us = median_us(code, count)
            results[family, n] = us
            print(f"{n:>12}{k.code_size():>12}{us:>12.1f}{us / n:>10.3f}"
                  f"{first_run_us(code, min(count, 200)):>14.1f}")
    stencil = straight_trace(200, "stencil")
    te.phase3_compile(stencil).execute_int([5, 7])
    median_us(stencil, 50)  # warm up
    ref_us = median_us(stencil, SIZES[200])
    print(f"reference: stencil road, 200-instruction straight-line integer trace {ref_us:.1f} us")
    for family in ("mixed", "float subexpressions"):
        ratio, growth = results[family, 200] / ref_us, results[family, 2000] / results[family, 200]
        print(f"target ({family}): 200 instructions at most {TARGET_RATIO_STENCIL}x the stencil road -> "
              f"{ratio:.2f}x, {'met' if ratio <= TARGET_RATIO_STENCIL else 'NOT met'}")
        print(f"target ({family}): 2000 instructions at most {TARGET_GROWTH:.0f}x 200 instructions -> "
              f"{growth:.2f}x, {'met' if growth <= TARGET_GROWTH else 'NOT met'}")


if __name__ == "__main__":
    main()
