"""The SSA road's Python faces: tarquel_engine.phase3_compile_ssa (a
Phase3CompiledKernel) and _tarquel_core.phase3_compile_ssa (a registry
kernel and its compile dictionary)."""
import array
import inspect
import random
import struct

import pytest

import _tarquel_core as core
import scalar_ref as ref
import tarquel_engine as te
from trace_wire import (ADD, DIV, F64, LT, MUL, SUB, binop, jump_if_true, load, load_f64, load_i32, load_i64,
                        load_zero, move, nop, ret, ret_void, store, tensor_binop, trace, unop)

NO_SSA = "Failed to compile via SSA path"
NO_SSA_CORE = "phase3_jit SSA compilation failed"


def op12(dst, kind, src):
    return struct.pack("<BHBH", 0x12, dst, kind, src)


def matmul(dst, lhs, rhs):
    return struct.pack("<BHHH", 0x91, dst, lhs, rhs)


def bits(x):
    return struct.unpack("<q", struct.pack("<d", x))[0]


# sum of 1..n with n in slot 0: a backward JumpIfTrue
LOOP = trace(load_i64(1, 0), load_i64(2, 1), binop(1, ADD, 1, 0), binop(0, SUB, 0, 2), jump_if_true(0, -3), ret(1))
FLOAT = trace(load_i64(0, 3), load_f64(1, 2.5), binop(2, MUL, 0, 1), ret(2))   # an integer * 2.5


@pytest.fixture(autouse=True)
def empty_registry():
    core.clear_kernels()
    yield
    core.clear_kernels()


# ---------------------------------------------------------------- tarquel_engine

def test_engine_signature_and_docstring():
    f = te.phase3_compile_ssa
    assert str(inspect.signature(f)) == "(serialized_instrs, param_count=None)"
    assert f.__doc__ == ("Compile instructions via the SSA path of the phase3 JIT.\n"
                         "This uses FlatIrFunction + translate_from_ir which applies\n"
                         "parallel-move phi destruction and SSA-aware register allocation.")
    k = f(serialized_instrs=trace(ret(0)), param_count=1)
    assert type(k) is te.Phase3CompiledKernel
    assert (k.name(), k.instr_count(), k.param_count()) == ("phase3_ssa_kernel", 1, 1)


@pytest.mark.parametrize("arg, exc, text", [
    (b"", ValueError, "No instructions provided"),
    ([], ValueError, "No instructions provided"),
    (b"\xff", ValueError, "Failed to deserialize instruction at offset 0"),
    (trace(load_i64(0, 1)) + load_i64(0, 1)[:-1], ValueError, "Failed to deserialize instruction at offset 11"),
    (trace(binop(2, 21, 0, 1), ret(2)), RuntimeError, NO_SSA),          # code 21: refused everywhere
    (trace(matmul(2, 0, 1), ret(2)), RuntimeError, NO_SSA),
    (trace(jump_if_true(0, 5), ret(0)), RuntimeError, NO_SSA),         # jump past the end
    (trace(load_i64(65535, 1), ret_void()), RuntimeError, NO_SSA),
])
def test_engine_errors(arg, exc, text):
    with pytest.raises(exc) as e:
        te.phase3_compile_ssa(arg)
    assert str(e.value) == text


def test_engine_argument_conversion():
    with pytest.raises(TypeError):
        te.phase3_compile_ssa("\x00")
    with pytest.raises(OverflowError):
        te.phase3_compile_ssa(b"\x00", 65536)
    with pytest.raises(OverflowError):
        te.phase3_compile_ssa([256])
    code = trace(binop(2, ADD, 0, 1), ret(2))
    kernels = [te.phase3_compile_ssa(code), te.phase3_compile_ssa(code, None), te.phase3_compile_ssa(code, 0),
               te.phase3_compile_ssa(bytearray(code)), te.phase3_compile_ssa(list(code))]
    assert {k.dump_code() for k in kernels} == {kernels[0].dump_code()}
    assert {k.param_count() for k in kernels} == {0}
    k = te.phase3_compile_ssa(code, 65535)   # reported as given, not used for the parameters
    assert k.param_count() == 65535 and k.dump_code() == kernels[0].dump_code()
    assert k.execute_int([3, 4]) == 7


def test_engine_probe_bytes():
    k = te.phase3_compile_ssa(trace(nop(), load_i64(0, 42), nop(), ret(0)))
    assert k.dump_code() == "41 c7 c0 2a 00 00 00 4c 89 c0 c3"
    assert k.execute_int([]) == 42 and k.verify_integrity()


