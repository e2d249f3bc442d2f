"""The _tarquel_core frame: registration, signatures, argument errors, host queries."""
import inspect
import math
import os
import sys
import types

import pytest

import _tarquel_core as core

# The module's interface table, in registration order.
TABLE = [
    "optimize_trace", "optimize_specialized", "grad", "detect_hardware", "micro_kernel_config",
    "serialize_instructions", "jit_compile", "jit_execute", "parallel_matmul", "jit_parallel_matmul",
    "has_avx512", "has_avx2", "detect_isa", "vec_width", "num_cores", "jit_info",
    "phase3_compile", "phase3_compile_ssa", "clear_kernels", "phase3_execute_int", "phase3_execute_f64",
    "phase3_bench_int", "phase3_run_int", "phase3_verify", "phase3_code_size", "phase3_dump_code",
    "phase3_execute_arrays", "trace_jit_execute", "simd_elementwise_f64", "simd_elementwise_f32",
    "simd_elementwise_isa", "simd_reduce_f32", "simd_reduce_f64", "simd_fused_elementwise_f32",
    "simd_fused_elementwise_f64", "cuda_available", "cuda_device_info", "cuda_compile_ptx",
    "cuda_matmul", "cuda_stencil", "cuda_info", "stencil_compute", "stencil_compute_unrolled",
    "tier4_plan",
]
assert len(TABLE) == 44

HOST_QUERIES = ["has_avx512", "has_avx2", "detect_isa", "vec_width", "num_cores", "jit_info",
                "simd_elementwise_isa"]


def cpu_flags():
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("flags"):
                return set(line.split(":", 1)[1].split())
    pytest.skip("no flags line in /proc/cpuinfo")


def test_all_lists_registered_functions_in_table_order():
    names = core.__all__
    assert len(names) == len(set(names))
    assert set(names) <= set(TABLE)
    assert names == [n for n in TABLE if n in names]
    for n in ["serialize_instructions"] + HOST_QUERIES:
        assert n in names
    public = [n for n in dir(core) if not n.startswith("__")]
    assert sorted(public) == sorted(names)
    for n in names:
        fn = getattr(core, n)
        assert isinstance(fn, types.BuiltinFunctionType)
        assert fn.__name__ == n and fn.__module__ == "_tarquel_core" and fn.__self__ is core


def test_reimport_gives_the_same_module():
    first = sys.modules.pop("_tarquel_core")
    try:
        import _tarquel_core as again
        assert again is first
    finally:
        sys.modules["_tarquel_core"] = first


@pytest.mark.parametrize("name", HOST_QUERIES)
def test_host_queries_take_no_arguments(name):
    fn = getattr(core, name)
    assert str(inspect.signature(fn)) == "()"
    assert fn.__doc__ and not fn.__doc__.startswith(name)  # the signature line went to __text_signature__
    with pytest.raises(TypeError):
        fn(1)


def test_host_queries_agree_with_cpuinfo():
    flags = cpu_flags()
    avx512, avx2 = "avx512f" in flags, "avx2" in flags
    assert core.has_avx512() is avx512
    assert core.has_avx2() is (avx512 or avx2)
    assert core.detect_isa() == ("AVX-512" if avx512 else "AVX2" if avx2 else "SSE")
    assert core.vec_width() == (16 if avx512 else 8 if avx2 else 1)
    assert core.simd_elementwise_isa() == (
        "AVX512_f64_8wide/f32_16wide" if avx512 else
        "AVX2_f64_4wide/f32_8wide" if avx2 else "SSE2_f64_scalar/SSE_f32_scalar")


def cgroup_cpu_limit():
    try:
        with open("/sys/fs/cgroup/cpu.max") as f:
            quota, period = f.read().split()
    except (OSError, ValueError):
        return None
    if quota == "max":
        return None
    return max(1, math.ceil(int(quota) / int(period)))


def test_num_cores_is_affinity_capped_by_quota():
    want = len(os.sched_getaffinity(0))
    limit = cgroup_cpu_limit()
    if limit is not None:
        want = min(want, limit)
    assert core.num_cores() == max(1, want)


def test_jit_info_text():
    flags = cpu_flags()
    cores = core.num_cores()
    want = ("Tarquel JIT Engine v3.0.0\n"
            "Architecture: x86-64\n"
            f"ISA Level: {core.detect_isa()}\n"
            f"Vector Width: {core.vec_width()} floats\n"
            f"CPU Cores: {cores}\n"
            + ("AVX2: available\n" if "avx2" in flags else "AVX2: not available\n")
            + ("AVX-512F: available\n" if "avx512f" in flags else "")
            + ("FMA3: available\n" if "fma" in flags else "")
            + "\nOptimization Rules:\n"
            "  Y: Multi-stream interleaved AVX-512 (4 ZMM streams)\n"
            "  W: Multi-byte NOP stencils (zero \u03bc-ops)\n"
            "  K+O: Software-pipelined load-compute interleaving\n"
            "  B+U: Context invariant inlining (baked immediates)\n"
            "  S: 64-byte cache-line alignment\n"
            "\nMulti-threading:\n"
            f"  rayon parallel matmul ({cores} threads)\n")
    assert core.jit_info() == want
    assert "Fusion Kernels" not in want


def test_shared_bodies_agree_with_the_engine_module():
    import tarquel_engine
    for name in ("vec_width", "num_cores"):
        if hasattr(tarquel_engine, name):
            assert getattr(tarquel_engine, name)() == getattr(core, name)()
