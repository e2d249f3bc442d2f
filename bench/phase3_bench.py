"""Stencil-road benchmark: compile latency from a Python call to a runnable
kernel, and the call overhead of the phase-3 kernel classes against a bare C
function of the same shape called from Python in the same run.

    scripts/bench.sh phase3_bench

Finds the engine through bench_env.py and prints the module file it
imported. References:
  - _tarquel_bindtest.add(a, b): a C++ function through the same binding
    layer with the same argument conversion (built with the tests);
  - ctypes calling int64_t add(int64_t, int64_t) from a tiny C library built
    here with cc (libc's labs when no compiler is found).
Each figure is the best of several repeats, in microseconds or nanoseconds.
"""
import ctypes
import shutil
import subprocess
import timeit

from bench_env import ROOT, engine_origin  # noqa: E402

import tarquel_engine as te  # noqa: E402
from trace_builder import binop, load_i64, ret  # noqa: E402

try:
    import _tarquel_bindtest as bindtest  # noqa: E402
except ImportError:
    bindtest = None

REPEATS = 7


TRACE_2 = binop(0, 0, 0, 1) + ret(0)
# 50 instructions: 1 load, 24 (load, add) pairs, return
TRACE_50 = load_i64(0, 0) + b"".join(load_i64(1, i) + binop(0, 0, 0, 1) for i in range(24)) + ret(0)
assert te.phase3_compile(TRACE_50).instr_count() == 50


def best_per_call(stmt, number):
    return min(timeit.repeat(stmt, number=number, repeat=REPEATS)) / number


def ctypes_add():
    """A C add through ctypes, and what it is."""
    cc = shutil.which("cc") or shutil.which("gcc")
    if cc:
        out = ROOT / "build/bench/libtq_add.so"
        src = out.with_suffix(".c")
        out.parent.mkdir(parents=True, exist_ok=True)
        src.write_text("#include <stdint.h>\nint64_t tq_add(int64_t a, int64_t b) { return a + b; }\n")
        subprocess.run([cc, "-O2", "-shared", "-fPIC", str(src), "-o", str(out)], check=True)
        f = ctypes.CDLL(str(out)).tq_add
        f.argtypes, f.restype = [ctypes.c_int64, ctypes.c_int64], ctypes.c_int64
        return (lambda a, b: f(a, b)), f, "ctypes tq_add(a, b)"
    f = ctypes.CDLL(None).labs
    f.argtypes, f.restype = [ctypes.c_long], ctypes.c_long
    return None, f, "ctypes labs(a)"


def main():
    print(engine_origin())
    print()
    print("Compile latency (Python call to runnable kernel)")
    compile_us = {}
    for name, code in [("2-instruction", TRACE_2), ("50-instruction", TRACE_50)]:
        # compile and run once: the first run seals the code
        t = best_per_call(lambda: te.phase3_compile(code, 2).execute_int([1, 2]), 2000)
        t_only = best_per_call(lambda: te.phase3_compile(code, 2), 2000)
        compile_us[name] = t
        print(f"  phase3_compile {name:15s} {t_only * 1e6:7.2f} us   compile + first run {t * 1e6:7.2f} us")
    t = best_per_call(lambda: te.Phase3JitKernel("add", 0), 2000)
    print(f"  Phase3JitKernel('add', 0)        {t * 1e6:7.2f} us")
    print(f"  target: 2-instruction below 5 us -> {'met' if compile_us['2-instruction'] < 5e-6 else 'NOT met'}")

    print()
    print("Call overhead (a + b)")
    jk = te.Phase3JitKernel("add", 0)
    ck = te.phase3_compile(TRACE_2, 2)
    args = [3, 4]
    n = 200_000
    rows = {
        "Phase3JitKernel.execute_int(a, b)": best_per_call(lambda: jk.execute_int(3, 4), n),
        "Phase3CompiledKernel.execute_int([a, b])": best_per_call(lambda: ck.execute_int(args), n),
        "tarquel_engine.phase3_execute(k, [a, b])": best_per_call(lambda: te.phase3_execute(ck, args), n),
    }
    refs = {}
    if bindtest is not None:
        refs["bare C: _tarquel_bindtest.add(a, b)"] = best_per_call(lambda: bindtest.add(3, 4), n)
    call2, cfunc, cname = ctypes_add()
    if call2 is not None:
        refs[cname] = best_per_call(lambda: cfunc(3, 4), n)
    else:
        refs[cname] = best_per_call(lambda: cfunc(3), n)
    refs["empty lambda (timing loop itself)"] = best_per_call(lambda: None, n)
    for name, t in {**rows, **refs}.items():
        print(f"  {name:44s} {t * 1e9:8.1f} ns")

    print()
    print("Ratios")
    bare = refs.get("bare C: _tarquel_bindtest.add(a, b)")
    ctypes_t = refs[cname]
    for name, t in rows.items():
        parts = []
        if bare:
            parts.append(f"{t / bare:5.2f}x bare call (target <= 2x)")
        parts.append(f"{t / ctypes_t:5.2f}x ctypes (target < 1x)")
        print(f"  {name:44s} " + ", ".join(parts))


if __name__ == "__main__":
    main()
