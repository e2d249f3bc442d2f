"""The raw-address functions of _tarquel_core: cached elementwise and
reduction kernels, fused chains, the five-point stencil and the parallel
matrix products. Results against numpy, operation names, n = 0, the
refusals (empty max and min, NaN sums, null, oversized and wrapping
buffers), kernels without a mapping and a host without AVX2 (fresh
processes), Python threads, docstrings."""
import ctypes
import inspect
import os
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

import _tarquel_core as core

ELEM = {np.float32: core.simd_elementwise_f32, np.float64: core.simd_elementwise_f64}
REDUCE = {np.float32: core.simd_reduce_f32, np.float64: core.simd_reduce_f64}
ELEM_FAILED = {np.float32: "SIMD elementwise f32 kernel execution failed",
               np.float64: "SIMD elementwise kernel execution failed"}
REDUCE_FAILED = {np.float32: "SIMD reduction f32 kernel execution failed",
                 np.float64: "SIMD reduction f64 kernel execution failed"}
STENCILS = [core.stencil_compute, core.stencil_compute_unrolled]
MATMULS = [core.parallel_matmul, core.jit_parallel_matmul]
AVX2 = core.has_avx2() and "AVX2: available" in core.jit_info()


def addr(a):
    return a.ctypes.data


def run_in_child(code, mask=None):
    """Runs `code` in a fresh interpreter (the CPU-feature mask applied first,
    when given); the child must exit 0. Returns its stdout."""
    prelude = "import ctypes\nimport numpy as np\nimport _tarquel_core as core\n"
    prelude += "lib = ctypes.PyDLL(core.__file__)\n"
    if mask is not None:
        prelude += f"assert lib.tarquel_testing_mask_cpu_features({mask!r}) == 1\n"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    r = subprocess.run([sys.executable, "-c", prelude + textwrap.dedent(code)], capture_output=True, text=True,
                       env=env, timeout=120)
    assert r.returncode == 0, r.stderr
    return r.stdout


def x86_min(a, b):
    return np.where(a < b, a, b)  # b unless a is smaller: NaN in either gives b


def x86_max(a, b):
    return np.where(a > b, a, b)


OPS = {"add": np.add, "sub": np.subtract, "mul": np.multiply, "div": np.divide, "min": x86_min, "max": x86_max}


def stencil_reference(g):
    c = g[1:-1, 1:-1]
    return ((((g[:-2, 1:-1] + c) + g[2:, 1:-1]) + g[1:-1, :-2]) + g[1:-1, 2:]) * np.float32(0.2)


# ---------------------------------------------------------------- elementwise


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("name", list(OPS))
def test_elementwise_against_numpy(dtype, name):
    rng = np.random.default_rng(len(name))
    for n in [1, 3, 8, 17, 1000]:
        a = rng.standard_normal(n).astype(dtype)
        b = rng.standard_normal(n).astype(dtype)
        a[::7] = np.nan
        b[::5] = 0.0
        d = np.full(n, 42, dtype=dtype)
        with np.errstate(all="ignore"):
            want = OPS[name](a, b)
        t = ELEM[dtype](name, addr(d), addr(a), addr(b), n)
        assert isinstance(t, float) and t >= 0.0
        np.testing.assert_array_equal(d, want)


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_elementwise_names_and_nothing_to_do(dtype):
    f = ELEM[dtype]
    for bad in ["neg", "ADD", "", "add "]:
        with pytest.raises(ValueError) as e:
            f(bad, 0, 0, 0, 0)  # unknown even when n is 0
        assert str(e.value) == f"Unsupported elementwise op: {bad}. Supported: add, sub, mul, div, min, max"
    for name in OPS:
        assert f(name, 0, 0, 0, 0) == 0.0  # n = 0 touches nothing


# ---------------------------------------------------------------- reductions


