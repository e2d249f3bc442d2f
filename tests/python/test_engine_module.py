"""The tarquel_engine frame: registration order, signatures, docstrings and
the host queries with their reports."""
import inspect
import os
import subprocess
import sys
import textwrap

import pytest

import tarquel_engine as te

# The full registration table: (name, text signature or None for a class
# without constructor). Entries whose subsystem is not built are absent, but
# whatever is present keeps this order.
REGISTRATION = [
    ("MatmulKernel", "()"),
    ("AVX2MatmulKernel", "()"),
    ("AVX512MatmulKernel", "(m, n, k)"),
    ("FusedMatMulBiasReLUKernel", "()"),
    ("ElementwiseKernel", "(op)"),
    ("Phase3JitKernel", "(op, _n)"),
    ("TracingJitKernel", "(serialized_instrs)"),
    ("Phase3CompiledKernel", None),
    ("has_avx2", "()"),
    ("has_avx512", "()"),
    ("simd_elementwise_isa", "()"),
    ("detect_isa", "()"),
    ("vec_width", "()"),
    ("num_cores", "()"),
    ("jit_info", "()"),
    ("parallel_matmul", "(a_ptr, b_ptr, c_ptr, m, n, k)"),
    ("jit_parallel_matmul", "(a_ptr, b_ptr, c_ptr, m, n, k)"),
    ("discover_fusions", "(ops)"),
    ("simd_fused_elementwise_f32", "(ops, input_ptrs, constants, n, reduce_op, dst_ptr)"),
    ("simd_fused_elementwise_f64", "(ops, input_ptrs, constants, n, reduce_op, dst_ptr)"),
    ("jit_bench_int", "(op, a, b, iters)"),
    ("jit_bench_loop", "(n, iters)"),
    ("jit_compile_info", "()"),
    ("phase3_compile", "(serialized_instrs, param_count=None)"),
    ("phase3_execute", "(kernel, args)"),
    ("phase3_compile_and_run", "(serialized_instrs, args, param_count=None)"),
    ("phase3_compile_ssa", "(serialized_instrs, param_count=None)"),
    ("tracing_jit_compile_and_run", "(serialized_instrs, args)"),
    ("tier4_plan", "(trace_ops)"),
    ("CudaGpuKernel", None),
    ("cuda_available", "()"),
    ("cuda_device_info", "()"),
    ("cuda_compile_kernel", "(pattern_type, shape_info, sm_arch='sm_80')"),
    ("cuda_matmul_raw", "(a_ptr, b_ptr, c_ptr, m, n, k)"),
    ("cuda_elementwise_raw", "(a_ptr, b_ptr, dst_ptr, n, op)"),
    ("cuda_info", "()"),
]
SIGNATURES = dict(REGISTRATION)

# What this frame has built so far; every one of them must be registered.
BUILT = [
    "MatmulKernel", "AVX2MatmulKernel", "AVX512MatmulKernel", "FusedMatMulBiasReLUKernel", "ElementwiseKernel", "Phase3JitKernel", "TracingJitKernel",
    "Phase3CompiledKernel",
    "has_avx2", "has_avx512", "simd_elementwise_isa", "detect_isa", "vec_width", "num_cores", "jit_info",
    "discover_fusions", "jit_bench_int", "jit_bench_loop", "jit_compile_info",
    "phase3_compile", "phase3_execute", "phase3_compile_and_run", "phase3_compile_ssa", "tracing_jit_compile_and_run",
    "tier4_plan",
    "simd_fused_elementwise_f32", "simd_fused_elementwise_f64",
    "CudaGpuKernel", "cuda_available", "cuda_device_info", "cuda_compile_kernel", "cuda_matmul_raw",
    "cuda_elementwise_raw", "cuda_info",
]
NO_ARG_FUNCTIONS = ["has_avx2", "has_avx512", "simd_elementwise_isa", "detect_isa", "vec_width", "num_cores",
                    "jit_info", "jit_compile_info"]

HOST_DOCS = {
    "has_avx2": "Check AVX2 availability",
    "has_avx512": "Check AVX-512 availability",
    "simd_elementwise_isa": 'Get the SIMD ISA level used for elementwise kernels (short string: "avx512", '
                            '"avx2", "sse2", "scalar")',
    "detect_isa": "Detect the highest ISA level supported",
    "vec_width": "Get vector width (number of f32 elements per vector operation)",
    "num_cores": "Get number of CPU cores available for parallel matmul",
    "jit_info": "Get JIT info",
    "jit_compile_info": "Get JIT compilation info",
}


def cpu_flags():
    """Flags of the first processor in /proc/cpuinfo; Linux lists a vector
    extension only when it also saves its register state."""
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("flags"):
                return set(line.split(":", 1)[1].split())
    pytest.skip("no flags line in /proc/cpuinfo")


# ---------------------------------------------------------------- registration


def test_all_is_the_registration_table_restricted_to_what_is_built():
    names = [n for n, _ in REGISTRATION]
    assert te.__all__ == [n for n in names if n in te.__all__]
    assert set(BUILT) <= set(te.__all__)
    assert set(te.__all__) <= set(names)
    public = [n for n in dir(te) if not n.startswith("__")]
    assert sorted(public) == sorted(te.__all__)


def test_module_name_and_doc():
    assert te.__name__ == "tarquel_engine"
    assert te.__doc__ == "Tarquel Python module"


