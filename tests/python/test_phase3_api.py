"""The baseline translator's Python face: Phase3JitKernel, Phase3CompiledKernel
and the phase3_* and jit_bench_* functions."""
import inspect
import json
import math
import struct

import pytest

import tarquel_engine as te
from trace_wire import (ADD, COS, DIV, EQ, LT, MAX, MUL, NE, NOT, BITNOT, REM, SIGMOID, SIN, SQRT, SUM_LOOP, binop,
                        jump, jump_if_false, jump_if_true, load_bool, load_f32, load_f64, load_i32, load_i64, move,
                        nop, ret, ret_void, trace, unop)

import _tarquel_core as core

I64_MIN, I64_MAX = -(2**63), 2**63 - 1
UNSUPPORTED = "Unsupported op: {}. Supported: add, sub, mul, div, rem, bitand, bitor, bitxor, shl, shr"
NO_FULL_PATH = "Failed to translate to native code via phase3_jit"


def wrap(x):
    x &= 2**64 - 1
    return x - 2**64 if x >= 2**63 else x


def tdiv(a, b):
    q = abs(a) // abs(b)
    return wrap(q if (a < 0) == (b < 0) else -q)


def trem(a, b):
    return wrap(a - tdiv(a, b) * b) if not (a == I64_MIN and b == -1) else 0


OPS = {
    "add": lambda a, b: wrap(a + b),
    "sub": lambda a, b: wrap(a - b),
    "mul": lambda a, b: wrap(a * b),
    "div": tdiv,
    "rem": trem,
    "bitand": lambda a, b: a & b,
    "bitor": lambda a, b: a | b,
    "bitxor": lambda a, b: a ^ b,
    "shl": lambda a, b: wrap(a << (b % 64)),
    "shr": lambda a, b: a >> (b % 64),  # arithmetic
}
PAIRS = [(2, 3), (2**40, 5), (-7, 2), (7, -2), (I64_MAX, 1), (I64_MIN, -1), (I64_MIN, 1), (-1, 65), (-(2**40), 3)]


def compile_or_skip(code, param_count=None):
    """Compiles a trace the stencil road does not take; skips while the full
    path is not built."""
    try:
        return te.phase3_compile(code, param_count)
    except RuntimeError as e:
        if str(e) == NO_FULL_PATH:
            pytest.skip("trace needs the full path")
        raise


# ---------------------------------------------------------------- Phase3JitKernel


@pytest.mark.parametrize("op", sorted(OPS))
def test_operator_kernels_compute_64_bit_results(op):
    k = te.Phase3JitKernel(op, 0)
    assert k.op_name() == op
    for a, b in PAIRS:
        assert k.execute_int(a, b) == OPS[op](a, b), (op, a, b)
        assert k.execute_int(b=b, a=a) == OPS[op](a, b)


def test_add_of_wide_values_is_not_truncated():
    assert te.Phase3JitKernel("add", 0).execute_int(2**40, 5) == 2**40 + 5


@pytest.mark.parametrize("op", ["div", "rem"])
def test_zero_divisor_raises_and_the_kernel_stays_usable(op):
    k = te.Phase3JitKernel(op, 0)
    for _ in range(3):
        with pytest.raises(RuntimeError, match="DivisionByZero"):
            k.execute_int(1, 0)
    assert k.execute_int(7, 2) == OPS[op](7, 2)
    with pytest.raises(RuntimeError, match="DivisionByZero"):
        k.benchmark_int(1, 0, 10)


def test_add_kernel_code_bytes():
    # mov rax,[rdi]; mov rcx,[rdi+8]; add rax,rcx; mov [rdi],rax; mov rax,[rdi]; ret; ret
    expected = ("48 8b 87 00 00 00 00 48 8b 8f 08 00 00 00 48 01 c8 48 89 87 00 00 00 00 "
                "48 8b 87 00 00 00 00 c3 c3")
    k = te.Phase3JitKernel("add", 0)
    assert k.dump_code() == expected
    assert k.code_size() == 33
    assert k.verify_integrity() is True


