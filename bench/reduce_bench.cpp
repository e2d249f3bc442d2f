// Timing half of bench/reduce_bench.py (which builds and runs it): the AVX2
// reduction kernels, sum and max over f32 and f64 arrays. One line per
// figure:
//   <element> <op> <elements> <seconds> <result>
// Each figure is the best of several calls over values uniform in [-1, 1).
// The array is allocated as numpy allocates a large one (2 MiB aligned, huge
// pages advised), so both sides stream the same bytes through the same kind
// of pages: with 4 KiB pages the kernels measured 1.35x np.max's time on
// f64, from TLB misses alone.
#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <memory>

#include "phase3_jit/codegen/cpu_features.hpp"
#include "x86_emitter/reduce.hpp"

namespace {

using x86_emitter::CompiledKernel;
using x86_emitter::ReduceOp;

struct Free {
    void operator()(void *p) const { std::free(p); }
};

template <class T>
void bench(const char *element, size_t n, CompiledKernel (*build)(ReduceOp)) {
    constexpr size_t kHuge = size_t{2} << 20;
    const size_t bytes = (n * sizeof(T) + kHuge - 1) / kHuge * kHuge;
    std::unique_ptr<T, Free> mem(static_cast<T *>(std::aligned_alloc(kHuge, bytes)));
    if (!mem) {
        std::printf("# %s: out of memory\n", element);
        return;
    }
    ::madvise(mem.get(), bytes, MADV_HUGEPAGE);
    T *data = mem.get();
    std::mt19937_64 rng(1);
    std::uniform_real_distribution<double> u(-1, 1);
    for (size_t i = 0; i < n; ++i) data[i] = static_cast<T>(u(rng));
    for (const auto &[name, op] : {std::pair{"sum", ReduceOp::Sum}, std::pair{"max", ReduceOp::Max}}) {
        const CompiledKernel k = build(op);
        if (!k.exec()) {
            std::printf("# %s %s: no executable mapping\n", element, name);
            continue;
        }
        auto fn = k.entry<x86_emitter::ReduceFn>();
        double result = fn(data, static_cast<int64_t>(n)), best = 1e30;
        for (int rep = 0; rep < 15; ++rep) {
            const auto t0 = std::chrono::steady_clock::now();
            result = fn(data, static_cast<int64_t>(n));
            best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        }
        std::printf("%s %s %zu %.9f %.17g\n", element, name, n, best, result);
    }
}

}  // namespace

int main(int argc, char **argv) {
    if (!phase3_jit::RUNTIME_FEATURES->avx2) {
        std::printf("# this host lacks AVX2: the reduction kernels cannot run\n");
        return 0;
    }
    const size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : size_t{1} << 24;
    bench<float>("f32", n, CompiledKernel::compile_reduce_avx2_f32);
    bench<double>("f64", n, CompiledKernel::compile_reduce_avx2_f64);
    return 0;
}
