"""simd_fused_elementwise_f32 and simd_fused_elementwise_f64 of tarquel_engine:
results against numpy on both paths, the named cases, the NaN rule of Min and
Max steps per path, argument and raw-address errors, docstrings, and the
per-element path under the CPU-feature mask (a fresh process)."""
import json
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import tarquel_engine as te

FUSED = {np.float32: te.simd_fused_elementwise_f32, np.float64: te.simd_fused_elementwise_f64}
LANES = {np.float32: 8, np.float64: 4}
INPUT, CONST, PREV = 0, 1, 2
STORE = 255

# The per-element path runs where no whole vector exists (n below one vector,
# or the tail of the vector path); longer arrays go through the vector path
# on a host with AVX2. Sizes that hit the tail only, whole groups, a group
# and a vector and a tail.
SIZES = {np.float32: [7, 32, 77, 1000], np.float64: [3, 16, 21, 1000]}


def addr(a):
    return a.ctypes.data


def run(dtype, ops, inputs, constants, reduce_op=STORE, n=None):
    """The chain over numpy inputs; returns (result, dst)."""
    n = len(inputs[0]) if n is None else n
    dst = np.full(n, -7, dtype=dtype)
    r = FUSED[dtype](ops, [addr(a) for a in inputs], constants, n, reduce_op, addr(dst))
    return r, dst


def same_bits(got, want):
    nan = np.isnan(want)
    assert np.array_equal(np.isnan(got), nan)
    assert np.array_equal(got[~nan].view(f"u{got.itemsize}"), want[~nan].view(f"u{want.itemsize}"))


# ---------------------------------------------------------------- every op

EXACT = {
    0: lambda x, y: x + y,
    1: lambda x, y: x - y,
    2: lambda x, y: x * y,
    3: lambda x, y: x / y,
    4: lambda x, y: np.where(x < y, x, y),
    5: lambda x, y: np.where(x > y, x, y),
    6: lambda x, y: -x,
    7: lambda x, y: np.abs(x),
    8: lambda x, y: np.sqrt(x),
    15: lambda x, y: np.where(x > 0, x, 0).astype(x.dtype),
    16: lambda x, y: x,
    200: lambda x, y: x,
}
LIBRARY = {
    9: np.exp,
    10: np.log,
    11: np.sin,
    12: np.cos,
    13: np.tanh,
    14: lambda x: 1 / (np.exp(-x) + 1),
}


def data(dtype, n, seed, positive=False):
    rng = np.random.default_rng(seed)
    x = rng.uniform(0.01 if positive else -4, 4, n).astype(dtype)
    if not positive and n > 2:
        x[:2] = [0.0, -0.0]
    return x


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("op", sorted(EXACT))
def test_exact_ops_match_numpy(dtype, op):
    for n in SIZES[dtype]:
        x, y = data(dtype, n, op), data(dtype, n, 100 + op)
        y[y == 0] = 1  # no 0/0
        r, dst = run(dtype, [(op, INPUT, 0, INPUT, 1)], [x, y], [])
        assert r == 0.0
        with np.errstate(invalid="ignore"):
            same_bits(dst, EXACT[op](x, y).astype(dtype))


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("op", sorted(LIBRARY))
def test_library_ops_within_a_few_ulps(dtype, op):
    for n in SIZES[dtype]:
        x = data(dtype, n, op, positive=op == 10)
        _, dst = run(dtype, [(op, INPUT, 0, CONST, 0)], [x], [])
        np.testing.assert_array_max_ulp(dst, LIBRARY[op](x).astype(dtype), maxulp=4)


# ---------------------------------------------------------------- named cases


def test_nothing_to_do_gives_zero_and_leaves_dst():
    x = np.arange(5.0)
    dst = np.full(5, 9.0)
    f = te.simd_fused_elementwise_f64
    assert f([(0, INPUT, 0, INPUT, 0)], [addr(x)], [], 0, STORE, addr(dst)) == 0.0
    assert f([], [addr(x)], [], 5, STORE, addr(dst)) == 0.0
    assert f([], [], [], 5, 0, 0) == 0.0
    assert (dst == 9.0).all()


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_sum_of_two_x_plus_one_and_the_reductions(dtype):
    for n in SIZES[dtype]:
        x = (np.arange(n) % 17 - 8).astype(dtype)  # integers: every order is exact
        ops = [(2, INPUT, 0, CONST, 0), (0, PREV, 0, CONST, 1)]
        want = 2 * x + 1
        assert run(dtype, ops, [x], [2.0, 1.0], 0)[0] == want.sum()
        assert run(dtype, ops, [x], [2.0, 1.0], 1)[0] == want.max()
        assert run(dtype, ops, [x], [2.0, 1.0], 2)[0] == want.min()
        r, dst = run(dtype, ops, [x], [2.0, 1.0], STORE)
        assert r == 0.0 and np.array_equal(dst, want)
        # Another reduce code: everything is read, nothing written, 0.0.
        r, dst = run(dtype, ops, [x], [2.0, 1.0], 7)
        assert r == 0.0 and (dst == -7).all()


