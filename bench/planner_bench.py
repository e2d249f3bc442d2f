"""Kernel planner benchmark: tarquel_engine.tier4_plan and discover_fusions on
operator lists of 10^4 and 10^5 entries, argument conversion and text
included.

    scripts/bench.sh planner_bench

Finds the engine through bench_env.py and prints the module file it
imported. Figures are the best of several
repeats, in milliseconds, against:
  - the targets: tier4_plan on 10^4 operators under 10 ms, discover_fusions on
    10^4 operations under 20 ms, and a list 10 times longer at most 12 times
    as slow;
  - json.dumps of the same list (the C encoder), measured in the same run: a
    floor for walking the argument and writing text of that size.
"""
import json
import random
import sys
import timeit

from bench_env import engine_origin
import tarquel_engine as te  # noqa: E402

REPEATS = 7
TIER4_TARGET_MS = 10.0
FUSION_TARGET_MS = 20.0
SCALING_LIMIT = 12.0

# Opcode mix: mostly elementwise and logical chains, some transcendental
# functions, matmuls, reductions, moves, loads and stores, rare barriers.
TIER4_MIX = ([16, 17, 18, 19, 21, 22] * 6 + [23, 25, 27, 29, 30, 31] * 2 + [51, 53, 55, 56] * 2
             + [32] * 3 + [64, 65, 70] * 2 + [3] * 4 + [1, 4] * 2 + [48, 50, 57] + [33])
FUSION_NAMES = (["add", "mul", "sub", "div"] * 4 + ["relu", "gelu", "silu", "tanh"] * 2 + ["matmul"] * 4
                + ["layernorm", "rmsnorm", "softmax", "transpose", "reshape", "broadcast", "reduce", "exp",
                   "sqrt", "all_reduce", "conv"])
SHAPES = [[4096], [1024, 1024], [32, 128, 768], [8, 512], [768, 3072]]
DTYPES = ["fp32", "fp16", "bf16", "int8"]


def tier4_ops(n, seed=1):
    """Operators that read recent results and reuse a pool of 256 slots."""
    rng = random.Random(seed)
    recent = list(range(8))
    ops = []
    for i in range(n):
        dst = rng.randrange(256)
        a, b = rng.choice(recent[-8:]), rng.choice(recent[-16:] + [rng.randrange(256)])
        ops.append((rng.choice(TIER4_MIX), [dst, a, b]))
        recent.append(dst)
    return ops


def fusion_ops(n, seed=1):
    rng = random.Random(seed)
    return [(rng.choice(FUSION_NAMES), list(rng.choice(SHAPES)), rng.choice(DTYPES)) for _ in range(n)]


def best_ms(fn, arg, number):
    return min(timeit.repeat(lambda: fn(arg), number=number, repeat=REPEATS)) / number * 1e3


def measure(name, fn, make, target):
    small, large = make(10**4), make(10**5)
    fn(small)  # warm up
    t_small, t_large = best_ms(fn, small, 10), best_ms(fn, large, 2)
    ref = best_ms(json.dumps, small, 10)
    scaling = t_large / t_small
    ok = t_small < target and scaling <= SCALING_LIMIT
    print(f"{name:17s} 10^4: {t_small:7.2f} ms (target {target:.0f} ms, {t_small / target:.2f} of it; "
          f"json.dumps of the list {ref:.2f} ms, ratio {t_small / ref:.2f})")
    print(f"{'':17s} 10^5: {t_large:7.2f} ms (x{scaling:.1f} for 10x the list; limit x{SCALING_LIMIT:.0f})"
          f"  {'ok' if ok else 'MISSED'}")
    return ok


def main():
    print(engine_origin())
    ok = measure("tier4_plan", te.tier4_plan, tier4_ops, TIER4_TARGET_MS)
    ok &= measure("discover_fusions", te.discover_fusions, fusion_ops, FUSION_TARGET_MS)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
