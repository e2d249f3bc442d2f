// The GPU face of tarquel_engine: the class CudaGpuKernel (generated PTX and
// its launch configuration, made only by cuda_compile_kernel) and the six GPU
// functions. There is no GPU execution: the queries say so, the two execution
// functions classify their request without touching memory, and
// cuda_compile_kernel returns the generator's text.
#include "binding/binding.hpp"
#include "cuda_backend/cuda_backend.hpp"
#include "frame_common/gpu_requests.hpp"
#include "frame_common/host_queries.hpp"
#include "lib/engine_frame.hpp"

namespace engine_frame {

namespace {

using binding::Args;
using cuda_backend::CudaGpuKernel;

// ---- CudaGpuKernel -------------------------------------------------------------

std::string ptx_source(CudaGpuKernel &k) { return k.ptx_source; }
std::string kernel_name(CudaGpuKernel &k) { return k.kernel_name; }
uint64_t ptx_size(CudaGpuKernel &k) { return k.ptx_size; }
double estimated_gflops(CudaGpuKernel &k) { return k.estimated_gflops; }
std::tuple<uint32_t, uint32_t, uint32_t> grid_dims(CudaGpuKernel &k) {
    return {k.grid_dims[0], k.grid_dims[1], k.grid_dims[2]};
}
std::tuple<uint32_t, uint32_t, uint32_t> block_dims(CudaGpuKernel &k) {
    return {k.block_dims[0], k.block_dims[1], k.block_dims[2]};
}
uint64_t shared_mem_bytes(CudaGpuKernel &k) { return k.shared_mem_bytes; }

PyMethodDef kernel_methods[] = {
    binding::method_noargs<CudaGpuKernel, ptx_source>(
        "ptx_source", "ptx_source($self)\n--\n\nGet the PTX source code for this kernel."),
    binding::method_noargs<CudaGpuKernel, kernel_name>(
        "kernel_name", "kernel_name($self)\n--\n\nGet the kernel name within the PTX module."),
    binding::method_noargs<CudaGpuKernel, ptx_size>("ptx_size",
                                                    "ptx_size($self)\n--\n\nGet the PTX source size in bytes."),
    binding::method_noargs<CudaGpuKernel, estimated_gflops>(
        "estimated_gflops", "estimated_gflops($self)\n--\n\nGet the estimated GFLOPs for this operation."),
    binding::method_noargs<CudaGpuKernel, grid_dims>("grid_dims",
                                                     "grid_dims($self)\n--\n\nGet the grid dimensions (x, y, z)."),
    binding::method_noargs<CudaGpuKernel, block_dims>(
        "block_dims", "block_dims($self)\n--\n\nGet the block dimensions (x, y, z)."),
    binding::method_noargs<CudaGpuKernel, shared_mem_bytes>(
        "shared_mem_bytes", "shared_mem_bytes($self)\n--\n\nGet the shared memory per block in bytes."),
    {},
};

binding::Class<CudaGpuKernel> kernel_cls{
    "tarquel_engine.CudaGpuKernel",
    "A compiled CUDA GPU kernel.\n"
    "\n"
    "Created by `cuda_compile_kernel()`, stores the PTX source and launch config.\n"
    "Execute on GPU using the high-level `cuda_matmul_raw()` / `cuda_elementwise_raw()`\n"
    "functions, or use the PTX source directly with a CUDA runtime.",
    kernel_methods,
};

// ---- Functions -----------------------------------------------------------------

const char *cuda_info() {
    return "Tarquel CUDA Backend v1.0.0\n"
           "CUDA Feature: disabled (rebuild with --features cuda)\n"
           "GPU: not available\n"
           "\n"
           "Supported Kernels:\n"
           "  MatMul (tiled, shared memory, K-loop)\n"
           "  Elementwise (add, sub, mul, div, min, max)\n"
           "  FMA (fused multiply-add: dst = a*b + c)\n"
           "  Reduction (add, min, max)\n"
           "  Conv2D (im2col GEMM lowering)\n"
           "  Custom IR (from Tarquel instruction trace)\n";
}

binding::Dict cuda_device_info() {
    binding::Dict d = binding::Dict::make();
    d.set("error", cuda_backend::CudaError{cuda_backend::CudaError::Kind::FeatureDisabled, {}}.display());
    d.set("available", false);
    return d;
}

constexpr binding::Signature compile_kernel_sig{"cuda_compile_kernel", {"pattern_type", "shape_info", "sm_arch"}, 2};
binding::Ref cuda_compile_kernel(Args &a) {
    std::string pattern = a.get<std::string>(0);
    binding::Dict shape_info = a.get<binding::Dict>(1);
    std::string sm_arch = a.get<std::string>(2, "sm_80");
    return binding::make_instance(
        gpu_requests::compile_pattern(pattern, shape_info, sm_arch, gpu_requests::kEngineFace));
}

constexpr binding::Signature matmul_raw_sig{"cuda_matmul_raw", {"a_ptr", "b_ptr", "c_ptr", "m", "n", "k"}};

constexpr binding::Signature elementwise_raw_sig{"cuda_elementwise_raw", {"a_ptr", "b_ptr", "dst_ptr", "n", "op"}};
int64_t cuda_elementwise_raw(Args &a) {
    for (std::size_t i = 0; i < 3; i++) (void)a.get<uint64_t>(i);  // addresses: converted, never read through
    int64_t n = a.get<int64_t>(3);
    return cuda_backend::elementwise_status(n, a.get<std::string>(4));
}

}  // namespace

void add_cuda_gpu_kernel(binding::ModuleBuilder &m) { m.add_class(kernel_cls); }

PyMethodDef cuda_available_def = binding::function_noargs<host_queries::cuda_available>(
    "cuda_available", host_queries::kCudaAvailableDoc);
PyMethodDef cuda_device_info_def = binding::function_noargs<cuda_device_info>(
    "cuda_device_info",
    "cuda_device_info()\n--\n\nGet GPU device information as a dictionary.\nReturns None if no CUDA GPU is available.");
PyMethodDef cuda_compile_kernel_def = binding::function<compile_kernel_sig, cuda_compile_kernel>(
    "cuda_compile_kernel(pattern_type, shape_info, sm_arch=\"sm_80\")\n--\n\n"
    "Compile a CUDA kernel for a given pattern type.\n"
    "Returns a CudaGpuKernel object containing the PTX source.\n"
    "\n"
    "pattern_type: \"matmul\", \"elementwise\", \"fma\", \"reduction\"\n"
    "shape_info: dict with kernel-specific parameters\n"
    "sm_arch: target architecture (default \"sm_80\")");
PyMethodDef cuda_matmul_raw_def = binding::function<matmul_raw_sig, gpu_requests::matmul_request>(
    "cuda_matmul_raw(a_ptr, b_ptr, c_ptr, m, n, k)\n--\n\n"
    "Execute a matmul on GPU: C = A \u00d7 B\n"
    "\n"
    "Takes raw pointers to f32 arrays (same interface as parallel_matmul).\n"
    "A is M\u00d7K, B is K\u00d7N, C is M\u00d7N (all row-major).\n"
    "\n"
    "Returns 0 on success, -1 on CUDA error.");
PyMethodDef cuda_elementwise_raw_def = binding::function<elementwise_raw_sig, cuda_elementwise_raw>(
    "cuda_elementwise_raw(a_ptr, b_ptr, dst_ptr, n, op)\n--\n\n"
    "Execute an elementwise operation on GPU.\n"
    "\n"
    "Takes raw pointers to f32 arrays.\n"
    "op: \"add\", \"sub\", \"mul\", \"div\", \"min\", \"max\"\n"
    "\n"
    "Returns 0 on success, -1 on CUDA error.");
PyMethodDef cuda_info_def =
    binding::function_noargs<cuda_info>("cuda_info", "cuda_info()\n--\n\nGet CUDA backend info string.");

}  // namespace engine_frame
