"""Pattern kernels of _tarquel_core: jit_compile and jit_execute."""
import array
import inspect
import math
import threading

import numpy as np
import pytest

import _tarquel_core as core

ser = core.serialize_instructions
NAN, INF = math.nan, math.inf


@pytest.fixture(autouse=True)
def empty_registry():
    core.clear_kernels()
    yield
    core.clear_kernels()


def pattern_id(pattern, op=None, **shape):
    shape = shape or ({"M": 1, "N": 1, "K": 1} if pattern == "matmul" else {"n": 1})
    if op is not None:
        shape["op"] = op
    return core.jit_compile(pattern, shape)["kernel_id"]


def trace_id(*instrs, param_count=0):
    return core.phase3_compile(ser(list(instrs)), param_count)["kernel_id"]


def next_id():
    """The id the next kernel gets: the registry's length."""
    return trace_id(("return", 0))


# ---------------------------------------------------------------------------
# What each pattern computes, against numpy
# ---------------------------------------------------------------------------

# numpy's form of each operation. min and max are the x86 instructions' rule
# (the second operand when either is NaN), which np.where states exactly.
NP_OPS = {
    "add": np.add, "sub": np.subtract, "mul": np.multiply, "div": np.divide,
    "min": lambda a, b: np.where(a < b, a, b), "max": lambda a, b: np.where(a > b, a, b),
}

# (pattern, op, arrays in jit_execute's order, numpy's result from those arrays)
CASES = [
    ("fma", None, [9.0, 2.0, 3.0, 4.0], lambda d, a, b, c: a * b + c),
    ("fma", None, [0.0, 1e308, 10.0, -INF], lambda d, a, b, c: a * b + c),  # inf - inf
    ("matmul", None, [4.0, 2.0, 3.0], lambda c, a, b: c + a * b),
    ("matmul", None, [-1.5, 0.5, 3.0], lambda c, a, b: c + a * b),
]
for op in ("add", "sub", "mul", "div", "min", "max"):
    for a, b in [(1.5, -2.25), (7.0, 0.0), (NAN, 2.0), (2.0, NAN), (-0.0, 0.0), (INF, -INF)]:
        CASES.append(("elementwise", op, [99.0, a, b], lambda d, a, b, f=NP_OPS[op]: f(a, b)))
for op in ("add", "min", "max"):
    for a, b in [(1.5, -2.25), (NAN, 2.0), (2.0, NAN), (0.0, -0.0)]:
        CASES.append(("reduction", op, [a, b], lambda d, s, f=NP_OPS[op]: f(d, s)))


def same(x, y):
    return (math.isnan(x) and math.isnan(y)) or (x == y and math.copysign(1, x) == math.copysign(1, y))


@pytest.mark.parametrize("kind", ["list", "numpy"])
def test_patterns_compute_what_numpy_computes(kind):
    ids = {}
    failures = []
    with np.errstate(all="ignore"):
        for pattern, op, values, ref in CASES:
            key = (pattern, op)
            if key not in ids:
                ids[key] = pattern_id(pattern, op)
            want = float(ref(*[np.float64(v) for v in values]))
            arrays = [[v] for v in values] if kind == "list" else [np.array([v]) for v in values]
            out = core.jit_execute(ids[key], arrays)
            assert out is arrays[0]
            got = float(arrays[0][0])
            if not same(got, want):
                failures.append((pattern, op, values, got, want))
            assert [float(a[0]) for a in arrays[1:]] == pytest.approx(values[1:], nan_ok=True)  # inputs untouched
    assert failures == []


def test_extra_arrays_are_ignored_and_too_few_refused():
    k = pattern_id("elementwise", "add")
    dst = [0.0]
    assert core.jit_execute(k, [dst, [1.0], [2.0], [100.0], [7.0]]) is dst and dst == [3.0]
    for pattern, op, n in [("fma", None, 4), ("matmul", None, 3), ("elementwise", "sub", 3), ("reduction", "max", 2)]:
        k = pattern_id(pattern, op)
        dst = [5.0]
        with pytest.raises(ValueError, match=f"^the {pattern} pattern reads {n} arrays, got {n - 1}$"):
            core.jit_execute(k, [dst] + [[1.0]] * (n - 2))
        assert dst == [5.0]