@pytest.mark.skipif(not AVX2, reason="reductions need AVX2")
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_reductions_against_numpy(dtype):
    f = REDUCE[dtype]
    rng = np.random.default_rng(1)
    for n in [1, 7, 64, 1001, 100_000]:
        x = rng.integers(-50, 51, n).astype(dtype)  # small integers: every sum is exact
        assert f("sum", addr(x), n) == float(x.astype(np.float64).sum())
        assert f("max", addr(x), n) == float(x.max())
        assert f("min", addr(x), n) == float(x.min())
    assert f("sum", 0, 0) == 0.0
    x = np.array([1.0, np.nan, 2.0], dtype=dtype)
    with pytest.raises(RuntimeError) as e:
        f("sum", addr(x), 3)  # a NaN result reads as a failed run
    assert str(e.value) == REDUCE_FAILED[dtype]


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_reduction_names_and_empty_max_min(dtype):
    f = REDUCE[dtype]
    for bad in ["add", "mean", "SUM"]:
        with pytest.raises(ValueError) as e:
            f(bad, 0, 0)
        assert str(e.value) == f"Unsupported reduction op: {bad}. Supported: sum, max, min"
    for name in ["max", "min"]:
        with pytest.raises(ValueError) as e:
            f(name, 0, 0)
        assert str(e.value) == f"{name} of an empty array"


# ---------------------------------------------------------------- raw addresses


def test_raw_address_refusals():
    x = np.zeros(4, dtype=np.float64)
    p = addr(x)
    cases = [
        (core.simd_elementwise_f32, ("add", 0, p, p, 4), "dst_ptr is a null address"),
        (core.simd_elementwise_f32, ("add", p, p, 0, 4), "b_ptr is a null address"),
        (core.simd_elementwise_f32, ("add", p, p, p, 2 ** 62), f"n {2 ** 62} is too large: the array byte size overflows"),
        (core.simd_elementwise_f64, ("mul", p, p, p, 2 ** 61), f"n {2 ** 61} is too large: the array byte size overflows"),
        (core.simd_elementwise_f64, ("add", p, 2 ** 64 - 16, p, 4), "a_ptr + n * 8 overflows the address space"),
        # Byte sizes from 2^63 on fit 64 bits but not the kernels' signed count.
        (core.simd_elementwise_f32, ("add", 8, 8, 8, 2 ** 61), f"n {2 ** 61} is too large: the array byte size overflows"),
        (core.simd_reduce_f32, ("sum", 0, 1), "data_ptr is a null address"),
        (core.simd_reduce_f32, ("max", 8, 2 ** 61), f"n {2 ** 61} is too large: the array byte size overflows"),
        (core.simd_reduce_f64, ("sum", 2 ** 64 - 8, 2), "data_ptr + n * 8 overflows the address space"),
        (core.stencil_compute, (0, p, 3, 3), "src_ptr is a null address"),
        (core.stencil_compute_unrolled, (p, 0, 3, 3), "dst_ptr is a null address"),
        (core.stencil_compute, (p, p, 2 ** 32, 2 ** 32),
         f"rows * cols = {2 ** 32} * {2 ** 32} is too large: the array byte size overflows"),
        (core.stencil_compute, (2 ** 64 - 64, p, 4, 4), "src_ptr + rows * cols * 4 overflows the address space"),
        (core.parallel_matmul, (p, p, 0, 2, 2, 2), "c_ptr is a null address"),
        (core.jit_parallel_matmul, (0, p, p, 2, 2, 2), "a_ptr is a null address"),
        (core.jit_parallel_matmul, (p, p, p, 2 ** 62, 2, 2),
         f"m * k = {2 ** 62} * 2 is too large: the array byte size overflows"),
    ]
    for f, args, text in cases:
        with pytest.raises(ValueError) as e:
            f(*args)
        assert str(e.value) == text, (f.__name__, args)
    # Calls that touch nothing refuse nothing.
    for f in STENCILS:
        assert f(0, 0, 2, 10 ** 6) == 0 and f(0, 0, -5, 3) == 0
    for f in MATMULS:
        assert f(0, 0, 0, -1, 5, 5) == 0 and f(0, 0, 0, 5, 0, 5) == 0


# ---------------------------------------------------------------- stencil


