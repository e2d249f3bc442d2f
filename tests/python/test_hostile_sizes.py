"""Every raw-address entry point of both modules against sizes no buffer can
have: each size argument in turn at 2^61 + 7, 2^62, 2^63 - 1, 2^64 - 1 and
-1, the other arguments small and the buffers real. A size that converts is
refused with ValueError before anything is built or run, or, where it is
negative and the parameter signed, does nothing; one that does not convert
raises OverflowError. No call may end the process: the table runs in a child
that prints each case before making it, so a signal names its case.

What "nothing" means is checked byte for byte: the output buffer C holds a
sentinel pattern before each call and keeps it after every case, with two
exceptions where a negative k is a product over no terms: the scalar and
AVX2 matrix kernels then write zeros to all of C (m x n), and the fused
kernel writes the rectified bias, C(i, j) = max(bias[j], 0)."""
import json
import os
import subprocess
import sys
import textwrap

import numpy as np

HOSTILE = [2 ** 61 + 7, 2 ** 62, 2 ** 63 - 1, 2 ** 64 - 1, -1]

# (call text, size parameters with their kinds, what an accepted size does,
# what a negative k writes to C). In the call text A and B are input buffers
# of 64 KiB holding small numbers, C an output buffer of 64 KiB holding the
# sentinel pattern, and the size parameters are {m}, {n}, ... with small
# defaults. Kinds: "i64" a signed parameter, "u64" an unsigned one. "refuse":
# the size is refused (ValueError); "status": the function only reports a
# status and touches no memory (the GPU functions, without a GPU), so it
# returns. A negative k writes "zeros" or the rectified bias ("relu") to C,
# or nothing (None).
CASES = [
    ("te.MatmulKernel().execute_raw(A, B, C, {m}, {n}, {k})", {"m": "i64", "n": "i64", "k": "i64"}, "refuse",
     "zeros"),
    ("te.AVX2MatmulKernel().execute_raw(A, B, C, {m}, {n}, {k})", {"m": "i64", "n": "i64", "k": "i64"}, "refuse",
     "zeros"),
    ("te.AVX512MatmulKernel({m}, {n}, {k})", {"m": "u64", "n": "u64", "k": "u64"}, "refuse", None),
    ("te.FusedMatMulBiasReLUKernel().execute_raw(A, B, C, A, {m}, {n}, {k})",
     {"m": "i64", "n": "i64", "k": "i64"}, "refuse", "relu"),
    ("te.ElementwiseKernel('add').execute_raw(C, A, B, {n})", {"n": "i64"}, "refuse", None),
    ("te.ElementwiseKernel('sqrt').execute_raw(C, A, B, {n})", {"n": "i64"}, "refuse", None),
    ("te.parallel_matmul(A, B, C, {m}, {n}, {k})", {"m": "i64", "n": "i64", "k": "i64"}, "refuse", None),
    ("te.jit_parallel_matmul(A, B, C, {m}, {n}, {k})", {"m": "i64", "n": "i64", "k": "i64"}, "refuse", None),
    ("te.simd_fused_elementwise_f32([(0, 0, 0, 0, 1)], [A, B], [], {n}, 255, C)", {"n": "u64"}, "refuse", None),
    ("te.simd_fused_elementwise_f64([(6, 0, 0, 1, 0)], [A], [1.0], {n}, 0, 0)", {"n": "u64"}, "refuse", None),
    ("te.cuda_matmul_raw(A, B, C, {m}, {n}, {k})", {"m": "i64", "n": "i64", "k": "i64"}, "status", None),
    ("te.cuda_elementwise_raw(A, B, C, {n}, 'add')", {"n": "i64"}, "status", None),
    ("core.parallel_matmul(A, B, C, {m}, {n}, {k})", {"m": "i64", "n": "i64", "k": "i64"}, "refuse", None),
    ("core.jit_parallel_matmul(A, B, C, {m}, {n}, {k})", {"m": "i64", "n": "i64", "k": "i64"}, "refuse", None),
    ("core.simd_elementwise_f32('add', C, A, B, {n})", {"n": "u64"}, "refuse", None),
    ("core.simd_elementwise_f64('min', C, A, B, {n})", {"n": "u64"}, "refuse", None),
    ("core.simd_reduce_f32('sum', A, {n})", {"n": "u64"}, "refuse", None),
    ("core.simd_reduce_f64('max', A, {n})", {"n": "u64"}, "refuse", None),
    ("core.simd_fused_elementwise_f32([(2, 0, 0, 0, 0)], [A], [], {n}, 1, 0)", {"n": "u64"}, "refuse", None),
    ("core.simd_fused_elementwise_f64([(0, 0, 0, 1, 0)], [A], [2.0], {n}, 255, C)", {"n": "u64"}, "refuse", None),
    ("core.stencil_compute(A, C, {rows}, {cols})", {"rows": "i64", "cols": "i64"}, "refuse", None),
    ("core.stencil_compute_unrolled(A, C, {rows}, {cols})", {"rows": "i64", "cols": "i64"}, "refuse", None),
    ("core.phase3_execute_arrays(KID, [A, B], C, {n_elements}, 2)", {"n_elements": "u64"}, "refuse", None),
    ("core.trace_jit_execute(ADD, [A, B], C, {n_elements}, 2)", {"n_elements": "u64"}, "refuse", None),
    ("core.cuda_matmul(A, B, C, {m}, {n}, {k})", {"m": "i64", "n": "i64", "k": "i64"}, "status", None),
    ("core.cuda_stencil(A, C, {rows}, {cols})", {"rows": "i64", "cols": "i64"}, "status", None),
]