def test_items_are_converted_by_the_float_protocol():
    k = pattern_id("fma")

    class Half:
        def __float__(self):
            return 0.5

    dst = np.zeros(1)
    core.jit_execute(k, [dst, (3,), [Half()], np.array([1.0], dtype=np.float32)])  # any __getitem__, any float
    assert dst[0] == 2.5
    mapping = {0: -1.0}  # no sequence: indexed by the key 0
    core.jit_execute(k, [mapping, {0: 2.0}, [Half()], [0.0]])
    assert mapping == {0: 1.0}
    with pytest.raises(TypeError):
        core.jit_execute(k, [dst, ["x"], [1.0], [1.0]])
    # The attributes __getitem__ and __setitem__ are what is called: an object
    # without them raises AttributeError, the kernel not run.
    with pytest.raises(AttributeError, match="'float' object has no attribute '__getitem__'"):
        core.jit_execute(k, [dst, 3.0, [1.0], [1.0]])
    with pytest.raises(IndexError):
        core.jit_execute(k, [dst, [], [1.0], [1.0]])
    with pytest.raises(AttributeError, match="'tuple' object has no attribute '__setitem__'"):
        core.jit_execute(k, [(0.0,), [1.0], [1.0], [1.0]])
    assert dst[0] == 2.5

    class Items:  # no sequence or mapping protocol: only the two methods
        def __init__(self, x):
            self.x = x

        def __getitem__(self, i):
            return self.x[i]

        def __setitem__(self, i, v):
            self.x[i] = v

    out = Items([0.0])
    assert core.jit_execute(k, [out, Items([2.0]), [3.0], [1.0]]) is out and out.x == [7.0]


# ---------------------------------------------------------------------------
# jit_compile's dictionary and refusals
# ---------------------------------------------------------------------------

def test_compile_dictionaries():
    isa = core.detect_isa()
    d = core.jit_compile("fma", {"n": 1024, "ignored": "x"})
    assert list(d) == ["simd_level", "pattern", "backend", "n_elements", "kernel_id", "code_size", "slot_count",
                       "param_count", "success"]
    assert d["simd_level"] == isa and d["pattern"] == "fma" and d["backend"] == "phase3_jit"
    assert d["n_elements"] == 1024 and d["kernel_id"] == 0 and d["param_count"] == 3 and d["success"] is True
    assert d["code_size"] == core.phase3_code_size(0) > 0 and d["slot_count"] == 3

    d = core.jit_compile("matmul", {"M": 4, "N": 5, "K": 6}, "edge")
    assert list(d) == ["simd_level", "pattern", "backend", "M", "N", "K", "estimated_gflops", "kernel_id",
                       "code_size", "slot_count", "param_count", "success"]
    assert (d["M"], d["N"], d["K"], d["estimated_gflops"], d["param_count"]) == (4, 5, 6, 0.0, 3)
    assert type(d["estimated_gflops"]) is float and d["kernel_id"] == 1

    for pattern in ("reduction", "elementwise"):
        d = core.jit_compile(pattern, {"op": "max", "n": 8}, target="server")
        assert list(d)[3:] == ["n_elements", "kernel_id", "code_size", "slot_count", "param_count", "success"]
        assert d["n_elements"] == 8 and d["param_count"] == 2 and d["slot_count"] == 2


def test_fma_and_matmul_differ_in_code():
    f, m = pattern_id("fma"), pattern_id("matmul")
    assert core.phase3_dump_code(f, 512) != core.phase3_dump_code(m, 512)


@pytest.mark.parametrize("pattern", ["conv", "FMA", "", "fma "])
def test_unknown_pattern_is_a_dictionary(pattern):
    d = core.jit_compile(pattern, {})
    assert d == {"simd_level": core.detect_isa(), "pattern": pattern, "backend": "phase3_jit", "success": False,
                 "error": f"Unknown pattern type: {pattern}"}
    assert list(d) == ["simd_level", "pattern", "backend", "success", "error"]
    assert next_id() == 0


@pytest.mark.parametrize("pattern,shape,exc,text", [
    ("reduction", {"op": "sub", "n": 8}, ValueError, "^Unsupported reduction op: sub$"),
    ("reduction", {"op": "div", "n": 8}, ValueError, "^Unsupported reduction op: div$"),
    ("elementwise", {"op": "ADD", "n": 8}, ValueError, "^Unsupported elementwise op: ADD$"),
    ("elementwise", {"op": "add ", "n": 8}, ValueError, "^Unsupported elementwise op: add $"),
    ("elementwise", {"op": "rem", "n": 8}, ValueError, "^Unsupported elementwise op: rem$"),
    ("reduction", {"op": "sub", "n": "8"}, TypeError, None),  # n is read before op is checked
    ("elementwise", {"op": 1, "n": 8}, TypeError, "PyString"),
    ("fma", {"n": -1}, OverflowError, None),
    ("fma", {"n": 1.5}, TypeError, "^(?!argument)"),  # a dictionary value, not an argument
    ("fma", {}, KeyError, "'n'"),
    ("fma", {"N": 1}, KeyError, "'n'"),
    ("matmul", {"M": 1, "N": 1}, KeyError, "'K'"),
    ("elementwise", {"n": 1}, KeyError, "'op'"),
    ("reduction", {"op": "add"}, KeyError, "'n'"),
])
def test_compile_refusals_leave_the_registry_unchanged(pattern, shape, exc, text):
    with pytest.raises(exc, match=text):
        core.jit_compile(pattern, shape)
    assert next_id() == 0