@pytest.mark.parametrize("what, code, args, want", [
    ("LoadZero after a load", trace(load_i64(0, 5), load_zero(0), ret(0)), [], 0),
    ("Load copies", trace(load_i64(1, 6), load(2, 1), ret(2)), [], 6),
    ("Store copies", trace(load_i64(1, 6), store(3, 1), binop(4, ADD, 3, 3), ret(4)), [], 12),
    ("Op12 copies", trace(load_i64(1, 9), op12(2, 3, 1), ret(2)), [], 9),
    ("Move copies", trace(move(1, 0), unop(2, 0, 1), ret(2)), [5], -5),
    ("unwritten slot above param_count", trace(binop(0, ADD, 0, 3), ret(0)), [1, 2, 3, 40], 41),
    ("only a Nop", trace(nop()), [], 0),
    ("ReturnVoid", trace(load_i64(0, 3), ret_void()), [], 0),
    ("2**40 + 5", trace(load_i64(0, 2**40 + 5), ret(0)), [], 2**40 + 5),
    ("narrow comparison", trace(binop(2, LT, 0, 1), ret(2)), [-3, 2], 1),
    ("LoadI32 -1", trace(load_i32(0, -1), ret(0)), [], -1),
])
def test_engine_lifted_traces(what, code, args, want):
    k = te.phase3_compile_ssa(code)
    assert k.execute_int(args) == want, what
    assert te.phase3_execute(k, args) == want


def test_engine_division_by_zero_raises_and_the_interpreter_lives():
    k = te.phase3_compile_ssa(trace(binop(2, DIV, 0, 1), ret(2)))
    with pytest.raises(RuntimeError, match="DivisionByZero"):
        k.execute_int([7, 0])
    assert k.execute_int([7, -2]) == -3


def test_engine_unlifted_traces_run_through_the_baseline():
    for code in (LOOP, FLOAT):
        k, base = te.phase3_compile_ssa(code, 1), te.phase3_compile(code, 1)
        assert k.dump_code() == base.dump_code()
    assert te.phase3_compile_ssa(LOOP, 1).execute_int([4]) == 10
    k = te.phase3_compile_ssa(FLOAT, 1)
    assert k.execute_int([]) == 7 and k.execute_float([]) == 7.5


def tensor_add():
    a, b, out = array.array("d", [1, 2, 3, 4]), array.array("d", [10, 20, 30, 40]), array.array("d", [0] * 4)
    code = trace(tensor_binop(0, ADD, 1, 2, F64, [4]), ret_void())
    return code, [x.buffer_info()[0] for x in (out, a, b)], (out, a, b)   # keep the buffers alive


def test_engine_tensor_trace_runs_through_the_baseline():
    code, args, (out, *_) = tensor_add()
    assert te.phase3_compile_ssa(code, 3).execute_int(args) == 0
    assert list(out) == [11, 22, 33, 44]


@pytest.mark.parametrize("n", [65_502, 200_000])
def test_long_traces_compile_on_both_faces_as_phase3_compile_does(n):
    """n times s1 := s1 + s0, then Return s1: too long for the SSA emitter and
    its lowering, so the road compiles the instructions as given."""
    code = trace(*[binop(1, ADD, 1, 0)] * n, ret(1))
    want = 3 * n
    assert te.phase3_compile(code, 1).execute_int([3]) == want
    assert te.phase3_compile_ssa(code, 1).execute_int([3]) == want
    assert core.phase3_execute_int(core.phase3_compile_ssa(code, 1)["kernel_id"], [3]) == want


# ---------------------------------------------------------------- _tarquel_core

def test_core_signature_and_docstring():
    f = core.phase3_compile_ssa
    assert str(inspect.signature(f)) == "(trace_bytes, param_count=0)"
    assert f.__doc__ == (
        "Compile an instruction trace via the SSA path of phase3_jit.\n"
        "This uses FlatIrFunction + translate_from_ir which applies\n"
        "parallel-move phi destruction, dominance-based register allocation,\n"
        "and SSA-aware register coalescing \u2014 producing higher-quality native code\n"
        "than the standard bytecode path.\n\n"
        "Returns a dict with kernel_id and metadata, same as phase3_compile.")


def test_core_compile_dictionary():
    d = core.phase3_compile_ssa(trace(nop(), binop(2, ADD, 0, 1), nop(), ret(2)), param_count=2)
    assert list(d) == ["kernel_id", "code_size", "slot_count", "param_count", "instr_count", "backend", "success"]
    assert d["kernel_id"] == 0 and d["param_count"] == 2 and d["instr_count"] == 4   # Nops counted
    assert d["backend"] == "phase3_jit_ssa" and d["success"] is True
    assert d["code_size"] == core.phase3_code_size(0) > 0 and d["slot_count"] >= 32
    assert core.phase3_execute_int(0, [5, 6]) == 11
    assert core.phase3_compile_ssa(trace(ret(0)), 7)["param_count"] == 7   # as given, whatever is read
    # the backend names the road on every path
    assert core.phase3_compile_ssa(LOOP, 1)["backend"] == "phase3_jit_ssa"