@pytest.mark.parametrize("op", ["pow", "ADD", "add ", "", "ne"])
def test_unsupported_operator(op):
    with pytest.raises(ValueError) as e:
        te.Phase3JitKernel(op, 0)
    assert str(e.value) == UNSUPPORTED.format(op)


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda: te.Phase3JitKernel("add", -1), OverflowError, None),
        (lambda: te.Phase3JitKernel(1, 0), TypeError, "argument 'op'"),
        (lambda: te.Phase3JitKernel("add"), TypeError, "missing 1 required positional argument: '_n'"),
        (lambda: te.Phase3JitKernel("add", 0, 1), TypeError, "takes 2 positional arguments but 3 were given"),
        (lambda: te.Phase3JitKernel("add", 0).execute_int(2**63, 0), OverflowError, None),
        (lambda: te.Phase3JitKernel("add", 0).execute_int(1, 2, 3), TypeError, None),
        (lambda: te.Phase3JitKernel("add", 0).benchmark_int(1, 2, -1), OverflowError, None),
        (lambda: te.Phase3JitKernel("add", 0).benchmark_int(1, 2, 0), ValueError, None),
        (lambda: te.Phase3JitKernel("add", 0).code_size(1), TypeError, None),
    ],
)
def test_jit_kernel_argument_errors(call, exc, message):
    with pytest.raises(exc) as e:
        call()
    if message:
        assert message in str(e.value)


def test_jit_kernel_keywords_and_benchmark():
    k = te.Phase3JitKernel(op="mul", _n=7)
    assert k.execute_int(a=6, b=7) == 42
    t = k.benchmark_int(6, 7, iters=50)
    assert isinstance(t, float) and t >= 0.0


def test_jit_kernel_class_docs_and_signatures():
    cls = te.Phase3JitKernel
    assert cls.__doc__ == "JIT-compiled kernel using the phase3 JIT backend"
    assert str(inspect.signature(cls)) == "(op, _n)"
    for name, sig in [("execute_int", "(a, b)"), ("benchmark_int", "(a, b, iters)"), ("code_size", "()"),
                      ("dump_code", "()"), ("verify_integrity", "()"), ("op_name", "()")]:
        method = getattr(cls, name)
        assert method.__text_signature__ == "($self" + (", " + sig[1:] if sig != "()" else ")")
        assert method.__doc__ is None


# ---------------------------------------------------------------- phase3_compile


@pytest.mark.parametrize(
    "code, exc, message",
    [
        (b"", ValueError, "No instructions provided"),
        ([], ValueError, "No instructions provided"),
        (b"\x07", ValueError, "Failed to deserialize instruction at offset 0"),
        (load_i64(0, 1) + b"\x70", ValueError, "Failed to deserialize instruction at offset 11"),
        (load_i64(0, 1)[:-1], ValueError, "Failed to deserialize instruction at offset 0"),
        ("\x71", TypeError, "Can't extract `str` to `Vec`"),
        ([0x71, 256], OverflowError, None),
        (7, TypeError, None),
        (trace(jump(5), ret(0)), RuntimeError, NO_FULL_PATH),      # target beyond n
        (trace(jump(-2), ret(0)), RuntimeError, NO_FULL_PATH),     # target below 0
    ],
)
def test_compile_refusals(code, exc, message):
    with pytest.raises(exc) as e:
        te.phase3_compile(code)
    if message:
        assert message in str(e.value)


@pytest.mark.parametrize("param_count, exc", [(65536, OverflowError), (-1, OverflowError), ("2", TypeError)])
def test_param_count_range(param_count, exc):
    with pytest.raises(exc):
        te.phase3_compile(trace(load_i64(0, 1), ret(0)), param_count)
    with pytest.raises(exc):
        te.phase3_compile_and_run(trace(load_i64(0, 1), ret(0)), [], param_count=param_count)


