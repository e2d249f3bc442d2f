"""ElementwiseKernel: operation names, signatures, results against numpy,
argument and raw-address errors, the kernel's mapping, the mapping-failure
switch and the CPU-feature mask."""
import ctypes
import inspect
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import tarquel_engine as te

OPS = {
    "add": lambda a, b: np.add(a, b),
    "sub": lambda a, b: np.subtract(a, b),
    "mul": lambda a, b: np.multiply(a, b),
    "div": lambda a, b: np.divide(a, b),
    "neg": lambda a, b: np.negative(a),
    "sqrt": lambda a, b: np.sqrt(a),
}
SIZES = [0, 1, 7, 8, 9, 16, 17, 1000]


def lib():
    return ctypes.PyDLL(te.__file__)


def values(n, seed):
    """f32 values with NaNs, zeros of both signs, infinities and subnormals mixed in."""
    rng = np.random.default_rng(seed)
    v = (rng.uniform(-2, 2, n) * 2.0 ** rng.integers(-30, 30, n)).astype(np.float32)
    specials = np.array([np.nan, 0.0, -0.0, np.inf, -np.inf, 1e-45, -1.0, 3.0e38], dtype=np.float32)
    mask = rng.random(n) < 0.25
    v[mask] = rng.choice(specials, mask.sum())
    return v


def run(k, dst, a, b, n=None):
    return k.execute_raw(dst.ctypes.data, a.ctypes.data, b.ctypes.data, len(dst) if n is None else n)


def assert_same(got, want):
    """Equal bits, except that any NaN equals any NaN (a NaN's payload is no
    part of the result)."""
    nan = np.isnan(want)
    assert np.array_equal(np.isnan(got), nan)
    assert np.array_equal(got[~nan].view(np.uint32), want[~nan].view(np.uint32))


# ------------------------------------------------------------ names and docs


@pytest.mark.parametrize("op", ["ADD", "min", "", " add", "add ", "max", "neg\x00"])
def test_unknown_operation_names_it(op):
    with pytest.raises(ValueError) as e:
        te.ElementwiseKernel(op)
    assert str(e.value) == f"Unknown op: {op}. Supported: add, sub, mul, div, neg, sqrt"


@pytest.mark.parametrize("op", [1, b"add", None, ["add"]])
def test_operation_must_be_text(op):
    with pytest.raises(TypeError, match="argument 'op'"):
        te.ElementwiseKernel(op)


def test_signatures_and_docs():
    cls = te.ElementwiseKernel
    assert str(inspect.signature(cls)) == "(op)"
    assert cls.__doc__ == "JIT-compiled elementwise kernel (auto-selects best ISA)"
    assert cls.execute_raw.__text_signature__ == "($self, dst_ptr, a_ptr, b_ptr, n)"
    assert str(inspect.signature(cls("add").execute_raw)) == "(dst_ptr, a_ptr, b_ptr, n)"
    assert cls.__module__ == "tarquel_engine"


# ------------------------------------------------------------ results


@pytest.mark.parametrize("op", sorted(OPS))
def test_results_match_numpy(op):
    k = te.ElementwiseKernel(op)
    with np.errstate(all="ignore"):
        for n in SIZES:
            a, b = values(n, n), values(n, 1000 + n)
            dst = np.full(n, 7.0, dtype=np.float32)
            assert run(k, dst, a, b) == 0
            assert_same(dst, OPS[op](a, b).astype(np.float32))
            if op == "neg":  # the sign bit flips, NaNs included
                assert np.array_equal(dst.view(np.uint32), a.view(np.uint32) ^ np.uint32(0x80000000))
            # In place: dst is a.
            want = OPS[op](a, b).astype(np.float32)
            assert run(k, a, a, b) == 0
            assert_same(a, want)


def test_elements_past_n_are_untouched():
    k = te.ElementwiseKernel("mul")
    a = np.arange(1, 21, dtype=np.float32)
    dst = np.full(20, -1.0, dtype=np.float32)
    assert run(k, dst, a, a, 9) == 0
    assert np.array_equal(dst[:9], a[:9] * a[:9])
    assert np.all(dst[9:] == -1.0)


def test_division_by_zero_is_ieee():
    k = te.ElementwiseKernel("div")
    a = np.array([1, -1, 0, np.nan, 2, 2, 2, 2, 1], dtype=np.float32)
    b = np.zeros(9, dtype=np.float32)
    dst = np.zeros(9, dtype=np.float32)
    assert run(k, dst, a, b) == 0
    assert dst[0] == np.inf and dst[1] == -np.inf and np.isnan(dst[2]) and np.isnan(dst[3])


