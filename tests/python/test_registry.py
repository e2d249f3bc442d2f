"""The kernel registry and the phase-3 functions of _tarquel_core."""
import array
import inspect
import math
import os
import subprocess
import sys
import textwrap
import threading

import pytest

import _tarquel_core as core

ser = core.serialize_instructions


def trace(*instrs):
    return ser(list(instrs))


ADD = trace(("binop", 2, "add", 0, 1), ("return", 2))
DIV = trace(("binop", 2, "div", 0, 1), ("return", 2))


@pytest.fixture(autouse=True)
def empty_registry():
    core.clear_kernels()
    yield
    core.clear_kernels()


def compile_id(b, param_count=0):
    return core.phase3_compile(b, param_count)["kernel_id"]


def compile_or_skip(b, param_count=0):
    """Float traces need the full translation path; skip where it is not built."""
    try:
        return compile_id(b, param_count)
    except RuntimeError as e:
        if "translate failed" in str(e):
            pytest.skip("float traces are not translated on this build")
        raise


def addr(buf):
    return buf.buffer_info()[0]


# ---------------------------------------------------------------------------
# Compiling and ids
# ---------------------------------------------------------------------------

def test_compile_dictionary():
    d = core.phase3_compile(ADD, 2)
    assert list(d) == ["kernel_id", "code_size", "slot_count", "param_count", "instr_count", "backend", "success"]
    assert d["kernel_id"] == 0 and d["param_count"] == 2 and d["instr_count"] == 2
    assert d["slot_count"] >= 3 and d["code_size"] == core.phase3_code_size(0) > 0
    assert d["backend"] == "phase3_jit" and d["success"] is True


def test_ids_restart_after_clear_and_old_ids_become_invalid():
    assert [compile_id(ADD, 2) for _ in range(3)] == [0, 1, 2]
    assert core.clear_kernels() is None
    assert compile_id(ADD, 2) == 0
    with pytest.raises(ValueError, match=r"^Invalid kernel_id: 1$"):
        core.phase3_execute_int(1, [1, 2])
    assert core.clear_kernels() is None and core.clear_kernels() is None  # empty registry


@pytest.mark.parametrize("fn,args", [
    (core.phase3_execute_int, (5, [])),
    (core.phase3_execute_f64, (5, [])),
    (core.phase3_bench_int, (5, [], 10)),
    (core.phase3_verify, (5,)),
    (core.phase3_code_size, (5,)),
    (core.phase3_dump_code, (5,)),
    (core.phase3_execute_arrays, (5, [], 0, 0, 0)),
])
def test_invalid_id(fn, args):
    with pytest.raises(ValueError, match=r"^Invalid kernel_id: 5$"):
        fn(*args)


def test_negative_id_is_an_overflow_before_lookup():
    with pytest.raises(OverflowError):
        core.phase3_execute_int(-1, [])


@pytest.mark.parametrize("b,exc,text", [
    (b"\xff", ValueError, "Failed to deserialize instruction at offset 0 (byte: 0xff)"),
    (trace(("nop",)) + b"\x01\x00", ValueError, "Failed to deserialize instruction at offset 1 (byte: 0x01)"),
    (trace(("load_i64", 0, 1)) + b"\x70\x00", ValueError,
     "Failed to deserialize instruction at offset 11 (byte: 0x70)"),
    (b"\x30\x05\x00\x00\x00", RuntimeError, "phase3_jit translate failed"),  # jump past the end
    (trace(("return", 65535)), RuntimeError, "phase3_jit translate failed"),  # slot count would not fit
    ("abc", TypeError, "Can't extract `str` to `Vec`"),
    ([256], OverflowError, ""),
])
def test_compile_failures_register_nothing(b, exc, text):
    with pytest.raises(exc) as info:
        core.phase3_compile(b)
    assert text in str(info.value)
    assert compile_id(ADD) == 0


def test_empty_trace_compiles_and_returns_zero():
    d = core.phase3_compile(b"")
    assert d["instr_count"] == 0
    assert core.phase3_execute_int(d["kernel_id"], []) == 0
    assert core.phase3_execute_f64(d["kernel_id"], []) == 0.0


def test_byte_sequence_kinds():
    assert core.phase3_compile(list(ADD), 2)["instr_count"] == 2
    assert core.phase3_compile(bytearray(ADD), param_count=2)["kernel_id"] == 1