@pytest.mark.parametrize("f", STENCILS)
def test_stencil_three_by_three_writes_one_value(f):
    g = np.array([[9, 1.1, 9], [2.2, 3.3, 4.4], [9, 5.5, 9]], dtype=np.float32)
    d = np.full(2, -1, dtype=np.float32)
    assert f(addr(g), addr(d), 3, 3) == 0
    want = ((((np.float32(1.1) + np.float32(3.3)) + np.float32(5.5)) + np.float32(2.2)) + np.float32(4.4))
    assert d[0].view(np.uint32) == (want * np.float32(0.2)).view(np.uint32)
    assert d[1] == -1
    d[0] = -1
    assert f(addr(g), addr(d), 2, 3) == 0 and f(addr(g), addr(d), 3, 2) == 0
    assert (d == -1).all()


def test_stencils_bit_identical_to_the_formula_on_random_grids():
    rng = np.random.default_rng(7)
    for rows, cols in [(3, 50), (40, 3), (33, 47), (100, 129), (301, 257)]:
        g = (rng.standard_normal((rows, cols)) * 1000).astype(np.float32)
        g.flat[::97] = np.inf
        want = stencil_reference(g).view(np.uint32)
        for f in STENCILS:
            d = np.full((rows - 2, cols - 2), np.nan, dtype=np.float32)
            assert f(addr(g), addr(d), rows, cols) == 0
            np.testing.assert_array_equal(d.view(np.uint32), want)


# ---------------------------------------------------------------- matrix products


@pytest.mark.parametrize("f", MATMULS)
def test_products_of_small_integers_are_exact(f):
    rng = np.random.default_rng(3)
    for m, n, k in [(1, 1, 1), (7, 5, 3), (33, 70, 129), (130, 64, 17)]:
        a = rng.integers(-4, 5, (m, k)).astype(np.float32)
        b = rng.integers(-4, 5, (k, n)).astype(np.float32)
        c = np.full((m, n), np.nan, dtype=np.float32)
        assert f(addr(a), addr(b), addr(c), m, n, k) == 0
        want = [[sum(float(a[i, p]) * float(b[p, j]) for p in range(k)) for j in range(n)] for i in range(m)] \
            if m * n * k < 2000 else a.astype(np.float64) @ b.astype(np.float64)
        np.testing.assert_array_equal(c, np.asarray(want, dtype=np.float32))


@pytest.mark.parametrize("f", MATMULS)
def test_products_with_k_zero_give_zeros_and_other_empty_sizes_touch_nothing(f):
    c = np.full((3, 4), 7, dtype=np.float32)
    assert f(0, 0, addr(c), 3, 4, 0) == 0
    assert (c == 0).all()
    c[:] = 7
    for m, n, k in [(-1, 4, 2), (0, 4, 2), (3, 0, 2), (3, 4, -1)]:
        assert f(0, 0, addr(c), m, n, k) == 0
    assert (c == 7).all()


# ---------------------------------------------------------------- fused chains


@pytest.mark.parametrize("f, dtype", [(core.simd_fused_elementwise_f32, np.float32),
                                      (core.simd_fused_elementwise_f64, np.float64)])
def test_fused_chain_results_and_conversion_errors(f, dtype):
    x = np.arange(100, dtype=dtype)
    d = np.zeros(100, dtype=dtype)
    chain = [(2, 0, 0, 1, 0), (0, 2, 0, 1, 1)]  # x * 2 + 1
    assert f(chain, [addr(x)], [2.0, 1.0], 100, 0, 0) == float((x * 2 + 1).sum())
    assert f(chain, [addr(x)], [2.0, 1.0], 100, 255, addr(d)) == 0.0
    np.testing.assert_array_equal(d, x * 2 + 1)
    cases = [
        ([(0, 0, 0, 0)], ValueError, "expected tuple of length 5, but got tuple of length 4"),
        ([(0, 0, 0, 0, 0, 0)], ValueError, "expected tuple of length 5, but got tuple of length 6"),
        ([[0, 0, 0, 0, 0]], TypeError, "argument 'ops'"),
        ("abc", TypeError, "argument 'ops'"),
        ([(256, 0, 0, 0, 0)], OverflowError, None),
        ([(0, 0, 65536, 0, 0)], OverflowError, None),
        ([(0, 0, 0, 0, -1)], OverflowError, None),
    ]
    for ops, exc, text in cases:
        with pytest.raises(exc) as e:
            f(ops, [addr(x)], [], 4, 0, 0)
        if text:
            assert str(e.value).startswith(text), str(e.value)
    with pytest.raises(OverflowError):
        f(chain, [addr(x)], [2.0, 1.0], 4, 256, 0)


