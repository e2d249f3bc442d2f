"""Tensor instructions compiled through tarquel_engine and run on numpy arrays
whose addresses go in as integer arguments (the caller owns the buffers)."""
import numpy as np
import pytest

import tarquel_engine as te
from trace_wire import (ADD, DT_F32, DT_F64, DT_I32, MUL, R_MAX, R_MEAN, R_SUM, ret_void, tensor_binop,
                        tensor_matmul, tensor_reduce, trace)

FAILED = "Failed to translate to native code via phase3_jit"
rng = np.random.default_rng(20240611)


def addresses(*arrays):
    for a in arrays:
        assert a.flags["C_CONTIGUOUS"]
    return [a.ctypes.data for a in arrays]


@pytest.mark.parametrize("dtype,code", [(np.float64, DT_F64), (np.float32, DT_F32)])
@pytest.mark.parametrize("shape", [(7,), (3, 5), (2, 3, 4), (0, 4), (1000,)])
def test_elementwise_add_matches_numpy(dtype, code, shape):
    a = rng.standard_normal(shape).astype(dtype)
    b = rng.standard_normal(shape).astype(dtype)
    out = np.full(shape, 99, dtype=dtype)
    k = te.phase3_compile(trace(tensor_binop(2, ADD, 0, 1, code, list(shape)), ret_void()), 3)
    assert k.execute_int(addresses(a, b, out)) == 0
    np.testing.assert_array_equal(out, a + b)  # one rounding per element: exact
    k.execute_int(addresses(out, b, out))      # in place: out += b
    np.testing.assert_array_equal(out, (a + b) + b)


def test_int32_multiply_wraps():
    a = np.array([65536, 2**31 - 1, -3, 7], dtype=np.int32)
    b = np.array([65536, 2, 7, -1], dtype=np.int32)
    out = np.zeros(4, dtype=np.int32)
    k = te.phase3_compile(trace(tensor_binop(2, MUL, 0, 1, DT_I32, [4]), ret_void()), 3)
    k.execute_int(addresses(a, b, out))
    np.testing.assert_array_equal(out, a * b)


@pytest.mark.parametrize("axis", [0, 1, 2])
@pytest.mark.parametrize("op,fn", [(R_SUM, np.sum), (R_MAX, np.max), (R_MEAN, np.mean)])
def test_reduction_matches_numpy(axis, op, fn):
    src = rng.standard_normal((3, 4, 5))
    want = fn(src, axis=axis)
    out = np.full(want.shape, 99.0)
    k = te.phase3_compile(trace(tensor_reduce(1, op, 0, axis, DT_F64, [3, 4, 5]), ret_void()), 2)
    k.execute_int(addresses(src, out))
    # numpy sums pairwise and divides for the mean; the kernel adds in order
    # and multiplies by 1 / len.
    np.testing.assert_allclose(out, want, rtol=1e-13, atol=1e-13)


@pytest.mark.parametrize("dtype,code,tol", [(np.float32, DT_F32, 1e-4), (np.float64, DT_F64, 1e-12)])
@pytest.mark.parametrize("m,n,k", [(3, 5, 4), (70, 80, 90)])   # the second is large enough for a system CBLAS
def test_matmul_matches_numpy(dtype, code, tol, m, n, k):
    a = rng.standard_normal((m, k)).astype(dtype)
    b = rng.standard_normal((k, n)).astype(dtype)
    c = np.full((m, n), 99, dtype=dtype)
    kern = te.phase3_compile(trace(tensor_matmul(2, 0, 1, m, n, k, code), ret_void()), 3)
    kern.execute_int(addresses(a, b, c))
    np.testing.assert_allclose(c, a @ b, rtol=tol, atol=tol)


@pytest.mark.parametrize("record", [
    tensor_matmul(2, 0, 1, 2, 2, 2, DT_I32),                       # no integer matrix product
    tensor_matmul(2, 0, 1, 2, 2, 2, DT_F64, lhs_layout=1),         # column-major operands
    tensor_binop(2, ADD, 0, 1, DT_F64, [2, 3], rhs_shape=[2, 4]),  # element counts differ
    tensor_reduce(1, R_MAX, 0, 0, DT_F64, [0]),                    # max of nothing
    tensor_reduce(1, R_SUM, 0, 1, DT_I32, [4, 4]),                 # integer reduction
])
def test_inexact_forms_are_refused(record):
    with pytest.raises(RuntimeError, match=FAILED):
        te.phase3_compile(trace(record, ret_void()), 3)
