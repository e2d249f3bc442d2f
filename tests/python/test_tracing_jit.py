"""The tracing JIT's Python face: TracingJitKernel moving up its tiers, and
tracing_jit_compile_and_run."""
import inspect
import math
import os
import re
import subprocess
import sys
import textwrap
import threading

import pytest

import tarquel_engine as te
from trace_wire import Trace, binop, load_f64, load_i32, load_i64, nop, ret, ret_void, trace

ADD2 = trace(binop(2, "add", 0, 1), ret(2))  # slot0 + slot1
FORTY_TWO = trace(load_i64(0, 42), ret(0))

# Counts n (slot 0) up from 0 in a loop and returns the count.
COUNT_UP = (Trace(params=1)
            .load_i64(1, 0).load_i64(2, 1)
            .label("loop")
            .binop(3, "lt", 1, 0)
            .jump_if_false(3, "done")
            .binop(1, "add", 1, 2)
            .jump("loop")
            .label("done")
            .ret(1)
            .build())


def calls(k, n, args=(2, 3)):
    for _ in range(n):
        k.execute_int(list(args))


# ---------------------------------------------------------------- construction


def test_fresh_object():
    k = te.TracingJitKernel(ADD2)
    assert (k.trace_tier(), k.trace_hotness(), k.name()) == ("Tier1-Baseline", 0, "trace_0")
    assert (k.guard_count(), k.instruction_count()) == (0, 2)
    assert k.verify_integrity() is True
    assert k.code_size() > 0
    assert k.execute_int([40, 2]) == 42


@pytest.mark.parametrize("data", [bytes(ADD2), bytearray(ADD2), list(ADD2)])
def test_byte_sequences_are_accepted(data):
    assert te.TracingJitKernel(data).execute_int([1, 2]) == 3
    assert te.tracing_jit_compile_and_run(data, [1, 2]).startswith("trace_id=0 result=3 ")


@pytest.mark.parametrize("make", [te.TracingJitKernel, lambda b: te.tracing_jit_compile_and_run(b, [])])
@pytest.mark.parametrize("data, exc, text", [
    (b"", ValueError, "No instructions provided"),
    ("abc", TypeError, "Can't extract `str` to `Vec`"),
    (load_i64(0, 1) + b"\x01\x00", ValueError, "Failed to deserialize instruction at offset 11"),
    (b"\xee", ValueError, "Failed to deserialize instruction at offset 0"),
    ([1, 256], OverflowError, None),
    ([1, -1], OverflowError, None),
])
def test_decoding_errors(make, data, exc, text):
    with pytest.raises(exc) as e:
        make(data)
    if text:
        assert text in str(e.value)


def test_compile_failure_raises():
    refused = trace(binop(1, 21, 0, 0), ret(1))  # code 21 has no meaning
    with pytest.raises(RuntimeError) as e:
        te.TracingJitKernel(refused)
    assert str(e.value) == "Failed to compile and cache trace via phase3_jit"  # the reason is a note
    with pytest.raises(RuntimeError) as e:
        te.tracing_jit_compile_and_run(refused, [])
    assert str(e.value) == "Failed to compile trace"


@pytest.mark.parametrize("n, lines", [(256, 0), (257, 2), (512, 2), (513, 1)])
def test_long_traces(capfd, n, lines):
    data = trace(*[nop()] * (n - 1), ret_void())
    capfd.readouterr()
    if lines == 0:
        te.TracingJitKernel(data)
    else:
        with pytest.raises(RuntimeError) as e:
            te.TracingJitKernel(data)
        assert str(e.value) == "Failed to compile and cache trace via phase3_jit"
    err = capfd.readouterr().err.splitlines()
    want = [f"[JIT-TRACE] Trace 0 too long ({n} > 256), skipping compilation",
            "[JIT-TRACE] Trace 0 qualifies for ML extended trace length (512)"][:lines]
    assert err == want
    # The one-shot function has no length limit.
    assert te.tracing_jit_compile_and_run(data, []).startswith("trace_id=0 result=0 ")


