"""Tarquel demo: compile a small trace to native code, run it, and show what
the engine found on this machine."""
import json
import struct

import tarquel_engine


def load_i64(dst, value):
    return struct.pack("<BHq", 0x01, dst, value)


def binop(dst, op, lhs, rhs):
    return struct.pack("<BHBHH", 0x10, dst, op, lhs, rhs)


def jump_if_false(cond, offset):
    return struct.pack("<BHi", 0x31, cond, offset)


def jump(offset):
    return struct.pack("<Bi", 0x30, offset)


def ret(src):
    return struct.pack("<BH", 0x70, src)


ADD, MUL, LT = 0, 2, 12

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
print(tarquel_engine.jit_info(), end="")
