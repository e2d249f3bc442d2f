import ctypes
import math
import shutil
import signal
import subprocess
import sys

import pytest
import tarquel_engine

C_NAMES = ["libc_exp", "libc_log", "libc_sqrt", "libc_sin", "libc_cos", "libc_tanh",
           "cache_tiled_sgemm_thin", "cache_tiled_dgemm_thin",
           "poly_engine_init", "poly_engine_shutdown", "poly_detect_hardware", "poly_detect_simd_level",
           "poly_get_micro_kernel_config", "poly_optimize_trace", "poly_optimize_specialized",
           "poly_construct_adjoint", "poly_free_result"]


@pytest.fixture(scope="module")
def lib():
    return ctypes.CDLL(tarquel_engine.__file__)


def test_math_shims_callable_by_name(lib):
    for name in ("libc_exp", "libc_log", "libc_sqrt", "libc_sin", "libc_cos", "libc_tanh"):
        fn = getattr(lib, name)
        fn.restype = ctypes.c_double
        fn.argtypes = [ctypes.c_double]
        py = getattr(math, name[len("libc_"):])
        for x in (0.5, 2.0, 3.75):
            assert fn(x) == py(x), (name, x)
    assert lib.libc_sqrt(-1.0) != lib.libc_sqrt(-1.0)  # NaN


@pytest.mark.parametrize("name,ctype", [("cache_tiled_sgemm_thin", ctypes.c_float),
                                        ("cache_tiled_dgemm_thin", ctypes.c_double)])
def test_thin_gemm_callable_by_name(lib, name, ctype):
    fn = getattr(lib, name)
    ptr = ctypes.POINTER(ctype)
    fn.restype = None
    fn.argtypes = [ptr, ptr, ptr, ctypes.c_size_t, ctypes.c_size_t, ctypes.c_size_t]
    m, n, k = 2, 3, 4
    a = (ctype * (m * k))(*range(1, m * k + 1))      # [[1..4], [5..8]]
    b = (ctype * (k * n))(*range(k * n))             # [[0,1,2], ..., [9,10,11]]
    c = (ctype * (m * n + 1))(*([-7.0] * (m * n + 1)))
    fn(a, b, c, m, n, k)
    want = [sum(a[i * k + p] * b[p * n + j] for p in range(k)) for i in range(m) for j in range(n)]
    assert list(c[:m * n]) == want
    assert c[m * n] == -7.0  # nothing written past C

    fn(a, b, c, m, n, 0)  # k = 0: C becomes zeros
    assert list(c[:m * n]) == [0.0] * (m * n)


@pytest.mark.parametrize("name", ["cache_tiled_sgemm_thin", "cache_tiled_dgemm_thin"])
def test_thin_gemm_stops_with_its_message_on_a_size_no_buffer_has(name):
    # m = SIZE_MAX, n = k = 1: the element counts fit 64 bits, the byte sizes
    # do not. The process ends before anything is read (a child process).
    code = ("import ctypes, sys\n"
            f"lib = ctypes.CDLL({tarquel_engine.__file__!r})\n"
            "buf = (ctypes.c_double * 4)()\n"
            f"fn = lib.{name}\n"
            "fn.restype = None\n"
            "fn.argtypes = [ctypes.c_void_p] * 3 + [ctypes.c_size_t] * 3\n"
            "fn(buf, buf, buf, 2 ** 64 - 1, 1, 1)\n")
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert r.returncode == -signal.SIGABRT, (r.returncode, r.stderr)
    assert "A: 18446744073709551615 x 1 elements overflow" in r.stderr


def _dynamic_symbols():
    if shutil.which("nm") is None:
        pytest.skip("nm (binutils) not installed")
    out = subprocess.run(["nm", "-D", "--defined-only", "-C", tarquel_engine.__file__],
                         check=True, capture_output=True, text=True).stdout
    return [line.split(None, 2)[-1] for line in out.splitlines() if line.strip()]


def test_exported_names_and_nothing_of_the_engine_else():
    symbols = _dynamic_symbols()
    for name in C_NAMES:
        assert name in symbols, name
    leaked = [s for s in symbols if s.startswith("phase3_jit::") or s.startswith("types::")]
    assert leaked == []
