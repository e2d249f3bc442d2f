// The function records of the _tarquel_core module, one per Python function.
// Each area file defines its records; module.cpp lists them in registration
// order.
#pragma once

#include "binding/binding.hpp"

namespace tarquel_core::records {

// Optimiser and planning functions (optimizer_functions.cpp)
extern PyMethodDef optimize_trace;
extern PyMethodDef optimize_specialized;
extern PyMethodDef grad;
extern PyMethodDef detect_hardware;
extern PyMethodDef micro_kernel_config;
extern PyMethodDef tier4_plan;

// Instruction tuples (serializer.cpp)
extern PyMethodDef serialize_instructions;

// Pattern kernels (pattern_functions.cpp)
extern PyMethodDef jit_compile;
extern PyMethodDef jit_execute;

// Host queries (host_queries.cpp)
extern PyMethodDef has_avx512;
extern PyMethodDef has_avx2;
extern PyMethodDef detect_isa;
extern PyMethodDef vec_width;
extern PyMethodDef num_cores;
extern PyMethodDef jit_info;
extern PyMethodDef simd_elementwise_isa;

// Kernel registry and phase-3 functions (phase3_functions.cpp)
extern PyMethodDef phase3_compile;
extern PyMethodDef clear_kernels;
extern PyMethodDef phase3_execute_int;
extern PyMethodDef phase3_execute_f64;
extern PyMethodDef phase3_bench_int;
extern PyMethodDef phase3_run_int;
extern PyMethodDef phase3_verify;
extern PyMethodDef phase3_code_size;
extern PyMethodDef phase3_dump_code;
extern PyMethodDef phase3_execute_arrays;
extern PyMethodDef trace_jit_execute;

// SSA compile function (phase3_ssa_functions.cpp)
extern PyMethodDef phase3_compile_ssa;

// SIMD, stencil and parallel-matmul functions (simd_functions.cpp)
extern PyMethodDef parallel_matmul;
extern PyMethodDef jit_parallel_matmul;
extern PyMethodDef simd_elementwise_f64;
extern PyMethodDef simd_elementwise_f32;
extern PyMethodDef simd_reduce_f32;
extern PyMethodDef simd_reduce_f64;
extern PyMethodDef simd_fused_elementwise_f32;
extern PyMethodDef simd_fused_elementwise_f64;
extern PyMethodDef stencil_compute;
extern PyMethodDef stencil_compute_unrolled;

// GPU functions (gpu_functions.cpp)
extern PyMethodDef cuda_available;
extern PyMethodDef cuda_device_info;
extern PyMethodDef cuda_compile_ptx;
extern PyMethodDef cuda_matmul;
extern PyMethodDef cuda_stencil;
extern PyMethodDef cuda_info;

}  // namespace tarquel_core::records
