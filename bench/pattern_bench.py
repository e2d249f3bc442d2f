"""Call cost of _tarquel_core.jit_execute on an fma pattern kernel with four
one-element numpy arrays (four __getitem__ calls, one __setitem__), against
_tarquel_core.phase3_execute_int on a two-instruction kernel in the same run.
Target: at most 3x.

Run: scripts/bench.sh pattern_bench
"""
import timeit

from bench_env import engine_origin
import numpy as np

import _tarquel_core as core

N = 200_000
REPEAT = 7
TARGET = 3.0


def best_ns(fn):
    return min(timeit.repeat(fn, number=N, repeat=REPEAT)) / N * 1e9


def main():
    core.clear_kernels()
    fma = core.jit_compile("fma", {"n": 1})["kernel_id"]
    arrays = [np.zeros(1), np.array([2.0]), np.array([3.0]), np.array([4.0])]
    core.jit_execute(fma, arrays)
    assert arrays[0][0] == 10.0

    add = core.phase3_compile(core.serialize_instructions([("binop", 2, "add", 0, 1), ("return", 2)]), 2)
    k, args = add["kernel_id"], [1, 2]
    assert core.phase3_execute_int(k, args) == 3

    lists = [[0.0], [2.0], [3.0], [4.0]]
    pattern = best_ns(lambda: core.jit_execute(fma, arrays))
    pattern_lists = best_ns(lambda: core.jit_execute(fma, lists))
    ref = best_ns(lambda: core.phase3_execute_int(k, args))
    ratio = pattern / ref
    print(engine_origin())
    print(f"jit_execute(fma, 4 numpy arrays) : {pattern:8.1f} ns/call")
    print(f"jit_execute(fma, 4 lists)        : {pattern_lists:8.1f} ns/call")
    print(f"phase3_execute_int(add, [1, 2])  : {ref:8.1f} ns/call")
    print(f"ratio numpy arrays / execute_int : {ratio:8.2f}x (target at most {TARGET:.0f}x)")
    core.clear_kernels()


if __name__ == "__main__":
    main()