# ---------------------------------------------------------------------------
# Running and result conversion
# ---------------------------------------------------------------------------

I64_MIN, I64_MAX = -2**63, 2**63 - 1


@pytest.mark.parametrize("instrs,args,want", [
    ([("binop", 2, "add", 0, 1), ("return", 2)], [3, 4], 7),
    ([("binop", 2, "add", 0, 1), ("return", 2)], [I64_MAX, 1], I64_MIN),  # wraps
    ([("binop", 2, "mul", 0, 1), ("return", 2)], [-6, 7], -42),
    ([("binop", 2, "div", 0, 1), ("return", 2)], [-7, 2], -3),  # toward zero
    ([("binop", 2, "rem", 0, 1), ("return", 2)], [-7, 2], -1),
    ([("binop", 2, "div", 0, 1), ("return", 2)], [I64_MIN, -1], I64_MIN),
    ([("binop", 2, "lt", 0, 1), ("return", 2)], [1, 2], 1),
    ([("binop", 2, "lt", 0, 1), ("return", 2)], [2, 1], 0),
    ([("binop", 2, "add", 0, 1), ("return", 2)], [5], 5),  # missing arguments read 0
    ([("binop", 2, "add", 0, 1), ("return", 2)], list(range(1, 300)), 3),  # surplus ignored
])
def test_integer_arguments(instrs, args, want):
    k = compile_id(ser(instrs), 2)
    assert core.phase3_execute_int(k, args) == want


@pytest.mark.parametrize("instrs,as_int,as_f64", [
    # 64-bit results are never truncated on the way out
    ([("load_i64", 0, 2**40 + 5), ("return", 0)], 2**40 + 5, float(2**40 + 5)),
    # an integer result is converted by value, never read as float bits
    ([("load_i64", 0, 4607182418800017408), ("return", 0)], 4607182418800017408, 4607182418800017408.0),
    ([("load_i64", 0, I64_MIN), ("return", 0)], I64_MIN, float(I64_MIN)),
    # 32-bit results are sign-extended
    ([("load_i32", 0, -5), ("return", 0)], -5, -5.0),
    ([("load_i32", 0, 2**31 - 1), ("return", 0)], 2**31 - 1, float(2**31 - 1)),
    ([("load_bool", 0, True), ("return", 0)], 1, 1.0),
    ([("load_i64", 0, 9)], 0, 0.0),  # falling off the end gives 0
])
def test_integer_results(instrs, as_int, as_f64):
    k = compile_id(ser(instrs))
    assert core.phase3_execute_int(k, []) == as_int
    r = core.phase3_execute_f64(k, [])
    assert type(r) is float and r == as_f64


def test_f64_arguments_are_passed_as_bit_patterns():
    k = compile_id(trace(("move", 1, 0), ("return", 1)), 1)
    bits = core.phase3_execute_int(k, [4607182418800017408])
    assert bits == 4607182418800017408
    # the float argument 1.0 reaches the integer slot as its bits
    assert core.phase3_execute_f64(k, [1.0]) == float(4607182418800017408)
    assert core.phase3_execute_f64(k, [2]) == float(4611686018427387904)  # an int is an f64 argument


@pytest.mark.parametrize("value,as_int", [(1.0, 1), (2.7, 2), (-2.7, -2), (-0.0, 0)])
def test_float_results(value, as_int):
    k = compile_or_skip(trace(("load_f64", 0, value), ("return", 0)))
    assert core.phase3_execute_f64(k, []) == value
    assert core.phase3_execute_int(k, []) == as_int


@pytest.mark.parametrize("value,exc", [(math.nan, ValueError), (math.inf, OverflowError), (1e300, OverflowError),
                                       (2.0**63, OverflowError)])
def test_float_results_that_are_no_integer(value, exc):
    k = compile_or_skip(trace(("load_f64", 0, value), ("return", 0)))
    with pytest.raises(exc):
        core.phase3_execute_int(k, [])


