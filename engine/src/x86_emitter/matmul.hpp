// Matrix-multiply kernels: C = A × B over row-major, densely packed f32
// matrices (A m × k, B k × n, C m × n; no alignment needed), the fused
// matmul + bias + ReLU kernel, the choice of kernel by host features, and the
// engine side of the four Python classes MatmulKernel, AVX2MatmulKernel,
// AVX512MatmulKernel and FusedMatMulBiasReLUKernel.
//
// The kernels (builders in compiled_kernel.hpp):
//  - compile_matmul (matmul.cpp): scalar SSE, sizes read at run time;
//  - compile_matmul_avx2 (matmul.cpp): AVX2 + FMA, 1 × 32 register tile,
//    then 8-column blocks, then a scalar column tail; sizes read at run time;
//  - compile_matmul_avx512 (matmul_avx512.cpp): AVX-512F, built for one
//    (m, n, k) held in immediates; its size arguments are not read;
//  - compile_fused_matmul_bias_relu (matmul_fused.cpp): AVX2 + FMA,
//    C(i, j) = max(sum_p A(i, p)·B(p, j) + bias[j], 0), accumulated in C.
//
// What every kernel guarantees:
//  - It is `MatmulFn` (the fused one `FusedMatmulFn`) and returns 0.
//  - Every loop test is a signed comparison, so run-time sizes <= 0 run no
//    iteration. The scalar and AVX2 kernels touch nothing when m <= 0 or
//    n <= 0 and store zeros to all of C when k <= 0. (The fused kernel
//    clears m·n floats first: its holder never calls it with m or n <= 0.)
//  - It reads A and B and writes C within the sizes it runs for, nothing
//    else; each C element is a sum over p in ascending order in one lane:
//    vector columns by fused multiply-add, scalar columns by a multiply and
//    an add, so a row's columns may differ in the last bit.
//  - No nop, no alignment padding, no prefetch; no instruction beyond the
//    kernel's level (AVX-512F alone for the AVX-512 kernel: its zeroing is
//    vpxord, not the DQ form vxorps on zmm).
#pragma once

#include <cstdint>
#include <optional>

#include "phase3_jit/codegen/cpu_features.hpp"
#include "types/result.hpp"
#include "x86_emitter/compiled_kernel.hpp"
#include "x86_emitter/isa_level.hpp"

namespace x86_emitter {

using MatmulFn = int64_t(const float *a, const float *b, float *c, int64_t m, int64_t n, int64_t k);
// The bias address is the seventh argument, on the caller's stack.
using FusedMatmulFn = int64_t(const float *a, const float *b, float *c, int64_t m, int64_t n, int64_t k,
                              const float *bias);

// ---- Sizes of the AVX-512 kernel --------------------------------------------

// m and k are 32-bit immediates and n's byte offsets signed 32-bit ones, so
// the kernel holds m and k below 2^32 and n below 2^29. (AVX512MatmulKernel
// also refuses a size of 0.)
inline constexpr uint64_t kAvx512MatmulMaxMK = uint64_t{1} << 32;  // exclusive
inline constexpr uint64_t kAvx512MatmulMaxN = uint64_t{1} << 29;   // exclusive

// ---- Refusals of the classes --------------------------------------------------

enum class MatmulRefusal : uint8_t {
    ZeroSize,    // AVX512MatmulKernel with a size of 0
    SizeLimits,  // AVX512MatmulKernel with a size its immediates cannot hold
    NoAvx512,    // the host lacks AVX-512F
    NoAvx2Fma,   // the host lacks AVX2 or FMA
    NoMapping,   // a kernel's mapping failed (the text is the class's own)
};

// The texts of every refusal but NoMapping.
const char *matmul_refusal_text(MatmulRefusal r);

// The AVX-512 kernel's size tests, in their order: ZeroSize, then SizeLimits.
std::optional<MatmulRefusal> avx512_matmul_size_refusal(uint64_t m, uint64_t n, uint64_t k);

// ---- Choice by host features (pure; the hosts' records are masked by the
// CPU-feature seam) ----

// The AVX2 kernels need both AVX2 and FMA.
bool has_avx2_fma(const phase3_jit::RuntimeFeatures &f);

// What MatmulKernel builds: the AVX-512 kernel for 128³ with AVX-512F, and
// always a run-time-sized kernel, AVX2 with AVX2 and FMA, else scalar. `isa`
// is the level the object reports: the host's, which on a host with AVX2
// but without FMA is AVX2 while the kernel is the scalar one.
struct MatmulChoice {
    bool avx512_square;  // the 128³ AVX-512 kernel
    bool avx2;           // the run-time-sized kernel is the AVX2 one (else scalar)
    ISALevel isa;        // AVX512 with AVX-512F, else AVX2 with AVX2, else SSE
};
MatmulChoice matmul_kernel_choice(const phase3_jit::RuntimeFeatures &f);

// ---- The classes' kernels ------------------------------------------------------
//
// Each holds its compiled kernels and runs them on caller buffers whose
// addresses are trusted (the frames make the raw-address checks). execute_raw
// gives the kernel's result, 0, or -1 for a kernel without an entry (the
// builds refuse those, so a Python caller never sees it).

// MatmulKernel: the best kernel for the host. On an AVX-512F host the
// AVX-512 kernel runs for (m, n, k) = (128, 128, 128) and the run-time-sized
// kernel for every other size.
class MatmulKernel {
public:
    static types::Result<MatmulKernel, MatmulRefusal> build(const phase3_jit::RuntimeFeatures &features);

