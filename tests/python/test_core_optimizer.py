"""The optimiser and planning functions of _tarquel_core: result dictionaries,
argument kinds, hint records, the adjoint, the hardware and micro-kernel rows,
tier4_plan against tarquel_engine's, optimised traces that compute what their
input computes, and refused traces that every rewriting face (the C
interface's too) returns unchanged."""
import os
import random
import subprocess
import sys

import numpy as np
import pytest
import scalar_ref as ref
import tarquel_engine
from poly_ctypes import PolyConfig, open_poly
from poly_ctypes import call as poly_call
from trace_wire import SUM_LOOP, binop, jump, jump_if_false, load_f64, load_i64, move, ret

import _tarquel_core as core

OPT_KEYS = ["optimized_trace", "hints", "instr_count", "hint_count", "tile_m", "tile_n", "tile_k",
            "accumulator_registers", "prefetch_distance", "simd_level", "estimated_gflops"]
MK_KEYS = ["tile_m", "tile_n", "tile_k", "accumulator_registers", "prefetch_distance", "double_buffer_count"]
SIMD_LEVELS = {"avx512", "avx2_fma", "avx", "sse2"}
OPTIMIZERS = [core.optimize_trace, core.optimize_specialized]
FLASH, QUANT, DOUBLE_BUFFER, PREFETCH, ADJOINT = 11, 12, 13, 14, 15  # hint wire codes

# acc := 0; k := 3; j := 5; loop i < 100 { p := k * j; acc := acc + p }; return acc
MAC_LOOP = b"".join([
    load_i64(10, 0), load_i64(11, 3), load_i64(13, 5), load_i64(1, 0), load_i64(2, 100),
    binop(3, "lt", 1, 2), jump_if_false(3, 5),
    binop(12, "mul", 13, 11), binop(10, "add", 10, 12), load_i64(4, 1), binop(1, "add", 1, 4), jump(-7),
    ret(10)])
FLAT = load_i64(0, 7) + ret(0)


def codes(result):
    blob = result["hints"]
    assert len(blob) == 7 * result["hint_count"]
    records = [blob[i:i + 7] for i in range(0, len(blob), 7)]
    assert all(r[1:] == bytes(6) for r in records)
    return [r[0] for r in records]


# ---- Result dictionaries and arguments -------------------------------------------

@pytest.mark.parametrize("fn", OPTIMIZERS)
def test_empty_trace_result(fn):
    r = fn(b"")
    assert list(r) == OPT_KEYS
    assert (r["optimized_trace"], r["instr_count"], r["hint_count"], r["hints"]) == (b"", 0, 1, bytes([13]) + bytes(6))
    assert [r[k] for k in OPT_KEYS[4:9]] == [8, 8, 8, 16, 1]
    assert r["simd_level"] in SIMD_LEVELS and r["estimated_gflops"] == 0.0
    edge = fn(b"", target="edge")
    assert [edge[k] for k in OPT_KEYS[4:9]] == [4, 4, 8, 4, 1]
    # the specialised optimiser adds a double-buffer hint of its own, whatever the target
    assert codes(edge) == ([] if fn is core.optimize_trace else [DOUBLE_BUFFER])


@pytest.mark.parametrize("fn", OPTIMIZERS)
@pytest.mark.parametrize("text", ["server", "SERVER", "", "Edge", "tensor ", "gpu"])
def test_unlisted_target_texts_mean_server(fn, text):
    assert fn(MAC_LOOP, target=text) == fn(MAC_LOOP)


@pytest.mark.parametrize("fn", OPTIMIZERS)
def test_texts_are_case_sensitive(fn):
    assert fn(MAC_LOOP, element_type="FP16") == fn(MAC_LOOP)
    assert fn(MAC_LOOP, domain="FRACTION") == fn(MAC_LOOP, domain="real")
    assert fn(MAC_LOOP, element_type="fp16")["tile_m"] == 16
    assert fn(MAC_LOOP, target="tensor")["tile_m"] == 16


@pytest.mark.parametrize("fn", OPTIMIZERS + [core.grad])
@pytest.mark.parametrize("bad", [bytearray(b""), "", memoryview(b""), [0, 1], None])
def test_trace_bytes_must_be_bytes(fn, bad):
    with pytest.raises(TypeError, match="trace_bytes"):
        fn(bad)