@pytest.mark.parametrize("name", BUILT)
def test_text_signatures(name):
    obj = getattr(te, name)
    expected = SIGNATURES[name]
    if expected is None:
        assert obj.__text_signature__ is None
    else:
        assert str(inspect.signature(obj)) == expected
        assert obj.__module__ == "tarquel_engine"


@pytest.mark.parametrize("name, doc", sorted(HOST_DOCS.items()))
def test_host_query_docstrings(name, doc):
    assert getattr(te, name).__doc__ == doc


@pytest.mark.parametrize("name", NO_ARG_FUNCTIONS)
def test_functions_without_parameters_refuse_arguments(name):
    f = getattr(te, name)
    with pytest.raises(TypeError):
        f(1)
    with pytest.raises(TypeError):
        f(x=1)


def test_reimport_returns_the_same_module():
    import importlib

    saved = sys.modules.pop("tarquel_engine")
    try:
        again = importlib.import_module("tarquel_engine")
        assert again is saved
    finally:
        sys.modules["tarquel_engine"] = saved


# ---------------------------------------------------------------- host queries


def expected_host():
    flags = cpu_flags()
    avx2, avx512, fma = "avx2" in flags, "avx512f" in flags, "fma" in flags
    if avx512:
        return avx2, avx512, fma, "AVX-512", 16, "avx512"
    if avx2:
        return avx2, avx512, fma, "AVX2", 8, "avx2"
    return avx2, avx512, fma, "SSE", 1, "sse2"


def test_host_queries_agree_with_the_processor():
    avx2, avx512, _, isa, width, simd = expected_host()
    assert te.has_avx2() is avx2
    assert te.has_avx512() is avx512
    assert te.detect_isa() == isa
    assert te.vec_width() == width
    assert te.simd_elementwise_isa() == simd


def test_num_cores_is_the_affinity_count_at_most():
    n = te.num_cores()
    assert isinstance(n, int) and 1 <= n <= len(os.sched_getaffinity(0))


def expected_jit_info(cores):
    avx2, avx512, fma, isa, width, _ = expected_host()
    lines = [
        "Tarquel JIT Engine v3.0.0",
        "Architecture: x86-64",
        f"ISA Level: {isa}",
        f"Vector Width: {width} floats",
        f"CPU Cores: {cores}",
        "AVX2: available" if avx2 else "AVX2: not available",
    ]
    if avx512:
        lines.append("AVX-512F: available")
    if fma:
        lines.append("FMA3: available")
    lines += [
        "",
        "Optimization Rules:",
        "  Y: Multi-stream interleaved AVX-512 (4 ZMM streams)",
        "  W: Multi-byte NOP stencils (zero \u03bc-ops)",
        "  K+O: Software-pipelined load-compute interleaving",
        "  B+U: Context invariant inlining (baked immediates)",
        "  S: 64-byte cache-line alignment",
        "",
        "Fusion Kernels:",
        "  MatMul + Bias + ReLU (fused, eliminates 2 HBM round-trips)",
        "  AVX-512 Multi-Stream MatMul (4\u00d716 FMA interleaved)",
        "  AVX2 Vectorized MatMul (8-wide FMA)",
        "  AVX2 Vectorized Elementwise (8-wide)",
        "",
        "Multi-threading:",
        f"  rayon parallel matmul ({cores} threads)",
        "",
        "Multi-Tier Scheduling:",
        "  Tier 1: Baseline JIT (fast compile, linear scan RA)",
        "  Tier 2: Optimized JIT (polyhedral + LICM, hotness > 100)",
        "  Tier 4: Global optimization (full SSA CFG + GVN + LICM, hotness > 1000)",
    ]
    return "".join(line + "\n" for line in lines)


def test_jit_info_report():
    assert te.jit_info() == expected_jit_info(te.num_cores())


def test_reports_follow_the_affinity_mask():
    # A child pinned to one CPU: the count and both places of the report say 1.
    code = textwrap.dedent(
        """
        import os, sys
        os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
        import tarquel_engine as te
        print(te.num_cores())
        sys.stdout.write(te.jit_info())
        """
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True,
                         env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}).stdout
    count, report = out.split("\n", 1)
    assert count == "1"
    assert report == expected_jit_info(1)


def test_jit_compile_info_report():
    report = te.jit_compile_info()
    assert not report.endswith("\n")
    lines = report.split("\n")
    keys = ["SSE4.2", "AVX", "AVX2", "BMI1", "BMI2", "POPCNT", "LZCNT", "ADX", "AVX-512F"]
    assert lines[0] == "Tarquel JIT Engine (phase3_jit + tracing_jit)"
    assert [line.split(": ")[0] for line in lines[1:10]] == keys
    values = dict(line.split(": ") for line in lines[1:10])
    assert set(values.values()) <= {"true", "false"}
    flags = cpu_flags()
    # LZCNT is left out: some hosts list no "abm" although CPUID reports it.
    for key, flag in [("SSE4.2", "sse4_2"), ("AVX", "avx"), ("AVX2", "avx2"), ("BMI1", "bmi1"),
                      ("BMI2", "bmi2"), ("POPCNT", "popcnt"), ("AVX-512F", "avx512f")]:
        assert values[key] == ("true" if flag in flags else "false"), key
    assert lines[10].startswith("Cache line: ") and lines[10].endswith("B")
    line_size = int(lines[10][len("Cache line: "):-1])
    assert line_size in (16, 32, 64, 128, 256)
    assert lines[11] == "L1d: 32KB"
    assert len(lines) == 12