def test_compiled_kernel_metadata():
    code = trace(load_i64(0, 42), ret(0))
    for given, expected in [((), 0), ((None,), 0), ((3,), 3), ((65535,), 65535)]:
        k = te.phase3_compile(code, *given)
        assert (k.instr_count(), k.param_count(), k.name()) == (2, expected, "phase3_kernel")
        assert k.verify_integrity() is True
        assert k.execute_int([]) == 42
    assert te.phase3_compile(serialized_instrs=bytearray(code), param_count=1).execute_int(args=()) == 42
    assert te.phase3_compile(list(code)).execute_int([]) == 42


def test_compiled_kernel_has_no_constructor():
    with pytest.raises(TypeError) as e:
        te.Phase3CompiledKernel()
    assert str(e.value) == "No constructor defined for Phase3CompiledKernel"
    assert te.Phase3CompiledKernel.__doc__ == (
        "A compiled Phase3 JIT kernel that can be executed multiple times.\n"
        "Created by `phase3_compile()`, executed by `phase3_execute()`.")
    assert te.Phase3CompiledKernel.__text_signature__ is None


def test_compiled_kernel_method_docs():
    cls = te.Phase3CompiledKernel
    docs = {
        "execute_int": ("($self, args)", "Execute the compiled kernel with integer arguments"),
        "execute_float": ("($self, args)", "Execute the compiled kernel with float arguments"),
        "benchmark": ("($self, args, iters)", "Benchmark the compiled kernel"),
        "code_size": ("($self)", "Get the code size in bytes"),
        "verify_integrity": ("($self)", "Verify code integrity via FNV-1a checksum"),
        "dump_code": ("($self)", "Dump the first bytes of generated machine code as hex"),
        "name": ("($self)", "Get the kernel name"),
        "param_count": ("($self)", "Number of parameters"),
        "instr_count": ("($self)", "Number of instructions compiled"),
    }
    for name, (sig, doc) in docs.items():
        assert getattr(cls, name).__text_signature__ == sig
        assert getattr(cls, name).__doc__ == doc
    assert [n for n in cls.__dict__ if not n.startswith("__")] == list(docs)


@pytest.mark.parametrize(
    "name, doc",
    [
        ("phase3_compile", "Compile a sequence of serialized instructions via the phase3 JIT backend.\n"
                           "Returns a Phase3CompiledKernel that can be executed multiple times.\n\n"
                           "This is the direct path to the phase3_jit compiler (iced-x86 code generation),\n"
                           "bypassing the tracing JIT layer. Use this for maximum control over compilation."),
        ("phase3_execute", "Execute a previously compiled Phase3 JIT kernel with integer arguments.\n"
                           "Returns the result as an i64."),
        ("phase3_compile_and_run", "Compile and run a sequence of serialized instructions via the phase3 JIT\n"
                                   "backend in one step. Returns a JSON string with the result and metadata.\n\n"
                                   "This is the convenience function that combines phase3_compile + "
                                   "phase3_execute."),
        ("jit_bench_int", "JIT compile a simple integer operation and benchmark it"),
        ("jit_bench_loop", "JIT compile a loop kernel (e.g., sum 0..N) and benchmark"),
    ],
)
def test_function_docstrings(name, doc):
    assert getattr(te, name).__doc__ == doc


# ---------------------------------------------------------------- running traces


