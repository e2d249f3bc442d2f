"""MatmulKernel, AVX2MatmulKernel, AVX512MatmulKernel and
FusedMatMulBiasReLUKernel: texts and signatures, products against numpy on
integer-valued data (every f32 sum exact), argument, size and raw-address
errors, buffers at guard pages, mapping failures and the CPU-feature mask."""
import ctypes
import inspect
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import tarquel_engine as te

AVX512 = te.has_avx512()
needs_avx512 = pytest.mark.skipif(not AVX512, reason="this host lacks AVX-512F")

AVX512_DOC = (
    "JIT-compiled AVX-512 multi-stream interleaved matmul kernel.\n"
    "\n"
    "Compiles a kernel optimized for the exact M\u00d7N\u00d7K dimensions using:\n"
    "- 4 independent ZMM accumulator streams (hides FMA latency)\n"
    "- Software-pipelined load-compute interleaving\n"
    "- C accumulated in registers (no load/store per k iteration)\n"
    "- 64-byte cache-line alignment on inner loop headers\n"
    "- Multi-byte NOP padding (zero \u03bc-ops)\n"
    "- Safe CMP/ADD/IMUL (bug-free for M,N,K >= 128)"
)

# Sizes below, at and above each block width, and k = 0.
SIZES = [(1, 1, 1), (3, 8, 5), (2, 40, 3), (4, 33, 7), (5, 70, 2), (1, 100, 9), (3, 31, 0), (6, 129, 11)]


def lib():
    return ctypes.PyDLL(te.__file__)


def problem(m, n, k, seed=0):
    rng = np.random.default_rng(seed)
    a = rng.integers(-4, 5, (max(m, 0), max(k, 0))).astype(np.float32)
    b = rng.integers(-4, 5, (max(k, 0), max(n, 0))).astype(np.float32)
    c = np.full((max(m, 0), max(n, 0)), 7.0, dtype=np.float32)
    return a, b, c


def ptrs(*arrays):
    return [x.ctypes.data for x in arrays]


def run_in_child(code, mask=None, helpers=""):
    """Runs `code` in a fresh interpreter (after the CPU-feature mask, when
    given, and the `helpers` definitions) and returns its stdout; the child
    must exit 0."""
    prelude = "import ctypes\nimport numpy as np\nimport tarquel_engine as te\n"
    if mask is not None:
        prelude += f"assert ctypes.PyDLL(te.__file__).tarquel_testing_mask_cpu_features({mask!r}) == 1\n"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    r = subprocess.run([sys.executable, "-c", prelude + helpers + textwrap.dedent(code)], capture_output=True, text=True,
                       env=env, timeout=120)
    assert r.returncode == 0, r.stderr
    return r.stdout


# ------------------------------------------------------------ texts


def test_class_texts_and_signatures():
    docs = {
        te.MatmulKernel: ("()", "JIT-compiled matmul kernel (auto-selects best ISA)"),
        te.AVX2MatmulKernel: ("()", "JIT-compiled AVX2-vectorized matmul kernel"),
        te.AVX512MatmulKernel: ("(m, n, k)", AVX512_DOC),
        te.FusedMatMulBiasReLUKernel: ("()", "JIT-compiled fused MatMul + Bias + ReLU kernel"),
    }
    for cls, (sig, doc) in docs.items():
        assert str(inspect.signature(cls)) == sig
        assert cls.__doc__ == doc
        assert cls.__module__ == "tarquel_engine"
    methods = {
        te.MatmulKernel.execute_raw: "($self, a_ptr, b_ptr, c_ptr, m, n, k)",
        te.MatmulKernel.isa_level: "($self)",
        te.AVX2MatmulKernel.execute_raw: "($self, a_ptr, b_ptr, c_ptr, m, n, k)",
        te.AVX512MatmulKernel.execute_raw: "($self, a_ptr, b_ptr, c_ptr, _m, _n, _k)",
        te.AVX512MatmulKernel.dims: "($self)",
        te.FusedMatMulBiasReLUKernel.execute_raw: "($self, a_ptr, b_ptr, c_ptr, bias_ptr, m, n, k)",
    }
    for method, sig in methods.items():
        assert method.__text_signature__ == sig
        assert method.__doc__ is None  # the docstring is the signature alone


@pytest.mark.parametrize("cls", [te.MatmulKernel, te.AVX2MatmulKernel, te.FusedMatMulBiasReLUKernel])
def test_constructors_without_parameters_refuse_arguments(cls):
    with pytest.raises(TypeError):
        cls(1)