def test_max_of_three_goes_through_the_tail():
    x = np.array([2.0, 9.5, -1.0])
    assert run(np.float64, [(0, INPUT, 0, CONST, 0)], [x], [0.0], 1)[0] == 9.5


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_out_of_range_operands_read_zero(dtype):
    x = np.arange(1, 22, dtype=dtype)
    # Constant 3 of a one-entry list, input 1 of one input, an unknown source.
    for operand in [(CONST, 3), (INPUT, 1), (9, 0)]:
        _, dst = run(dtype, [(0, INPUT, 0) + operand], [x], [5.0])
        assert np.array_equal(dst, x)


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_previous_of_the_current_or_a_later_step_reads_zero(dtype):
    # Step 0 reads itself and step 1 reads step 2: both 0, for every element
    # (never the value some other element left behind).
    x = np.arange(1, 41, dtype=dtype)
    ops = [(0, INPUT, 0, PREV, 0), (0, PREV, 0, PREV, 2), (0, PREV, 1, CONST, 0)]
    _, dst = run(dtype, ops, [x], [0.0])
    assert np.array_equal(dst, x)


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_special_values_of_single_ops(dtype):
    x = np.array([-0.0, np.nan, 0.0, 3.0, -2.0], dtype=dtype)
    _, neg = run(dtype, [(6, INPUT, 0, CONST, 0)], [x], [])
    assert str(neg[0]) == "0.0" and np.signbit(neg[0]) == False  # noqa: E712
    _, relu = run(dtype, [(15, INPUT, 0, CONST, 0)], [x], [])
    assert relu.tolist() == [0.0, 0.0, 0.0, 3.0, 0.0]
    _, sig = run(dtype, [(14, INPUT, 0, CONST, 0)], [x], [])
    assert sig[2] == 0.5


def test_f32_sums_in_double():
    x = np.array([2.0 ** 27, 1.0], dtype=np.float32)
    assert run(np.float32, [(0, INPUT, 0, CONST, 0)], [x], [0.0], 0)[0] == 2.0 ** 27 + 1


def test_f32_constants_round_to_the_nearest_float_and_take_integers():
    x = np.ones(9, dtype=np.float32)
    _, dst = run(np.float32, [(2, INPUT, 0, CONST, 0), (0, PREV, 0, CONST, 1)], [x], [0.1, 3])
    assert (dst == np.float32(0.1) + np.float32(3)).all()


def test_dst_may_be_an_input():
    x = np.arange(50, dtype=np.float64)
    want = x * 3
    assert te.simd_fused_elementwise_f64([(2, INPUT, 0, CONST, 0)], [addr(x)], [3.0], 50, STORE, addr(x)) == 0.0
    assert np.array_equal(x, want)


def test_min_and_max_nan_rule_on_the_vector_path():
    # On a host with AVX2, element 0 lies in a whole group (vector rule: y
    # when either is a NaN) and element 17 in the tail (per-element rule: a
    # NaN operand is ignored). Without AVX2 both follow the per-element rule
    # (the masked process below checks that).
    if not te.has_avx2():
        pytest.skip("the vector path needs AVX2")
    x = np.arange(1, 19, dtype=np.float64)
    y = np.full(18, 100.0)
    y[[0, 17]] = np.nan
    x[5] = np.nan
    for op in (4, 5):
        _, dst = run(np.float64, [(op, INPUT, 0, INPUT, 1)], [x, y], [])
        assert np.isnan(dst[0]) and dst[17] == 18.0
        assert dst[5] == 100.0  # x a NaN: y on both paths


# ---------------------------------------------------------------- arguments


def good_args(dtype=np.float64):
    x = np.zeros(4, dtype=dtype)
    return [[(0, INPUT, 0, INPUT, 0)], [addr(x)], [1.0], 4, STORE, addr(x)], x


