"""The polyhedral optimiser's C interface (poly.h) through ctypes on the
installed library: record layouts, defaults, the fields each function reads,
fallbacks, the standard-error lines, all-zero records and freeing."""
import ctypes
import random
import struct

import pytest
import scalar_ref as ref
import tarquel_engine
from poly_ctypes import PolyConfig, PolyResult, call, open_poly
from trace_wire import SUM_LOOP, binop, jump, jump_if_false, load_f64, load_i64, ret

DEFAULTS = dict(domain=0, target=0, element_type=1, element_bytes=4, enable_flash_attention=1,
                enable_transcendental_fusion=1, enable_double_buffering=1, enable_mixed_precision=0, enable_ad=0)
SERVER4 = (8, 8, 8, 16, 1)
EDGE = (4, 4, 8, 4, 1)
DB_HINT = bytes.fromhex("00000D70177117 0000".replace(" ", ""))

# acc := 0; k := 3; j := 5; loop i < 100 { p := k * j; acc := acc + p }; return acc
MAC_LOOP = b"".join([
    load_i64(10, 0), load_i64(11, 3), load_i64(13, 5), load_i64(1, 0), load_i64(2, 100),
    binop(3, "lt", 1, 2), jump_if_false(3, 5),
    binop(12, "mul", 13, 11), binop(10, "add", 10, 12), load_i64(4, 1), binop(1, "add", 1, 4), jump(-7),
    ret(10)])


@pytest.fixture(scope="module")
def lib():
    return open_poly(tarquel_engine.__file__)


def config(**fields):
    return PolyConfig(**{**DEFAULTS, **fields})


def row(r):
    return (r["tile_m"], r["tile_n"], r["tile_k"], r["accumulator_registers"], r["prefetch_distance"])


def hint_records(blob):
    return [struct.unpack_from("<HB4s2s", blob, i) for i in range(0, len(blob or b""), 9)]


def test_record_layouts():
    assert ctypes.sizeof(PolyConfig) == 24 and ctypes.sizeof(PolyResult) == 112
    assert [PolyConfig.element_bytes.offset, PolyConfig.enable_flash_attention.offset,
            PolyConfig.enable_ad.offset] == [8, 16, 20]
    assert [PolyResult.success.offset, PolyResult.tile_m.offset, PolyResult.prefetch_distance.offset,
            PolyResult.simd_level.offset, PolyResult.estimated_gflops.offset] == [48, 56, 88, 96, 104]


@pytest.mark.parametrize("data", [None, b""])
def test_empty_trace_with_defaults(lib, data):
    for cfg in (None, config()):
        r = call(lib, "poly_optimize_trace", data, cfg)
        assert (r["instr"], r["instr_bytes_len"], r["instr_count"], r["success"]) == (None, 0, 0, 0)
        assert (r["hint_count"], r["hints"]) == (1, DB_HINT)
        assert row(r) == SERVER4 and r["estimated_gflops"] == 0.0
        assert 1 <= r["simd_level"] <= 4
    edge = call(lib, "poly_optimize_trace", data, config(target=1))
    assert (edge["hint_count"], edge["hints"], row(edge)) == (0, None, EDGE)


def test_out_of_range_codes_fall_back(lib):
    base = call(lib, "poly_optimize_trace", SUM_LOOP, config())
    for cfg in (config(target=7), config(element_type=9), config(domain=3)):
        assert call(lib, "poly_optimize_trace", SUM_LOOP, cfg) == base
    # element_bytes 0 reads as 1 (and 1 selects no 2-byte row).
    assert call(lib, "poly_optimize_trace", SUM_LOOP, config(element_bytes=0)) == \
        call(lib, "poly_optimize_trace", SUM_LOOP, config(element_bytes=1))
    spec = call(lib, "poly_optimize_specialized", SUM_LOOP, config(element_bytes=0))
    assert spec == call(lib, "poly_optimize_specialized", SUM_LOOP, config(element_bytes=1))


