"""Traces that only the full translator takes (floats, loops with reductions,
math helpers, operations without stencils), run through every phase-3 entry of
both modules and compared with the Python model in scalar_ref."""
import json
import math
import os
import pathlib
import random
import struct
import subprocess
import sys

import pytest

import _tarquel_core as core
import tarquel_engine as te
import scalar_ref as ref
from scalar_ref import I64_MAX, I64_MIN, DivisionByZero, encode
from trace_wire import (ABS, ADD, AND, BITAND, BITNOT, BITOR, BITXOR, COS, DIV, EQ, EXP, F32, F64, FLOORDIV, GE,
                        GT, LE, LOG, LT, MAX, MIN, MUL, NE, NEG, NOT, OR, REM, RELU, SHL, SHR, SIGMOID, SIN, SQRT,
                        SUB, TANH, binop, jump, jump_if_true, load_f64, load_i64, move, ret, tensor_binop, trace)

NO_FULL_PATH = "Failed to translate to native code via phase3_jit"
HERE = pathlib.Path(__file__).resolve().parent


def as_double(i):
    """The double whose bits are the integer i: what execute_float places in a slot."""
    return struct.unpack("<d", struct.pack("<q", i))[0]


def same(got, expected):
    if isinstance(expected, float):
        return isinstance(got, float) and (got == expected or (math.isnan(got) and math.isnan(expected)))
    return got == expected


def check_everywhere(prog, args, expected):
    """Runs the program through every entry that compiles or runs a trace and
    compares each answer with `expected` (an int, a float or DivisionByZero).
    phase3_compile is called without param_count: the full path loads every
    slot read before it is written, so the arguments are seen."""
    code = encode(prog)
    k = te.phase3_compile(code)
    k_counted = te.phase3_compile(code, len(args))
    kid = core.phase3_compile(code)["kernel_id"]
    float_args = [as_double(a) for a in args] if all(0 <= a < 2**52 for a in args) else None

    if expected is DivisionByZero:
        runs = [lambda: k.execute_int(args), lambda: te.phase3_execute(k, args),
                lambda: k_counted.execute_int(args), lambda: te.phase3_compile_and_run(code, args),
                lambda: core.phase3_execute_int(kid, args), lambda: k.benchmark(args, 3)]
        if float_args is not None:
            runs += [lambda: k.execute_float(float_args), lambda: core.phase3_execute_f64(kid, float_args)]
        for run in runs:
            with pytest.raises(RuntimeError, match="DivisionByZero"):
                run()
        return

    doc = json.loads(te.phase3_compile_and_run(code, args))
    if isinstance(expected, float):
        assert same(float(doc["result"]), expected), doc
        assert doc["result_type"] == "F64", doc
        as_int = (ValueError if math.isnan(expected) else OverflowError if not -(2.0**63) <= expected < 2.0**63
                  else int(expected))
    else:
        assert doc["result"] == expected and doc["result_type"] in ("I64", "I32"), doc
        as_int = expected
    as_float = float(expected)

    if isinstance(as_int, type):
        with pytest.raises(as_int):
            k.execute_int(args)
    else:
        assert k.execute_int(args) == as_int
        assert te.phase3_execute(k, args) == as_int
        assert k_counted.execute_int(args) == as_int
        assert core.phase3_execute_int(kid, args) == as_int
    if float_args is not None:
        assert same(k.execute_float(float_args), as_float)
        assert same(core.phase3_execute_f64(kid, float_args), as_float)
    assert k.verify_integrity() is True and core.phase3_verify(kid) is True
    assert k.instr_count() == len(prog) and k.name() == "phase3_kernel" and k.param_count() == 0


def counted_loop(n_slot, body, setup=(), result=2):
    """setup; i = 0; while i < n: body; i += 1; return result.
    Slots: 1 i, 9 one, 10 cond; the body must not touch them."""
    head = [("i64", 1, 0), ("i64", 9, 1), *setup]
    loop = [("bin", 10, LT, 1, n_slot), ("jf", 10, len(body) + 2), *body, ("bin", 1, ADD, 1, 9),
            ("jmp", -(len(body) + 4))]
    return head + loop + [("ret", result)]


