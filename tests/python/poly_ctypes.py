"""ctypes layouts of the polyhedral C interface's records (poly.h), shared by
its tests and benchmarks."""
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
