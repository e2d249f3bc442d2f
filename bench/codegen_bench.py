"""Code quality of the full translator against g++ -O2, in one run.

    scripts/bench.sh codegen_bench

Three computations, each written once as a trace (compiled by the full path,
called through Phase3CompiledKernel.execute_int) and once as C++ (g++ -O2
-shared into build/bench/libtq_codegen.so, called through ctypes):

  - sum loop: acc += i for i < n;
  - multiply-add recurrence: x := x * A + B for n steps (an LCG: no closed form);
  - a 30-operation straight-line integer expression of three arguments.

Call overhead is measured on each side with an empty kernel of the same
signature (it returns its first argument) and subtracted. Loops report ns per
iteration (n = 1e6, Python calls). The expression costs a few ns, less than
the jitter of a Python-level call, so both sides time it in a native loop
instead: Phase3CompiledKernel.benchmark on the full-path side, a C loop
calling through a function pointer on the g++ side (each result feeds the
next call, so calls cannot overlap), each minus the same loop around its
empty kernel. Each figure is the best of several repeats.

The g++ sum loop passes its accumulator through an empty asm statement each
iteration so that no g++ version turns it into a closed form or vectorises
it; the plain loop is printed as well. Every result of the expression is
used and no value is combined with itself, so g++ cannot drop any of the 30
operations.

Finds the engine through bench_env.py and prints the module file it
imported.
"""
import ctypes
import random
import subprocess
import sys
import timeit

from bench_env import ROOT, engine_origin  # noqa: E402

import tarquel_engine as te  # noqa: E402
import scalar_ref as ref  # noqa: E402
from trace_builder import ADD, BITAND, BITOR, BITXOR, LT, MUL, SHL, SHR, SUB  # noqa: E402

N = 1_000_000
REPEATS = 7
A, B = 6364136223846793005, 1442695040888963407
# A float constant no instruction reads: it keeps these traces off the stencil
# road (which takes plain integer traces) and costs no code.
FULL_PATH_MARK = ("f64", 60, 0.0)


def loop(body, setup, result):
    """setup; i = 0; while i < n: body; i += 1; return result (n in slot 0)."""
    head = [FULL_PATH_MARK, ("i64", 1, 0), ("i64", 3, 1), *setup]
    return head + [("bin", 4, LT, 1, 0), ("jf", 4, len(body) + 2), *body, ("bin", 1, ADD, 1, 3),
                   ("jmp", -(len(body) + 4)), ("ret", result)]


SUM = loop([("bin", 2, ADD, 2, 1)], [("i64", 2, 0)], 2)
MULADD = loop([("bin", 2, MUL, 2, 5), ("bin", 2, ADD, 2, 6)], [("i64", 2, 1), ("i64", 5, A), ("i64", 6, B)], 2)
EMPTY = [FULL_PATH_MARK, ("ret", 0)]


def expression(count=30, seed=7):
    """`count` binary operations over the arguments a, b, c (slots 0-2): the
    trace, and the same computation as a C++ function body. Every result is
    used (the last one depends on all of them), no value is combined with
    itself (g++ would fold that), and some operations start new branches of
    the expression tree so that there is parallelism to find."""
    rng = random.Random(seed)
    consts = {10: 0x9E3779B97F4A7C15 - 2**64, 11: 13, 12: 29, 13: 7}
    prog = [FULL_PATH_MARK] + [("i64", s, v) for s, v in consts.items()]
    c_lines = []
    values, unused = [0, 1, 2], [0, 1, 2]
    for j in range(count):
        dst, remaining = 14 + j, count - j
        op = rng.choice([ADD, SUB, MUL, BITXOR, BITAND, BITOR, SHL, SHR, ADD, BITXOR])
        leaf = len(unused) + 1 < remaining and rng.random() < 0.35
        lhs = rng.choice(values) if leaf else unused.pop(0)
        if op == MUL and rng.random() < 0.5:
            rhs = 10
        elif op in (SHL, SHR):
            rhs = rng.choice([11, 12, 13])
        elif unused and not leaf:
            rhs = unused.pop(0)
        else:
            rhs = rng.choice([v for v in values if v != lhs])
        unused = [v for v in unused if v not in (lhs, rhs)]
        prog.append(("bin", dst, op, lhs, rhs))
        c_lines.append(f"    const uint64_t s{dst} = {c_binop(op, c_val(lhs, consts), c_val(rhs, consts))};")
        values.append(dst)
        unused.append(dst)
    assert unused == [values[-1]], unused
    prog.append(("ret", values[-1]))
    c_lines.append(f"    return (int64_t)s{values[-1]};")
    return prog, "\n".join(c_lines)