    ISALevel isa() const { return isa_; }
    // The kernel that runs for these sizes.
    const CompiledKernel &kernel_for(int64_t m, int64_t n, int64_t k) const;
    int64_t execute_raw(uint64_t a, uint64_t b, uint64_t c, int64_t m, int64_t n, int64_t k) const;

    static constexpr uint64_t kSquare = 128;

private:
    MatmulKernel(std::optional<CompiledKernel> square, CompiledKernel general, ISALevel isa)
        : square_(std::move(square)), general_(std::move(general)), isa_(isa) {}

    std::optional<CompiledKernel> square_;  // AVX-512, built for 128³ (AVX-512F hosts only)
    CompiledKernel general_;                // AVX2 or scalar, sizes read at run time
    ISALevel isa_;
};

// AVX2MatmulKernel: always the AVX2 kernel; refuses hosts without AVX2 and FMA.
class AVX2MatmulKernel {
public:
    static types::Result<AVX2MatmulKernel, MatmulRefusal> build(const phase3_jit::RuntimeFeatures &features);

    const CompiledKernel &kernel() const { return kernel_; }
    int64_t execute_raw(uint64_t a, uint64_t b, uint64_t c, int64_t m, int64_t n, int64_t k) const;

private:
    explicit AVX2MatmulKernel(CompiledKernel kernel) : kernel_(std::move(kernel)) {}
    CompiledKernel kernel_;
};

// AVX512MatmulKernel: the AVX-512 kernel for sizes fixed at construction.
// build runs the size tests, then the host test, then builds.
class AVX512MatmulKernel {
public:
    static types::Result<AVX512MatmulKernel, MatmulRefusal> build(uint64_t m, uint64_t n, uint64_t k,
                                                                   const phase3_jit::RuntimeFeatures &features);

    const CompiledKernel &kernel() const { return kernel_; }
    uint64_t m() const { return kernel_.m(); }
    uint64_t n() const { return kernel_.n(); }
    uint64_t k() const { return kernel_.k(); }
    // Runs for the sizes it was built for; the buffers must hold them.
    int64_t execute_raw(uint64_t a, uint64_t b, uint64_t c) const;

private:
    explicit AVX512MatmulKernel(CompiledKernel kernel) : kernel_(std::move(kernel)) {}
    CompiledKernel kernel_;
};

// FusedMatMulBiasReLUKernel: C = max(A × B + bias, 0), bias one float per
// column; refuses hosts without AVX2 and FMA.
class FusedMatMulBiasReLUKernel {
public:
    static types::Result<FusedMatMulBiasReLUKernel, MatmulRefusal> build(
        const phase3_jit::RuntimeFeatures &features);

    const CompiledKernel &kernel() const { return kernel_; }
    // 0 without calling the kernel when m <= 0 or n <= 0: the kernel clears
    // m·n floats first, and two negative sizes make that product positive.
    int64_t execute_raw(uint64_t a, uint64_t b, uint64_t c, uint64_t bias, int64_t m, int64_t n, int64_t k) const;

private:
    explicit FusedMatMulBiasReLUKernel(CompiledKernel kernel) : kernel_(std::move(kernel)) {}
    CompiledKernel kernel_;
};

}  // namespace x86_emitter
