// The entries of the tarquel_engine module, by area. module.cpp adds them in
// registration order; each area file defines its own.
#pragma once

#include "binding/binding.hpp"

namespace engine_frame {

// Host queries (host_api.cpp).
extern PyMethodDef has_avx2_def;
extern PyMethodDef has_avx512_def;
extern PyMethodDef simd_elementwise_isa_def;
extern PyMethodDef detect_isa_def;
extern PyMethodDef vec_width_def;
extern PyMethodDef num_cores_def;
extern PyMethodDef jit_info_def;
extern PyMethodDef jit_compile_info_def;

// Kernel generator (matmul_api.cpp: MatmulKernel, AVX2MatmulKernel,
// AVX512MatmulKernel, FusedMatMulBiasReLUKernel, in that order;
// elementwise_api.cpp).
void add_matmul_kernels(binding::ModuleBuilder &m);
void add_elementwise_kernel(binding::ModuleBuilder &m);

// Parallel matrix product (parallel_matmul_api.cpp).
extern PyMethodDef parallel_matmul_def;
extern PyMethodDef jit_parallel_matmul_def;

// Fused elementwise chains (fused_chain_api.cpp).
extern PyMethodDef simd_fused_elementwise_f32_def;
extern PyMethodDef simd_fused_elementwise_f64_def;

// Phase-3 API (phase3_api.cpp).
void add_phase3_jit_kernel(binding::ModuleBuilder &m);
void add_phase3_compiled_kernel(binding::ModuleBuilder &m);
extern PyMethodDef jit_bench_int_def;
extern PyMethodDef jit_bench_loop_def;
extern PyMethodDef phase3_compile_def;
extern PyMethodDef phase3_execute_def;
extern PyMethodDef phase3_compile_and_run_def;

// SSA road (phase3_ssa_api.cpp).
extern PyMethodDef phase3_compile_ssa_def;

// Tracing JIT (tracing_jit_api.cpp).
void add_tracing_jit_kernel(binding::ModuleBuilder &m);
extern PyMethodDef tracing_jit_compile_and_run_def;

// Kernel planner (planner_api.cpp).
extern PyMethodDef discover_fusions_def;
extern PyMethodDef tier4_plan_def;

// GPU face (gpu_api.cpp).
void add_cuda_gpu_kernel(binding::ModuleBuilder &m);
extern PyMethodDef cuda_available_def;
extern PyMethodDef cuda_device_info_def;
extern PyMethodDef cuda_compile_kernel_def;
extern PyMethodDef cuda_matmul_raw_def;
extern PyMethodDef cuda_elementwise_raw_def;
extern PyMethodDef cuda_info_def;

}  // namespace engine_frame