def test_bytes_subclass_passes():
    class B(bytes):
        pass
    assert core.optimize_trace(B(MAC_LOOP)) == core.optimize_trace(MAC_LOOP)


@pytest.mark.parametrize("flag", ["enable_flash_attention", "enable_transcendental_fusion",
                                  "enable_double_buffering", "enable_mixed_precision", "enable_ad"])
def test_flags_are_bools(flag):
    with pytest.raises(TypeError, match=flag):
        core.optimize_trace(b"", **{flag: 1})
    with pytest.raises(TypeError, match=flag):
        core.optimize_specialized(b"", **{flag: None})
    assert core.optimize_trace(MAC_LOOP, **{flag: np.bool_(True)}) == core.optimize_trace(MAC_LOOP, **{flag: True})


@pytest.mark.parametrize("fn, name", [(core.optimize_trace, "target"), (core.optimize_trace, "domain"),
                                      (core.optimize_specialized, "element_type"), (core.grad, "element_type"),
                                      (core.micro_kernel_config, "target")])
def test_texts_must_be_str(fn, name):
    args = () if fn is core.micro_kernel_config else (b"",)
    with pytest.raises(TypeError, match=name):
        fn(*args, **{name: b"server"})


@pytest.mark.parametrize("fn", OPTIMIZERS + [core.grad])
@pytest.mark.parametrize("data, pos", [(b"\xff", 0), (FLAT + b"\xfe\x00", len(FLAT)), (FLAT[:-1], len(load_i64(0, 7)))])
def test_unreadable_bytes_raise_the_readers_text(fn, data, pos):
    with pytest.raises(ValueError, match=rf"^Failed to deserialize instruction at offset {pos} "
                                         rf"\(byte: 0x{data[pos]:02x}\)$"):
        fn(data)


def test_docstrings():
    sig = ('(trace_bytes, target="server", domain="real", element_type="fp32", enable_flash_attention=True, '
           'enable_transcendental_fusion=True, enable_double_buffering=True, enable_mixed_precision=False, '
           'enable_ad=False)')
    for fn in OPTIMIZERS:
        assert fn.__text_signature__ == sig
    assert core.optimize_trace.__doc__ == "Run the polyhedral optimizer on a serialized instruction trace."
    assert core.optimize_specialized.__doc__ == "Run the ML/math-specialized optimization pipeline."
    assert core.grad.__doc__ == "Construct the adjoint (reverse-mode AD) for a trace."
    assert core.detect_hardware.__doc__ == "Detect hardware capabilities at runtime."
    assert core.micro_kernel_config.__doc__ == "Get the micro-kernel tile configuration."
    assert core.micro_kernel_config.__text_signature__ == '(target="server", element_type="fp32")'
    engine_doc = tarquel_engine.tier4_plan.__doc__
    line = "computes a buffer reuse plan, and returns a JSON schedule."
    assert core.tier4_plan.__doc__ == engine_doc[:engine_doc.index(line) + len(line)]
    assert core.tier4_plan.__text_signature__ == "(trace_ops)"
    assert core.grad.__text_signature__ == '(trace_bytes, target="server", element_type="fp32")'


# ---- Pipeline effects -------------------------------------------------------------

@pytest.mark.parametrize("fn", OPTIMIZERS)
@pytest.mark.parametrize("target", ["server", "edge", "tensor"])
@pytest.mark.parametrize("trace", [b"", FLAT, MAC_LOOP, SUM_LOOP])
def test_hint_bytes_and_count_agree(fn, target, trace):
    for mixed in (False, True):
        r = fn(trace, target=target, element_type="int8", enable_mixed_precision=mixed, enable_ad=mixed)
        # one hint per index survives, so which kinds show depends on the indices
        assert set(codes(r)) <= set(range(1, 17)) and r["hint_count"] >= (target != "edge")


def test_both_pipelines_add_prefetch_and_double_buffer_hints():
    general, special = core.optimize_trace(MAC_LOOP), core.optimize_specialized(MAC_LOOP)
    for r in (general, special):
        assert PREFETCH in codes(r)
    for fn in OPTIMIZERS:
        assert codes(fn(b"")) == [DOUBLE_BUFFER]
    assert {k: general[k] for k in OPT_KEYS[4:]} == {k: special[k] for k in OPT_KEYS[4:]}


