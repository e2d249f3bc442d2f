"""Every function over raw buffer addresses, on numpy buffers 1 and 4 bytes
past a 64-byte boundary (a uint8 array sliced at the offset and viewed as
float32, float64 or int64), against numpy. The engine reads and writes such
elements through unaligned loads and stores: under the sanitizer run with
pytest (TQ_SAN_PYTEST=1 scripts/sanitize-test.sh) an element read through a
misaligned typed pointer would end the run."""
import ctypes
import struct

import numpy as np
import pytest

import _tarquel_core as core
import tarquel_engine as te

OFFSETS = [1, 4]
M, N, K = 13, 70, 129  # remainders of every tile, two depth blocks


def at(shape, dtype, offset, values=None):
    """An array `offset` bytes past a 64-byte boundary, holding `values` (else NaN or -1)."""
    dtype = np.dtype(dtype)
    count = int(np.prod(shape))
    raw = np.zeros(count * dtype.itemsize + 64 + offset, dtype=np.uint8)
    start = (-raw.ctypes.data) % 64 + offset
    arr = raw[start:start + count * dtype.itemsize].view(dtype).reshape(shape)
    assert arr.ctypes.data % 64 == offset
    arr[...] = values if values is not None else (np.nan if dtype.kind == "f" else -1)
    return arr


def small_ints(shape, dtype, seed):
    return np.random.default_rng(seed).integers(-4, 5, shape).astype(dtype)


def host_has(flag):
    return flag in open("/proc/cpuinfo").read().split()


# ---- Matrix products ---------------------------------------------------------------

def product(offset):
    a = at((M, K), np.float32, offset, small_ints((M, K), np.float32, 1))
    b = at((K, N), np.float32, offset, small_ints((K, N), np.float32, 2))
    c = at((M, N), np.float32, offset)
    return a, b, c, (a.astype(np.float64) @ b.astype(np.float64)).astype(np.float32)


def thin_sgemm(a, b, c, m, n, k):
    fn = ctypes.CDLL(te.__file__).cache_tiled_sgemm_thin
    fn.restype = None
    fn.argtypes = [ctypes.c_void_p] * 3 + [ctypes.c_size_t] * 3
    fn(a, b, c, m, n, k)


MATMULS = {
    "tarquel_engine.parallel_matmul": lambda: te.parallel_matmul,
    "_tarquel_core.parallel_matmul": lambda: core.parallel_matmul,
    "tarquel_engine.jit_parallel_matmul": lambda: te.jit_parallel_matmul,
    "_tarquel_core.jit_parallel_matmul": lambda: core.jit_parallel_matmul,
    "MatmulKernel": lambda: te.MatmulKernel().execute_raw,
    "AVX2MatmulKernel": lambda: te.AVX2MatmulKernel().execute_raw,
    "AVX512MatmulKernel": lambda: te.AVX512MatmulKernel(M, N, K).execute_raw,
    "cache_tiled_sgemm_thin": lambda: thin_sgemm,
}
NEEDS = {"AVX2MatmulKernel": ("avx2", "fma"), "AVX512MatmulKernel": ("avx512f",)}


@pytest.mark.parametrize("offset", OFFSETS)
@pytest.mark.parametrize("name", MATMULS)
def test_matrix_products(name, offset):
    if not all(host_has(f) for f in NEEDS.get(name, ())):
        pytest.skip(f"the host lacks {NEEDS[name]}")
    a, b, c, want = product(offset)
    MATMULS[name]()(a.ctypes.data, b.ctypes.data, c.ctypes.data, M, N, K)
    np.testing.assert_array_equal(c, want)


@pytest.mark.parametrize("offset", OFFSETS)
def test_fused_matmul_bias_relu(offset):
    if not (host_has("avx2") and host_has("fma")):
        pytest.skip("the host lacks AVX2 or FMA")
    a, b, c, want = product(offset)
    bias = at((N,), np.float32, offset, small_ints(N, np.float32, 3))
    assert te.FusedMatMulBiasReLUKernel().execute_raw(a.ctypes.data, b.ctypes.data, c.ctypes.data,
                                                      bias.ctypes.data, M, N, K) == 0
    np.testing.assert_array_equal(c, np.maximum(want + bias, 0))


# ---- Stencil ------------------------------------------------------------------------

@pytest.mark.parametrize("offset", OFFSETS)
@pytest.mark.parametrize("fn", [core.stencil_compute, core.stencil_compute_unrolled])
def test_stencils(fn, offset):
    rows, cols = 5, 77  # vector steps, the unrolled step and a tail
    src = at((rows, cols), np.float32, offset, np.random.default_rng(4).standard_normal((rows, cols)))
    dst = at((rows - 2, cols - 2), np.float32, offset)
    assert fn(src.ctypes.data, dst.ctypes.data, rows, cols) == 0
    n_, c_, s_ = src[:-2, 1:-1], src[1:-1, 1:-1], src[2:, 1:-1]
    w_, e_ = src[1:-1, :-2], src[1:-1, 2:]
    np.testing.assert_array_equal(dst, ((((n_ + c_) + s_) + w_) + e_) * np.float32(0.2))