@pytest.mark.parametrize(
    "code, args, expected",
    [
        (trace(binop(0, ADD, 0, 1), ret(0)), [2**40, 5], 2**40 + 5),
        (trace(load_i64(0, 2**40), ret(0)), [], 2**40),
        (trace(load_i64(0, -(2**40)), ret(0)), [], -(2**40)),
        (trace(load_i32(0, -1), ret(0)), [], -1),
        (trace(load_i32(0, 7), nop(), ret(0)), [], 7),
        (trace(load_bool(0, True), ret(0)), [], 1),
        (trace(move(1, 0), ret(1)), [I64_MIN], I64_MIN),
        (trace(unop(0, NOT, 0), ret(0)), [5], 0),     # Not is logical
        (trace(unop(0, NOT, 0), ret(0)), [0], 1),
        (trace(binop(2, LT, 0, 1), ret(2)), [-3, 2], 1),
        (trace(binop(2, EQ, 0, 1), ret(2)), [4, 5], 0),
        (trace(binop(0, DIV, 0, 1), ret(0)), [I64_MIN, -1], I64_MIN),
        (trace(binop(0, REM, 0, 1), ret(0)), [-7, 3], -1),
        (trace(ret_void()), [], 0),
        (trace(load_i64(0, 9)), [], 0),                                   # falls off the end
        (trace(load_i64(0, 9), jump_if_true(0, 1), ret(0)), [], 0),       # jumps to n
        (trace(load_i64(0, 0), jump_if_true(0, 1), ret(0)), [], 0),
        (trace(jump(0), load_i64(0, 3), ret(0)), [], 3),                  # offset 0: the next one
        (trace(binop(0, ADD, 0, 1), ret(0)), [1], 1),                     # missing arguments read 0
        (trace(binop(0, ADD, 0, 1), ret(0)), [1, 2] + [9] * 100, 3),      # extra ones are ignored
    ],
)
def test_stencil_road_results(code, args, expected):
    k = te.phase3_compile(code, 2)
    assert k.execute_int(args) == expected
    assert te.phase3_execute(k, args) == expected


@pytest.mark.parametrize("value", [2**40 + 1, -1, 0, I64_MIN])
def test_execute_float_of_an_integer_result_converts_it(value):
    k = te.phase3_compile(trace(load_i64(0, value), ret(0)))
    assert k.execute_float([]) == float(value)


@pytest.mark.parametrize("n", [0, 1, 10, 100_000, -5])
def test_loop_with_backward_jump(n):
    k = te.phase3_compile(SUM_LOOP, 1)
    expected = n * (n - 1) // 2 if n > 0 else 0
    assert k.execute_int([n]) == expected   # 100_000 gives more than 2^31
    assert json.loads(te.phase3_compile_and_run(SUM_LOOP, [n], 1))["result"] == expected


def test_division_by_zero_in_a_trace():
    k = te.phase3_compile(trace(binop(0, DIV, 0, 1), ret(0)), 2)
    with pytest.raises(RuntimeError, match="DivisionByZero"):
        k.execute_int([1, 0])
    with pytest.raises(RuntimeError, match="DivisionByZero"):
        te.phase3_execute(k, [1, 0])
    with pytest.raises(RuntimeError, match="DivisionByZero"):
        te.phase3_compile_and_run(trace(binop(0, REM, 0, 1), ret(0)), [1, 0], 2)
    assert k.execute_int([9, 2]) == 4


class IntSub(int):
    pass


class Indexable:
    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


SUM_TEN = trace(*[binop(0, ADD, 0, k) for k in range(1, 10)], ret(0))


@pytest.mark.parametrize(
    "args, expected",
    [
        ([3, 4], 7),
        ((3, 4), 7),
        (list(range(1, 9)), 36),                 # eight plain ints
        (tuple(range(1, 11)), 55),               # more than eight
        (list(range(1, 11)) + [100] * 30, 55),   # extra ones ignored
        ([True, 2], 3),
        ([IntSub(5), 1], 6),
        ([Indexable(4), 1], 5),
        ([1] * 8 + [Indexable(2)], 10),
        ([I64_MAX, 1], I64_MIN),                 # wraps
        ([I64_MIN, 0], I64_MIN),
        (range(1, 4), 6),                        # any sequence
    ],
)
def test_integer_argument_forms(args, expected):
    k = te.phase3_compile(SUM_TEN, 10)
    assert k.execute_int(args) == expected
    assert te.phase3_execute(k, args) == expected
    assert k.execute_int(args=args) == expected


@pytest.mark.parametrize(
    "args, exc",
    [
        ([2**63, 1], OverflowError),
        ([1, I64_MIN - 1], OverflowError),
        ([1] * 9 + [2**64], OverflowError),
        ([1, 2.0], TypeError),
        ((1, None), TypeError),
        ([1] * 9 + ["1"], TypeError),
        ("12", TypeError),
    ],
)
def test_integer_argument_errors_do_not_depend_on_length(args, exc):
    k = te.phase3_compile(SUM_TEN, 10)
    with pytest.raises(exc):
        k.execute_int(args)
    with pytest.raises(exc):
        te.phase3_execute(k, args)
    assert k.execute_int([1, 2]) == 3  # nothing left behind