# slot 2 accumulates; slot 0 holds n
SUM_LE = [("i64", 1, 0), ("i64", 2, 2**40), ("i64", 3, 1), ("bin", 4, SUB, 0, 3),
          ("bin", 5, LE, 1, 4), ("jf", 5, 3), ("bin", 2, ADD, 2, 1), ("bin", 1, ADD, 1, 3), ("jmp", -5),
          ("ret", 2)]
F_SUM = counted_loop(0, [("bin", 2, ADD, 2, 3)], setup=[("f64", 2, 0.0), ("f64", 3, 0.25)])
F_INT_SUM = counted_loop(0, [("bin", 2, ADD, 2, 1)], setup=[("f64", 2, 0.5)])   # int i converted
MULADD = counted_loop(0, [("bin", 2, MUL, 2, 3), ("bin", 2, ADD, 2, 4)], setup=[("i64", 2, 1), ("i64", 3, 3),
                                                                                ("i64", 4, 7)])
FACT = counted_loop(0, [("bin", 2, MUL, 2, 5), ("bin", 5, ADD, 5, 9)], setup=[("i64", 2, 1), ("i64", 5, 1)])
HORNER = counted_loop(0, [("bin", 2, MUL, 2, 3), ("bin", 2, ADD, 2, 4)],
                      setup=[("f64", 2, 0.0), ("f64", 3, 0.5), ("f64", 4, 1.0)])
EXP_SUM = counted_loop(0, [("bin", 6, MUL, 1, 3), ("un", 7, EXP, 6), ("bin", 2, ADD, 2, 7)],
                       setup=[("f64", 2, 0.0), ("f64", 3, -0.125)])
MAX_SCAN = counted_loop(0, [("bin", 6, MUL, 1, 3), ("bin", 6, BITXOR, 6, 4), ("bin", 2, MAX, 2, 6)],
                        setup=[("i64", 2, I64_MIN), ("i64", 3, 0x9E3779B97F4A7C15 - 2**64), ("i64", 4, 12345)])
DIV_DOWN = counted_loop(0, [("bin", 6, SUB, 5, 1), ("bin", 7, DIV, 3, 6), ("bin", 2, ADD, 2, 7)],
                        setup=[("i64", 2, 0), ("i64", 3, 1000), ("i64", 5, 4)])  # 1000 / (4 - i)