def test_int8_mixed_precision_puts_the_pack_in_front():
    base = core.optimize_trace(MAC_LOOP, element_type="int8")
    packed = core.optimize_trace(MAC_LOOP, element_type="int8", enable_mixed_precision=True)
    assert packed["instr_count"] == base["instr_count"] + 1
    assert packed["optimized_trace"].endswith(base["optimized_trace"])
    assert QUANT in codes(packed) and QUANT not in codes(base)
    fp32 = core.optimize_trace(MAC_LOOP, enable_mixed_precision=True)
    assert fp32 == core.optimize_trace(MAC_LOOP)


# The pack instruction reads slot 0 at the entry. In front of a float trace
# that loads slot 0 first, that read would reach a use: where slot 0 is a
# parameter its argument is an integer writer, and the slot would stop being
# a float slot. So the pack is left out there; in front of a trace whose
# slot 0 is read first anyway it stays.
FLOAT_LOADS_SLOT_0 = load_f64(0, 2.0) + load_f64(1, 3.0) + binop(2, "mul", 0, 1) + ret(2)


@pytest.mark.parametrize("fn", OPTIMIZERS)
@pytest.mark.parametrize("element", ["int8", "bf16"])
def test_pack_is_left_out_where_it_would_change_a_class(fn, element):
    r = fn(FLOAT_LOADS_SLOT_0, element_type=element, enable_mixed_precision=True)
    opt = r["optimized_trace"]
    for params, args in [(1, [5.0]), (0, [])]:
        assert tarquel_engine.phase3_compile(opt, params).execute_float(args) == 6.0
    assert r["instr_count"] == 4 and opt == FLOAT_LOADS_SLOT_0
    read_first = move(5, 0) + FLOAT_LOADS_SLOT_0
    kept = fn(read_first, element_type=element, enable_mixed_precision=True)
    assert kept["instr_count"] == 6 and kept["optimized_trace"].endswith(read_first)


# ---- A refused trace stays refused -------------------------------------------------
#
# Every face that rewrites a trace or adds code to it returns a trace that the
# compiler refuses unchanged: added code would give a jump out of range a
# place to land (the pack instruction in front turns a jump to -1 into a jump
# to 0; code appended turns a jump past the end into a jump into it), and the
# adjoint of such a trace would compile where the trace does not.

C_ALL = dict(domain=0, target=0, element_type=4, element_bytes=4, enable_flash_attention=1,
             enable_transcendental_fusion=1, enable_double_buffering=1, enable_mixed_precision=1, enable_ad=1)


@pytest.fixture(scope="module")
def poly():
    return open_poly(tarquel_engine.__file__)


REWRITES = {
    "optimize_trace": lambda poly, t: core.optimize_trace(
        t, element_type="int8", enable_mixed_precision=True, enable_ad=True)["optimized_trace"],
    "optimize_specialized": lambda poly, t: core.optimize_specialized(
        t, element_type="int8", enable_mixed_precision=True, enable_ad=True)["optimized_trace"],
    "poly_optimize_trace": lambda poly, t: poly_call(poly, "poly_optimize_trace", t, PolyConfig(**C_ALL))["instr"],
    "poly_optimize_specialized": lambda poly, t: poly_call(poly, "poly_optimize_specialized", t,
                                                           PolyConfig(**C_ALL))["instr"],
    "grad": lambda poly, t: core.grad(t)["gradient_trace"],
    "poly_construct_adjoint": lambda poly, t: poly_call(poly, "poly_construct_adjoint", t,
                                                        PolyConfig(**C_ALL))["instr"],
}

REFUSED = [
    ("jump to -1 after a loop",
     bytes.fromhex("0106000100000000000000100500090600030030fcffffff1007000104000300700600")),
    ("jump to -1 at the end", bytes.fromhex("100600120200010011020000030070040030fbffffff")),
    ("loop, then a jump to -1", MAC_LOOP + jump(-15)),
    ("jump past the end, then a loop", jump(14) + MAC_LOOP),
    ("conditional jump past the end", jump_if_false(10, 20) + MAC_LOOP),
    ("Rem of a float, then a loop", load_f64(20, 1.5) + binop(21, "rem", 20, 20) + MAC_LOOP),
]


def refused_under_every_count(trace):
    for params in range(8):
        with pytest.raises(RuntimeError):
            core.phase3_compile(trace, params)
    return True


