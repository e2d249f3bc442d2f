// Entry point of the tarquel_engine module. (The _tarquel_core frame lives in
// core_module/src/lib.)
#include "binding/binding.hpp"
#include "lib/engine_frame.hpp"

namespace {

// tarquel_engine, in registration order; __all__ follows the same order.
void build_engine(binding::ModuleBuilder &m) {
    using namespace engine_frame;
    add_matmul_kernels(m);
    add_elementwise_kernel(m);
    add_phase3_jit_kernel(m);
    add_tracing_jit_kernel(m);
    add_phase3_compiled_kernel(m);
    for (PyMethodDef *f : {&has_avx2_def, &has_avx512_def, &simd_elementwise_isa_def, &detect_isa_def,
                           &vec_width_def, &num_cores_def, &jit_info_def, &parallel_matmul_def,
                           &jit_parallel_matmul_def, &discover_fusions_def,
                           &simd_fused_elementwise_f32_def, &simd_fused_elementwise_f64_def, &jit_bench_int_def,
                           &jit_bench_loop_def, &jit_compile_info_def, &phase3_compile_def, &phase3_execute_def,
                           &phase3_compile_and_run_def, &phase3_compile_ssa_def, &tracing_jit_compile_and_run_def,
                           &tier4_plan_def})
        m.add_function(*f);
    add_cuda_gpu_kernel(m);
    for (PyMethodDef *f : {&cuda_available_def, &cuda_device_info_def, &cuda_compile_kernel_def,
                           &cuda_matmul_raw_def, &cuda_elementwise_raw_def, &cuda_info_def})
        m.add_function(*f);
}

binding::ModuleDef engine_def{"tarquel_engine", "Tarquel Python module", build_engine};

}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject *PyInit_tarquel_engine() { return engine_def.init(); }
