// Finding the system CBLAS, and the large-product entry points over it.
#include "phase3_jit/runtime/blas.hpp"

#include <dlfcn.h>

#include <atomic>
#include <climits>

#include "phase3_jit/runtime/gemm.hpp"

namespace phase3_jit {

namespace blas_ffi {
namespace {

std::atomic<bool> g_pretend_absent{false};
std::atomic<unsigned> g_init_count{0};

void *open_now(const char *name) { return dlopen(name, RTLD_NOW); }
void *lookup(void *handle, const char *name) { return dlsym(handle, name); }
void close_handle(void *handle) { dlclose(handle); }

}  // namespace

DynamicLoader system_loader() { return {open_now, lookup, close_handle}; }

const BlasFns &BLAS() {
    // A function-local static: the compiler's one-time guard makes concurrent
    // first callers wait for the single initialisation.
    static const BlasFns fns = [] {
        g_init_count.fetch_add(1, std::memory_order_relaxed);
        return load_blas_library();
    }();
    static const BlasFns absent{};
    return g_pretend_absent.load(std::memory_order_relaxed) ? absent : fns;
}

void set_pretend_absent(bool on) { g_pretend_absent.store(on, std::memory_order_relaxed); }

unsigned init_count() { return g_init_count.load(std::memory_order_relaxed); }

}  // namespace blas_ffi

blas_ffi::BlasFns load_blas_library(const blas_ffi::DynamicLoader &loader) {
    for (const char *name : blas_ffi::kLibraryNames) {
        void *handle = loader.open(name);
        if (handle == nullptr) continue;
        void *s = loader.symbol(handle, "cblas_sgemm");
        void *d = loader.symbol(handle, "cblas_dgemm");
        if (s != nullptr && d != nullptr)
            return {reinterpret_cast<blas_ffi::SgemmFn>(s), reinterpret_cast<blas_ffi::DgemmFn>(d)};
        loader.close(handle);
    }
    return {};
}

blas_ffi::BlasFns load_blas_library() { return load_blas_library(blas_ffi::system_loader()); }

namespace {

bool below_threshold(size_t m, size_t n, size_t k) {
    uint64_t mn = 0, mnk = 0;
    if (__builtin_mul_overflow(uint64_t(m), uint64_t(n), &mn) || __builtin_mul_overflow(mn, uint64_t(k), &mnk))
        return false;
    return mnk < kBlasMinProduct;
}

// M, N, K and the leading dimensions (k, n, n) all travel as C ints; a value
// that does not fit would be truncated inside the library.
bool fits_cblas(size_t m, size_t n, size_t k) {
    constexpr size_t kMax = size_t(INT_MAX);
    return m <= kMax && n <= kMax && k <= kMax;
}

}  // namespace

GemmRoad gemm_road(size_t m, size_t n, size_t k, bool cblas_present) {
    if (below_threshold(m, n, k) || !cblas_present || !fits_cblas(m, n, k)) return GemmRoad::CacheTiled;
    return GemmRoad::Cblas;
}

void blas_sgemm(const float *a, const float *b, float *c, size_t m, size_t n, size_t k) noexcept {
    if (!below_threshold(m, n, k)) {
        const blas_ffi::BlasFns &fns = blas_ffi::BLAS();
        if (gemm_road(m, n, k, fns.present()) == GemmRoad::Cblas) {
            const int M = int(m), N = int(n), K = int(k);
            fns.sgemm(blas_ffi::kRowMajor, blas_ffi::kNoTrans, blas_ffi::kNoTrans, M, N, K, 1.0f, a, K, b, N, 0.0f, c,
                      N);
            return;
        }
    }
    cache_tiled_sgemm_thin(a, b, c, m, n, k);
}

void blas_dgemm(const double *a, const double *b, double *c, size_t m, size_t n, size_t k) noexcept {
    if (!below_threshold(m, n, k)) {
        const blas_ffi::BlasFns &fns = blas_ffi::BLAS();
        if (gemm_road(m, n, k, fns.present()) == GemmRoad::Cblas) {
            const int M = int(m), N = int(n), K = int(k);
            fns.dgemm(blas_ffi::kRowMajor, blas_ffi::kNoTrans, blas_ffi::kNoTrans, M, N, K, 1.0, a, K, b, N, 0.0, c,
                      N);
            return;
        }
    }
    cache_tiled_dgemm_thin(a, b, c, m, n, k);
}

}  // namespace phase3_jit
