// The optional system CBLAS and the matrix products that use it for large
// problems. The library is found once per process with dlopen, stays loaded
// for the life of the process, and is never configured by the engine (it may
// start threads of its own).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace phase3_jit {

namespace blas_ffi {

// cblas_sgemm / cblas_dgemm: order, transA, transB, M, N, K, alpha, A, lda, B,
// ldb, beta, C, ldc. The three enumerations and every dimension are C ints.
using SgemmFn = void (*)(int, int, int, int, int, int, float, const float *, int, const float *, int, float, float *,
                         int);
using DgemmFn = void (*)(int, int, int, int, int, int, double, const double *, int, const double *, int, double,
                         double *, int);

inline constexpr int kRowMajor = 101;
inline constexpr int kNoTrans = 111;

// Addresses of the library's entries; both present or both null.
struct BlasFns {
    SgemmFn sgemm = nullptr;
    DgemmFn dgemm = nullptr;

    bool present() const { return sgemm != nullptr && dgemm != nullptr; }
};

// Library names tried, in this order.
inline constexpr std::array<const char *, 8> kLibraryNames = {
    "libopenblas.so", "libopenblas.so.0", "libblas.so.3",  "libblas.so",
    "libmkl_rt.so.2", "libmkl_rt.so",     "libcblas.so.3", "libcblas.so",
};

// The process-wide record, filled by load_blas_library on first use; callers
// racing on the first use wait for the one initialisation. When the
// pretend-absent switch is on it reads as two absent entries instead.
const BlasFns &BLAS();

// Test switch: make BLAS() (and so blas_sgemm / blas_dgemm) behave as on a
// host without any CBLAS library. Off by default.
void set_pretend_absent(bool on);

// How many times BLAS() has run its initialiser in this process (0 or 1).
unsigned init_count();

// The dynamic loader load_blas_library goes through; replaceable in tests.
struct DynamicLoader {
    void *(*open)(const char *name);  // RTLD_NOW; null when it does not load
    void *(*symbol)(void *handle, const char *name);
    void (*close)(void *handle);
};

DynamicLoader system_loader();

}  // namespace blas_ffi

// Tries each of blas_ffi::kLibraryNames in order; the first that loads and has
// both "cblas_sgemm" and "cblas_dgemm" stays open (its handle is dropped) and
// gives the result. A library lacking either symbol is closed again. No
// library found gives two absent entries; that is not an error.
blas_ffi::BlasFns load_blas_library();
blas_ffi::BlasFns load_blas_library(const blas_ffi::DynamicLoader &loader);

// Products with m*n*k below this never touch the CBLAS library.
inline constexpr uint64_t kBlasMinProduct = uint64_t(1) << 18;

enum class GemmRoad : uint8_t { CacheTiled, Cblas };

// Which routine blas_sgemm / blas_dgemm use for an m x n x k product: CBLAS when
// m*n*k (64-bit, saturating) reaches kBlasMinProduct, the library is present,
// and every dimension and leading dimension fits a C int; else the
// cache-tiled kernel.
GemmRoad gemm_road(size_t m, size_t n, size_t k, bool cblas_present);

// C = A x B over a (m*k), b (k*n), c (m*n), by gemm_road. Only products at or
// above kBlasMinProduct initialise blas_ffi::BLAS. Called from generated code
// by address: a violated invariant ends the process.
void blas_sgemm(const float *a, const float *b, float *c, size_t m, size_t n, size_t k) noexcept;
void blas_dgemm(const double *a, const double *b, double *c, size_t m, size_t n, size_t k) noexcept;

}  // namespace phase3_jit