def test_fields_each_function_reads(lib):
    # poly_optimize_trace ignores domain; the specialised one ignores the
    # flash and transcendental flags; the adjoint reads only target and
    # element_bytes (raw).
    assert call(lib, "poly_optimize_trace", MAC_LOOP, config(domain=2)) == \
        call(lib, "poly_optimize_trace", MAC_LOOP, config())
    for flags in (dict(enable_flash_attention=0), dict(enable_transcendental_fusion=0)):
        assert call(lib, "poly_optimize_specialized", MAC_LOOP, config(**flags)) == \
            call(lib, "poly_optimize_specialized", MAC_LOOP, config())
    assert call(lib, "poly_optimize_specialized", MAC_LOOP, config(domain=2)) != \
        call(lib, "poly_optimize_specialized", MAC_LOOP, config())
    others = dict(domain=2, element_type=4, enable_flash_attention=0, enable_double_buffering=0,
                  enable_mixed_precision=1, enable_ad=1)
    assert call(lib, "poly_construct_adjoint", MAC_LOOP, config(**others)) == \
        call(lib, "poly_construct_adjoint", MAC_LOOP, config())
    assert row(call(lib, "poly_construct_adjoint", MAC_LOOP, config(element_bytes=2))) == (16, 16, 32, 8, 2)
    assert row(call(lib, "poly_construct_adjoint", MAC_LOOP, config(element_bytes=0))) == SERVER4
    assert row(call(lib, "poly_construct_adjoint", MAC_LOOP, config(target=1))) == EDGE
    assert row(call(lib, "poly_construct_adjoint", MAC_LOOP, None)) == SERVER4
    # The flash flag and mixed precision do matter to the general pipeline.
    assert call(lib, "poly_optimize_trace", MAC_LOOP, config(enable_flash_attention=0)) != \
        call(lib, "poly_optimize_trace", MAC_LOOP, config())


def test_int8_pack_shifts_general_hints(lib):
    plain = call(lib, "poly_optimize_trace", MAC_LOOP, config())
    packed = call(lib, "poly_optimize_trace", MAC_LOOP, config(enable_mixed_precision=1, element_type=4))
    pack = binop(100, "mul", 0, 0)
    assert packed["instr"] == pack + plain["instr"]
    assert packed["instr_count"] == plain["instr_count"] + 1
    codes = [(i, c) for i, c, _, _ in hint_records(packed["hints"])]
    assert (plain["instr_count"] - 1 + 1, 12) in codes  # the quantisation hint, shifted
    fp32 = call(lib, "poly_optimize_trace", MAC_LOOP, config(enable_mixed_precision=1, element_type=1))
    assert fp32 == plain


def test_pack_left_out_of_a_float_trace_that_loads_slot_0(lib):
    # The pack would read slot 0 at the entry; as a parameter's argument that
    # read makes slot 0 an integer slot. Left out, with its hint shift.
    trace = load_f64(0, 2.0) + load_f64(1, 3.0) + binop(2, "mul", 0, 1) + ret(2)
    plain = call(lib, "poly_optimize_trace", trace, config())
    for element in (3, 4):  # bf16, int8
        r = call(lib, "poly_optimize_trace", trace, config(enable_mixed_precision=1, element_type=element))
        assert r["instr"] == trace and r["instr_count"] == 4
        assert (3, 12) in [(i, c) for i, c, _, _ in hint_records(r["hints"])]  # the quantisation hint, unshifted
        assert [h for h in hint_records(r["hints"]) if h[1] != 12] == hint_records(plain["hints"])
        for params, args in [(1, [5.0]), (0, [])]:
            assert tarquel_engine.phase3_compile(r["instr"], params).execute_float(args) == 6.0


@pytest.mark.parametrize("name", ["poly_optimize_trace", "poly_optimize_specialized"])
def test_float_traces_with_parameters_keep_their_meaning_under_every_precision(lib, name):
    def run(trace, params, args):
        try:
            return tarquel_engine.phase3_compile(trace, params).execute_float(args)
        except RuntimeError as e:
            return str(e)
    rng = random.Random(0xF10A7)
    for _ in range(40):
        params, prog = ref.float_program_with_params(rng)
        trace = ref.encode(prog)
        args = [rng.choice([5.0, -3.5, 0.0, 2.0]) for _ in range(params)]
        want = run(trace, params, args)
        for element in range(6):
            for mixed in (0, 1):
                cfg = config(element_type=element, element_bytes=[8, 4, 2, 2, 1, 1][element],
                             enable_mixed_precision=mixed)
                got = run(call(lib, name, trace, cfg)["instr"], params, args)
                assert got == want or (got != got and want != want), (prog, params, element, mixed, want, got)