def test_core_empty_trace_registers_nothing():
    assert core.phase3_compile_ssa(b"") == {"success": False, "error": "No instructions provided"}
    assert list(core.phase3_compile_ssa(b"")) == ["success", "error"]
    assert core.phase3_compile_ssa(trace(ret(0)))["kernel_id"] == 0


@pytest.mark.parametrize("b, exc, text", [
    (b"\xff", ValueError, "Failed to deserialize instruction at offset 0 (byte: 0xff)"),
    (trace(nop()) + b"\x01\x00", ValueError, "Failed to deserialize instruction at offset 1 (byte: 0x01)"),
    (trace(binop(2, 21, 0, 1), ret(2)), RuntimeError, NO_SSA_CORE),
    (trace(jump_if_true(0, -9), ret(0)), RuntimeError, NO_SSA_CORE),
])
def test_core_errors_register_nothing(b, exc, text):
    with pytest.raises(exc) as e:
        core.phase3_compile_ssa(b)
    assert str(e.value) == text
    assert core.phase3_compile_ssa(trace(ret(0)))["kernel_id"] == 0
    with pytest.raises(OverflowError):
        core.phase3_compile_ssa(trace(ret(0)), 65536)


def test_core_unlifted_traces_register_and_run():
    loop = core.phase3_compile_ssa(LOOP, 1)["kernel_id"]
    assert core.phase3_execute_int(loop, [4]) == 10
    loop4 = core.phase3_compile_ssa(trace(load_i64(0, 4)) + LOOP)["kernel_id"]   # no argument to read as bits
    assert core.phase3_execute_f64(loop4, []) == 10.0
    flt = core.phase3_compile_ssa(FLOAT, 1)["kernel_id"]
    assert core.phase3_execute_f64(flt, []) == 7.5 and core.phase3_execute_int(flt, []) == 7
    code, args, (out, *_) = tensor_add()
    tensor = core.phase3_compile_ssa(code, 3)["kernel_id"]
    assert core.phase3_execute_int(tensor, args) == 0
    assert list(out) == [11, 22, 33, 44]


def integer_part(prog):
    """The program's integer straight-line instructions: it lifts."""
    keep = []
    for ins in prog:
        slots = [x for x in ins[1:] if isinstance(x, int)]
        if ins[0] in ("f64", "f32", "jmp", "jf", "jt"):
            continue
        if ins[0] == "bin":
            slots = [ins[1], ins[3], ins[4]]
        elif ins[0] == "un":
            if ins[2] not in (0, 1, 2, 3, 11):
                continue
            slots = [ins[1], ins[3]]
        elif ins[0] in ("i64", "i32", "bool"):
            slots = [ins[1]]
        if all(s < 12 for s in slots):
            keep.append(ins)
    return keep


def outcome(fn):
    """A run's result, DivisionByZero, or the conversion error's type (a NaN
    or out-of-range float result read as an integer)."""
    try:
        return fn()
    except RuntimeError as e:
        assert "DivisionByZero" in str(e), e
        return ref.DivisionByZero
    except (ValueError, OverflowError) as e:
        return type(e)


def test_core_random_programs_agree_with_phase3_compile_and_the_model():
    rng = random.Random(0x55A)
    for i in range(300):
        prog = ref.random_program(rng)
        if i % 2:
            prog = integer_part(prog)   # lifted: the SSA emitter's own code
        code = ref.encode(prog)
        args = [rng.choice(ref.INT_CONSTS) for _ in range(ref.PARAMS)]
        ssa = core.phase3_compile_ssa(code, ref.PARAMS)["kernel_id"]
        base = core.phase3_compile(code, ref.PARAMS)["kernel_id"]
        for run in (core.phase3_execute_int, core.phase3_execute_f64):
            got, want = outcome(lambda: run(ssa, args)), outcome(lambda: run(base, args))
            assert got == want or (got != got and want != want), (i, prog, args, got, want)
        # execute_f64 puts each argument's double bits in its slot: the model
        # gets the same cells
        try:
            model = ref.run(prog, [bits(float(a)) for a in args])
        except ref.DivisionByZero:
            model = ref.DivisionByZero
        got = outcome(lambda: core.phase3_execute_f64(ssa, args))
        if model is ref.DivisionByZero or got is ref.DivisionByZero:
            assert got is model, (i, prog, args, got, model)
        else:
            assert got == pytest.approx(float(model), rel=1e-5, nan_ok=True), (i, prog, args, got, model)