@pytest.mark.parametrize("f", [core.simd_fused_elementwise_f32, core.simd_fused_elementwise_f64])
def test_fused_chain_checks_only_what_it_reads(f):
    # An empty chain returns 0.0 and touches nothing, whatever the addresses.
    assert f([], [], [], 5, 255, 0) == 0.0
    assert f([], [0], [], 2 ** 62, 0, 0) == 0.0
    # A one-operand step never reads its right operand: a null input named
    # only there is not refused.
    x = np.array([1, -2, 3, -4], dtype=np.float32 if f is core.simd_fused_elementwise_f32 else np.float64)
    assert f([(7, 0, 0, 0, 1)], [addr(x), 0], [], 4, 0, 0) == 10.0  # sum of |x|
    with pytest.raises(ValueError, match=r"^input_ptrs\[1\] is a null address$"):
        f([(0, 0, 0, 0, 1)], [addr(x), 0], [], 4, 0, 0)


# ---------------------------------------------------------------- fresh processes


def test_host_without_avx2_refuses_reductions_and_runs_the_sse_kernels():
    out = run_in_child("""
        import numpy as np
        x = np.arange(1, 40, dtype=np.float32); y = x.astype(np.float64)
        for f, arr, text in [(core.simd_reduce_f32, x, "SIMD reduction f32 kernel execution failed"),
                             (core.simd_reduce_f64, y, "SIMD reduction f64 kernel execution failed")]:
            for op in ["sum", "max", "min"]:
                try:
                    f(op, arr.ctypes.data, len(arr))
                    raise SystemExit("no refusal")
                except RuntimeError as e:
                    assert str(e) == text, str(e)
        for arr, f in [(x, core.simd_elementwise_f32), (y, core.simd_elementwise_f64)]:
            for op, other, want in [("add", arr, arr + arr), ("div", arr + 1, arr / (arr + 1)),
                                    ("max", arr[::-1].copy(), np.maximum(arr, arr[::-1]))]:
                d = np.zeros_like(arr)
                f(op, d.ctypes.data, arr.ctypes.data, other.ctypes.data, len(arr))
                assert (d == want).all(), op
        g = np.random.default_rng(0).standard_normal((20, 45)).astype(np.float32)
        outs = []
        for s in [core.stencil_compute, core.stencil_compute_unrolled]:
            d = np.zeros((18, 43), np.float32); s(g.ctypes.data, d.ctypes.data, 20, 45); outs.append(d)
        ref = ((((g[:-2, 1:-1] + g[1:-1, 1:-1]) + g[2:, 1:-1]) + g[1:-1, :-2]) + g[1:-1, 2:]) * np.float32(0.2)
        assert all((o.view(np.uint32) == ref.view(np.uint32)).all() for o in outs)
        print(core.has_avx2(), "ok")
    """, mask=b"avx2,avx512f")
    assert out.split() == ["False", "ok"]


def test_kernel_without_mapping_fails_its_operation_for_good():
    run_in_child("""
        x = np.arange(8, dtype=np.float32); d = np.zeros(8, np.float32)
        assert lib.tarquel_testing_fail_standalone_mappings(1) == 0
        for rep in range(2):
            try:
                core.simd_elementwise_f32("sub", d.ctypes.data, x.ctypes.data, x.ctypes.data, 8)
                raise SystemExit("no refusal")
            except RuntimeError as e:
                assert str(e) == "SIMD elementwise f32 kernel execution failed", str(e)
            assert lib.tarquel_testing_fail_standalone_mappings(0) == 0
        core.simd_elementwise_f32("add", d.ctypes.data, x.ctypes.data, x.ctypes.data, 8)
        assert (d == 2 * x).all()
    """)