def test_dump_code_shows_at_most_64_bytes():
    small = te.phase3_compile(trace(ret_void()))  # xor eax, eax; ret; then the closing ret
    assert small.dump_code() == "31 c0 c3 c3" and small.code_size() == 4
    big = te.phase3_compile(trace(*[load_i64(i, i) for i in range(20)], ret(0)))
    assert big.code_size() > 64
    text = big.dump_code()
    assert len(text) == 191 and all(len(b) == 2 for b in text.split(" "))


@pytest.mark.parametrize(
    "call, exc",
    [
        (lambda k: k.execute_int("12"), TypeError),
        (lambda k: k.execute_int([1, "2"]), TypeError),
        (lambda k: k.execute_int([2**63]), OverflowError),
        (lambda k: k.execute_int(5), TypeError),
        (lambda k: k.execute_float(["x"]), TypeError),
        (lambda k: k.benchmark([1, 2], 0), ValueError),
        (lambda k: k.benchmark([1, 2], -1), OverflowError),
        (lambda k: te.phase3_execute(None, [1]), TypeError),
        (lambda k: te.phase3_execute(te.Phase3JitKernel("add", 0), [1, 2]), TypeError),
        (lambda k: te.phase3_execute(k), TypeError),
    ],
)
def test_execution_argument_errors(call, exc):
    k = te.phase3_compile(trace(binop(0, ADD, 0, 1), ret(0)), 2)
    with pytest.raises(exc):
        call(k)


def test_benchmark_returns_seconds_per_call():
    k = te.phase3_compile(trace(binop(0, ADD, 0, 1), ret(0)), 2)
    t = k.benchmark([1, 2], 100)
    assert isinstance(t, float) and 0.0 <= t < 1.0


# ---------------------------------------------------------------- compile_and_run


@pytest.mark.parametrize(
    "code, args, param_count, result, kind",
    [
        (trace(binop(0, ADD, 0, 1), ret(0)), [2**40, 5], 2, 2**40 + 5, "I64"),
        (trace(load_i32(0, 7), ret(0)), [], None, 7, "I32"),
        (trace(binop(2, LT, 0, 1), ret(2)), [1, 2], 2, 1, "I32"),
        (trace(load_i64(0, -3), ret(0)), [], 0, -3, "I64"),
        (trace(ret_void()), [], None, 0, "I32"),
    ],
)
def test_compile_and_run_json(code, args, param_count, result, kind):
    text = te.phase3_compile_and_run(code, args, param_count)
    k = te.phase3_compile(code, param_count)
    pc = param_count or 0
    assert text == (f'{{"result": {result}, "result_type": "{kind}", "code_size": {k.code_size()}, '
                    f'"instr_count": {k.instr_count()}, "param_count": {pc}, "integrity": true}}')
    assert json.loads(text)["result"] == result


@pytest.mark.parametrize("value, text", [
    (1e23, "100000000000000000000000"),  # shortest digits, not the binary value's 99999999999999991611392
    (-1.5e30, "-1500000000000000000000000000000"), (0.1, "0.1"), (2.5e-7, "0.00000025"), (3.0, "3"),
    (-0.0, "-0"),
])
def test_compile_and_run_writes_floats_in_their_shortest_digits(value, text):
    doc = te.phase3_compile_and_run(trace(load_f64(0, value), ret(0)), [])
    assert doc.startswith(f'{{"result": {text}, "result_type": "F64", ')
    # An integral value reads back as an int, whose float is the value.
    assert float(json.loads(doc)["result"]) == value


def test_compile_and_run_messages():
    with pytest.raises(ValueError, match="^No instructions provided$"):
        te.phase3_compile_and_run(b"", [])
    with pytest.raises(RuntimeError) as e:
        te.phase3_compile_and_run(trace(jump(7)), [])
    assert str(e.value) == "Failed to translate to native code"
    with pytest.raises(TypeError):
        te.phase3_compile_and_run(trace(ret_void()), "ab")


