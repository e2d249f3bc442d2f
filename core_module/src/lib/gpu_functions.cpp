// The GPU functions of _tarquel_core. There is no GPU execution: the queries
// say so, cuda_matmul and cuda_stencil classify their request without
// touching memory, and cuda_compile_ptx returns the generator's PTX text
// alone (this module also offers the five-point stencil). The texts, key
// orders and pattern lists are this module's own, not tarquel_engine's.
#include "binding/binding.hpp"
#include "cuda_backend/cuda_backend.hpp"
#include "frame_common/gpu_requests.hpp"
#include "frame_common/host_queries.hpp"
#include "lib/core_functions.hpp"

namespace tarquel_core {

namespace {

using binding::Args;

binding::Dict cuda_device_info() {
    binding::Dict d = binding::Dict::make();
    d.set("available", false);
    d.set("error", cuda_backend::CudaError{cuda_backend::CudaError::Kind::FeatureDisabled, {}}.display());
    return d;
}

std::string cuda_info() {
    return "Tarquel CUDA Backend v1.0.0\n"
           "CUDA Feature: not enabled (rebuild with --features cuda)\n"
           "GPU: not available (PTX generation still works)\n"
           "\n"
           "Supported Kernels:\n"
           "  MatMul (tiled, shared memory, K-loop)\n"
           "  Elementwise (add, sub, mul, div, min, max)\n"
           "  FMA (fused multiply-add)\n"
           "  Reduction (add, min, max)\n"
           "  Conv2D (im2col GEMM)\n"
           "  5-Point Stencil (2D, register rotation)\n";
}

constexpr binding::Signature compile_ptx_sig{"cuda_compile_ptx", {"pattern_type", "shape_info", "sm_arch"}, 2};
std::string cuda_compile_ptx(Args &a) {
    std::string pattern = a.get<std::string>(0);
    binding::Dict shape_info = a.get<binding::Dict>(1);
    std::string sm_arch = a.get<std::string>(2, "sm_80");
    return gpu_requests::compile_pattern(pattern, shape_info, sm_arch, gpu_requests::kCoreFace).ptx_source;
}

constexpr binding::Signature matmul_sig{"cuda_matmul", {"a_ptr", "b_ptr", "c_ptr", "m", "n", "k"}};

constexpr binding::Signature stencil_sig{"cuda_stencil", {"src_ptr", "dst_ptr", "rows", "cols"}};
int64_t cuda_stencil(Args &a) {
    for (std::size_t i = 0; i < 2; i++) (void)a.get<uint64_t>(i);  // addresses: converted, never read through
    return cuda_backend::stencil_status(a.get<int64_t>(2), a.get<int64_t>(3));
}

}  // namespace

namespace records {

PyMethodDef cuda_available =
    binding::function_noargs<host_queries::cuda_available>("cuda_available", host_queries::kCudaAvailableDoc);
PyMethodDef cuda_device_info = binding::function_noargs<tarquel_core::cuda_device_info>(
    "cuda_device_info", "cuda_device_info()\n--\n\nGet GPU device information as a dictionary.");
PyMethodDef cuda_compile_ptx = binding::function<compile_ptx_sig, tarquel_core::cuda_compile_ptx>(
    "cuda_compile_ptx(pattern_type, shape_info, sm_arch=\"sm_80\")\n--\n\n"
    "Compile a CUDA kernel for a given pattern type. Returns the PTX source as a string.\n"
    "\n"
    "pattern_type: \"matmul\", \"elementwise\", \"fma\", \"reduction\"\n"
    "shape_info: dict with kernel-specific parameters\n"
    "sm_arch: target architecture (default \"sm_80\")");
PyMethodDef cuda_matmul = binding::function<matmul_sig, gpu_requests::matmul_request>(
    "cuda_matmul(a_ptr, b_ptr, c_ptr, m, n, k)\n--\n\n"
    "Execute a matmul on GPU: C = A \u00d7 B (raw pointer interface).\n"
    "Returns 0 on success, -1 on CUDA error.");
PyMethodDef cuda_stencil = binding::function<stencil_sig, tarquel_core::cuda_stencil>(
    "cuda_stencil(src_ptr, dst_ptr, rows, cols)\n--\n\n"
    "Execute a 5-point stencil on GPU (raw pointer interface).\n"
    "Returns 0 on success, -1 on CUDA error.\n"
    "\n"
    "src_ptr: pointer to source float32 array (rows x cols)\n"
    "dst_ptr: pointer to destination float32 array ((rows-2) x (cols-2))\n"
    "rows: number of rows in source array\n"
    "cols: number of columns in source array");
PyMethodDef cuda_info =
    binding::function_noargs<tarquel_core::cuda_info>("cuda_info", "cuda_info()\n--\n\nGet CUDA backend info string.");

}  // namespace records

}  // namespace tarquel_core
