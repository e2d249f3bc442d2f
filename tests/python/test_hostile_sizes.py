"""Every raw-address entry point of both modules against sizes no buffer can
have: each size argument in turn at 2^61 + 7, 2^62, 2^63 - 1, 2^64 - 1 and
-1, the other arguments small and the buffers real. A size that converts is
refused with ValueError before anything is built or run, or, where it is
negative and the parameter signed, does nothing; one that does not convert
raises OverflowError. No call may end the process: the table runs in a child
that prints each case before making it, so a signal names its case."""
import json
import os
import subprocess
import sys
import textwrap

HOSTILE = [2 ** 61 + 7, 2 ** 62, 2 ** 63 - 1, 2 ** 64 - 1, -1]

# (call text, size parameters with their kinds, what an accepted size does).
# In the call text P is the address of a zeroed buffer of 64 KiB and the
# size parameters are {m}, {n}, ... with small defaults. Kinds: "i64" a
# signed parameter, "u64" an unsigned one. "refuse": the size is refused
# (ValueError); "status": the function only reports a status and touches no
# memory (the GPU functions, without a GPU), so it returns.
CASES = [
    ("te.MatmulKernel().execute_raw(P, P, P, {m}, {n}, {k})", {"m": "i64", "n": "i64", "k": "i64"}, "refuse"),
    ("te.AVX2MatmulKernel().execute_raw(P, P, P, {m}, {n}, {k})", {"m": "i64", "n": "i64", "k": "i64"}, "refuse"),
    ("te.AVX512MatmulKernel({m}, {n}, {k})", {"m": "u64", "n": "u64", "k": "u64"}, "refuse"),
    ("te.FusedMatMulBiasReLUKernel().execute_raw(P, P, P, P, {m}, {n}, {k})",
     {"m": "i64", "n": "i64", "k": "i64"}, "refuse"),
    ("te.ElementwiseKernel('add').execute_raw(P, P, P, {n})", {"n": "i64"}, "refuse"),
    ("te.ElementwiseKernel('sqrt').execute_raw(P, P, P, {n})", {"n": "i64"}, "refuse"),
    ("te.parallel_matmul(P, P, P, {m}, {n}, {k})", {"m": "i64", "n": "i64", "k": "i64"}, "refuse"),
    ("te.jit_parallel_matmul(P, P, P, {m}, {n}, {k})", {"m": "i64", "n": "i64", "k": "i64"}, "refuse"),
    ("te.simd_fused_elementwise_f32([(0, 0, 0, 0, 1)], [P, P], [], {n}, 255, P)", {"n": "u64"}, "refuse"),
    ("te.simd_fused_elementwise_f64([(6, 0, 0, 1, 0)], [P], [1.0], {n}, 0, 0)", {"n": "u64"}, "refuse"),
    ("te.cuda_matmul_raw(P, P, P, {m}, {n}, {k})", {"m": "i64", "n": "i64", "k": "i64"}, "status"),
    ("te.cuda_elementwise_raw(P, P, P, {n}, 'add')", {"n": "i64"}, "status"),
    ("core.parallel_matmul(P, P, P, {m}, {n}, {k})", {"m": "i64", "n": "i64", "k": "i64"}, "refuse"),
    ("core.jit_parallel_matmul(P, P, P, {m}, {n}, {k})", {"m": "i64", "n": "i64", "k": "i64"}, "refuse"),
    ("core.simd_elementwise_f32('add', P, P, P, {n})", {"n": "u64"}, "refuse"),
    ("core.simd_elementwise_f64('min', P, P, P, {n})", {"n": "u64"}, "refuse"),
    ("core.simd_reduce_f32('sum', P, {n})", {"n": "u64"}, "refuse"),
    ("core.simd_reduce_f64('max', P, {n})", {"n": "u64"}, "refuse"),
    ("core.simd_fused_elementwise_f32([(2, 0, 0, 0, 0)], [P], [], {n}, 1, 0)", {"n": "u64"}, "refuse"),
    ("core.simd_fused_elementwise_f64([(0, 0, 0, 1, 0)], [P], [2.0], {n}, 255, P)", {"n": "u64"}, "refuse"),
    ("core.stencil_compute(P, P, {rows}, {cols})", {"rows": "i64", "cols": "i64"}, "refuse"),
    ("core.stencil_compute_unrolled(P, P, {rows}, {cols})", {"rows": "i64", "cols": "i64"}, "refuse"),
    ("core.phase3_execute_arrays(KID, [P, P], P, {n_elements}, 2)", {"n_elements": "u64"}, "refuse"),
    ("core.trace_jit_execute(ADD, [P, P], P, {n_elements}, 2)", {"n_elements": "u64"}, "refuse"),
    ("core.cuda_matmul(P, P, P, {m}, {n}, {k})", {"m": "i64", "n": "i64", "k": "i64"}, "status"),
    ("core.cuda_stencil(P, P, {rows}, {cols})", {"rows": "i64", "cols": "i64"}, "status"),
]

SMALL = {"m": 3, "n": 4, "k": 5, "rows": 6, "cols": 7, "n_elements": 8}


def expected(kind, value, accepted):
    """What a call with one size at `value` must give."""
    lo, hi = (-2 ** 63, 2 ** 63 - 1) if kind == "i64" else (0, 2 ** 64 - 1)
    if not lo <= value <= hi:
        return "OverflowError"
    if value < 0 or accepted == "status":
        return "ok"  # a negative signed size does nothing; a status function reports
    return "ValueError"


CHILD = textwrap.dedent("""
    import json, struct, sys
    import numpy as np
    import _tarquel_core as core
    import tarquel_engine as te
    buf = np.zeros(1 << 14, dtype=np.float32)
    P = buf.ctypes.data
    ADD = struct.pack("<BHBHH", 0x10, 2, 0, 0, 1) + struct.pack("<BH", 0x70, 2)
    KID = core.phase3_compile(ADD, 2)["kernel_id"]
    got = []
    for text in json.loads(sys.argv[1]):
        print(text, flush=True)
        try:
            eval(text)
            got.append("ok")
        except Exception as e:
            got.append(type(e).__name__)
        buf[:] = 0
    print(json.dumps(got))
""")


def test_no_size_ends_the_process_and_every_entry_point_refuses_what_no_buffer_holds():
    calls, want = [], []
    for text, params, accepted in CASES:
        for name, kind in params.items():
            for value in HOSTILE:
                sizes = {p: SMALL[p] for p in params}
                sizes[name] = value
                calls.append(text.format(**sizes))
                want.append(expected(kind, value, accepted))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    r = subprocess.run([sys.executable, "-c", CHILD, json.dumps(calls)], capture_output=True, text=True, env=env,
                       timeout=300)
    printed = r.stdout.splitlines()
    assert r.returncode == 0, f"ended by {r.returncode} in {printed[-1] if printed else '?'}\n{r.stderr[-2000:]}"
    got = json.loads(printed[-1])
    wrong = [(c, w, g) for c, w, g in zip(calls, want, got) if w != g]
    assert not wrong, "\n".join(f"{c}: want {w}, got {g}" for c, w, g in wrong)
