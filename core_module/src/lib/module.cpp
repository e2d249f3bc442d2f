// Entry point and frame of the _tarquel_core module: a flat function
// interface over the engine, with integer kernel handles and dictionary
// results. The module holds the functions and nothing else; process-wide
// state (the kernel registry, CPU features) is made by the functions that
// need it, on first use.
#include "binding/binding.hpp"
#include "lib/core_functions.hpp"

namespace {

namespace rec = tarquel_core::records;

// Registration order is the order of the module's interface table (and of
// __all__); functions of areas not built yet are absent, never stubbed.
void build_core(binding::ModuleBuilder &m) {
    m.add_function(rec::optimize_trace);
    m.add_function(rec::optimize_specialized);
    m.add_function(rec::grad);
    m.add_function(rec::detect_hardware);
    m.add_function(rec::micro_kernel_config);
    m.add_function(rec::serialize_instructions);
    m.add_function(rec::jit_compile);
    m.add_function(rec::jit_execute);
    m.add_function(rec::parallel_matmul);
    m.add_function(rec::jit_parallel_matmul);
    m.add_function(rec::has_avx512);
    m.add_function(rec::has_avx2);
    m.add_function(rec::detect_isa);
    m.add_function(rec::vec_width);
    m.add_function(rec::num_cores);
    m.add_function(rec::jit_info);
    m.add_function(rec::phase3_compile);
    m.add_function(rec::phase3_compile_ssa);
    m.add_function(rec::clear_kernels);
    m.add_function(rec::phase3_execute_int);
    m.add_function(rec::phase3_execute_f64);
    m.add_function(rec::phase3_bench_int);
    m.add_function(rec::phase3_run_int);
    m.add_function(rec::phase3_verify);
    m.add_function(rec::phase3_code_size);
    m.add_function(rec::phase3_dump_code);
    m.add_function(rec::phase3_execute_arrays);
    m.add_function(rec::trace_jit_execute);
    m.add_function(rec::simd_elementwise_f64);
    m.add_function(rec::simd_elementwise_f32);
    m.add_function(rec::simd_elementwise_isa);
    m.add_function(rec::simd_reduce_f32);
    m.add_function(rec::simd_reduce_f64);
    m.add_function(rec::simd_fused_elementwise_f32);
    m.add_function(rec::simd_fused_elementwise_f64);
    m.add_function(rec::cuda_available);
    m.add_function(rec::cuda_device_info);
    m.add_function(rec::cuda_compile_ptx);
    m.add_function(rec::cuda_matmul);
    m.add_function(rec::cuda_stencil);
    m.add_function(rec::cuda_info);
    m.add_function(rec::stencil_compute);
    m.add_function(rec::stencil_compute_unrolled);
    m.add_function(rec::tier4_plan);
}

binding::ModuleDef core_def{"_tarquel_core", "", build_core};

}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject *PyInit__tarquel_core() { return core_def.init(); }