def test_isa_level_and_dims():
    want = "AVX-512" if AVX512 else "AVX2" if te.has_avx2() else "SSE"
    assert te.MatmulKernel().isa_level() == want
    if AVX512:
        assert te.AVX512MatmulKernel(2, 3, 4).dims() == (2, 3, 4)
        big = te.AVX512MatmulKernel(2 ** 32 - 1, 2 ** 29 - 1, 1).dims()
        assert big == (2 ** 32 - 1, 2 ** 29 - 1, 1)


# ------------------------------------------------------------ products


@pytest.mark.parametrize("cls", [te.MatmulKernel, te.AVX2MatmulKernel])
def test_run_time_sized_products(cls):
    k = cls()
    for m, n, kk in SIZES + [(128, 128, 128), (130, 7, 9), (128, 128, 127)]:
        a, b, c = problem(m, n, kk, seed=m + n + kk)
        assert k.execute_raw(*ptrs(a, b, c), m, n, kk) == 0
        assert np.array_equal(c, a @ b), (m, n, kk)


@pytest.mark.parametrize("cls", [te.MatmulKernel, te.AVX2MatmulKernel])
def test_non_positive_sizes_leave_c_untouched(cls):
    k = cls()
    c = np.full(64, 7.0, dtype=np.float32)
    a = np.ones(64, dtype=np.float32)
    for m, n, kk in [(0, 4, 4), (4, 0, 4), (-3, 4, 4), (4, -3, 4), (-4, -4, 4), (0, 0, 0)]:
        assert k.execute_raw(*ptrs(a, a, c), m, n, kk) == 0
        assert np.all(c == 7.0)


@needs_avx512
def test_avx512_products_for_the_built_sizes():
    for m, n, kk in [(1, 15, 3), (2, 8, 3), (3, 64, 5), (2, 100, 4), (2, 128, 3), (128, 128, 128), (1, 16, 2)]:
        k = te.AVX512MatmulKernel(m, n, kk)
        a, b, c = problem(m, n, kk, seed=m * n)
        assert k.execute_raw(*ptrs(a, b, c), 1, 2, 3) == 0  # the size arguments are not used
        assert np.array_equal(c, a @ b), (m, n, kk)


def fused_want(a, b, bias):
    with np.errstate(invalid="ignore"):
        s = a @ b + bias
    return np.where(s > 0, s, np.float32(0))  # NaN gives 0


def test_fused_products_with_a_column_bias():
    k = te.FusedMatMulBiasReLUKernel()
    for m, n, kk in SIZES + [(2, 2, 1), (1, 8, 3)]:
        a, b, c = problem(m, n, kk, seed=n)
        bias = np.linspace(-20, 20, n).round().astype(np.float32)  # non-uniform, both signs
        assert k.execute_raw(*ptrs(a, b, c, bias), m, n, kk) == 0
        assert np.array_equal(c, fused_want(a, b, bias)), (m, n, kk)


def test_fused_relu_of_nan_is_zero_and_k0_gives_the_bias():
    k = te.FusedMatMulBiasReLUKernel()
    a, b, c = problem(3, 19, 2)
    a[1, 0] = np.nan
    bias = np.arange(-9, 10, dtype=np.float32)
    bias[[3, 18]] = np.nan
    assert k.execute_raw(*ptrs(a, b, c, bias), 3, 19, 2) == 0
    assert np.all(c[1] == 0) and np.all(c[:, 3] == 0) and np.all(c[:, 18] == 0)
    assert not np.signbit(c).any()
    assert np.array_equal(c, fused_want(a, b, bias))
    a, b, c = problem(2, 11, 0)
    bias = np.arange(-5, 6, dtype=np.float32)
    assert k.execute_raw(*ptrs(a, b, c, bias), 2, 11, 0) == 0
    assert np.array_equal(c, np.tile(np.maximum(bias, 0), (2, 1)))


def test_fused_non_positive_sizes_touch_nothing():
    k = te.FusedMatMulBiasReLUKernel()
    c = np.full(16, 7.0, dtype=np.float32)
    one = np.ones(16, dtype=np.float32)
    # -1000 · -1000 floats would be cleared through C.
    for m, n in [(-1000, -1000), (-1, 4), (4, -1), (0, 4), (4, 0)]:
        assert k.execute_raw(*ptrs(one, one, c, one), m, n, 2) == 0
        assert np.all(c == 7.0)
    assert k.execute_raw(0, 0, 0, 0, -1000, -1000, 1) == 0  # nothing read, so nothing refused


