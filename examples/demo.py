"""Tarquel demo: compile traces to native code, run them, check them against
Python and numpy, and time one loop against both.

    scripts/demo.sh                  (installs, builds, runs this)
    .venv/bin/python examples/demo.py

Traces are written with trace_builder.py (docs/traces.md explains them).
"""
import json
import math
import sys
import timeit

import numpy as np

import _tarquel_core as core
import tarquel_engine as te
from trace_builder import Trace, addresses

failures = []


def check(what, got, want):
    ok = got == want if not isinstance(want, np.ndarray) else np.array_equal(got, want)
    if not ok:
        failures.append(what)
    return "ok" if ok else f"MISMATCH (expected {want})"


def best_seconds(fn, number):
    return min(timeit.repeat(fn, number=number, repeat=5)) / number


def time_text(seconds):
    return f"{seconds * 1e3:.2f} ms" if seconds >= 1e-3 else f"{seconds * 1e6:.0f} us"


print(f"Host: {te.detect_isa()}, vector width {te.vec_width()} floats, {te.num_cores()} cores")
print()

# ---- 1. A loop, and its speed ------------------------------------------------------
# sum of i * i for i < n, n in slot 0
squares = Trace(params=1)
squares.load_i64(1, 0)                # i = 0
squares.load_i64(2, 0)                # acc = 0
squares.load_i64(3, 1)                # one = 1
squares.label("loop")
squares.binop(4, "lt", 1, 0)          # cond = i < n
squares.jump_if_false(4, "done")
squares.binop(5, "mul", 1, 1)         # sq = i * i
squares.binop(2, "add", 2, 5)         # acc += sq
squares.binop(1, "add", 1, 3)         # i += 1
squares.jump("loop")
squares.label("done")
squares.ret(2)

kernel = squares.compile()
print(f"1. A loop (sum of i*i for i < n): {kernel.instr_count()} instructions compiled into "
      f"{kernel.code_size()} bytes of x86-64")
for n in (10, 1000, 1_000_000):
    got = kernel.execute_int([n])
    print(f"   n = {n:>9}: {got:>20}  {check(f'squares {n}', got, sum(i * i for i in range(n)))}")

n = 1_000_000
t_jit = best_seconds(lambda: kernel.execute_int([n]), 20)
# numpy gets the same input, n, and builds its range as part of the work
t_np = best_seconds(lambda: int(np.dot(seq := np.arange(n, dtype=np.int64), seq)), 20)
t_py = best_seconds(lambda: sum(i * i for i in range(n)), 1)
print(f"   speed, n = {n}: tarquel {time_text(t_jit)}, numpy (arange + dot) {time_text(t_np)}, "
      f"pure Python {time_text(t_py)}  -> {t_np / t_jit:.1f}x numpy, {t_py / t_jit:.0f}x Python")
print()

# ---- 2. A float loop ------------------------------------------------------------------
# sum of 1 / (i * i) for i in 1..n tends to pi^2 / 6; the integer i * i
# converts to double where it meets the float 1.0.
basel = Trace(params=1)
basel.load_i64(1, 1)                  # i = 1
basel.load_i64(3, 1)                  # one = 1
basel.load_f64(4, 1.0)
basel.load_f64(5, 0.0)                # acc = 0.0
basel.label("loop")
basel.binop(6, "lt", 0, 1)            # done = n < i
basel.jump_if_true(6, "done")
basel.binop(7, "mul", 1, 1)           # sq = i * i (integer)
basel.binop(8, "div", 4, 7)           # term = 1.0 / sq
basel.binop(5, "add", 5, 8)           # acc += term
basel.binop(1, "add", 1, 3)
basel.jump("loop")
basel.label("done")
basel.ret(5)
steps = 100_000
run = json.loads(te.phase3_compile_and_run(basel.build(), [steps], 1))
want = math.fsum(1.0 / (i * i) for i in range(1, steps + 1))
print(f"2. A float loop: sum of 1/i^2 for i <= {steps} = {run['result']:.12f} ({run['result_type']}; "
      f"pi^2/6 = {math.pi ** 2 / 6:.12f})  {check('basel', round(run['result'], 12), round(want, 12))}")
print()

# ---- 3. A tensor kernel over buffers passed as arguments -----------------------------
size = 100_000
add = Trace(params=3)                 # slots 0, 1, 2: addresses of a, b, out
add.tensor_binop(2, "add", 0, 1, "f32", [size])
add.ret_void()
try:
    add_kernel = add.compile()
    rng = np.random.default_rng(7)
    results = []
    for _ in range(3):                # compiled once, run on three sets of arrays
        a, b = rng.random((2, size), dtype=np.float32)
        out = np.empty(size, dtype=np.float32)
        add_kernel.execute_int(addresses(a, b, out))
        results.append(check("tensor add", out, a + b))
    print(f"3. A tensor kernel (out = a + b, {size} f32 elements, buffers as arguments): compiled once, "
          f"run on 3 array sets: {', '.join(results)}")
except RuntimeError as e:
    print(f"3. A tensor kernel: this build refuses tensor instructions ({e}); skipped")
print()

# ---- 4. The _tarquel_core road ------------------------------------------------------
trace = core.serialize_instructions([
    ("binop", 2, "add", 0, 1),        # a + b
    ("binop", 3, "sub", 0, 1),        # a - b
    ("binop", 4, "mul", 2, 3),        # (a + b) * (a - b)
    ("return", 4),
])
compiled = core.phase3_compile(trace, 2)
got = core.phase3_execute_int(compiled["kernel_id"], [7, 3])
print(f"4. _tarquel_core: serialize_instructions -> phase3_compile (kernel_id {compiled['kernel_id']}, "
      f"{compiled['code_size']} bytes, {compiled['backend']}) -> phase3_execute_int: (7+3)*(7-3) = {got}  "
      f"{check('core road', got, 40)}")
print()

# ---- 5. The tracing JIT: a trace moving up its tiers as it grows hot -------------------
# (a + b) * (a - b), recorded once; the 100th call recompiles it with the loop
# optimiser, the 1000th through the SSA compiler. The result never changes.
hot = te.TracingJitKernel(Trace(params=2).binop(2, "add", 0, 1).binop(3, "sub", 0, 1).binop(4, "mul", 2, 3)
                          .ret(4).build())
print(f"5. The tracing JIT: {hot.name()}, {hot.instruction_count()} instructions")
results = set()
for call in range(1, 1001):
    results.add(hot.execute_int([call, 3]) - (call * call - 9))
    if call in (1, 99, 100, 999, 1000):
        print(f"   after call {call:>4}: {hot.trace_tier():<15} hotness {hot.trace_hotness():>4}, "
              f"{hot.code_size()} bytes of code")
print(f"   every call gave (a+b)*(a-b): {check('tracing JIT tiers', results, {0})}")
print()

print("More: docs/traces.md (writing traces), bench/ (benchmarks), tarquel_engine.jit_info().")
if failures:
    print("FAILED:", ", ".join(failures))
    sys.exit(1)