# ---------------------------------------------------------------- tiers


def test_tiers_and_hotness_at_the_thresholds():
    k = te.TracingJitKernel(ADD2)
    for target, tier in [(99, "Tier1-Baseline"), (100, "Tier2-Optimized"), (999, "Tier2-Optimized"),
                         (1000, "Tier4-Global"), (1001, "Tier4-Global")]:
        calls(k, target - k.trace_hotness())
        assert (k.trace_hotness(), k.trace_tier()) == (target, tier)
        assert k.execute_int([-5, 7]) == 2 and k.trace_hotness() == target + 1
        assert k.verify_integrity()


def test_counted_loop_from_zero_keeps_its_count_across_every_tier():
    # In a child with a time limit: code that loops forever must fail the test.
    script = textwrap.dedent(f"""
        import tarquel_engine as te
        k = te.TracingJitKernel({bytes(COUNT_UP)!r})
        got = [k.execute_int([n % 7]) for n in range(1001)]
        assert got == [n % 7 for n in range(1001)], got
        assert k.trace_tier() == "Tier4-Global"
        print("ok")
    """)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120,
                         env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "ok"


def test_benchmark_counts_and_checks():
    k = te.TracingJitKernel(ADD2)
    with pytest.raises(ValueError, match="^iters must be at least 1$"):
        k.benchmark([1, 2], 0)
    assert k.trace_hotness() == 0
    t = k.benchmark([1, 2], 5)
    assert t >= 0 and math.isfinite(t)
    assert (k.trace_hotness(), k.trace_tier()) == (105, "Tier2-Optimized")
    div = te.TracingJitKernel(trace(binop(2, "div", 0, 1), ret(2)))
    with pytest.raises(RuntimeError, match="DivisionByZero"):
        div.benchmark([1, 0], 3)


# ---------------------------------------------------------------- results


@pytest.mark.parametrize("data, args, want", [
    (trace(load_f64(0, 2.75), ret(0)), [], 2),
    (trace(load_f64(0, -2.75), ret(0)), [], -2),
    (trace(load_i32(0, -7), ret(0)), [], -7),
    (trace(load_i64(0, -(2**63)), ret(0)), [], -(2**63)),
    (trace(load_i64(0, 5), ret_void()), [], 0),
])
def test_results(data, args, want):
    assert te.TracingJitKernel(data).execute_int(args) == want
    assert te.tracing_jit_compile_and_run(data, args).startswith(f"trace_id=0 result={want} ")


@pytest.mark.parametrize("data, args, exc, text", [
    (trace(load_f64(0, math.nan), ret(0)), [], ValueError, None),
    (trace(load_f64(0, 1e300), ret(0)), [], OverflowError, None),
    (trace(binop(2, "div", 0, 1), ret(2)), [7, 0], RuntimeError, "^Execution failed: DivisionByZero"),
    (trace(binop(2, "rem", 0, 1), ret(2)), [7, 0], RuntimeError, "^Execution failed: DivisionByZero"),
])
def test_failures_raise(data, args, exc, text):
    k = te.TracingJitKernel(data)
    for _ in range(2):  # and again: a failed run leaves the object usable
        with pytest.raises(exc, match=text):
            k.execute_int(args)
    with pytest.raises(exc, match=text):
        te.tracing_jit_compile_and_run(data, args)


def test_compile_and_run_text():
    out = te.tracing_jit_compile_and_run(FORTY_TWO, [])
    m = re.fullmatch(r"trace_id=0 result=42 code_size=(\d+) guards=0 instrs=2", out)
    assert m and int(m.group(1)) > 0


def test_argument_errors():
    k = te.TracingJitKernel(ADD2)
    with pytest.raises(TypeError):
        k.execute_int("12")
    with pytest.raises(OverflowError):
        k.execute_int([2**63, 1])
    with pytest.raises(TypeError):
        k.execute_int()
    with pytest.raises(OverflowError):
        te.tracing_jit_compile_and_run(ADD2, [2**64])
    assert k.trace_hotness() == 0