@pytest.mark.parametrize("fn", ["execute", "run", "bench", "arrays"])
def test_division_by_zero_raises_and_keeps_the_registry(fn):
    k = compile_id(DIV, 2)
    with pytest.raises(RuntimeError, match="DivisionByZero"):
        if fn == "execute":
            core.phase3_execute_int(k, [1, 0])
        elif fn == "run":
            core.phase3_run_int(DIV, [1, 0], 2)
        elif fn == "bench":
            core.phase3_bench_int(k, [1, 0], 5)
        else:
            a, b, out = array.array("q", [4, 6]), array.array("q", [2, 0]), array.array("q", [0, 0])
            core.phase3_execute_arrays(k, [addr(a), addr(b)], addr(out), 2, 2)
    assert core.phase3_execute_int(k, [9, 3]) == 3


def test_keyword_calls_and_signatures():
    k = compile_id(ADD, 2)
    assert core.phase3_execute_int(kernel_id=k, args=[1, 2]) == 3
    assert core.phase3_execute_int(k, args=(1, 2)) == 3
    assert str(inspect.signature(core.phase3_dump_code)) == "(kernel_id, max_bytes=64)"
    assert str(inspect.signature(core.phase3_compile)) == "(trace_bytes, param_count=0)"
    assert core.phase3_dump_code(kernel_id=k) == core.phase3_dump_code(k, 64)
    with pytest.raises(TypeError):
        core.phase3_compile()
    with pytest.raises(TypeError):
        core.phase3_execute_int(k, [1], extra=1)
    with pytest.raises(TypeError, match="argument 'args'"):
        core.phase3_execute_int(k, ["x"])
    with pytest.raises(TypeError):
        core.clear_kernels(1)


def test_run_int_converts_everything_before_compiling():
    with pytest.raises(TypeError):
        core.phase3_run_int(ADD, ["x"], 0)
    with pytest.raises(TypeError):
        core.phase3_run_int(ADD, [1, 2])  # param_count is required here
    assert compile_id(ADD) == 0  # nothing was registered
    assert core.phase3_run_int(ADD, [20, 22], 2) == 42
    assert core.phase3_execute_int(1, [1, 1]) == 2  # the run's kernel stays registered


# ---------------------------------------------------------------------------
# Benchmark, verification, size, dump
# ---------------------------------------------------------------------------

def test_bench():
    k = compile_id(ADD, 2)
    t = core.phase3_bench_int(k, [1, 2], 50)
    assert isinstance(t, float) and t >= 0.0
    with pytest.raises(ValueError, match="iters"):
        core.phase3_bench_int(k, [1, 2], 0)
    with pytest.raises(OverflowError):
        core.phase3_bench_int(k, [1, 2], -1)


def test_verify_size_and_dump():
    k = compile_id(ADD, 2)
    assert core.phase3_verify(k) is True
    size = core.phase3_code_size(k)
    assert core.phase3_dump_code(k, 0) == "empty"
    for n in (1, 3, size, size + 100, 64):
        text = core.phase3_dump_code(k, n)
        groups = text.split(" ")
        assert len(groups) == min(n, size) and text == text.strip()
        assert all(len(g) == 2 and g == g.lower() and int(g, 16) >= 0 for g in groups)
    full = bytes.fromhex(core.phase3_dump_code(k, size).replace(" ", ""))
    assert len(full) == size and full[-1] == 0xC3  # the whole code, ending in a return


# ---------------------------------------------------------------------------
# Array runs
# ---------------------------------------------------------------------------

def test_execute_arrays_runs_once_per_element():
    k = compile_id(trace(("binop", 2, "mul", 0, 1), ("return", 2)), 2)
    a, b = array.array("q", [1, 2, 3, -4]), array.array("q", [10, 20, 30, 40])
    out = array.array("q", [7] * 5)
    extra = array.array("q", [0])
    t = core.phase3_execute_arrays(k, [addr(a), addr(b), addr(extra)], addr(out), 4, 2)  # extra pointer ignored
    assert isinstance(t, float) and t >= 0.0
    assert list(out) == [10, 40, 90, -160, 7]  # nothing past n_elements


def test_execute_arrays_keeps_slots_between_elements():
    # slot 5 is no parameter: each element sees what the previous run left there
    k = compile_id(trace(("binop", 5, "add", 5, 0), ("return", 5)), 1)
    a, out = array.array("q", [1, 2, 3, 4]), array.array("q", [0] * 4)
    core.phase3_execute_arrays(k, [addr(a)], addr(out), 4, 1)
    assert list(out) == [1, 3, 6, 10]