# ---- Elementwise functions, reductions and fused chains ----------------------------------

LENGTH = 45  # whole vectors and a tail


def pair(dtype, offset):
    return (at(LENGTH, dtype, offset, small_ints(LENGTH, dtype, 5)),
            at(LENGTH, dtype, offset, small_ints(LENGTH, dtype, 6) + 5))


ELEMENTWISE = {
    "simd_elementwise_f32": (np.float32, lambda d, a, b: core.simd_elementwise_f32("div", d, a, b, LENGTH)),
    "simd_elementwise_f64": (np.float64, lambda d, a, b: core.simd_elementwise_f64("div", d, a, b, LENGTH)),
    "ElementwiseKernel": (np.float32, lambda d, a, b: te.ElementwiseKernel("div").execute_raw(d, a, b, LENGTH)),
}


@pytest.mark.parametrize("offset", OFFSETS)
@pytest.mark.parametrize("name", ELEMENTWISE)
def test_elementwise(name, offset):
    dtype, run = ELEMENTWISE[name]
    a, b = pair(dtype, offset)
    dst = at(LENGTH, dtype, offset)
    run(dst.ctypes.data, a.ctypes.data, b.ctypes.data)
    np.testing.assert_array_equal(dst, a / b)


@pytest.mark.parametrize("offset", OFFSETS)
@pytest.mark.parametrize("dtype,fn", [(np.float32, core.simd_reduce_f32), (np.float64, core.simd_reduce_f64)])
def test_reductions(dtype, fn, offset):
    if not host_has("avx2"):
        pytest.skip("the host lacks AVX2")
    a, _ = pair(dtype, offset)
    assert [fn(op, a.ctypes.data, LENGTH) for op in ("sum", "max", "min")] == [a.sum(), a.max(), a.min()]


INPUT, CONST, PREV, STORE, SUM = 0, 1, 2, 255, 0
CHAIN = [(2, INPUT, 0, INPUT, 1), (0, PREV, 0, CONST, 0)]  # x * y + 0.5


@pytest.mark.parametrize("offset", OFFSETS)
@pytest.mark.parametrize("fn,dtype", [(te.simd_fused_elementwise_f32, np.float32),
                                      (te.simd_fused_elementwise_f64, np.float64),
                                      (core.simd_fused_elementwise_f32, np.float32),
                                      (core.simd_fused_elementwise_f64, np.float64)])
def test_fused_chains(fn, dtype, offset):
    x, y = pair(dtype, offset)
    dst = at(LENGTH, dtype, offset)
    want = x * y + dtype(0.5)
    assert fn(CHAIN, [x.ctypes.data, y.ctypes.data], [0.5], LENGTH, STORE, dst.ctypes.data) == 0.0
    np.testing.assert_array_equal(dst, want)
    assert fn(CHAIN, [x.ctypes.data, y.ctypes.data], [0.5], LENGTH, SUM, 0) == want.astype(np.float64).sum()


# ---- Array functions of compiled traces ----------------------------------------------------

ADD_MUL = (struct.pack("<BHBHH", 0x10, 2, 2, 0, 1) + struct.pack("<BHBHH", 0x10, 2, 0, 2, 0)
           + struct.pack("<BH", 0x70, 2))  # slot 2 = slot 0 * slot 1 + slot 0


@pytest.mark.parametrize("offset", OFFSETS)
@pytest.mark.parametrize("face", ["phase3_execute_arrays", "trace_jit_execute"])
def test_array_functions(face, offset):
    rng = np.random.default_rng(7)
    a = at(LENGTH, np.int64, offset, rng.integers(-2 ** 31, 2 ** 31, LENGTH))
    b = at(LENGTH, np.int64, offset, rng.integers(-2 ** 31, 2 ** 31, LENGTH))
    out = at(LENGTH, np.int64, offset)
    addrs = [a.ctypes.data, b.ctypes.data]
    if face == "phase3_execute_arrays":
        kid = core.phase3_compile(ADD_MUL, 2)["kernel_id"]
        core.phase3_execute_arrays(kid, addrs, out.ctypes.data, LENGTH, 2)
    else:
        assert core.trace_jit_execute(ADD_MUL, addrs, out.ctypes.data, LENGTH, 2)["n_elements"] == LENGTH
    np.testing.assert_array_equal(out, a * b + a)