@pytest.mark.parametrize("face", REWRITES)
@pytest.mark.parametrize("what, trace", REFUSED, ids=[r[0] for r in REFUSED])
def test_a_refused_trace_comes_back_unchanged(poly, face, what, trace):
    assert refused_under_every_count(trace)
    assert REWRITES[face](poly, trace) == trace


def test_grad_of_a_refused_trace_is_no_success():
    r = core.grad(MAC_LOOP + jump(-15))
    assert r == {"gradient_trace": MAC_LOOP + jump(-15), "adjoint_pairs": [], "success": False}


REFUSED_RUN = """
import ctypes, sys
import _tarquel_core as core
import tarquel_engine
from poly_ctypes import PolyConfig, call, open_poly
poly = open_poly(tarquel_engine.__file__)
config = PolyConfig(domain=0, target=0, element_type=4, element_bytes=4, enable_flash_attention=1,
                    enable_transcendental_fusion=1, enable_double_buffering=1, enable_mixed_precision=1, enable_ad=0)
tr = bytes.fromhex('0106000100000000000000100500090600030030fcffffff1007000104000300700600')
outs = {
    "optimize_trace": core.optimize_trace(tr, element_type='int8', enable_mixed_precision=True)['optimized_trace'],
    "optimize_specialized": core.optimize_specialized(tr, element_type='int8',
                                                      enable_mixed_precision=True)['optimized_trace'],
    "poly_optimize_trace": call(poly, "poly_optimize_trace", tr, config)["instr"],
    "poly_optimize_specialized": call(poly, "poly_optimize_specialized", tr, config)["instr"],
}
for face, out in outs.items():
    try:
        k = core.phase3_compile(out, 6)
    except RuntimeError:
        print(face, "refused", flush=True)
        continue
    print(face, "runs", core.phase3_execute_int(k['kernel_id'], [-60, 68, -1, 0, -90, -2**31]), flush=True)
"""


def test_the_optimised_refused_trace_neither_compiles_nor_hangs():
    """The rewritten trace once compiled, and ran forever with the interpreter
    lock held: in a child with a time limit."""
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(p for p in sys.path if p)}
    try:
        proc = subprocess.run([sys.executable, "-c", REFUSED_RUN], capture_output=True, text=True, env=env, timeout=60)
    except subprocess.TimeoutExpired as e:
        pytest.fail(f"the optimised trace ran past the time limit; output so far: {e.stdout!r}")
    assert proc.returncode == 0, proc.stderr
    faces = ["optimize_trace", "optimize_specialized", "poly_optimize_trace", "poly_optimize_specialized"]
    assert proc.stdout.splitlines() == [f"{face} refused" for face in faces]


ELEMENT_TYPES = ["fp64", "fp32", "fp16", "bf16", "int8", "int4"]


def float_run(trace, params, args):
    try:
        kernel = tarquel_engine.phase3_compile(trace, params)
    except RuntimeError as e:
        return "refused: " + str(e)
    return outcome(lambda: kernel.execute_float(args))


@pytest.mark.parametrize("fn", OPTIMIZERS)
def test_float_traces_with_parameters_keep_their_meaning_under_every_precision(fn):
    rng = random.Random(0xF10A7)
    for _ in range(40):
        params, prog = ref.float_program_with_params(rng)
        trace = ref.encode(prog)
        args = [rng.choice([5.0, -3.5, 0.0, 2.0]) for _ in range(params)]
        want = float_run(trace, params, args)
        for element in ELEMENT_TYPES:
            for mixed in (False, True):
                opt = fn(trace, element_type=element, enable_mixed_precision=mixed)["optimized_trace"]
                got = float_run(opt, params, args)
                assert got == want or (got != got and want != want), (prog, params, element, mixed, want, got)


def test_adjoint_hints_with_enable_ad():
    flags = dict(enable_double_buffering=False, enable_flash_attention=False)
    r = core.optimize_trace(MAC_LOOP, enable_ad=True, **flags)
    # Every adjoint hint sits at index 0, so only the first hint of index 0 remains.
    assert codes(r)[:1] == [ADJOINT] and r["instr_count"] > core.optimize_trace(MAC_LOOP, **flags)["instr_count"]