GUARDED = """
from guard_pages import guarded

k = te.MatmulKernel()
for m, n, kk in [(2, 3, 4), (130, 7, 9), (1, 127, 3)]:
    rng = np.random.default_rng(m)
    a = rng.integers(-4, 5, (m, kk)).astype(np.float32)
    b = rng.integers(-4, 5, (kk, n)).astype(np.float32)
    (pa, va), (pb, vb), (pc, vc) = guarded(m * kk), guarded(kk * n), guarded(m * n)
    va[:] = a.ravel()
    vb[:] = b.ravel()
    vc[:] = 7
    assert k.execute_raw(pa, pb, pc, m, n, kk) == 0
    assert np.array_equal(vc.reshape(m, n), a @ b), (m, n, kk)
print("ok")
"""


def test_matmul_kernel_stays_inside_buffers_at_guard_pages():
    # Any size but 128³ runs the run-time-sized kernel: nothing is read or
    # written past the buffers (a fault would end the child).
    assert run_in_child(GUARDED).strip() == "ok"


# ------------------------------------------------------------ argument errors

EXECUTE = [
    (te.MatmulKernel, ["a_ptr", "b_ptr", "c_ptr", "m", "n", "k"]),
    (te.AVX2MatmulKernel, ["a_ptr", "b_ptr", "c_ptr", "m", "n", "k"]),
    (te.FusedMatMulBiasReLUKernel, ["a_ptr", "b_ptr", "c_ptr", "bias_ptr", "m", "n", "k"]),
]
if AVX512:
    EXECUTE.append((lambda: te.AVX512MatmulKernel(2, 2, 2), ["a_ptr", "b_ptr", "c_ptr", "_m", "_n", "_k"]))


@pytest.mark.parametrize("make, names", EXECUTE)
def test_execute_raw_conversion_errors(make, names):
    k = make()
    buf = np.zeros(16, dtype=np.float32)
    n_ptrs = sum(1 for n in names if n.endswith("_ptr"))
    good = [buf.ctypes.data] * n_ptrs + [2] * (len(names) - n_ptrs)
    for i, name in enumerate(names):
        for bad in ["1", 1.5, None]:
            args = list(good)
            args[i] = bad
            with pytest.raises(TypeError) as e:
                k.execute_raw(*args)
            assert str(e.value).startswith(f"argument '{name}': ")
        too_big = [-1, 2 ** 64] if i < n_ptrs else [2 ** 63, -2 ** 63 - 1]
        for bad in too_big:
            args = list(good)
            args[i] = bad
            with pytest.raises(OverflowError):
                k.execute_raw(*args)
    # The first failing conversion is the one raised.
    args = list(good)
    args[0], args[-1] = "x", "y"
    with pytest.raises(TypeError, match=f"argument '{names[0]}'"):
        k.execute_raw(*args)
    with pytest.raises(TypeError):
        k.execute_raw(*good[:-1])


def test_avx512_constructor_conversion_comes_before_the_size_tests():
    for bad in [-1, 2 ** 64]:
        with pytest.raises(OverflowError):
            te.AVX512MatmulKernel(bad, 0, 1)  # not the zero test's ValueError
    with pytest.raises(TypeError, match="argument 'n'"):
        te.AVX512MatmulKernel(1, "2", 0)
    with pytest.raises(TypeError):
        te.AVX512MatmulKernel(1, 2)


# ------------------------------------------------------------ size errors (every host)


@pytest.mark.parametrize("m, n, k", [(0, 1, 1), (1, 0, 1), (1, 1, 0), (0, 2 ** 40, 2 ** 40)])
def test_avx512_zero_size(m, n, k):
    with pytest.raises(ValueError) as e:
        te.AVX512MatmulKernel(m, n, k)
    assert str(e.value) == "M, N, K must be > 0"


@pytest.mark.parametrize("m, n, k", [(2 ** 32, 1, 1), (1, 2 ** 29, 1), (1, 1, 2 ** 32), (2 ** 63, 2 ** 63, 2 ** 63)])
def test_avx512_size_limits(m, n, k):
    with pytest.raises(ValueError) as e:
        te.AVX512MatmulKernel(m, n, k)
    assert str(e.value) == "M and K must be below 2^32 and N below 2^29"


def test_avx512_byte_size_overflow_is_refused_before_the_host():
    m = k = 2 ** 32 - 1  # within the limits, but A's byte size overflows
    with pytest.raises(ValueError) as e:
        te.AVX512MatmulKernel(m, 1, k)
    assert str(e.value) == f"m * k = {m} * {k} is too large: the array byte size overflows"


