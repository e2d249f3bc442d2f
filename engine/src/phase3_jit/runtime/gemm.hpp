// Runtime helpers that generated code calls by absolute address: the math
// shims and the cache-blocked matrix products.
//
// Every product is dense and row-major: A is m x k, B is k x n, C is m x n,
// and C = A x B (C is overwritten). The blocked kernels fix the arithmetic of
// each element of C: one partial sum per depth block, in ascending block
// order, each partial sum accumulated in the element type in ascending depth
// order from zero, every product rounded before it is added (no fused
// multiply-add). Results are therefore the same on every host and ISA.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// ---- Exported C entry points (unmangled, default visibility) ----
extern "C" {

[[gnu::visibility("default")]] double libc_exp(double x);
[[gnu::visibility("default")]] double libc_log(double x);
// The processor's square-root instruction; never calls into libm.
[[gnu::visibility("default")]] double libc_sqrt(double x);
[[gnu::visibility("default")]] double libc_sin(double x);
[[gnu::visibility("default")]] double libc_cos(double x);
[[gnu::visibility("default")]] double libc_tanh(double x);

// cache_tiled_sgemm / cache_tiled_dgemm over a (m*k), b (k*n), c (m*n). A
// violated invariant ends the process: nothing may unwind into generated code.
// Before anything is read or written, a matrix of more bytes than a buffer
// can have (2^63 - 1) ends it with "A: {m} x {k} elements overflow" (B, C
// likewise), and a null or address-wrapping matrix with "A holds 0 elements,
// ..." .
[[gnu::visibility("default")]] void cache_tiled_sgemm_thin(const float *a, const float *b, float *c, size_t m,
                                                           size_t n, size_t k) noexcept;
[[gnu::visibility("default")]] void cache_tiled_dgemm_thin(const double *a, const double *b, double *c, size_t m,
                                                           size_t n, size_t k) noexcept;
}

namespace phase3_jit {

// Blocking of the f32 kernel: column block NC, depth block KC, row block MC,
// and the register tile (rows x columns) whose accumulators stay in registers.
struct SgemmBlocking {
    static constexpr size_t NC = 512, KC = 256, MC = 256, TILE_ROWS = 4, TILE_COLS = 8;
};
struct DgemmBlocking {
    static constexpr size_t NC = 256, KC = 128, MC = 128, TILE_ROWS = 4, TILE_COLS = 4;
};

// C = A x B. The slices must hold at least m*k, k*n and m*n elements, none of
// more than 2^63 - 1 bytes (checked); they may start at any byte address.
// When m, n or k is 0, C's m*n elements are zeroed and nothing else happens.
void cache_tiled_sgemm(std::span<const float> a, std::span<const float> b, std::span<float> c, size_t m, size_t n,
                       size_t k);
void cache_tiled_dgemm(std::span<const double> a, std::span<const double> b, std::span<double> c, size_t m, size_t n,
                       size_t k);

// ---- Instruction-set variants, for tests and benchmarks ----
// The kernels pick the widest variant the host supports; every variant gives
// bit-identical results. Sse2 is the x86-64 baseline and always available.
enum class GemmIsa : uint8_t { Sse2, Avx, Avx512 };

bool gemm_isa_supported(GemmIsa isa);
GemmIsa best_gemm_isa();
const char *gemm_isa_name(GemmIsa isa);

// The kernels on one given variant (which must be supported).
void cache_tiled_sgemm_on(GemmIsa isa, std::span<const float> a, std::span<const float> b, std::span<float> c,
                          size_t m, size_t n, size_t k);
void cache_tiled_dgemm_on(GemmIsa isa, std::span<const double> a, std::span<const double> b, std::span<double> c,
                          size_t m, size_t n, size_t k);

}  // namespace phase3_jit