SMALL = {"m": 3, "n": 4, "k": 5, "rows": 6, "cols": 7, "n_elements": 8}


# The input buffers: small numbers of both signs, exact in float32.
INPUT = ((np.arange(1 << 14) % 7 - 3) * 0.5).astype(np.float32)
SENTINEL = 0x7FC0DEAD  # a NaN pattern no kernel computes


def expected(kind, value, accepted):
    """What a call with one size at `value` must give."""
    lo, hi = (-2 ** 63, 2 ** 63 - 1) if kind == "i64" else (0, 2 ** 64 - 1)
    if not lo <= value <= hi:
        return "OverflowError"
    if value < 0 or accepted == "status":
        return "ok"  # a negative signed size does nothing; a status function reports
    return "ValueError"


def expected_c(name, value, negative_k):
    """The cells of C a call changes, as [index, value] pairs ("untouched"
    when none): only a negative k on a matrix kernel writes, all of m x n."""
    if name != "k" or value >= 0 or negative_k is None:
        return "untouched"
    m, n = SMALL["m"], SMALL["n"]
    if negative_k == "zeros":
        return [[i, 0.0] for i in range(m * n)]
    return [[i, max(float(INPUT[i % n]), 0.0)] for i in range(m * n)]


CHILD = textwrap.dedent("""
    import json, struct, sys
    import numpy as np
    import _tarquel_core as core
    import tarquel_engine as te
    inputs = ((np.arange(1 << 14) % 7 - 3) * 0.5).astype(np.float32)
    a, b, c = inputs.copy(), inputs.copy(), np.empty(1 << 14, dtype=np.uint32)
    A, B, C = a.ctypes.data, b.ctypes.data, c.ctypes.data
    ADD = struct.pack("<BHBHH", 0x10, 2, 0, 0, 1) + struct.pack("<BH", 0x70, 2)
    KID = core.phase3_compile(ADD, 2)["kernel_id"]
    got = []
    for text in json.loads(sys.argv[1]):
        print(text, flush=True)
        c[:] = SENTINEL
        try:
            eval(text)
            outcome = "ok"
        except Exception as e:
            outcome = type(e).__name__
        changed = np.flatnonzero(c != SENTINEL)
        if not len(changed):
            effect = "untouched"
        elif len(changed) > 64:
            effect = f"{len(changed)} cells changed, the first at {changed[0]}"
        else:
            effect = [[int(i), float(c[i:i + 1].view(np.float32)[0])] for i in changed]
        got.append([outcome, effect])
    print(json.dumps(got))
""").replace("SENTINEL", str(SENTINEL))


def test_no_size_ends_the_process_and_every_entry_point_refuses_what_no_buffer_holds():
    calls, want = [], []
    for text, params, accepted, negative_k in CASES:
        for name, kind in params.items():
            for value in HOSTILE:
                sizes = {p: SMALL[p] for p in params}
                sizes[name] = value
                calls.append(text.format(**sizes))
                outcome = expected(kind, value, accepted)
                want.append([outcome, expected_c(name, value, negative_k) if outcome == "ok" else "untouched"])
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    r = subprocess.run([sys.executable, "-c", CHILD, json.dumps(calls)], capture_output=True, text=True, env=env,
                       timeout=300)
    printed = r.stdout.splitlines()
    assert r.returncode == 0, f"ended by {r.returncode} in {printed[-1] if printed else '?'}\n{r.stderr[-2000:]}"
    got = json.loads(printed[-1])
    wrong = [(c, w, g) for c, w, g in zip(calls, want, got) if w != g]
    assert not wrong, "\n".join(f"{c}: want {w}, got {g}" for c, w, g in wrong)