CASES = [
    # name, program, args, expected (checked against the model first)
    ("f64 arithmetic", [("f64", 0, 1.5), ("f64", 1, 2.25), ("f64", 2, 4.0), ("bin", 1, MUL, 1, 2),
                        ("bin", 0, ADD, 0, 1), ("ret", 0)], [], 10.5),
    ("f64 division by zero is infinite", [("f64", 0, -1.0), ("f64", 1, 0.0), ("bin", 2, DIV, 0, 1), ("ret", 2)],
     [], -math.inf),
    ("f32 arithmetic widens", [("f32", 0, 1.5), ("f32", 1, 0.25), ("bin", 2, SUB, 0, 1), ("ret", 2)], [], 1.25),
    ("f32 neg keeps single precision", [("f32", 0, 3.0), ("un", 1, NEG, 0), ("ret", 1)], [], -3.0),
    ("int parameter with f64", [("f64", 2, 0.5), ("bin", 3, MUL, 0, 2), ("ret", 3)], [7], 3.5),
    ("exp", [("f64", 0, 1.0), ("un", 1, EXP, 0), ("ret", 1)], [], math.e),
    ("sin", [("f64", 0, 0.5), ("un", 1, SIN, 0), ("ret", 1)], [], math.sin(0.5)),
    ("cos log sqrt tanh", [("f64", 0, 2.0), ("un", 1, COS, 0), ("un", 2, LOG, 0), ("un", 3, SQRT, 0),
                           ("un", 4, TANH, 0), ("bin", 1, ADD, 1, 2), ("bin", 1, ADD, 1, 3), ("bin", 1, ADD, 1, 4),
                           ("ret", 1)], [], math.cos(2.0) + math.log(2.0) + math.sqrt(2.0) + math.tanh(2.0)),
    ("sigmoid of zero", [("f64", 0, 0.0), ("un", 1, SIGMOID, 0), ("ret", 1)], [], 0.5),
    ("exp of an integer parameter", [("un", 1, EXP, 0), ("ret", 1)], [2], math.exp(2.0)),
    ("f32 exp", [("f32", 0, 1.0), ("un", 1, EXP, 0), ("ret", 1)], [], ref.f32(math.e)),
    ("f64 relu and abs", [("f64", 0, -1.5), ("un", 1, RELU, 0), ("un", 2, ABS, 0), ("bin", 3, ADD, 1, 2),
                          ("ret", 3)], [], 1.5),
    ("integer relu", [("un", 1, RELU, 0), ("ret", 1)], [2**40 * -1], 0),
    ("nan comparisons", [("f64", 0, math.nan), ("f64", 1, 1.0), ("bin", 2, LT, 0, 1), ("bin", 3, GE, 0, 1),
                         ("bin", 4, EQ, 0, 0), ("bin", 5, NE, 0, 0), ("i64", 6, 2), ("bin", 7, MUL, 5, 6),
                         ("bin", 7, ADD, 7, 2), ("bin", 7, ADD, 7, 3), ("bin", 7, ADD, 7, 4), ("ret", 7)], [], 2),
    ("nan min", [("f64", 0, math.nan), ("f64", 1, 1.0), ("bin", 2, MIN, 1, 0), ("ret", 2)], [], math.nan),
    ("signed min and max", [("bin", 2, MIN, 0, 1), ("bin", 3, MAX, 0, 1), ("bin", 4, SUB, 3, 2), ("ret", 4)],
     [-1, 5], 6),
    ("arithmetic shr", [("bin", 2, SHR, 0, 1), ("un", 3, BITNOT, 2), ("ret", 3)], [-16, 33], 0),
    ("shl count modulo 64", [("bin", 2, SHL, 0, 1), ("bin", 3, GT, 2, 0), ("bin", 2, ADD, 2, 3), ("ret", 2)],
     [3, 65], 7),
    ("logical and or", [("bin", 2, AND, 0, 1), ("bin", 3, OR, 0, 1), ("bin", 4, BITAND, 0, 1),
                        ("i64", 9, 4), ("bin", 5, SHL, 3, 9), ("bin", 5, BITOR, 5, 2),
                        ("bin", 5, BITOR, 5, 4), ("ret", 5)], [1, 2], 17),
    ("div min by -1", [("bin", 2, DIV, 0, 1), ("un", 3, BITNOT, 2), ("un", 3, BITNOT, 3), ("ret", 3)],
     [I64_MIN, -1], I64_MIN),
    ("rem min by -1", [("bin", 2, REM, 0, 1), ("bin", 2, GE, 2, 2), ("bin", 3, REM, 0, 1), ("ret", 3)],
     [I64_MIN, -1], 0),
    ("floor division", [("bin", 2, FLOORDIV, 0, 1), ("ret", 2)], [-7, 2], -4),
    ("floor division of min by -1", [("bin", 2, FLOORDIV, 0, 1), ("ret", 2)], [I64_MIN, -1], I64_MIN),
    ("remainder sign", [("bin", 2, REM, 0, 1), ("un", 2, ABS, 2), ("bin", 3, REM, 0, 1), ("bin", 2, SUB, 3, 2),
                        ("ret", 2)], [-7, 3], -2),
    ("division by a constant", [("i64", 1, 7), ("bin", 2, DIV, 0, 1), ("bin", 3, REM, 0, 1), ("bin", 2, MAX, 2, 3),
                                ("ret", 2)], [-100], -2),
    ("division by zero", [("bin", 2, DIV, 0, 1), ("un", 2, BITNOT, 2), ("ret", 2)], [1, 0], DivisionByZero),
    ("remainder by zero", [("bin", 2, REM, 0, 1), ("un", 2, BITNOT, 2), ("ret", 2)], [1, 0], DivisionByZero),
    ("floor division by zero", [("bin", 2, FLOORDIV, 0, 1), ("ret", 2)], [I64_MIN, 0], DivisionByZero),
    ("division by a constant zero", [("i64", 1, 0), ("bin", 2, DIV, 0, 1), ("bin", 2, MAX, 2, 0), ("ret", 2)],
     [5], DivisionByZero),
    ("zero divisor reached in a loop", DIV_DOWN, [4], 1000 // 4 + 1000 // 3 + 1000 // 2 + 1000),
    ("zero divisor reached in a loop", DIV_DOWN, [5], DivisionByZero),
    ("64-bit sum, Le loop", SUM_LE, [3000], 2**40 + 3000 * 2999 // 2),
    ("64-bit sum, Le loop, no iterations", SUM_LE, [0], 2**40),
    ("64-bit value after a loop", SUM_LE[:-1] + [("i64", 6, 2**40 + 3), ("bin", 6, ADD, 6, 2), ("ret", 6)], [10],
     2**41 + 3 + 45),
    ("f64 reduction loop", F_SUM, [1000], 250.0),
    ("int induction into f64", F_INT_SUM, [100], 0.5 + 4950),
    ("multiply-add recurrence wraps", MULADD, [100], ref.run(MULADD, [100])),
    ("factorial wraps", FACT, [25], ref.wrap(math.factorial(25))),
    ("f64 horner loop", HORNER, [60], 2.0 - 2.0**-59),
    ("exp in a loop", EXP_SUM, [40], sum(math.exp(-0.125 * i) for i in range(40))),
    ("signed max scan", MAX_SCAN, [500], ref.run(MAX_SCAN, [500])),
    ("return from inside a loop", counted_loop(0, [("bin", 6, GT, 1, 3), ("jf", 6, 1), ("ret", 1)],
                                               setup=[("i64", 3, 2)]), [5], 3),
    ("fall off the end after a loop", counted_loop(0, [("bin", 2, MAX, 2, 1)], setup=[("i64", 2, 0)])[:-1],
     [10], 0),
]


@pytest.mark.parametrize("name, prog, args, expected", CASES, ids=[c[0] for c in CASES])
def test_full_path_results_everywhere(name, prog, args, expected):
    model = ref.run(prog, args) if expected is not DivisionByZero else None
    if expected is DivisionByZero:
        with pytest.raises(DivisionByZero):
            ref.run(prog, args)
    elif isinstance(expected, float) and not math.isnan(expected):
        assert model == pytest.approx(expected, rel=1e-15)
        expected = model
    else:
        assert same(model, expected)
    check_everywhere(prog, args, expected)


def test_loop_sums_past_32_bits():
    prog = [("i64", 2, 0) if ins[:2] == ("i64", 2) else ins for ins in SUM_LE]
    k = te.phase3_compile(encode(prog))
    assert [k.execute_int([n]) for n in (100_000, 2**17)] == [n * (n - 1) // 2 for n in (100_000, 2**17)]


def test_kernel_stays_usable_after_division_by_zero():
    k = te.phase3_compile(encode(DIV_DOWN))
    for _ in range(3):
        with pytest.raises(RuntimeError, match="DivisionByZero"):
            k.execute_int([5])
        assert k.execute_int([2]) == 1000 // 4 + 1000 // 3


@pytest.mark.parametrize(
    "prog",
    [
        [("bin", 2, MAX, 0, 1), ("ret", 2)],                                 # params 0 and 1 only read
        [("bin", 2, LE, 0, 1), ("jf", 2, 1), ("mov", 0, 1), ("ret", 0)],     # param 0 read, then written
        [("i64", 2, 0), ("bin", 3, GT, 0, 2), ("jf", 3, 3), ("bin", 2, ADD, 2, 1),   # 0 and 1 carried in a loop
         ("bin", 0, SUB, 0, 3), ("jmp", -5), ("ret", 2)],
        [("bin", k + 1, MAX, k, k + 1) for k in range(9)] + [("ret", 9)],  # ten parameters
    ],
)
def test_default_param_count_sees_the_arguments(prog):
    args = [3, 11, 7, -2, 40, 5, 9, 1, 8, 6]
    expected = ref.run(prog, args)
    code = encode(prog)
    assert te.phase3_compile(code).execute_int(args) == expected
    assert json.loads(te.phase3_compile_and_run(code, args))["result"] == expected
    assert core.phase3_execute_int(core.phase3_compile(code)["kernel_id"], args) == expected


def test_copies_between_parameter_slots_read_the_source():
    """A copy from one argument slot into a lower one, then returned: the
    copied value, whatever param_count says, on both modules. The Max keeps
    the trace on the full path; the float-constant traces are the first
    reproductions."""
    args = [10, 11, 12, 13, 14, 15, 16, 17]
    wrong = []
    for params in range(9):
        for d in range(8):
            for s in range(8):
                if d == s:
                    continue
                code = encode([("bin", 9, MAX, 0, 1), ("mov", d, s), ("ret", d)])
                got = (te.phase3_compile(code, params).execute_int(args),
                       core.phase3_execute_int(core.phase3_compile(code, params)["kernel_id"], args))
                if got != (args[s], args[s]):
                    wrong.append((params, d, s, got))
    assert wrong == []
    for code, params, argv, expected in [
        (load_f64(15, 1e10) + move(5, 7) + ret(5), 8, args, 17),
        (load_f64(3, 1.0) + move(0, 1) + ret(0), 3, [5, 9, 0], 9),
    ]:
        assert te.phase3_compile(code, params).execute_int(argv) == expected
        assert core.phase3_execute_int(core.phase3_compile(code, params)["kernel_id"], argv) == expected


def test_parameter_traffic_matches_the_model():
    """Random copies and operations that read and overwrite parameter slots in
    any order, param_count 0..12 with an argument in every slot, a float
    constant somewhere so the trace takes the full path; both modules."""
    rng = random.Random(0x9A7)
    mismatches = []
    for i in range(300):
        params = rng.randint(0, 12)
        top = max(params, 3)
        prog = []
        for _ in range(rng.randint(1, 8)):
            d, s = rng.randrange(top), rng.randrange(top)
            r = rng.random()
            if r < 0.6:
                prog.append((rng.choice(["mov", "st", "ld"]), d, s))
            elif r < 0.9:
                prog.append(("bin", d, rng.choice(ref.INT_OPS), rng.choice([d, s]), s))
            else:
                prog.append(("un", d, NEG, s))
        prog.insert(rng.randint(0, len(prog)), ("f64", top + 1, 1.5))
        # Half return what the first copy or operation wrote.
        prog.append(("ret", prog[0][1] if rng.random() < 0.5 and prog[0][0] != "f64" else rng.randrange(top)))
        args = [rng.choice(ref.INT_CONSTS) for _ in range(params)]
        try:
            expected = ref.run(prog, args + [0] * (top - params))
        except DivisionByZero:
            continue
        code = encode(prog)
        got = (te.phase3_compile(code, params).execute_int(args),
               core.phase3_execute_int(core.phase3_compile(code, params)["kernel_id"], args))
        if got != (expected, expected):
            mismatches.append((i, params, prog, args, expected, got))
    assert not mismatches, "\n".join(map(repr, mismatches[:3]))


def test_code_that_outgrows_the_buffer_fails_the_compile():
    def chain(n):  # s0 := s0 * s1 + s2, n times: nothing folds, nothing is dead
        return [("bin", 3, MAX, 1, 1)] + [("bin", 0, (MUL, ADD)[i % 2], 0, 1 + i % 2) for i in range(n)] + [("ret", 0)]
    small = chain(2000)
    assert te.phase3_compile(encode(small)).execute_int([3, 5, 7]) == ref.run(small, [3, 5, 7])
    big = encode(chain(60_000))   # at least 3 bytes of code per operation: beyond 128 KiB
    with pytest.raises(RuntimeError) as e:
        te.phase3_compile(big)
    assert str(e.value) == NO_FULL_PATH
    with pytest.raises(RuntimeError) as e:
        te.phase3_compile_and_run(big, [1, 2, 3])
    assert str(e.value) == "Failed to translate to native code"
    with pytest.raises(RuntimeError):
        core.phase3_compile(big)
    assert te.phase3_compile(encode(small)).execute_int([1, 1, 1]) == ref.run(small, [1, 1, 1])


LONG_LOOPS = """
import struct, sys, time
import _tarquel_core as core, tarquel_engine as te
from trace_wire import ADD, LT, NE, binop, jump_if_true, load_i64, ret

def chain(links, branching):
    # s10 := s11 + s11; s11 := s10 + s10 ... (branching) or s10 := s11 + s3 ...
    # (linear), in a loop whose condition compares the chain's end with the counter.
    body = b"".join(binop(10, ADD, 11, 11 if branching else 3) if j % 2 == 0 else
                    binop(11, ADD, 10, 10 if branching else 3) for j in range(links))
    return (load_i64(9, 0) + binop(9, NE, 9, 9) + load_i64(2, 0) + load_i64(3, 1) + body
            + binop(2, ADD, 2, 3) + binop(5, LT, 11, 2) + jump_if_true(5, -(links + 3)) + ret(11))

faces = {"phase3_compile": lambda c: te.phase3_compile(c, 2),
         "phase3_compile_ssa": lambda c: te.phase3_compile_ssa(c, 2),
         "core.phase3_compile": lambda c: core.phase3_compile(c, 2),
         "core.phase3_compile_ssa": lambda c: core.phase3_compile_ssa(c, 2)}
for links, branching in [(32, True), (200_000, False), (60_000, False)]:
    code = chain(links, branching)
    for name, compile in faces.items():
        try:
            compile(code)
            outcome = "compiled"
        except RuntimeError as e:
            outcome = str(e)
        print(links, name, outcome, flush=True)
"""


def test_long_loop_chains_compile_or_are_refused_without_ending_the_interpreter():
    """A loop condition that compares the counter with the end of a chain of
    operations: the loop analysis once searched such chains branching at every
    link (a 40-instruction trace took half a minute) and recursing once per
    link (200,000 links overflowed the stack). In a child with a time limit."""
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}
    proc = subprocess.run([sys.executable, "-c", LONG_LOOPS], capture_output=True, text=True, env=env, timeout=90)
    assert proc.returncode == 0, f"child ended with {proc.returncode}\n{proc.stdout}\n{proc.stderr[-2000:]}"
    refused = {"phase3_compile": NO_FULL_PATH, "phase3_compile_ssa": "Failed to compile via SSA path",
               "core.phase3_compile": "phase3_jit translate failed",
               "core.phase3_compile_ssa": "phase3_jit SSA compilation failed"}
    want = [f"32 {face} compiled" for face in refused]
    want += [f"{links} {face} {text}" for links in (200_000, 60_000) for face, text in refused.items()]
    assert proc.stdout.splitlines() == want


F_HEAD = load_f64(0, 1.0)


@pytest.mark.parametrize(
    "code, exc, message",
    [
        (F_HEAD + b"\x07", ValueError, "Failed to deserialize instruction at offset 11"),
        (F_HEAD + load_f64(1, 2.0)[:-1], ValueError, "Failed to deserialize instruction at offset 11"),
        (F_HEAD + struct.pack("<BHBHH", 0x10, 1, 22, 0, 0), ValueError, "offset 11"),     # BinOp code 22
        (F_HEAD + struct.pack("<BHBH", 0x11, 1, 12, 0), ValueError, "offset 11"),         # UnOp code 12
        (F_HEAD + tensor_binop(0, ADD, 0, 0, 13, [4]), ValueError, "offset 11"),          # dtype 13
        (F_HEAD + tensor_binop(0, ADD, 0, 0, F64, [4])[:-1], ValueError, "offset 11"),
        (F_HEAD + binop(1, 21, 0, 0) + ret(1), RuntimeError, NO_FULL_PATH),               # code 21
        (F_HEAD + binop(1, REM, 0, 0) + ret(1), RuntimeError, NO_FULL_PATH),              # no float remainder
        (F_HEAD + binop(1, SHL, 0, 0) + ret(1), RuntimeError, NO_FULL_PATH),
        (F_HEAD + b"\x91" + bytes(6) + ret(0), RuntimeError, NO_FULL_PATH),               # MatMul
        (F_HEAD + b"\x81" + bytes(14) + ret(0), RuntimeError, NO_FULL_PATH),              # Call
        (F_HEAD + b"\x33" + bytes(42) + ret(0), RuntimeError, NO_FULL_PATH),              # carried-only kind
        (F_HEAD + load_i64(65535, 1) + ret(0), RuntimeError, NO_FULL_PATH),               # slot 65535
        (F_HEAD + jump(2) + ret(0), RuntimeError, NO_FULL_PATH),                          # target beyond n
        (F_HEAD + jump(-3) + ret(0), RuntimeError, NO_FULL_PATH),                         # target below 0
        (F_HEAD + load_i64(1, 2) + binop(2, GT, 1, 1) + b"\x31\x02\x00\x01\x00\x00\x00" + ret(0) + ret(1),
         RuntimeError, NO_FULL_PATH),                                                     # float and int returns
    ],
)
def test_full_path_refusals(code, exc, message):
    with pytest.raises(exc) as e:
        te.phase3_compile(code)
    assert message in str(e.value)
    with pytest.raises(exc):
        te.phase3_compile_and_run(code, [])


def test_full_path_kernel_methods():
    code = encode(F_SUM)
    k = te.phase3_compile(code, 1)
    assert (k.instr_count(), k.param_count(), k.name()) == (len(F_SUM), 1, "phase3_kernel")
    assert k.code_size() > 0 and k.verify_integrity() is True
    dump = k.dump_code()
    assert len(dump.split(" ")) == min(64, k.code_size()) and all(len(b) == 2 for b in dump.split(" "))
    t = k.benchmark([1000], 20)
    assert isinstance(t, float) and 0.0 <= t < 1.0
    assert k.execute_float([as_double(8)]) == 2.0
    doc = json.loads(te.phase3_compile_and_run(code, [8], 1))
    assert doc == {"result": 2.0, "result_type": "F64", "code_size": k.code_size(), "instr_count": len(F_SUM),
                   "param_count": 1, "integrity": True}
    info = te.jit_compile_info().split("\n")
    assert info[0] == "Tarquel JIT Engine (phase3_jit + tracing_jit)" and info[-1] == "L1d: 32KB"
    assert len(info) == 12 and info[3] in ("AVX2: true", "AVX2: false")


# ---------------------------------------------------------------- seeded random programs

def test_random_programs_match_the_model():
    rng = random.Random(0x7A1)
    mismatches = []
    for i in range(1000):
        prog = ref.random_program(rng)
        args = [rng.choice(ref.INT_CONSTS) for _ in range(ref.PARAMS)]
        try:
            expected = ref.run(prog, args)
        except DivisionByZero:
            expected = DivisionByZero
        code = encode(prog)
        try:
            got = json.loads(te.phase3_compile_and_run(code, args))["result"]
        except RuntimeError as e:
            got = DivisionByZero if "DivisionByZero" in str(e) else e
        if isinstance(expected, float) and isinstance(got, (int, float)) and got is not DivisionByZero:
            got = float(got)
        # F32 functions may differ from the model in the last place of a float
        ok = same(got, expected) or (isinstance(expected, float) and isinstance(got, float)
                                     and got == pytest.approx(expected, rel=1e-5))
        if not ok:
            mismatches.append((i, prog, args, expected, got))
    assert not mismatches, "\n".join(map(repr, mismatches[:3]))


# ---------------------------------------------------------------- tensor instructions


@pytest.mark.parametrize("dtype, np_type", [(F32, "float32"), (F64, "float64")])
@pytest.mark.parametrize("op", [ADD, SUB, MUL, DIV])
def test_tensor_binop_matches_numpy(dtype, np_type, op):
    np = pytest.importorskip("numpy")
    n = 1001
    a = np.linspace(-3, 7, n).astype(np_type)
    b = np.linspace(0.5, 2, n).astype(np_type)
    c = np.full(n, -99, dtype=np_type)
    code = trace(load_i64(0, a.ctypes.data), load_i64(1, b.ctypes.data), load_i64(2, c.ctypes.data),
                 tensor_binop(2, op, 0, 1, dtype, [n]), ret(0))
    try:
        k = te.phase3_compile(code)
    except RuntimeError as e:
        assert str(e) == NO_FULL_PATH
        pytest.skip("tensor instructions are refused by this build")
    k.execute_int([])
    expected = {ADD: np.add, SUB: np.subtract, MUL: np.multiply, DIV: np.divide}[op](a, b)
    assert np.array_equal(c, expected)


@pytest.mark.parametrize("face", ["phase3_compile", "phase3_compile_ssa"])
@pytest.mark.parametrize("module", [te, core])
def test_division_in_a_loop_stops_after_the_tensor_write_before_it(module, face):
    """out := a + b, then s7 := s3 / s4 with s4 = 0, in a loop: the division is
    invariant, but its zero divisor must stop the run after the first write,
    not before it (a division hoisted out of the loop loses the write)."""
    np = pytest.importorskip("numpy")
    n = 4
    code = trace(load_i64(5, 2), load_i64(6, -1), tensor_binop(2, ADD, 0, 1, F64, [n]), binop(7, DIV, 3, 4),
                 binop(5, ADD, 5, 6), jump_if_true(5, -4), ret(7))
    a, b, out = np.arange(n, dtype=float), np.ones(n), np.zeros(n)
    args = [a.ctypes.data, b.ctypes.data, out.ctypes.data, 10, 0]
    compiled = getattr(module, face)(code, 5)
    with pytest.raises(RuntimeError, match="DivisionByZero"):
        if module is te:
            compiled.execute_int(args)
        else:
            core.phase3_execute_int(compiled["kernel_id"], args)
    assert out.tolist() == [1.0, 2.0, 3.0, 4.0]


# ---------------------------------------------------------------- fuzz in a child interpreter


def test_wire_fuzz_never_kills_the_interpreter(tmp_path):
    """Random bytes and mutated valid traces go through the wire reader,
    compile and run in a child interpreter; the child must end normally."""
    last = tmp_path / "last_case.hex"
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}
    proc = subprocess.run([sys.executable, str(HERE / "fullpath_fuzz_child.py"), "0x5EED", "10", str(last)],
                          capture_output=True, text=True, env=env, timeout=120)
    case = last.read_text().strip() if last.exists() else "(none)"
    assert proc.returncode == 0, f"child ended with {proc.returncode}; last case: {case}\n{proc.stderr[-2000:]}"
    stats = dict(item.split("=") for item in proc.stdout.split())
    assert int(stats["compiled"]) > 200 and int(stats["ran"]) > 200, proc.stdout


DEEP_NESTS = """
import array, sys
import _tarquel_core as core, tarquel_engine as te
from trace_wire import ADD, SUB, binop, jump, jump_if_false, load_i64, ret

def nest(depth):
    # Loops nested `depth` deep, each run once: counter s(10 + d) := 1, tested
    # at the top, lowered by s2 = 1 at the bottom; the innermost body adds 1
    # to s1, which the list returns.
    inner = lambda d: 2 + 4 * (depth - d - 1)  # a level's body and counter update
    code = [load_i64(1, 0), load_i64(2, 1)]
    for d in range(depth):
        code += [load_i64(10 + d, 1), jump_if_false(10 + d, inner(d) + 1)]
    code.append(binop(1, ADD, 1, 2))
    for d in reversed(range(depth)):
        code += [binop(10 + d, SUB, 10 + d, 2), jump(-(inner(d) + 2))]
    return b"".join(code + [ret(1)])

out, arg = array.array("d", [0.0]), array.array("d", [0.0])
faces = {"phase3_compile": lambda c: te.phase3_compile(c, 1).execute_int([0]),
         "phase3_compile_ssa": lambda c: te.phase3_compile_ssa(c, 1).execute_int([0]),
         "core.phase3_compile": lambda c: core.phase3_execute_int(core.phase3_compile(c, 1)["kernel_id"], [0]),
         "core.phase3_compile_ssa":
             lambda c: core.phase3_execute_int(core.phase3_compile_ssa(c, 1)["kernel_id"], [0]),
         "core.trace_jit_execute": lambda c: core.trace_jit_execute(
             c, [arg.buffer_info()[0]], out.buffer_info()[0], 1, 1)["success"]}
for depth in (6600, 20000):
    code = nest(depth)
    for name, run in faces.items():
        print(depth, name, run(code), flush=True)
"""


def test_deep_loop_nests_compile_and_run():
    """Loops nested 6,600 and 20,000 deep (26k and 80k instructions): the
    class analysis's liveness once took about one sweep of its blocks-by-slots
    table per level (12 s at 6,600 levels, with the interpreter lock held).
    Each loop runs once, so the innermost body adds 1 once: the nest returns
    1. In a child with a time limit far above what the compiles take."""
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}
    proc = subprocess.run([sys.executable, "-c", DEEP_NESTS], capture_output=True, text=True, env=env, timeout=30)
    assert proc.returncode == 0, f"child ended with {proc.returncode}\n{proc.stdout}\n{proc.stderr[-2000:]}"
    want = [f"{depth} {face} 1" for depth in (6600, 20000)
            for face in ("phase3_compile", "phase3_compile_ssa", "core.phase3_compile", "core.phase3_compile_ssa")]
    got = [line for line in proc.stdout.splitlines() if "trace_jit_execute" not in line]
    assert got == want
    assert [line for line in proc.stdout.splitlines() if "trace_jit_execute" in line] == \
        [f"{depth} core.trace_jit_execute True" for depth in (6600, 20000)]
