"""Call overhead of _tarquel_core.phase3_execute_int against a bare C function
of the same module shape (fast call, two int arguments, an int result).

The reference is _tarquel_bindtest.add(a, b) when the test-only module is
importable (it goes through the same binding layer: argument parsing,
conversion, entry wrapper), else _tarquel_core.vec_width() (no arguments).

Run: TARQUEL_BUILD_PYTHON=build/dev/python python3 bench/core_bench.py
"""
import os
import sys
import timeit

for var in ("TARQUEL_BUILD_PYTHON", "TARQUEL_BINDTEST_DIR"):
    d = os.environ.get(var)
    if d and d not in sys.path:
        sys.path.insert(0, d)
here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build", "dev", "python")
if os.path.isdir(here) and here not in sys.path:
    sys.path.append(here)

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
    print(f"phase3_execute_int(k, [1, 2]): {run:8.1f} ns/call")
    print(f"{ref_name:29s}: {base:8.1f} ns/call")
    print(f"phase3_bench_int per run     : {kernel:8.1f} ns (execute inside the library, no Python)")
    print(f"ratio execute_int / reference: {run / base:8.2f}x")


if __name__ == "__main__":
    main()