# ------------------------------------------------------------ raw addresses


@pytest.mark.parametrize("cls", [te.MatmulKernel, te.AVX2MatmulKernel])
def test_raw_address_refusals(cls):
    k = cls()
    buf = np.zeros(64, dtype=np.float32)
    p = buf.ctypes.data
    top = 2 ** 64
    cases = [
        ((0, p, p, 2, 2, 2), "a_ptr is a null address"),
        ((p, 0, p, 2, 2, 2), "b_ptr is a null address"),
        ((p, p, 0, 2, 2, 2), "c_ptr is a null address"),
        ((p, p, p, 2 ** 62, 1, 1), "m * k = 4611686018427387904 * 1 is too large: the array byte size overflows"),
        ((p, p, p, 2 ** 31, 2 ** 31, 1), "m * n = 2147483648 * 2147483648 is too large: the array byte size overflows"),
        ((p, p, p, 2 ** 40, 2 ** 40, 1),
         "m * n = 1099511627776 * 1099511627776 is too large: the array byte size overflows"),
        ((p, top - 8, p, 2, 2, 2), "b_ptr + k * n * 4 overflows the address space"),
        ((p, p, top - 16, 2, 2, 2), "c_ptr + m * n * 4 overflows the address space"),
    ]
    for args, text in cases:
        with pytest.raises(ValueError) as e:
            k.execute_raw(*args)
        assert str(e.value) == text
    # What the call does not touch is not refused: A and B for k = 0, all
    # three for m or n <= 0.
    c = np.full(4, 7.0, dtype=np.float32)
    assert k.execute_raw(0, 0, c.ctypes.data, 2, 2, 0) == 0
    assert np.all(c == 0)
    assert k.execute_raw(0, 0, 0, -5, 2 ** 62, 2 ** 62) == 0


def test_fused_raw_address_refusals():
    k = te.FusedMatMulBiasReLUKernel()
    buf = np.zeros(64, dtype=np.float32)
    p = buf.ctypes.data
    with pytest.raises(ValueError, match="^bias_ptr is a null address$"):
        k.execute_raw(p, p, p, 0, 2, 2, 2)
    with pytest.raises(ValueError, match=r"^bias_ptr \+ n \* 4 overflows the address space$"):
        k.execute_raw(p, p, p, 2 ** 64 - 4, 2, 2, 2)
    with pytest.raises(ValueError, match="^a_ptr is a null address$"):
        k.execute_raw(0, p, p, 0, 2, 2, 2)  # the buffers in order
    # k = 0 reads neither A nor B, but the bias.
    c = np.zeros(4, dtype=np.float32)
    bias = np.array([1, -1], dtype=np.float32)
    assert k.execute_raw(0, 0, c.ctypes.data, bias.ctypes.data, 2, 2, 0) == 0
    assert c.tolist() == [1, 0, 1, 0]


@needs_avx512
def test_avx512_raw_address_refusals_use_the_built_sizes():
    k = te.AVX512MatmulKernel(4, 4, 4)
    buf = np.zeros(16, dtype=np.float32)
    p = buf.ctypes.data
    with pytest.raises(ValueError, match="^c_ptr is a null address$"):
        k.execute_raw(p, p, 0, 0, 0, 0)  # sizes of 0 passed, 4 used
    with pytest.raises(ValueError, match=r"^a_ptr \+ m \* k \* 4 overflows the address space$"):
        k.execute_raw(2 ** 64 - 32, p, p, 1, 1, 1)


# ------------------------------------------------------------ memory


def test_no_writable_and_executable_mapping():
    kernels = [te.MatmulKernel(), te.AVX2MatmulKernel(), te.FusedMatMulBiasReLUKernel()]
    if AVX512:
        kernels.append(te.AVX512MatmulKernel(3, 5, 7))
    with open("/proc/self/maps") as f:
        assert [line for line in f if line.split()[1][1:3] == "wx"] == []
    del kernels


def test_failed_mapping_raises_each_class_text():
    hook = lib().tarquel_testing_fail_standalone_mappings
    makers = [
        (te.MatmulKernel, "Failed to compile matmul kernel"),
        (te.AVX2MatmulKernel, "Failed to compile AVX2 matmul kernel"),
        (te.FusedMatMulBiasReLUKernel, "Failed to compile fused matmul kernel"),
    ]
    if AVX512:
        makers.append((lambda: te.AVX512MatmulKernel(2, 2, 2), "Failed to compile AVX-512 matmul kernel"))
    for step in (1, 2):
        assert hook(step) == 0
        try:
            for make, text in makers:
                with pytest.raises(RuntimeError) as e:
                    make()
                assert str(e.value) == text
        finally:
            hook(0)
    te.MatmulKernel()  # the switch is off again