@pytest.mark.parametrize("f", [te.simd_fused_elementwise_f32, te.simd_fused_elementwise_f64])
def test_argument_errors(f):
    args, keep = good_args()
    cases = [
        (0, "add", TypeError, "argument 'ops': Can't extract `str` to `Vec`"),
        (0, [[0, 0, 0, 0, 0]], TypeError, "argument 'ops'"),
        (0, [(0, 0, 0, 0)], ValueError, "expected tuple of length 5, but got tuple of length 4"),
        (0, [(256, 0, 0, 0, 0)], OverflowError, None),
        (0, [(0, 0, 65536, 0, 0)], OverflowError, None),
        (0, [(0, -1, 0, 0, 0)], OverflowError, None),
        (0, [(0, 0, 0, 0, 1.5)], TypeError, "argument 'ops'"),
        (1, "12", TypeError, "argument 'input_ptrs': Can't extract `str` to `Vec`"),
        (1, [-1], OverflowError, None),
        (1, 5, TypeError, "argument 'input_ptrs'"),
        (2, "1", TypeError, "argument 'constants': Can't extract `str` to `Vec`"),
        (2, ["x"], TypeError, "argument 'constants'"),
        (3, -1, OverflowError, None),
        (3, 2 ** 64, OverflowError, None),
        (3, 1.0, TypeError, "argument 'n'"),
        (4, 256, OverflowError, None),
        (4, -1, OverflowError, None),
        (5, -1, OverflowError, None),
        (5, None, TypeError, "argument 'dst_ptr'"),
    ]
    for index, bad, exc, text in cases:
        a = list(args)
        a[index] = bad
        with pytest.raises(exc) as e:
            f(*a)
        if text:
            assert str(e.value).startswith(text), (index, bad, str(e.value))
    with pytest.raises(TypeError):
        f(*args[:5])
    names = ["ops", "input_ptrs", "constants", "n", "reduce_op", "dst_ptr"]
    assert f(**dict(zip(names, args))) == 0.0
    assert f(*args[:2], **dict(zip(names[2:], args[2:]))) == 0.0
    del keep


@pytest.mark.parametrize("f, size", [(te.simd_fused_elementwise_f32, 4), (te.simd_fused_elementwise_f64, 8)])
def test_raw_address_refusals(f, size):
    x = np.zeros(4, dtype=np.float64)
    p = addr(x)
    use_both = [(0, INPUT, 0, INPUT, 1)]
    cases = [
        ((use_both, [p, 0], [], 4, STORE, p), "input_ptrs[1] is a null address"),
        ((use_both, [0, p], [], 4, 0, 0), "input_ptrs[0] is a null address"),
        ((use_both, [p, p], [], 4, STORE, 0), "dst_ptr is a null address"),
        ((use_both, [p, p], [], 2 ** 62, STORE, p), f"n {2 ** 62} is too large: the array byte size overflows"),
        ((use_both, [p, 2 ** 64 - 16], [], 4, 0, 0), f"input_ptrs[1] + n * {size} overflows the address space"),
        ((use_both, [p, p], [], 4, STORE, 2 ** 64 - 8), f"dst_ptr + n * {size} overflows the address space"),
    ]
    for args, text in cases:
        with pytest.raises(ValueError) as e:
            f(*args)
        assert str(e.value) == text
    # What no operand reads, or no call touches, is not refused: an input no
    # operand names, the unused y of a one-operand step, anything of an empty
    # chain or of n = 0.
    assert f([(0, INPUT, 0, CONST, 0)], [p, 0], [], 4, 0, 0) == 0.0
    assert f([(6, INPUT, 0, INPUT, 1)], [p, 0], [], 4, 0, 0) == 0.0
    assert f([], [0], [], 2 ** 62, STORE, 0) == 0.0
    assert f(use_both, [0, 0], [], 0, STORE, 0) == 0.0
    assert f([(0, CONST, 0, CONST, 0)], [], [1.0], 4, 0, 0) == 8.0


# ---------------------------------------------------------------- docs

F32_DOC = """Execute a fused chain of elementwise operations in a single pass for f32 arrays.
This eliminates intermediate array allocations and memory traffic.

ops: list of (op, lhs_src, lhs_idx, rhs_src, rhs_idx) tuples
  op: 0=add, 1=sub, 2=mul, 3=div, 4=min, 5=max
  lhs_src: 0=input_array, 1=constant, 2=previous_op_result
  rhs_src: same as lhs_src
  lhs_idx/rhs_idx: index into the source
input_ptrs: raw pointers to input f32 arrays
constants: f32 constant values
n: element count
reduce_op: 0=sum, 1=max, 2=min, 255=no reduce (write to dst)
dst_ptr: output array pointer (used when reduce_op == 255)"""