# ---------------------------------------------------------------- threads


def test_threads_share_the_cached_kernels_and_the_stencil():
    rng = np.random.default_rng(11)
    g = rng.standard_normal((130, 200)).astype(np.float32)
    want = stencil_reference(g).view(np.uint32)
    errors = []

    def work(seed):
        try:
            r = np.random.default_rng(seed)
            for _ in range(20):
                a = r.standard_normal(777).astype(np.float64)
                b = r.standard_normal(777).astype(np.float64)
                d = np.empty_like(a)
                core.simd_elementwise_f64("mul", addr(d), addr(a), addr(b), 777)
                assert (d == a * b).all()
                x = r.integers(-9, 10, 999).astype(np.float32)
                if AVX2:
                    assert core.simd_reduce_f32("sum", addr(x), 999) == float(x.sum(dtype=np.float64))
                s = np.empty((128, 198), np.float32)
                STENCILS[seed % 2](addr(g), addr(s), 130, 200)
                assert (s.view(np.uint32) == want).all()
        except Exception as e:  # reported on the main thread
            errors.append(e)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors, errors


# ---------------------------------------------------------------- texts


def test_docstrings_and_signatures():
    sigs = {
        core.simd_elementwise_f32: "(op, dst_ptr, a_ptr, b_ptr, n)",
        core.simd_elementwise_f64: "(op, dst_ptr, a_ptr, b_ptr, n)",
        core.simd_reduce_f32: "(op, data_ptr, n)",
        core.simd_reduce_f64: "(op, data_ptr, n)",
        core.simd_fused_elementwise_f32: "(ops, input_ptrs, constants, n, reduce_op, dst_ptr)",
        core.simd_fused_elementwise_f64: "(ops, input_ptrs, constants, n, reduce_op, dst_ptr)",
        core.stencil_compute: "(src_ptr, dst_ptr, rows, cols)",
        core.stencil_compute_unrolled: "(src_ptr, dst_ptr, rows, cols)",
        core.parallel_matmul: "(a_ptr, b_ptr, c_ptr, m, n, k)",
        core.jit_parallel_matmul: "(a_ptr, b_ptr, c_ptr, m, n, k)",
    }
    for f, sig in sigs.items():
        assert f.__text_signature__ == sig and str(inspect.signature(f)) == sig
    assert core.simd_elementwise_f64.__doc__ == (
        "Execute a SIMD-accelerated elementwise operation on f64 arrays.\n"
        'op: "add"=0, "sub"=1, "mul"=2, "div"=3, "min"=4, "max"=5\n'
        "dst_ptr, a_ptr, b_ptr: raw pointers to contiguous f64 arrays\n"
        "n: number of elements\n"
        "Returns elapsed time in seconds.")
    assert core.simd_reduce_f32.__doc__.splitlines()[-1] == "Returns the reduced scalar value (as f64)."
    assert core.simd_fused_elementwise_f64.__doc__ == (
        "Execute a fused chain of elementwise operations in a single pass for f64 arrays.\n"
        "Same as simd_fused_elementwise_f32 but for double-precision data.")
    assert core.stencil_compute.__doc__.splitlines()[-1] == "Uses rayon for parallel row processing."
    assert core.jit_parallel_matmul.__doc__ == ("JIT-compiled parallel matmul \u2014 uses BLAS when available, "
                                                "AVX-512 multi-stream kernel as fallback.")
    # Keywords work.
    assert core.simd_elementwise_f32(op="add", dst_ptr=0, a_ptr=0, b_ptr=0, n=0) == 0.0
    with pytest.raises(TypeError) as e:
        core.simd_reduce_f32("sum", "x", 0)
    assert str(e.value).startswith("argument 'data_ptr'")
    with pytest.raises(OverflowError):
        core.stencil_compute(0, 0, 2 ** 63, 3)