def test_kernels_run_on_another_thread():
    import threading
    k = te.AVX2MatmulKernel()
    a, b, c = problem(3, 45, 6)
    out = []
    t = threading.Thread(target=lambda: out.append(k.execute_raw(*ptrs(a, b, c), 3, 45, 6)))
    t.start()
    t.join()
    assert out == [0] and np.array_equal(c, a @ b)


# ------------------------------------------------------------ CPU-feature mask

CHECK_PRODUCT = """
def product_ok(k, m, n, kk):
    rng = np.random.default_rng(m * n)
    a = rng.integers(-4, 5, (m, kk)).astype(np.float32)
    b = rng.integers(-4, 5, (kk, n)).astype(np.float32)
    c = np.full((m, n), 7.0, dtype=np.float32)
    assert k.execute_raw(a.ctypes.data, b.ctypes.data, c.ctypes.data, m, n, kk) == 0
    return np.array_equal(c, a @ b)

def refusal(make, error=RuntimeError):
    try:
        make()
    except error as e:
        return str(e)
    return None
"""


def test_mask_avx512f_falls_back_to_avx2():
    out = run_in_child("""
    assert not te.has_avx512()
    assert refusal(lambda: te.AVX512MatmulKernel(2, 2, 2)) == "AVX-512 not available on this CPU"
    # The size tests come before the host test.
    assert refusal(lambda: te.AVX512MatmulKernel(0, 1, 1), ValueError) == "M, N, K must be > 0"
    limits = refusal(lambda: te.AVX512MatmulKernel(2 ** 32, 1, 1), ValueError)
    assert limits == "M and K must be below 2^32 and N below 2^29"
    k = te.MatmulKernel()
    print(k.isa_level(), product_ok(k, 128, 128, 128), product_ok(k, 130, 7, 9))
    """, mask=b"avx512f", helpers=CHECK_PRODUCT)
    want = "AVX2 True True" if te.has_avx2() else "SSE True True"
    assert out.strip() == want


def test_mask_avx2_refuses_the_avx2_kernels_and_runs_the_scalar_one():
    out = run_in_child("""
    print(refusal(te.AVX2MatmulKernel))
    print(refusal(te.FusedMatMulBiasReLUKernel))
    print(refusal(lambda: te.AVX512MatmulKernel(2, 2, 2)))
    k = te.MatmulKernel()
    print(k.isa_level(), product_ok(k, 128, 128, 128), product_ok(k, 5, 70, 3))
    """, mask=b"avx2", helpers=CHECK_PRODUCT)
    assert out.splitlines() == ["AVX2 with FMA not available on this CPU"] * 2 + [
        "AVX-512 not available on this CPU", "SSE True True"]


def test_mask_fma_refuses_the_avx2_kernels():
    out = run_in_child("""
    print(refusal(te.AVX2MatmulKernel))
    print(refusal(te.FusedMatMulBiasReLUKernel))
    k = te.MatmulKernel()
    print(k.isa_level(), product_ok(k, 128, 128, 128), product_ok(k, 3, 41, 5))
    """, mask=b"fma", helpers=CHECK_PRODUCT)
    # AVX-512F stays: 128³ runs the AVX-512 kernel, other sizes the scalar one.
    want = "AVX-512" if AVX512 else "AVX2" if te.has_avx2() else "SSE"
    assert out.splitlines() == ["AVX2 with FMA not available on this CPU"] * 2 + [f"{want} True True"]


def test_host_with_avx2_without_fma_reports_avx2_and_runs_the_scalar_kernel():
    # The level is the host's, as detect_isa says; the kernel choice needs FMA.
    out = run_in_child("""
    k = te.MatmulKernel()
    print(te.detect_isa(), k.isa_level(), product_ok(k, 128, 128, 128), product_ok(k, 3, 41, 5))
    print(refusal(te.AVX2MatmulKernel))
    """, mask=b"fma,avx512f", helpers=CHECK_PRODUCT)
    if te.has_avx2():
        assert out.splitlines() == ["AVX2 AVX2 True True", "AVX2 with FMA not available on this CPU"]