def c_val(slot, consts):
    if slot < 3:
        return "s" + "abc"[slot]
    if slot in consts:
        return f"{consts[slot] % 2**64}ull"
    return f"s{slot}"


def c_binop(op, a, b):
    return {ADD: f"{a} + {b}", SUB: f"{a} - {b}", MUL: f"{a} * {b}", BITXOR: f"{a} ^ {b}", BITAND: f"{a} & {b}",
            BITOR: f"{a} | {b}", SHL: f"{a} << ({b} & 63)",
            SHR: f"(uint64_t)((int64_t){a} >> ({b} & 63))"}[op]


def build_c(expr_body):
    out = ROOT / "build/bench/libtq_codegen.so"
    src = out.with_suffix(".cpp")
    out.parent.mkdir(parents=True, exist_ok=True)
    src.write_text(f"""#include <cstdint>
#include <chrono>
extern "C" {{
// Seconds per call of f(a, b, c) over iters calls through the pointer; each
// result feeds the next call's first argument, so calls do not overlap.
double bench3(int64_t (*f)(int64_t, int64_t, int64_t), int64_t iters, int64_t a, int64_t b, int64_t c) {{
    const auto t0 = std::chrono::steady_clock::now();
    for (int64_t i = 0; i < iters; ++i) a = f(a, b, c);
    __asm__ volatile("" : : "r"(a));
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - t0;
    return elapsed.count() / (double)iters;
}}
int64_t empty1(int64_t n) {{ return n; }}
int64_t empty3(int64_t a, int64_t, int64_t) {{ return a; }}
int64_t sum_loop(int64_t n) {{
    int64_t acc = 0;
    for (int64_t i = 0; i < n; ++i) {{
        acc += i;
        __asm__ volatile("" : "+r"(acc));
    }}
    return acc;
}}
int64_t sum_closed_form(int64_t n) {{
    int64_t acc = 0;
    for (int64_t i = 0; i < n; ++i) acc += i;
    return acc;
}}
int64_t muladd(int64_t n) {{
    uint64_t x = 1;
    for (int64_t i = 0; i < n; ++i) x = x * {A}ull + {B}ull;
    return (int64_t)x;
}}
int64_t expr(int64_t a_, int64_t b_, int64_t c_) {{
    const uint64_t sa = (uint64_t)a_, sb = (uint64_t)b_, sc = (uint64_t)c_;
{expr_body}
}}
}}
""")
    subprocess.run(["g++", "-std=c++20", "-O2", "-Wall", "-Wextra", "-shared", "-fPIC", str(src), "-o", str(out)],
                   check=True)
    lib = ctypes.CDLL(str(out))
    funcs = {}
    for name, argc in [("empty1", 1), ("empty3", 3), ("sum_loop", 1), ("sum_closed_form", 1), ("muladd", 1),
                       ("expr", 3)]:
        f = getattr(lib, name)
        f.argtypes, f.restype = [ctypes.c_int64] * argc, ctypes.c_int64
        funcs[name] = f
    funcs["bench3"] = lib.bench3
    funcs["bench3"].argtypes = [ctypes.c_void_p] + [ctypes.c_int64] * 4
    funcs["bench3"].restype = ctypes.c_double
    return funcs


def calls_for(stmt, seconds=0.05):
    """How many calls of stmt take about `seconds`."""
    number, _ = timeit.Timer(stmt).autorange()  # at least 0.2 s
    per_call = timeit.timeit(stmt, number=number) / number
    return max(1, int(seconds / per_call))


def best(stmt, number=None):
    number = number or calls_for(stmt)
    return min(timeit.repeat(stmt, number=number, repeat=REPEATS)) / number


def net(stmt, empty):
    """Seconds per call of stmt minus seconds per call of empty, measured in
    alternation (best of REPEATS each) so that both see the same machine."""
    n_stmt, n_empty = calls_for(stmt), calls_for(empty)
    t_stmt = t_empty = float("inf")
    for _ in range(REPEATS):
        t_stmt = min(t_stmt, timeit.timeit(stmt, number=n_stmt) / n_stmt)
        t_empty = min(t_empty, timeit.timeit(empty, number=n_empty) / n_empty)
    return t_stmt - t_empty