def test_one_operand_kernels_do_not_read_b():
    a = np.array([4.0, 9.0, -0.0], dtype=np.float32)
    dst = np.zeros(3, dtype=np.float32)
    assert te.ElementwiseKernel("sqrt").execute_raw(dst.ctypes.data, a.ctypes.data, 0, 3) == 0
    assert dst.tolist() == [2.0, 3.0, -0.0]


# ------------------------------------------------------------ argument errors


@pytest.mark.parametrize("index, name", [(0, "dst_ptr"), (1, "a_ptr"), (2, "b_ptr"), (3, "n")])
def test_conversion_errors_name_the_parameter(index, name):
    k = te.ElementwiseKernel("add")
    buf = np.zeros(4, dtype=np.float32)
    good = [buf.ctypes.data, buf.ctypes.data, buf.ctypes.data, 4]
    for bad in ["1", 1.5, None]:
        args = list(good)
        args[index] = bad
        with pytest.raises(TypeError) as e:
            k.execute_raw(*args)
        assert str(e.value).startswith(f"argument '{name}': ")
    # Out of range: the binding layer's OverflowError as it stands.
    args = list(good)
    args[index] = -1 if index < 3 else 2 ** 63
    with pytest.raises(OverflowError):
        k.execute_raw(*args)
    with pytest.raises(TypeError):
        k.execute_raw(*good[:3])


def test_raw_address_refusals():
    k = te.ElementwiseKernel("add")
    buf = np.zeros(4, dtype=np.float32)
    p = buf.ctypes.data
    cases = [
        ((0, p, p, 1), "dst_ptr is a null address"),
        ((p, 0, p, 1), "a_ptr is a null address"),
        ((p, p, 0, 1), "b_ptr is a null address"),
        ((p, p, p, 2 ** 62), f"n {2 ** 62} is too large: the array byte size overflows"),
        ((p, 2 ** 64 - 4, p, 2), "a_ptr + n * 4 overflows the address space"),
        ((p, p, 2 ** 64 - 4, 1), "b_ptr + n * 4 overflows the address space"),
    ]
    for args, text in cases:
        with pytest.raises(ValueError) as e:
            k.execute_raw(*args)
        assert str(e.value) == text
    # Nothing is touched for n <= 0, so nothing is refused; b of a one-operand
    # kernel is never read.
    assert k.execute_raw(0, 0, 0, 0) == 0
    assert k.execute_raw(0, 0, 0, -5) == 0
    assert te.ElementwiseKernel("neg").execute_raw(p, p, 0, 4) == 0


def test_large_negative_count_touches_nothing():
    # The kernel scales n by 4 in 64 bits: 1 - 2**62 would wrap to one element.
    k = te.ElementwiseKernel("sub")
    a = np.ones(1, dtype=np.float32)
    dst = np.full(1, 5.0, dtype=np.float32)
    assert run(k, dst, a, a, 1 - 2 ** 62) == 0
    assert dst[0] == 5.0


# ------------------------------------------------------------ memory


def writable_exec_mappings():
    with open("/proc/self/maps") as f:
        return [line for line in f if line.split()[1][1:3] == "wx"]


def test_no_writable_and_executable_mapping():
    kernels = [te.ElementwiseKernel(op) for op in OPS]
    assert writable_exec_mappings() == []
    del kernels


def test_failed_mapping_raises_at_construction():
    hook = lib().tarquel_testing_fail_standalone_mappings
    for step in (1, 2):
        assert hook(step) == 0
        try:
            with pytest.raises(RuntimeError) as e:
                te.ElementwiseKernel("add")
        finally:
            hook(0)
        assert str(e.value) == "Failed to compile elementwise kernel"
    assert hook(3) == -1
    te.ElementwiseKernel("add")  # the switch is off again


# ------------------------------------------------------------ CPU-feature mask

MASKED = """
import ctypes
import numpy as np
import tarquel_engine as te
mask = ctypes.PyDLL(te.__file__).tarquel_testing_mask_cpu_features
assert mask(b"bogus") == -1
assert mask(b"avx2") == 1  # nothing has read the feature records yet
assert (te.has_avx2(), te.has_avx512(), te.detect_isa(), te.simd_elementwise_isa()) == (False, False, "SSE", "sse2")
assert mask(b"") == 0  # too late now: the records exist
a = np.arange(1, 40, dtype=np.float32)
b = np.linspace(-3, 3, 39, dtype=np.float32)
for op, ref in [("add", np.add), ("div", np.divide)]:
    dst = np.zeros_like(a)
    assert te.ElementwiseKernel(op).execute_raw(dst.ctypes.data, a.ctypes.data, b.ctypes.data, 39) == 0
    assert np.array_equal(dst, ref(a, b))
print("ok")
"""


def test_masked_avx2_runs_the_sse_kernel():
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    r = subprocess.run([sys.executable, "-c", textwrap.dedent(MASKED)], capture_output=True, text=True, env=env,
                       timeout=120)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "ok"
