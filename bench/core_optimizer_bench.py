"""_tarquel_core.optimize_trace on the loop optimiser's long trace: 1,000
counted loops one after the other (about 10^4 instructions, the trace of
poly_opt_bench.cpp), with the default arguments; median milliseconds.

Reference, measured in the same run: the C interface's poly_optimize_trace
(through ctypes) on the same bytes with its default configuration, which
reads, runs the general pipeline and encodes as the binding does, so the
ratio shows the binding's own share (dictionary, bytes objects).

Run: scripts/bench.sh core_optimizer_bench [loops]
"""
import ctypes
import statistics
import sys
import time

from bench_env import engine_origin  # noqa: E402

import _tarquel_core as core  # noqa: E402
import tarquel_engine  # noqa: E402
from poly_ctypes import PolyResult  # noqa: E402
from trace_wire import binop, jump, jump_if_false, load, load_i64, ret, store  # noqa: E402

REPEAT = 15


def many_loops(loops):
    parts = [load_i64(10, 0)]
    for k in range(loops):
        body = [load(11, 10), binop(12, "add", 11, 1), store(10, 12)]
        parts += [load_i64(1, 0), load_i64(2, 16 + k % 50), binop(3, "lt", 1, 2), jump_if_false(3, len(body) + 3),
                  *body, load_i64(4, 1), binop(1, "add", 1, 4), jump(-(len(body) + 5))]
    parts.append(ret(10))
    return b"".join(parts)


def median_ms(fn):
    times = []
    for _ in range(REPEAT):
        t0 = time.perf_counter()
        fn()
        times.append((time.perf_counter() - t0) * 1e3)
    return statistics.median(times)


def main():
    loops = int(sys.argv[1]) if len(sys.argv) > 1 else 1000
    print(engine_origin())
    lib = ctypes.CDLL(tarquel_engine.__file__)
    lib.poly_optimize_trace.restype = PolyResult
    lib.poly_optimize_trace.argtypes = [ctypes.c_char_p, ctypes.c_size_t, ctypes.c_void_p]
    lib.poly_free_result.argtypes = [ctypes.POINTER(PolyResult)]
    lib.poly_free_result.restype = None
    trace = many_loops(loops)
    r = core.optimize_trace(trace)
    print(f"trace: {loops} loops, {r['instr_count']} instructions out, {r['hint_count']} hints")

    def c_call():
        res = lib.poly_optimize_trace(trace, len(trace), None)
        lib.poly_free_result(ctypes.byref(res))

    binding = median_ms(lambda: core.optimize_trace(trace))
    reference = median_ms(c_call)
    print(f"_tarquel_core.optimize_trace: {binding:.3f} ms")
    print(f"poly_optimize_trace (C interface, reference): {reference:.3f} ms")
    print(f"ratio binding / reference: {binding / reference:.2f}")


if __name__ == "__main__":
    main()