def test_estimate():
    assert core.optimize_trace(FLAT)["estimated_gflops"] == 0.0
    assert core.optimize_trace(MAC_LOOP)["estimated_gflops"] == 3072.0
    assert core.optimize_specialized(MAC_LOOP, target="edge")["estimated_gflops"] == 256.0


# ---- grad -------------------------------------------------------------------------

def test_grad_without_a_loop_rewrites_the_input():
    for trace in (b"", FLAT):
        r = core.grad(trace, target="tensor", element_type="bf16")
        assert list(r) == ["gradient_trace", "adjoint_pairs", "success"]
        assert r == {"gradient_trace": trace, "adjoint_pairs": [], "success": False}


@pytest.mark.parametrize("target, element, tile", [("server", "fp32", 8), ("server", "bf16", 16),
                                                   ("server", "fp16", 16), ("edge", "fp16", 4),
                                                   ("tensor", "int8", 16), ("SERVER", "BF16", 8)])
def test_grad_of_a_loop(target, element, tile):
    r = core.grad(MAC_LOOP, target=target, element_type=element)
    assert list(r) == ["gradient_trace", "adjoint_pairs", "success", "tile_m", "tile_n"]
    assert r["success"] is True and (r["tile_m"], r["tile_n"]) == (tile, tile)
    pairs = r["adjoint_pairs"]
    assert pairs and all(type(p) is tuple and len(p) == 2 for p in pairs)
    assert [a for _, a in pairs] == list(range(4096, 4096 + len(pairs)))
    assert r["gradient_trace"] and r["gradient_trace"] == core.grad(MAC_LOOP)["gradient_trace"]


@pytest.mark.parametrize("trace", [
    MAC_LOOP.replace(binop(12, "mul", 13, 11), binop(12, "div", 13, 11)),   # an op without an adjoint
    MAC_LOOP.replace(binop(12, "mul", 13, 11), binop(12, "mul", 12, 11)),   # product in place: no tape
    MAC_LOOP.replace(binop(12, "mul", 13, 11), binop(5000, "mul", 13, 11)), # slot past the tracked ones
])
def test_grad_where_the_adjoint_does_not_apply(trace):
    assert core.grad(trace) == {"gradient_trace": trace, "adjoint_pairs": [], "success": False}


# ---- Hardware and micro-kernel rows -----------------------------------------------

def test_detect_hardware():
    r = core.detect_hardware()
    assert list(r) == ["target", "simd_level", "peak_gflops", "mem_bandwidth_gb_per_sec", "l1_cache_bytes",
                       "l2_cache_bytes"]
    assert r == {"target": "server", "simd_level": r["simd_level"], "peak_gflops": 3072.0,
                 "mem_bandwidth_gb_per_sec": 200.0, "l1_cache_bytes": 32768, "l2_cache_bytes": 524288}
    assert r["simd_level"] in SIMD_LEVELS and core.detect_hardware() == r
    assert core.optimize_trace(b"")["simd_level"] == r["simd_level"]


@pytest.mark.parametrize("args, row", [
    ((), (8, 8, 8, 16, 1, 2)),
    (("edge",), (4, 4, 8, 4, 1, 1)),
    (("edge", "fp16"), (4, 4, 8, 4, 1, 1)),
    (("tensor", "fp16"), (16, 16, 16, 8, 4, 2)),
    (("server", "fp16"), (16, 16, 32, 8, 2, 2)),
    (("server", "bf16"), (16, 16, 32, 8, 2, 2)),
    (("server", "int8"), (8, 8, 8, 16, 1, 2)),
    (("Tensor", "FP16"), (8, 8, 8, 16, 1, 2)),
])
def test_micro_kernel_config(args, row):
    r = core.micro_kernel_config(*args)
    assert list(r) == MK_KEYS and tuple(r.values()) == row
    assert core.micro_kernel_config(**dict(zip(["target", "element_type"], args))) == r


# ---- tier4_plan -------------------------------------------------------------------

@pytest.mark.parametrize("ops", [
    [],
    [(0, [1, 2, 3])],
    [(0, [1, 2, 3]), (2, [4, 1, 3]), (1, [5, 4, 4])],
    [(0x80, [1, 2, 3, 4]), (0x81, [5, 1]), (7, []), (255, [-1, 2**62])],
    ((3, (1, 1, 1)),),
])
def test_tier4_plan_matches_the_engine(ops):
    assert core.tier4_plan(ops) == tarquel_engine.tier4_plan(ops)
    assert core.tier4_plan(trace_ops=ops) == tarquel_engine.tier4_plan(ops)


