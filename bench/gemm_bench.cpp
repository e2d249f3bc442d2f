// Timing half of bench/gemm_bench.py (which builds and runs it): GFLOP/s of
// the cache-tiled kernels on every ISA variant of this host and of the
// large-product entry points. One line per figure:
//   <kernel> <size> <gflops>
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "phase3_jit/runtime/blas.hpp"
#include "phase3_jit/runtime/gemm.hpp"

namespace {

// Best of several timed batches, each batch at least ~50 ms.
double gflops(size_t n, const std::function<void()> &run) {
    using clock = std::chrono::steady_clock;
    run();
    size_t reps = 1;
    for (;;) {
        const auto t0 = clock::now();
        for (size_t i = 0; i < reps; ++i) run();
        if (std::chrono::duration<double>(clock::now() - t0).count() > 0.05) break;
        reps *= 2;
    }
    double best = 1e30;
    for (int trial = 0; trial < 5; ++trial) {
        const auto t0 = clock::now();
        for (size_t i = 0; i < reps; ++i) run();
        best = std::min(best, std::chrono::duration<double>(clock::now() - t0).count() / double(reps));
    }
    return 2.0 * double(n) * double(n) * double(n) / best * 1e-9;
}

template <class T>
std::vector<T> random_matrix(size_t elems, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<T> dist(-1, 1);
    std::vector<T> v(elems);
    for (T &x : v) x = dist(gen);
    return v;
}

}  // namespace

int main(int argc, char **argv) {
    using namespace phase3_jit;
    std::vector<size_t> sizes;
    for (int i = 1; i < argc; ++i) sizes.push_back(std::strtoull(argv[i], nullptr, 10));

    if (const auto &fns = blas_ffi::BLAS(); fns.present()) {
        Dl_info info{};
        dladdr(reinterpret_cast<void *>(fns.sgemm), &info);
        using CoreName = const char *(*)();
        void *lib = info.dli_fname ? dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD) : nullptr;
        auto core = lib ? reinterpret_cast<CoreName>(dlsym(lib, "openblas_get_corename")) : nullptr;
        std::printf("# cblas %s core %s\n", info.dli_fname ? info.dli_fname : "?", core ? core() : "?");
    } else {
        std::printf("# cblas absent\n");
    }
    std::printf("# tiled default ISA %s\n", gemm_isa_name(best_gemm_isa()));

    for (size_t n : sizes) {
        const auto af = random_matrix<float>(n * n, 1), bf = random_matrix<float>(n * n, 2);
        const auto ad = random_matrix<double>(n * n, 3), bd = random_matrix<double>(n * n, 4);
        std::vector<float> cf(n * n);
        std::vector<double> cd(n * n);
        for (GemmIsa isa : {GemmIsa::Sse2, GemmIsa::Avx, GemmIsa::Avx512}) {
            if (!gemm_isa_supported(isa)) continue;
            std::printf("tiled_sgemm_%s %zu %.2f\n", gemm_isa_name(isa), n,
                        gflops(n, [&] { cache_tiled_sgemm_on(isa, af, bf, cf, n, n, n); }));
            std::printf("tiled_dgemm_%s %zu %.2f\n", gemm_isa_name(isa), n,
                        gflops(n, [&] { cache_tiled_dgemm_on(isa, ad, bd, cd, n, n, n); }));
        }
        std::printf("tiled_sgemm %zu %.2f\n", n, gflops(n, [&] { cache_tiled_sgemm(af, bf, cf, n, n, n); }));
        std::printf("tiled_dgemm %zu %.2f\n", n, gflops(n, [&] { cache_tiled_dgemm(ad, bd, cd, n, n, n); }));
        std::printf("blas_sgemm %zu %.2f\n", n,
                    gflops(n, [&] { blas_sgemm(af.data(), bf.data(), cf.data(), n, n, n); }));
        std::printf("blas_dgemm %zu %.2f\n", n,
                    gflops(n, [&] { blas_dgemm(ad.data(), bd.data(), cd.data(), n, n, n); }));
        std::fflush(stdout);
    }
}