def main():
    expr_prog, expr_c = expression()
    c = build_c(expr_c)
    jit = {name: te.phase3_compile(ref.encode(prog)) for name, prog in
           [("empty", EMPTY), ("sum", SUM), ("muladd", MULADD), ("expr", expr_prog)]}
    n_args, e_args = [N], [0x1234567, -987654321, 42]

    # Same answers on both sides (and from the Python model for the expression).
    checks = [("sum", jit["sum"].execute_int(n_args), c["sum_loop"](N), N * (N - 1) // 2),
              ("muladd", jit["muladd"].execute_int(n_args), c["muladd"](N), c["muladd"](N)),
              ("expr", jit["expr"].execute_int(e_args), c["expr"](*e_args), ref.run(expr_prog, e_args))]
    for name, got_jit, got_c, want in checks:
        if not got_jit == got_c == want:
            print(f"MISMATCH {name}: full path {got_jit}, g++ {got_c}, expected {want}")
            sys.exit(1)

    print(f"{engine_origin()}; g++ -O2 through ctypes")
    print(f"code size: sum {jit['sum'].code_size()} B, muladd {jit['muladd'].code_size()} B, "
          f"expr {jit['expr'].code_size()} B ({len(expr_prog) - 1} instructions)")
    print()
    empty_jit1 = lambda: jit["empty"].execute_int(n_args)  # noqa: E731
    empty_jit3 = lambda: jit["empty"].execute_int(e_args)  # noqa: E731
    empty_c1 = lambda: c["empty1"](N)  # noqa: E731
    empty_c3 = lambda: c["empty3"](*e_args)  # noqa: E731
    ov_jit1, ov_jit3, ov_c1, ov_c3 = map(best, (empty_jit1, empty_jit3, empty_c1, empty_c3))
    print(f"call overhead (empty kernel): binding {ov_jit1 * 1e9:6.1f} ns (1 arg) {ov_jit3 * 1e9:6.1f} ns (3 args); "
          f"ctypes {ov_c1 * 1e9:6.1f} ns (1 arg) {ov_c3 * 1e9:6.1f} ns (3 args)")
    print()
    print(f"{'computation':<34}{'full path':>12}{'g++ -O2':>12}{'ratio':>9}")
    rows = [
        ("sum loop, ns/iteration", lambda: jit["sum"].execute_int(n_args), empty_jit1,
         lambda: c["sum_loop"](N), empty_c1, N),
        ("multiply-add loop, ns/iteration", lambda: jit["muladd"].execute_int(n_args), empty_jit1,
         lambda: c["muladd"](N), empty_c1, N),
    ]
    for name, f_jit, e_jit, f_c, e_c, per in rows:
        t_jit = net(f_jit, e_jit) / per * 1e9
        t_c = net(f_c, e_c) / per * 1e9
        ratio = f"{t_jit / t_c:8.2f}x" if t_c > 0 else "     n/a"
        print(f"{name:<34}{t_jit:>12.3f}{t_c:>12.3f}{ratio}")
    iters = 1_000_000
    ptr = {name: ctypes.cast(c[name], ctypes.c_void_p) for name in ("expr", "empty3")}
    samples = {"jit": [], "jit0": [], "c": [], "c0": []}
    for _ in range(3 * REPEATS):  # alternate, keep the best of each
        samples["jit"].append(jit["expr"].benchmark(e_args, iters))
        samples["jit0"].append(jit["empty"].benchmark(e_args, iters))
        samples["c"].append(c["bench3"](ptr["expr"], iters, *e_args))
        samples["c0"].append(c["bench3"](ptr["empty3"], iters, *e_args))
    best_of = {k: min(v) * 1e9 for k, v in samples.items()}
    t_jit, t_c = best_of["jit"] - best_of["jit0"], best_of["c"] - best_of["c0"]
    print(f"{'30-op expression, ns/call':<34}{t_jit:>12.3f}{t_c:>12.3f}{t_jit / t_c:8.2f}x   (native loops; "
          f"empty kernel {best_of['jit0']:.1f} / {best_of['c0']:.1f} ns)")
    plain = net(lambda: c["sum_closed_form"](N), empty_c1) / N * 1e9
    print(f"(g++ -O2 sum loop without the asm barrier: {plain:.3f} ns/iteration)")
    print("target: loops within 2x of g++ -O2 (ratio <= 2)")


if __name__ == "__main__":
    main()