@pytest.mark.parametrize("bad", [None, [(256, [])], [(0, [2**63])], [(0, "ab")], [(0,)]])
def test_tier4_plan_errors_match_the_engine(bad):
    with pytest.raises(Exception) as engine_err:
        tarquel_engine.tier4_plan(bad)
    with pytest.raises(type(engine_err.value)) as core_err:
        core.tier4_plan(bad)
    assert str(core_err.value) == str(engine_err.value)


# ---- Optimised traces compute what their input computes ---------------------------

def outcome(fn):
    try:
        return fn()
    except RuntimeError as e:
        assert "DivisionByZero" in str(e), e
        return "DivisionByZero"
    except (ValueError, OverflowError) as e:
        return type(e)


def scop_loop(rng):
    """A counted loop of the analysable shape: an Lt head on the IV, a positive
    step, and a body of loads, stores and in-place reductions over slots that
    are integers throughout."""
    n, step = rng.randint(0, 30), rng.randint(1, 3)
    body = []
    for _ in range(rng.randint(1, 4)):
        kind = rng.random()
        a, b = rng.choice([10, 11, 12]), rng.choice([0, 1, 13, 14])
        if kind < 0.4:
            body.append(binop(a, rng.choice(["add", "sub"]), a, b))
        elif kind < 0.6:
            body.append(binop(15 + len(body), "mul", b, rng.choice([0, 1, 13])))
        elif kind < 0.8:
            body.append(ref.w.load(16 + len(body), b))
        else:
            body.append(ref.w.store(a, b))
    inits = [load_i64(s, rng.choice([0, 1, 2, -3, 2**40])) for s in (10, 11, 12, 13, 14)]
    head = [load_i64(20, 0), load_i64(21, n), load_i64(22, step), binop(23, "lt", 20, 21),
            jump_if_false(23, len(body) + 2)]
    tail = [binop(20, "add", 20, 22), jump(-(len(body) + 4)), ret(rng.choice([10, 11, 12, 20]))]
    return b"".join(inits + head + body + tail)


OPTIONS = [
    ("optimize_trace", {}),
    ("optimize_trace", dict(target="edge", element_type="int8", enable_mixed_precision=True)),
    ("optimize_trace", dict(target="tensor", element_type="bf16", enable_mixed_precision=True, enable_ad=True)),
    ("optimize_trace", dict(enable_flash_attention=False, enable_double_buffering=False, enable_ad=True)),
    ("optimize_specialized", {}),
    ("optimize_specialized", dict(domain="fraction", element_type="fp16", enable_ad=True,
                                  enable_mixed_precision=True)),
    ("optimize_specialized", dict(target="edge", domain="symbolic", element_type="int8",
                                  enable_mixed_precision=True)),
]


def traces():
    rng = random.Random(0xC0DE)
    for i in range(120):
        yield f"random {i}", ref.encode(ref.random_program(rng))
    for i in range(60):
        yield f"loop {i}", scop_loop(rng)
    for name, t in [("mac", MAC_LOOP), ("flat", FLAT)]:   # (SUM_LOOP counts to its argument)
        yield name, t


@pytest.mark.parametrize("fn_name, options", OPTIONS)
def test_optimised_traces_keep_their_meaning(fn_name, options):
    rng = random.Random(0x0971)
    fn = getattr(core, fn_name)
    changed = 0
    for name, trace in traces():
        try:
            base = core.phase3_compile(trace, ref.PARAMS)["kernel_id"]
        except RuntimeError:
            continue   # refused by the full path: nothing to compare
        opt = fn(trace, **options)["optimized_trace"]
        changed += opt != trace
        kernel = core.phase3_compile(opt, ref.PARAMS)["kernel_id"]
        for _ in range(3):
            args = [rng.choice(ref.INT_CONSTS) for _ in range(ref.PARAMS)]
            for run in (core.phase3_execute_int, core.phase3_execute_f64):
                want, got = outcome(lambda: run(base, args)), outcome(lambda: run(kernel, args))
                assert got == want or (got != got and want != want), (name, options, args, want, got)
    assert changed  # the table reaches code the optimiser rewrites