# ---------------------------------------------------------------- float results (full path)


@pytest.mark.parametrize(
    "value, as_int",
    [(1.5, 1), (-2.75, -2), (1e300, OverflowError), (-math.inf, OverflowError), (math.nan, ValueError),
     (-(2.0**63), I64_MIN), (2.0**63, OverflowError)],
)
def test_float_results_at_the_boundary(value, as_int):
    k = compile_or_skip(trace(load_f64(0, value), ret(0)))
    got = k.execute_float([])
    assert got == value or (math.isnan(value) and math.isnan(got))
    if isinstance(as_int, type):
        with pytest.raises(as_int):
            k.execute_int([])
    else:
        assert k.execute_int([]) == as_int
    doc = json.loads(te.phase3_compile_and_run(trace(load_f64(0, value), ret(0)), []))
    assert doc["result_type"] == "F64"
    assert float(doc["result"]) == value or (math.isnan(value) and math.isnan(doc["result"]))


# A slot's entry value: a parameter's is its argument, an integer writer where
# it is read; any other slot starts at zero, which is no writer, so a float
# accumulator needs no initial load.
ACC = trace(load_f64(1, 0.5), binop(2, ADD, 2, 1), ret(2))
READ_THEN_LOAD = trace(move(5, 0), load_f64(0, 2.0), load_f64(1, 3.0), binop(2, MUL, 0, 1), ret(2))


@pytest.mark.parametrize(
    "code, param_count, args, result, kind",
    [(ACC, 0, [], 0.5, "F64"),
     (ACC, 3, [0, 0, 0], 4602678819172646912, "I64"),        # slot 2 a parameter: an integer slot
     (READ_THEN_LOAD, 0, [], 6.0, "F64"),
     (READ_THEN_LOAD, 1, [5], 1.3835058055282164e19, "F64")],  # slot 0 a parameter: read as an integer
    ids=["accumulator", "accumulator parameter", "read then loaded", "parameter read then loaded"],
)
def test_entry_values(code, param_count, args, result, kind):
    run = json.loads(te.phase3_compile_and_run(code, args, param_count))
    assert (float(run["result"]), run["result_type"]) == (float(result), kind)  # JSON has no exponent
    for compile_ in (te.phase3_compile, te.phase3_compile_ssa):
        assert compile_(code, param_count).execute_float(args) == float(result)
    for compile_ in (core.phase3_compile, core.phase3_compile_ssa):
        assert core.phase3_execute_f64(compile_(code, param_count)["kernel_id"], args) == float(result)


# Classes settle in rounds over all slots at once, whatever the order of the
# instructions: a slot whose writers disagree is an integer, a float function
# of an integer gives F64, and slots fed only by unknown operands read as
# integers once nothing else moves.
COS_OF_BITS = math.cos(float(struct.unpack("<I", struct.pack("<f", 0.5))[0]))


@pytest.mark.parametrize(
    "code, result, kind",
    [(trace(load_f32(1, .5), unop(2, COS, 1), load_i64(1, 3), move(3, 1), ret(2)), COS_OF_BITS, "F64"),
     (trace(load_i64(1, 3), move(3, 1), load_f32(1, .5), unop(2, COS, 1), ret(2)), COS_OF_BITS, "F64"),
     (trace(binop(2, ADD, 0, 1), unop(0, SQRT, 2), unop(2, SIN, 0), ret(2)), 0.0, "F64"),
     (trace(unop(1, SIGMOID, 0), binop(1, MAX, 1, 0), move(0, 1), ret(0)), 4602678819172646912, "I64")],
    ids=["float load first", "integer load first", "float functions in a cycle", "sigmoid then integer max"],
)
def test_classes_of_writers_that_disagree(code, result, kind):
    run = json.loads(te.phase3_compile_and_run(code, [], 0))
    assert (run["result"], run["result_type"]) == (result, kind)
    for compile_ in (te.phase3_compile, te.phase3_compile_ssa):
        k = compile_(code, 0)
        assert k.execute_float([]) == float(result)
        if kind == "I64":
            assert k.execute_int([]) == result
    for compile_ in (core.phase3_compile, core.phase3_compile_ssa):
        kernel = compile_(code, 0)["kernel_id"]
        assert core.phase3_execute_f64(kernel, []) == float(result)
        if kind == "I64":
            assert core.phase3_execute_int(kernel, []) == result


