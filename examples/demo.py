"""Tarquel demo: compile small traces to native code (an integer loop, a
float loop, an element-wise add over two numpy arrays), run them, and show
what the engine found on this machine."""
import json
import math

import numpy as np

import tarquel_engine
from trace_builder import binop, jump, jump_if_false, jump_if_true, load_f64, load_i64, ret, ret_void, tensor_binop


ADD, MUL, DIV, LT = 0, 2, 3, 12
F64 = 10

# sum of i * i for i in 0..n-1, with n in slot 0 (a jump back makes the loop)
trace = b"".join([
    load_i64(1, 0),            # i = 0
    load_i64(2, 0),            # acc = 0
    load_i64(3, 1),            # one = 1
    binop(4, LT, 1, 0),        # loop: cond = i < n
    jump_if_false(4, 4),       #   done when not
    binop(5, MUL, 1, 1),       #   sq = i * i
    binop(2, ADD, 2, 5),       #   acc += sq
    binop(1, ADD, 1, 3),       #   i += 1
    jump(-6),                  #   back to loop
    ret(2),
])

kernel = tarquel_engine.phase3_compile(trace, param_count=1)
print(f"compiled {kernel.instr_count()} instructions into {kernel.code_size()} bytes of x86-64")
print("first bytes:", kernel.dump_code()[:47], "...")
print("integrity:", kernel.verify_integrity())
for n in (10, 1000, 2_000_000):
    print(f"sum of squares below {n}: {kernel.execute_int([n])}  (Python: {sum(i * i for i in range(n))})")

print("one-shot run:", json.loads(tarquel_engine.phase3_compile_and_run(trace, [100], 1)))
print("add kernel: 2**40 + 5 =", tarquel_engine.Phase3JitKernel("add", 0).execute_int(2**40, 5))
print()

# A float loop: sum of 1 / (i * i) for i in 1..n tends to pi^2 / 6.
n = 100_000
basel = b"".join([
    load_i64(1, 1),            # i = 1
    load_i64(2, n),            # n
    load_i64(3, 1),            # one = 1
    load_f64(4, 1.0),          # 1.0
    load_f64(5, 0.0),          # acc = 0.0
    binop(6, LT, 2, 1),        # loop: done = n < i
    jump_if_true(6, 5),        #   leave when done
    binop(7, MUL, 1, 1),       #   sq = i * i (integer)
    binop(8, DIV, 4, 7),       #   term = 1.0 / sq (the integer converts to double)
    binop(5, ADD, 5, 8),       #   acc += term
    binop(1, ADD, 1, 3),       #   i += 1
    jump(-7),                  #   back to loop
    ret(5),
])
k = tarquel_engine.phase3_compile(basel)
print(f"float loop: sum of 1/i^2 for i <= {n} = {k.execute_float([]):.12f} "
      f"(Python {sum(1.0 / (i * i) for i in range(1, n + 1)):.12f}, pi^2/6 = {math.pi ** 2 / 6:.12f})")

# A tensor kernel: c = a + b over two numpy arrays, the trace holding their addresses.
a = np.arange(8, dtype=np.float64)
b = np.full(8, 0.5)
c = np.zeros(8)
add_arrays = b"".join([
    load_i64(0, a.ctypes.data), load_i64(1, b.ctypes.data), load_i64(2, c.ctypes.data),
    tensor_binop(2, ADD, 0, 1, F64, [8]),
    ret_void(),
])
try:
    tarquel_engine.phase3_compile(add_arrays).execute_int([])
    print("tensor add:", a, "+", b, "=", c, "(numpy agrees)" if np.array_equal(c, a + b) else "(NUMPY DIFFERS)")
except RuntimeError as e:
    print(f"tensor add: this build refuses tensor instructions ({e}); skipped")
print()
print(tarquel_engine.jit_info(), end="")