F64_DOC = """Execute a fused chain of elementwise operations in a single pass for f64 arrays.
This eliminates intermediate array allocations and memory traffic.

Same parameter encoding as simd_fused_elementwise_f32 but for f64 arrays."""


def test_docstrings_and_signatures():
    for f, doc in [(te.simd_fused_elementwise_f32, F32_DOC), (te.simd_fused_elementwise_f64, F64_DOC)]:
        assert f.__doc__ == doc
        assert f.__text_signature__ == "(ops, input_ptrs, constants, n, reduce_op, dst_ptr)"


# ---------------------------------------------------------------- both paths

# Chains over two NaN-free inputs, every operation; results as bit patterns.
CHAINS = [
    ([(2, INPUT, 0, CONST, 0), (2, INPUT, 1, CONST, 1), (0, PREV, 0, PREV, 1), (1, PREV, 2, CONST, 2),
      (15, PREV, 3, CONST, 0)], [2.0, 3.0, 1.0]),
    ([(4, INPUT, 0, INPUT, 1), (5, PREV, 0, CONST, 0), (6, PREV, 1, CONST, 0), (7, PREV, 2, CONST, 0),
      (8, PREV, 3, CONST, 0), (3, PREV, 4, INPUT, 1)], [-0.5]),
    ([(9, INPUT, 0, CONST, 0), (13, INPUT, 1, CONST, 0), (0, PREV, 0, PREV, 1), (11, PREV, 2, CONST, 0),
      (12, INPUT, 0, CONST, 0), (14, PREV, 4, CONST, 0), (2, PREV, 3, PREV, 5), (10, PREV, 0, CONST, 0),
      (0, PREV, 6, PREV, 7), (77, PREV, 8, CONST, 0)], []),
    ([(0, INPUT, 0, PREV, 0), (0, PREV, 0, PREV, 3), (2, PREV, 1, PREV, 5)], []),
]

BOTH_PATHS = """
import json, sys
import numpy as np
import tarquel_engine as te
sys.path.insert(0, {here!r})
from test_fused_chain import both_path_results
print(json.dumps(both_path_results()))
"""


def both_path_results():
    """For each chain, dtype, size and reduce code: the code, the result and
    the dst bytes, as hex text."""
    out = []
    for dtype in (np.float32, np.float64):
        for n in (5, 37, 203):
            rng = np.random.default_rng(n)
            x = rng.uniform(-3, 3, n).astype(dtype)
            y = rng.uniform(0.5, 2, n).astype(dtype)
            for ops, constants in CHAINS:
                for reduce_op in (0, 1, 2, STORE):
                    r, dst = run(dtype, ops, [x, y], constants, reduce_op)
                    out.append([reduce_op, float(r).hex(), dst.tobytes().hex()])
    # The NaN rule of Min and Max: per-element everywhere without AVX2.
    x = np.arange(1, 19, dtype=np.float64)
    y = np.full(18, np.nan)
    for op in (4, 5):
        out.append([run(np.float64, [(op, INPUT, 0, INPUT, 1)], [x, y], [])[1].tolist()])
    return out


def masked_process(script):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    prelude = ("import ctypes, tarquel_engine as te\n"
               "assert ctypes.PyDLL(te.__file__).tarquel_testing_mask_cpu_features(b'avx2') == 1\n"
               "assert not te.has_avx2()\n")
    r = subprocess.run([sys.executable, "-c", prelude + textwrap.dedent(script)], capture_output=True, text=True,
                       env=env, timeout=300)
    assert r.returncode == 0, r.stderr
    return r.stdout


def test_masked_avx2_takes_the_per_element_path_with_the_same_values():
    here = os.path.dirname(os.path.abspath(__file__))
    masked = json.loads(masked_process(BOTH_PATHS.format(here=here)))
    ours = json.loads(json.dumps(both_path_results()))
    # NaN-free data: both paths give the same bits, results and dst alike,
    # except for sums, which the vector path adds in another order (and f32
    # in f32 lanes), and the sign of a zero maximum or minimum, which depends
    # on the order in which +0 and -0 meet.
    assert len(masked) == len(ours)
    for (reduce_op, r_masked, dst_masked), (_, r_ours, dst_ours) in zip(masked[:-2], ours[:-2]):
        assert dst_masked == dst_ours
        if reduce_op == 0:
            assert float.fromhex(r_masked) == pytest.approx(float.fromhex(r_ours), rel=1e-5)
        else:
            assert float.fromhex(r_masked) == float.fromhex(r_ours)
    # Min and Max with y a NaN: x on the per-element path at every position.
    assert masked[-2:] == [[list(range(1, 19))]] * 2