def test_float_operations_do_not_take_the_stencil_road():
    # Integer stencils would add the bit patterns; the sum is 3.75.
    k = compile_or_skip(trace(load_f64(0, 1.5), load_f64(1, 2.25), binop(0, ADD, 0, 1), ret(0)))
    assert k.execute_float([]) == 3.75


def test_operations_without_stencils_need_the_full_path():
    k = compile_or_skip(trace(binop(2, NE, 0, 1), unop(3, BITNOT, 2), ret(3)), 2)
    assert k.execute_int([1, 2]) == -2


# ---------------------------------------------------------------- benchmark functions


def test_jit_bench_int_report():
    text = te.jit_bench_int("mul", 6, 7, 10)
    head, time = text.rsplit(" time=", 1)
    code_size = te.Phase3JitKernel("mul", 0).code_size()
    assert head == f"op=mul a=6 b=7 result=42 code_size={code_size} iters=10"
    assert time.endswith("ns/iter")
    number = time[: -len("ns/iter")]
    assert number.split(".")[1].isdigit() and len(number.split(".")[1]) == 2
    assert te.jit_bench_int(op="add", a=2**40, b=5, iters=1).split()[3] == f"result={2**40 + 5}"


@pytest.mark.parametrize(
    "args, exc, message",
    [
        (("pow", 1, 2, 10), ValueError, "Unknown op: pow"),
        (("add", 1, 2, 0), ValueError, None),
        (("add", 1, 2, -1), OverflowError, None),
        (("div", 1, 0, 10), RuntimeError, "DivisionByZero"),
        ((1, 1, 2, 10), TypeError, None),
    ],
)
def test_jit_bench_int_errors(args, exc, message):
    with pytest.raises(exc) as e:
        te.jit_bench_int(*args)
    if message:
        assert message in str(e.value)


@pytest.mark.parametrize("n, m", [(1, 1), (10, 10), (50, 50), (100, 50), (2**62, 50)])
def test_jit_bench_loop_report(n, m):
    text = te.jit_bench_loop(n, 3)
    expected = m * (m - 1) // 2
    fields = dict(f.split("=", 1) for f in text.split()[1:])
    assert text.startswith("loop_sum ")
    assert (fields["n"], fields["result"], fields["expected"], fields["correct"], fields["iters"]) == (
        str(n), str(expected), str(expected), "true", "3")
    assert int(fields["code_size"]) > 0 and fields["time"].endswith("ns/iter")


@pytest.mark.parametrize("n", [0, -1, I64_MIN])
def test_jit_bench_loop_without_terms(n):
    assert te.jit_bench_loop(n, 5) == f"loop_sum n={n} result=0 expected=0 correct=true iters=5 time=0ns/iter"


@pytest.mark.parametrize("args, exc", [((10, 0), ValueError), ((10, -1), OverflowError), ((2**63, 1), OverflowError)])
def test_jit_bench_loop_errors(args, exc):
    with pytest.raises(exc):
        te.jit_bench_loop(*args)


def test_demo_runs_and_agrees_with_python():
    import os
    import pathlib
    import re
    import subprocess
    import sys

    demo = pathlib.Path(__file__).resolve().parents[2] / "examples" / "demo.py"
    out = subprocess.run([sys.executable, str(demo)], capture_output=True, text=True, check=True,
                         env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}).stdout
    # The demo exits 1 on a result that differs from Python or numpy.
    assert "MISMATCH" not in out and out.count(" ok") >= 7
    assert re.search(r"speed, n = 1000000: tarquel [\d.]+ [mu]s, numpy \(arange \+ dot\) [\d.]+ [mu]s, "
                     r"pure Python [\d.]+ [mu]s", out)
    assert out.startswith(f"Host: {te.detect_isa()}, vector width {te.vec_width()} floats, {te.num_cores()} cores")
