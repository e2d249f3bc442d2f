"""A refused compile keeps its exception text and carries the reason as a
note: the instruction (its index in the trace as given) and why."""
import traceback

import pytest
import _tarquel_core as core
import tarquel_engine as te

from trace_builder import (ADD, BITNOT, GT, MAX, MUL, NOT, REM, SHL, binop, jump, jump_if_false, load_f64, load_i64, matmul, ret, ret_void,
                           tensor_reduce, unop)

F = load_f64(0, 1.0)  # slot 0 is a float
MIXED = F + load_i64(1, 2) + binop(2, GT, 1, 1) + jump_if_false(2, 1) + ret(0) + ret(1)

REFUSALS = [
    ("jump beyond n", F + jump(2) + ret(0), "instruction 1: jump target 4 outside 0..3"),
    ("jump below 0", load_i64(0, 1) + load_i64(1, 1) + jump(-4) + ret(0), "instruction 2: jump target -1 outside 0..4"),
    ("mixed returns", MIXED,
     "instruction 5: Return reads integer slot 1 but instruction 4 returns F64 slot 0; "
     "a result is either float or integer"),
    ("float Rem", F + binop(1, REM, 0, 0) + ret(1), "instruction 1: Rem has no float meaning"),
    ("float Not", F + load_i64(2, 3) + unop(1, NOT, 0) + ret(1), "instruction 2: Not has no float meaning"),
    # A result nobody reads still refuses: dead-code removal must not make the trace acceptable.
    ("dead float Not", F + unop(1, NOT, 0) + load_i64(2, 7) + ret(2), "instruction 1: Not has no float meaning"),
    ("dead float BitNot", F + unop(1, BITNOT, 0) + load_i64(2, 7) + ret(2), "instruction 1: BitNot has no float meaning"),
    ("dead float Shl", F + load_i64(2, 7) + binop(1, SHL, 2, 0) + ret(2), "instruction 2: Shl has no float meaning"),
    ("float floor division", F + binop(1, 20, 0, 0) + ret(1), "instruction 1: code 20 (floor division) has no float meaning"),
    ("slot 65535", load_i64(3, 1) + load_i64(65535, 1) + ret(3),
     "instruction 1: names slot 65535 (the slot count would not fit 16 bits)"),
    ("MatMul", load_i64(0, 1) + load_i64(1, 1) + matmul(0, 0, 1) + ret(0), "instruction 2: MatMul has no defined result"),
    ("code 21", binop(1, 21, 0, 0) + ret(1), "instruction 0: BinOp code 21 has no meaning"),
    ("Call", b"\x81" + bytes(14) + ret(0), "instruction 0: Call is not compiled"),
    ("integer reduction", tensor_reduce(0, "sum", 1, 0, "i32", [4]) + ret_void(),
     "instruction 0: tensor operation has no element form for its dtype"),
]


def compile_engine(code):
    te.phase3_compile(code)


def compile_core(code):
    core.phase3_compile(code)


def compile_ssa_engine(code):
    te.phase3_compile_ssa(code)


def compile_ssa_core(code):
    core.phase3_compile_ssa(code)


def compile_and_run(code):
    te.phase3_compile_and_run(code, [])


def tracing_kernel(code):
    te.TracingJitKernel(code)


def tracing_compile_and_run(code):
    te.tracing_jit_compile_and_run(code, [])


FACES = [
    (compile_engine, "Failed to translate to native code via phase3_jit"),
    (compile_and_run, "Failed to translate to native code"),
    (compile_core, "phase3_jit translate failed"),
    (compile_ssa_engine, "Failed to compile via SSA path"),
    (compile_ssa_core, "phase3_jit SSA compilation failed"),
    (tracing_kernel, "Failed to compile and cache trace via phase3_jit"),
    (tracing_compile_and_run, "Failed to compile trace"),
]


@pytest.mark.parametrize("face, text", FACES, ids=[f.__name__ for f, _ in FACES])
@pytest.mark.parametrize("what, code, note", REFUSALS, ids=[r[0] for r in REFUSALS])
def test_refusal_note(face, text, what, code, note):
    with pytest.raises(RuntimeError) as e:
        face(code)
    assert str(e.value) == text
    assert len(e.value.__notes__) == 1 and e.value.__notes__[0].startswith(note), e.value.__notes__


def test_the_note_shows_in_the_traceback_and_no_instruction_is_blamed_for_size():
    # s0 := s0 * s1 + s2, over and over, on parameters: nothing folds, nothing is dead
    big = binop(3, MAX, 1, 1) + b"".join(binop(0, (MUL, ADD)[i % 2], 0, 1 + i % 2) for i in range(60_000)) + ret(0)
    with pytest.raises(RuntimeError) as e:
        te.phase3_compile(big, 3)
    assert e.value.__notes__ == ["code does not fit the emitter buffer"]
    shown = "".join(traceback.format_exception(e.value))
    assert shown.rstrip().endswith("RuntimeError: Failed to translate to native code via phase3_jit\n"
                                   "code does not fit the emitter buffer")


def test_a_trace_too_long_for_the_tracing_jit_names_its_length_and_the_limit():
    code = b"".join(load_i64(i % 7, i) for i in range(299)) + ret(0)
    with pytest.raises(RuntimeError) as e:
        te.TracingJitKernel(code)
    assert str(e.value) == "Failed to compile and cache trace via phase3_jit"
    assert e.value.__notes__ == ["the trace has 300 instructions; TracingJitKernel compiles at most 256"]
    assert te.tracing_jit_compile_and_run(code, []).split()[1] == "result=294"  # no such limit there


def test_accepted_traces_and_other_errors_carry_no_note():
    assert te.phase3_compile(load_i64(0, 5) + ret(0)).execute_int([]) == 5
    with pytest.raises(ValueError) as e:
        te.phase3_compile(b"\x07")
    assert not hasattr(e.value, "__notes__")