def test_deserialize_errors_give_a_line_and_an_all_zero_record(lib, capfd):
    for name in ("poly_optimize_trace", "poly_optimize_specialized", "poly_construct_adjoint"):
        for data, offset in ((b"\xee", 0), (load_i64(1, 5) + b"\xee", 11)):
            r = call(lib, name, data, config())
            assert capfd.readouterr().err == ("[Tarquel-Native] FFI deserialize error: Failed to deserialize "
                                              f"instruction at offset {offset} (byte: 0xee)\n")
            assert r["instr"] is None and r["hints"] is None
            assert all(v == 0 for k, v in r.items() if k not in ("instr", "hints")), r


def test_adjoint_results(lib):
    flat = load_i64(0, 7) + ret(0)
    r = call(lib, "poly_construct_adjoint", flat, None)
    assert (r["instr"], r["instr_count"], r["hint_count"], r["success"], r["estimated_gflops"]) == (flat, 2, 0, 1, 0.0)
    empty = call(lib, "poly_construct_adjoint", None, None)
    assert (empty["instr"], empty["success"]) == (None, 1)
    loop = call(lib, "poly_construct_adjoint", MAC_LOOP, None)
    assert loop["success"] == 1 and loop["hint_count"] > 0
    pairs = [struct.unpack_from("<BHHB", loop["hints"], i) for i in range(0, len(loop["hints"]), 6)]
    assert len(pairs) == loop["hint_count"]
    assert all(code == 15 and zero == 0 for code, _, _, zero in pairs)
    assert [adj for _, _, adj, _ in pairs] == list(range(4096, 4096 + len(pairs)))
    # An op the adjoint cannot take (Div): answered as for a trace without a loop.
    div = MAC_LOOP.replace(binop(12, "mul", 13, 11), binop(12, "div", 13, 11))
    assert call(lib, "poly_construct_adjoint", div, None)["instr"] == div


def test_estimate(lib):
    assert call(lib, "poly_optimize_trace", load_i64(0, 1) + ret(0), None)["estimated_gflops"] == 0.0
    assert call(lib, "poly_optimize_trace", MAC_LOOP, None)["estimated_gflops"] == 3072.0
    assert call(lib, "poly_optimize_trace", MAC_LOOP, config(target=1))["estimated_gflops"] == 256.0


def test_init_once_shutdown_every_time(lib, capfd):
    lib.poly_engine_shutdown()
    capfd.readouterr()
    lib.poly_engine_init()
    lib.poly_engine_init()
    lib.poly_engine_shutdown()
    lib.poly_engine_shutdown()
    assert capfd.readouterr().err == ("[Tarquel-Native] Polyhedral engine initialized\n"
                                      "[Tarquel-Native] Polyhedral engine shut down\n"
                                      "[Tarquel-Native] Polyhedral engine shut down\n")


def test_hardware_and_simd_level(lib):
    assert lib.poly_detect_hardware() == 0
    assert lib.poly_detect_simd_level() in (1, 2, 3, 4)


def test_free_result_twice_and_on_null(lib):
    r = lib.poly_optimize_trace(SUM_LOOP, len(SUM_LOOP), None)
    assert r.instr_bytes and r.hint_bytes
    lib.poly_free_result(ctypes.byref(r))
    lib.poly_free_result(ctypes.byref(r))
    lib.poly_free_result(None)
    assert r.instr_count > 0 and r.success == 1 and r.tile_m == 8  # other fields kept
    empty = lib.poly_optimize_trace(None, 0, None)
    lib.poly_free_result(ctypes.byref(empty))
    assert empty.hint_count == 1 and not empty.hint_bytes


@pytest.mark.parametrize("mask", range(32))
def test_micro_kernel_rows_with_null_pointers(lib, mask):
    for target, ebytes, want in ((0, 4, SERVER4), (0, 2, (16, 16, 32, 8, 2)), (1, 2, EDGE), (2, 4, (16, 16, 16, 8, 4)),
                                 (2, 2, (16, 16, 16, 8, 4)), (9, 4, SERVER4)):
        cells = [ctypes.c_uint64(777) for _ in range(5)]
        ptrs = [ctypes.pointer(c) if mask >> i & 1 else None for i, c in enumerate(cells)]
        lib.poly_get_micro_kernel_config(target, ebytes, *ptrs)
        assert [c.value for c in cells] == [w if mask >> i & 1 else 777 for i, w in enumerate(want)]
