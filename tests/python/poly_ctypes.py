"""ctypes layouts of the polyhedral C interface's records (poly.h) and its
functions on a loaded library, shared by its tests and benchmarks."""
import ctypes


class PolyConfig(ctypes.Structure):
    _fields_ = [("domain", ctypes.c_uint8), ("target", ctypes.c_uint8), ("element_type", ctypes.c_uint8),
                ("element_bytes", ctypes.c_uint64),
                ("enable_flash_attention", ctypes.c_uint8), ("enable_transcendental_fusion", ctypes.c_uint8),
                ("enable_double_buffering", ctypes.c_uint8), ("enable_mixed_precision", ctypes.c_uint8),
                ("enable_ad", ctypes.c_uint8)]


class PolyResult(ctypes.Structure):
    _fields_ = [("instr_bytes", ctypes.POINTER(ctypes.c_uint8)), ("instr_bytes_len", ctypes.c_size_t),
                ("hint_bytes", ctypes.POINTER(ctypes.c_uint8)), ("hint_bytes_len", ctypes.c_size_t),
                ("instr_count", ctypes.c_size_t), ("hint_count", ctypes.c_size_t), ("success", ctypes.c_uint8),
                ("tile_m", ctypes.c_uint64), ("tile_n", ctypes.c_uint64), ("tile_k", ctypes.c_uint64),
                ("accumulator_registers", ctypes.c_uint64), ("prefetch_distance", ctypes.c_uint64),
                ("simd_level", ctypes.c_uint8), ("estimated_gflops", ctypes.c_double)]


def open_poly(path):
    """The library at `path` with the C interface's signatures declared."""
    lib = ctypes.CDLL(path)
    cfg = ctypes.POINTER(PolyConfig)
    for name in ("poly_optimize_trace", "poly_optimize_specialized", "poly_construct_adjoint"):
        fn = getattr(lib, name)
        fn.restype = PolyResult
        fn.argtypes = [ctypes.c_char_p, ctypes.c_size_t, cfg]
    lib.poly_free_result.argtypes = [ctypes.POINTER(PolyResult)]
    lib.poly_free_result.restype = None
    lib.poly_detect_hardware.restype = ctypes.c_int
    lib.poly_detect_simd_level.restype = ctypes.c_uint8
    u64p = ctypes.POINTER(ctypes.c_uint64)
    lib.poly_get_micro_kernel_config.argtypes = [ctypes.c_uint32, ctypes.c_uint64] + [u64p] * 5
    lib.poly_get_micro_kernel_config.restype = None
    return lib


def call(lib, name, data, cfg=None):
    """The result of an optimising function as a dict, the buffers copied out
    and freed."""
    fn = getattr(lib, name)
    r = fn(data, len(data) if data is not None else 0, ctypes.byref(cfg) if cfg is not None else None)
    out = {f: getattr(r, f) for f, _ in PolyResult._fields_ if f not in ("instr_bytes", "hint_bytes")}
    out["instr"] = ctypes.string_at(r.instr_bytes, r.instr_bytes_len) if r.instr_bytes else None
    out["hints"] = ctypes.string_at(r.hint_bytes, r.hint_bytes_len) if r.hint_bytes else None
    lib.poly_free_result(ctypes.byref(r))
    assert not r.instr_bytes and r.instr_bytes_len == 0 and not r.hint_bytes and r.hint_bytes_len == 0
    return out