def test_conversion_callback_finds_the_object_usable():
    k = te.TracingJitKernel(ADD2)
    seen = []

    class Sneaky:
        def __index__(self):
            seen.append((k.trace_hotness(), k.execute_int([10, 20]), k.trace_hotness()))
            return 5

    assert k.execute_int([Sneaky(), 1]) == 6
    assert seen == [(0, 30, 1)]
    assert k.trace_hotness() == 2


# ---------------------------------------------------------------- code inspection


def test_dump_code():
    k = te.TracingJitKernel(FORTY_TWO)
    groups = k.dump_code().split(" ")
    assert len(groups) == min(k.code_size(), 64)
    assert all(re.fullmatch(r"[0-9a-f]{2}", g) for g in groups)
    long = te.TracingJitKernel(trace(*[binop(i % 8 + 1, "mul", 0, (i + 1) % 8) for i in range(60)], ret(1)))
    assert long.code_size() > 64 and len(long.dump_code().split(" ")) == 64


# ---------------------------------------------------------------- threads


def on_thread(f):
    out = {}

    def body():
        try:
            out["value"] = f()
        except BaseException as e:  # noqa: BLE001 - reported to the caller
            out["error"] = e

    t = threading.Thread(target=body)
    t.start()
    t.join()
    return out


def check_foreign(k):
    for method, args in [("execute_int", ([1, 2],)), ("benchmark", ([1, 2], 3))]:
        with pytest.raises(RuntimeError):
            getattr(k, method)(*args)
    for method in ("verify_integrity", "dump_code"):
        with pytest.raises(RuntimeError, match="^Cannot read the kernel's code: "):
            getattr(k, method)()
    assert k.name() == "trace_0" and k.guard_count() == 0 and k.instruction_count() == 2
    assert k.code_size() > 0 and k.trace_tier() == "Tier1-Baseline"


def test_use_from_another_thread_raises():
    k = te.TracingJitKernel(ADD2)
    k.execute_int([1, 2])
    out = on_thread(lambda: check_foreign(k))
    if "error" in out:
        raise out["error"]
    assert k.trace_hotness() == 1 and k.execute_int([1, 2]) == 3


def test_use_after_the_creating_thread_ended_raises():
    out = on_thread(lambda: te.TracingJitKernel(ADD2))
    check_foreign(out["value"])
    assert out["value"].trace_hotness() == 0


# ---------------------------------------------------------------- signatures and docs

DOCS = {
    "execute_int": ("(self, /, args)", "Execute the compiled trace with integer arguments"),
    "benchmark": ("(self, /, args, iters)", "Benchmark the compiled trace"),
    "code_size": ("(self, /)", "Get the code size in bytes"),
    "verify_integrity": ("(self, /)", "Verify code integrity"),
    "name": ("(self, /)", "Get the trace name"),
    "guard_count": ("(self, /)", "Number of guards"),
    "instruction_count": ("(self, /)", "Number of instructions"),
    "dump_code": ("(self, /)", "Dump the first bytes of generated machine code as hex"),
    "trace_tier": ("(self, /)", "Get the current tier for the compiled trace."),
    "trace_hotness": ("(self, /)", "Get the hotness counter for the trace."),
}


def test_signatures_and_docstrings():
    cls = te.TracingJitKernel
    assert str(inspect.signature(cls)) == "(serialized_instrs)"
    assert cls.__doc__ == "A compiled trace from the tracing JIT, compiled via phase3_jit"
    assert sorted(n for n in vars(cls) if not n.startswith("__")) == sorted(DOCS)
    for name, (sig, doc) in DOCS.items():
        method = getattr(cls, name)
        assert str(inspect.signature(method)) == sig, name
        assert method.__doc__ == doc, name
    f = te.tracing_jit_compile_and_run
    assert str(inspect.signature(f)) == "(serialized_instrs, args)"
    assert f.__doc__ == "Compile and run a sequence of serialized instructions via the tracing JIT"