def test_execute_arrays_writes_the_raw_result_word():
    k = compile_id(trace(("load_i32", 0, -1), ("return", 0)))
    out = array.array("Q", [0, 0])
    core.phase3_execute_arrays(k, [], addr(out), 2, 0)
    assert list(out) == [2**64 - 1] * 2 or list(out) == [2**32 - 1] * 2  # the register as the code left it


def test_execute_arrays_with_many_slots():
    # slot_count above the inline array: the slot array still covers every slot
    k = compile_id(trace(("binop", 900, "add", 0, 1), ("return", 900)), 2)
    a, b, out = array.array("q", [1, 2]), array.array("q", [3, 4]), array.array("q", [0, 0])
    core.phase3_execute_arrays(k, [addr(a), addr(b)], addr(out), 2, 2)
    assert list(out) == [4, 6]


@pytest.mark.parametrize("ptrs,out,n,pc,text", [
    ([1], 1, 1, 2, "Expected 2 input pointers, got 1"),
    ([], 1, 0, 1, "Expected 1 input pointers, got 0"),
    ([0], "out", 1, 1, "input_ptrs[0] is a null address"),
    (["a"], 0, 1, 1, "output_ptr is a null address"),
    (["a"], "out", 2**61, 1, "n_elements"),
    (["a"], 2**64 - 8, 2, 1, "output_ptr + n_elements * 8 overflows"),
])
def test_execute_arrays_refusals(ptrs, out, n, pc, text):
    k = compile_id(ADD, 2)
    a, o = array.array("q", [0]), array.array("q", [0])
    ptrs = [addr(a) if p == "a" else p for p in ptrs]
    out = addr(o) if out == "out" else out
    with pytest.raises(ValueError) as info:
        core.phase3_execute_arrays(k, ptrs, out, n, pc)
    assert text in str(info.value)


def test_execute_arrays_zero_elements_touches_nothing():
    k = compile_id(ADD, 2)
    assert core.phase3_execute_arrays(k, [0, 0], 0, 0, 2) >= 0.0


def test_trace_jit_execute():
    a, b, out = array.array("d", [1.5, 2.5]), array.array("d", [0.0, 0.0]), array.array("d", [9.0, 9.0])
    t = trace(("move", 2, 0), ("return", 2))
    d = core.trace_jit_execute(t, [addr(a), addr(b)], addr(out), 2, 2)
    assert list(d) == ["success", "kernel_id", "exec_time_seconds", "n_elements"]
    assert d["success"] is True and d["n_elements"] == 2 and d["exec_time_seconds"] >= 0.0
    assert list(out) == [1.5, 2.5]  # f64 bit patterns copied through
    assert core.trace_jit_execute(t, [addr(a), addr(b)], addr(out), 0, 2)["kernel_id"] == d["kernel_id"] + 1
    with pytest.raises(ValueError, match="Expected 2 input pointers, got 1"):
        core.trace_jit_execute(t, [addr(a)], addr(out), 1, 2)
    assert compile_id(ADD) == d["kernel_id"] + 3  # the failing call's kernel stays registered


# ---------------------------------------------------------------------------
# Python code run during argument conversion
# ---------------------------------------------------------------------------

class ClearsOnIndex:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        core.clear_kernels()
        return self.value


def test_clearing_during_argument_conversion_cannot_reach_freed_code():
    k = compile_id(ADD, 2)
    with pytest.raises(ValueError, match="Invalid kernel_id"):
        core.phase3_execute_int(k, [ClearsOnIndex(1), 2])
    k = compile_id(ADD, 2)
    a, out = array.array("q", [1]), array.array("q", [0])
    with pytest.raises(ValueError, match="Invalid kernel_id"):
        core.phase3_execute_arrays(k, [addr(a), ClearsOnIndex(addr(a))], addr(out), 1, 2)
    assert list(out) == [0]


# ---------------------------------------------------------------------------
# Threads
# ---------------------------------------------------------------------------

