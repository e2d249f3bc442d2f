// The PTX generator: source text of GPU kernels for five fixed patterns (tiled
// matrix multiply, elementwise two-operand operation, fused multiply-add,
// reduction, five-point stencil), each with the launch configuration that goes
// with it. Nothing here assembles, loads or runs the text; there is no GPU
// driver or runtime behind it.
//
// Guarantees of every kernel a generator returns:
//   - ptxas accepts the text for every target in kSupportedTargets;
//   - launched with the reported grid and block, it computes what the comment
//     of its generator below says, for any sizes passed as its parameters;
//   - parameters are .u64 and data are f32 in row-major order.
// A request whose launch configuration cannot be stated (a zero tile, shared
// tiles above the static limit, a grid that does not fit the CUDA grid limits
// while there is work to do) is refused with CudaError::InvalidParameter.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "types/result.hpp"

namespace cuda_backend {

// One generated kernel: the PTX module and how to launch it.
struct CudaGpuKernel {
    std::string ptx_source;               // header followed by the body
    std::string kernel_name;              // name of the .entry in the module
    uint64_t shared_mem_bytes = 0;        // shared memory per block as reported to the caller
    std::array<uint32_t, 3> grid_dims{};  // x, y, z
    std::array<uint32_t, 3> block_dims{};
    uint64_t ptx_size = 0;                // byte length of ptx_source
    double estimated_gflops = 0.0;        // work in 1e9 floating-point operations (0.0: no estimate)
};

// Error kinds of the GPU side. Only FeatureDisabled (reported by the query
// functions) and InvalidParameter (refused requests) are ever produced.
struct CudaError {
    enum class Kind : uint8_t {
        FeatureDisabled,
        NoDevice,
        Driver,
        PtxCompile,
        InvalidParameter,
        OutOfMemory,
        KernelExecution,
    };
    Kind kind;
    std::string payload;  // ignored by FeatureDisabled

    // "CUDA feature not enabled. Rebuild with --features cuda", "Invalid parameter: {payload}", ...
    std::string display() const;
};

using KernelResult = types::Result<CudaGpuKernel, CudaError>;

// The targets whose texts ptxas must accept.
inline constexpr std::array<std::string_view, 7> kSupportedTargets{"sm_75", "sm_80", "sm_86", "sm_89",
                                                                   "sm_90", "sm_90a", "sm_100"};

// Writes kernels for one target architecture ("sm_80"); the text after
// ".target " is sm_arch verbatim, the PTX ISA version follows from it.
class PtxGenerator {
public:
    static PtxGenerator create(std::string sm_arch);

    const std::string &sm_arch() const { return sm_arch_; }
    const std::string &ptx_version() const { return ptx_version_; }

    // "tarquel_matmul": C = A x B, A m x k, B k x n, C m x n. Grid
    // (ceil(n / tile_n), ceil(m / tile_m), 1), block (32, 1, 1); each block
    // stages tile_m x tile_k of A and tile_k x tile_n of B in shared memory
    // and its threads share the tile_m x tile_n outputs.
    KernelResult gen_matmul(uint64_t m, uint64_t n, uint64_t k, uint64_t tile_m, uint64_t tile_n,
                            uint64_t tile_k) const;
    // "tarquel_elementwise": dst[i] = a[i] op b[i]; op is a types::BinOpKind
    // code (add, sub, mul, div, min, max; any other code adds).
    KernelResult gen_elementwise(uint8_t op, uint64_t n) const;
    // "tarquel_fma": dst[i] = a[i] * b[i] + c[i], rounded once.
    KernelResult gen_fma(uint64_t n) const;
    // "tarquel_reduction": dst[0] = the fold of src[0..n) with add, min or
    // max (codes 0, 18, 19; any other code adds), the identity for n = 0.
    KernelResult gen_reduction(uint8_t op, uint64_t n) const;
    // "tarquel_stencil5": for 1 <= i < rows - 1, 1 <= j < cols - 1,
    // dst[(i - 1) * (cols - 2) + (j - 1)] = 0.2 * (the point + its four neighbours).
    KernelResult gen_stencil(uint64_t rows, uint64_t cols) const;

private:
    PtxGenerator(std::string sm_arch, std::string ptx_version)
        : sm_arch_(std::move(sm_arch)), ptx_version_(std::move(ptx_version)) {}

    std::string sm_arch_;
    std::string ptx_version_;
};

// Names of the operations the Python faces accept, as types::BinOpKind codes.
// Elementwise: add, sub, mul, div, min, max. Reduction: add, min, max.
std::optional<uint8_t> elementwise_op_code(std::string_view name);
std::optional<uint8_t> reduction_op_code(std::string_view name);

// What the execution functions answer without a GPU: 0 when there is nothing
// to do, otherwise the failure code (-1; -2 for an unknown elementwise op).
// Nothing is read or written behind the caller's addresses.
int64_t matmul_status(int64_t m, int64_t n);  // the depth k does not matter
int64_t elementwise_status(int64_t n, std::string_view op);
int64_t stencil_status(int64_t rows, int64_t cols);

}  // namespace cuda_backend
