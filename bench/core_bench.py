"""Call overhead of _tarquel_core.phase3_execute_int against a bare C function
of the same module shape (fast call, two int arguments, an int result).

The reference is _tarquel_bindtest.add(a, b) when the test-only module is
importable (it goes through the same binding layer: argument parsing,
conversion, entry wrapper), else _tarquel_core.vec_width() (no arguments).

Run: scripts/bench.sh core_bench
"""
import timeit

from bench_env import engine_origin  # noqa: E402

import _tarquel_core as core  # noqa: E402

N = 200_000
REPEAT = 7


def best_ns(stmt):
    return min(timeit.repeat(stmt, number=N, repeat=REPEAT)) / N * 1e9


def main():
    trace = core.serialize_instructions([("binop", 2, "add", 0, 1), ("return", 2)])
    k = core.phase3_compile(trace, 2)["kernel_id"]
    args = [1, 2]
    assert core.phase3_execute_int(k, args) == 3

    try:
        import _tarquel_bindtest as bt
        ref_name, ref = "_tarquel_bindtest.add(1, 2)", (lambda: bt.add(1, 2))
    except ImportError:
        ref_name, ref = "_tarquel_core.vec_width()", core.vec_width

    run = best_ns(lambda: core.phase3_execute_int(k, args))
    base = best_ns(ref)
    kernel = core.phase3_bench_int(k, args, 1_000_000) * 1e9
    print(engine_origin())
    print(f"phase3_execute_int(k, [1, 2]): {run:8.1f} ns/call")
    print(f"{ref_name:29s}: {base:8.1f} ns/call")
    print(f"phase3_bench_int per run     : {kernel:8.1f} ns (execute inside the library, no Python)")
    print(f"ratio execute_int / reference: {run / base:8.2f}x")


if __name__ == "__main__":
    main()