def test_argument_kinds_and_signatures():
    assert str(inspect.signature(core.jit_compile)) == "(pattern_type, shape_info, target='server')"
    assert str(inspect.signature(core.jit_execute)) == "(kernel_id, arrays)"
    with pytest.raises(TypeError, match="argument 'shape_info'"):
        core.jit_compile("fma", [("n", 1)])
    with pytest.raises(TypeError, match="argument 'pattern_type'"):
        core.jit_compile(b"fma", {"n": 1})
    with pytest.raises(TypeError, match="argument 'target'"):
        core.jit_compile("conv", {}, 1)  # checked even for an unknown pattern
    with pytest.raises(TypeError, match="argument 'arrays'"):
        core.jit_execute(0, "abc")
    with pytest.raises(OverflowError):
        core.jit_execute(-1, [[0.0]])

    class Dict(dict):
        pass

    assert core.jit_compile(pattern_type="fma", shape_info=Dict(n=3))["n_elements"] == 3
    assert next_id() == 1


def test_execute_refuses_bad_ids_and_empty_arrays():
    with pytest.raises(ValueError, match="^Invalid kernel_id: 7$"):
        core.jit_execute(7, [[0.0]])
    # The id is looked up before any item is read (or the list found empty).
    log = []
    with pytest.raises(ValueError, match="^Invalid kernel_id: 999$"):
        core.jit_execute(999, [Calls(1.0, log, "a")])
    with pytest.raises(ValueError, match="^Invalid kernel_id: 999$"):
        core.jit_execute(999, [])
    assert log == []
    k = pattern_id("fma")
    with pytest.raises(AttributeError, match="'int' object has no attribute '__getitem__'"):
        core.jit_execute(k, [[0.0], 5, [1.0]])
    with pytest.raises(ValueError, match="arrays is empty"):
        core.jit_execute(k, [])
    assert next_id() == k + 1


# ---------------------------------------------------------------------------
# Pattern kernels and the other registry functions
# ---------------------------------------------------------------------------

def test_functions_that_fill_slots_refuse_pattern_kernels():
    k = pattern_id("elementwise", "add")
    a, out = array.array("d", [1.0]), array.array("d", [5.0])
    for call in [
        lambda: core.phase3_execute_int(k, [1, 2]),
        lambda: core.phase3_execute_f64(k, [1.0, 2.0]),
        lambda: core.phase3_bench_int(k, [1, 2], 3),
        lambda: core.phase3_execute_arrays(k, [a.buffer_info()[0]] * 2, out.buffer_info()[0], 1, 2),
    ]:
        with pytest.raises(RuntimeError, match=f"^kernel_id {k} is a pattern kernel \\(elementwise\\)"):
            call()
    assert list(out) == [5.0]
    # reading it is fine
    assert core.phase3_verify(k) is True
    size = core.phase3_code_size(k)
    assert size > 0 and len(core.phase3_dump_code(k, size).split()) == size
    dst = [0.0]
    core.jit_execute(k, [dst, [1.0], [2.0]])
    assert dst == [3.0]


# ---------------------------------------------------------------------------
# jit_execute on kernels compiled from traces
# ---------------------------------------------------------------------------

def test_trace_kernels_take_f64_bits_and_return_their_kind():
    f = trace_id(("load_f64", 0, 2.5), ("return", 0))
    dst = np.array([7.0])
    assert core.jit_execute(f, [dst]) is dst and dst[0] == 2.5
    i = trace_id(("load_i64", 0, -7), ("return", 0))
    dst = [0.0]
    core.jit_execute(i, [dst])
    assert dst == [-7.0] and type(dst[0]) is float  # converted by value
    # slot i holds arrays[i][0] as its f64 bits; an integer result never reads as float bits
    m = trace_id(("move", 2, 1), ("return", 2), param_count=2)
    dst = [0.0]
    core.jit_execute(m, [dst, [1.0]])
    assert dst == [float(4607182418800017408)]
    empty = core.phase3_compile(b"")["kernel_id"]  # no slots at all
    core.jit_execute(empty, [dst, [1.0], [2.0]])
    assert dst == [0.0]