def test_kernel_bound_to_its_thread():
    ready, done = threading.Event(), threading.Event()
    seen = {}

    def owner():
        seen["id"] = compile_id(ADD, 2)
        seen["own"] = core.phase3_execute_int(seen["id"], [2, 3])
        ready.set()
        done.wait(30)
        seen["own_after"] = core.phase3_dump_code(seen["id"], 2)

    t = threading.Thread(target=owner)
    t.start()
    assert ready.wait(30)
    k = seen["id"]
    assert seen["own"] == 5
    a, out = array.array("q", [1]), array.array("q", [0])
    calls = [
        lambda: core.phase3_execute_int(k, [1, 2]),
        lambda: core.phase3_execute_f64(k, [1.0, 2.0]),
        lambda: core.phase3_bench_int(k, [1, 2], 3),
        lambda: core.phase3_verify(k),
        lambda: core.phase3_dump_code(k),
        lambda: core.phase3_execute_arrays(k, [addr(a), addr(a)], addr(out), 1, 2),
    ]
    for call in calls:  # another thread's code: refused, never run
        with pytest.raises(RuntimeError):
            call()
    assert core.phase3_code_size(k) > 0  # a stored number may be answered
    done.set()
    t.join()
    assert len(seen["own_after"].split()) == 2  # the owner still reaches its code
    for call in calls:  # the owner ended: its arena is gone
        with pytest.raises(RuntimeError):
            call()
    assert list(out) == [0]
    # none of this poisoned the registry
    assert core.phase3_execute_int(compile_id(ADD, 2), [1, 1]) == 2
    core.clear_kernels()


def test_many_threads_compile_run_and_clear():
    errors = []
    stop = threading.Event()

    def worker(c):
        t = trace(("load_i64", 0, c), ("return", 0))
        try:
            for _ in range(200):
                k = compile_id(t)
                try:
                    assert core.phase3_execute_int(k, []) == c
                    assert core.phase3_verify(k)
                except ValueError:  # cleared meanwhile
                    pass
                except RuntimeError as e:  # cleared and the id reused by another thread's kernel
                    assert "InvalidOperation" in str(e), e
        except Exception as e:  # pragma: no cover
            errors.append(e)

    def clearer():
        while not stop.is_set():
            core.clear_kernels()

    workers = [threading.Thread(target=worker, args=(100 + i,)) for i in range(4)]
    c = threading.Thread(target=clearer)
    c.start()
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    stop.set()
    c.join()
    assert errors == []


# ---------------------------------------------------------------------------
# Poisoning (for good: in a child process)
# ---------------------------------------------------------------------------

POISON = """
import ctypes, sys
import _tarquel_core as core
k = core.phase3_compile(core.serialize_instructions([("load_i64", 0, 3), ("return", 0)]))["kernel_id"]
assert core.phase3_execute_int(k, []) == 3
ctypes.PyDLL(core.__file__).tarquel_testing_poison_kernel_registry()
calls = {
    "clear_kernels": lambda: core.clear_kernels(),
    "compile": lambda: core.phase3_compile(b"\\x00"),
    "compile_ssa": lambda: core.phase3_compile_ssa(b"\\x00"),
    "run_int": lambda: core.phase3_run_int(b"\\x00", [], 0),
    "execute_int": lambda: core.phase3_execute_int(k, []),
    "execute_f64": lambda: core.phase3_execute_f64(k, []),
    "bench": lambda: core.phase3_bench_int(k, [], 1),
    "verify": lambda: core.phase3_verify(k),
    "code_size": lambda: core.phase3_code_size(k),
    "dump": lambda: core.phase3_dump_code(k),
    "arrays": lambda: core.phase3_execute_arrays(k, [], 0, 0, 0),
    "trace": lambda: core.trace_jit_execute(b"\\x00", [], 0, 0, 0),
    "jit_compile": lambda: core.jit_compile("fma", {"n": 1}),
    "jit_execute": lambda: core.jit_execute(k, [[0.0]]),
}
for name, call in calls.items():
    for _ in range(2):
        try:
            call()
        except RuntimeError as e:
            assert str(e) == "poisoned lock: another task failed inside", (name, e)
        else:
            raise AssertionError(name + " did not raise")
assert core.serialize_instructions([("nop",)]) == b"\\x00"  # the rest of the module is unaffected
print("ok")
"""


def test_poisoned_registry_refuses_every_call():
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    r = subprocess.run([sys.executable, "-c", POISON], capture_output=True, text=True, env=env, timeout=120)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "ok"
    assert "poisoned on request" in r.stderr  # the panic's location and message went to stderr