def test_division_by_zero_fails_the_call_and_writes_nothing():
    k = trace_id(("binop", 2, "div", 0, 1), ("return", 2), param_count=2)
    dst = np.array([1.0])
    with pytest.raises(RuntimeError, match="^Execution failed: DivisionByZero$"):
        core.jit_execute(k, [dst, [0.0]])
    assert dst[0] == 1.0
    core.jit_execute(k, [dst, [1.0]])  # bits of 1.0 over bits of 1.0
    assert dst[0] == 1.0


# ---------------------------------------------------------------------------
# Python code run by the callbacks
# ---------------------------------------------------------------------------

class Calls:
    """A one-element array that runs `action` when its item is read and
    records the order of reads and writes."""

    def __init__(self, value, log, name, action=None):
        self.value, self.log, self.name, self.action = value, log, name, action

    def __getitem__(self, i):
        self.log.append(("get", self.name, i))
        if self.action:
            self.action()
        return self.value

    def __setitem__(self, i, v):
        self.log.append(("set", self.name, i))
        self.value = v


def test_every_item_is_read_before_the_run_and_the_result_written_after():
    k = pattern_id("fma")
    log = []
    arrays = [Calls(0.0, log, n) for n in "dabc"] + [Calls(9.0, log, "extra")]
    arrays[1].value, arrays[2].value, arrays[3].value = 2.0, 5.0, 1.0
    assert core.jit_execute(k, arrays) is arrays[0]
    assert arrays[0].value == 11.0
    assert log == [("get", n, 0) for n in ["d", "a", "b", "c", "extra"]] + [("set", "d", 0)]


def compile_hundred():
    for _ in range(100):
        core.phase3_compile(ser([("load_i64", 0, 1), ("return", 0)]))


@pytest.mark.parametrize("action,pattern_first", [
    ("clear", True),
    ("clear", False),
    ("clear_and_compile", True),
    ("clear_and_compile", False),
])
def test_callbacks_that_free_the_kernel_do_not_free_its_code(action, pattern_first):
    # The id is looked up before any callback and its record held until the
    # run ends: clearing the registry and compiling more in a callback
    # neither frees nor reuses the code that then runs.
    for _ in range(150):
        trace_id(("return", 0))
    k = pattern_id("elementwise", "add") if pattern_first else trace_id(("load_f64", 0, 1.0), ("return", 0))
    assert k == 150

    def free():
        core.clear_kernels()
        if action == "clear_and_compile":
            compile_hundred()

    dst = Calls(5.0, [], "dst")
    assert core.jit_execute(k, [dst, Calls(1.0, [], "a", free), [2.0]]) is dst
    assert dst.value == (3.0 if pattern_first else 1.0)
    with pytest.raises(ValueError, match="^Invalid kernel_id: 150$"):
        core.jit_execute(k, [dst, [1.0], [2.0]])


def test_compiling_during_a_callback_keeps_the_kernel():
    k = pattern_id("elementwise", "mul")
    dst = [0.0]
    core.jit_execute(k, [dst, Calls(3.0, [], "a", compile_hundred), [4.0]])
    assert dst == [12.0]


def test_callback_exceptions_propagate_before_anything_runs():
    k = pattern_id("elementwise", "add")

    def boom():
        raise ZeroDivisionError("from __getitem__")

    dst = Calls(5.0, [], "dst")
    with pytest.raises(ZeroDivisionError, match="from __getitem__"):
        core.jit_execute(k, [dst, [1.0], Calls(1.0, [], "b", boom)])
    assert dst.value == 5.0


# ---------------------------------------------------------------------------
# Threads
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("kind", ["pattern", "trace"])
def test_kernel_bound_to_its_thread(kind):
    ready, done = threading.Event(), threading.Event()
    seen = {}

    def owner():
        if kind == "pattern":
            seen["id"] = pattern_id("reduction", "add")
        else:
            seen["id"] = trace_id(("load_f64", 0, 3.0), ("return", 0))
        dst = [1.0]
        core.jit_execute(seen["id"], [dst, [2.0]])
        seen["own"] = dst[0]
        ready.set()
        done.wait(30)

    t = threading.Thread(target=owner)
    t.start()
    try:
        assert ready.wait(30)
        assert seen["own"] == 3.0
        dst = [1.0]
        with pytest.raises(RuntimeError, match="^Execution failed: "):
            core.jit_execute(seen["id"], [dst, [2.0]])
        assert dst == [1.0]
    finally:
        done.set()
        t.join()
    with pytest.raises(RuntimeError, match="^Execution failed: "):  # the owner ended: its arena is gone
        core.jit_execute(seen["id"], [dst, [2.0]])
    assert dst == [1.0]
    # nothing of this poisoned the registry
    k = pattern_id("reduction", "add")
    core.jit_execute(k, [dst, [2.0]])
    assert dst == [3.0]
