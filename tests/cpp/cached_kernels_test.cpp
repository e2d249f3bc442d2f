// The fill-lock-run protocol of the four kernel caches: results against one
// IEEE operation per element and against a plain fold, the slot list's growth
// to code + 1 entries, one kernel per operation reused across threads, n = 0
// touching nothing, the refusals (empty max and min, a byte size past 63
// bits, a kernel without an entry, a poisoned cache, reductions without
// AVX2). Tests that need caches in their first state run in a re-executed
// child process (the threadsafe death-test style).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

#include "phase3_jit/codegen/cpu_features.hpp"
#include "phase3_jit/memory/arena_testing.hpp"
#include "support/guarded.hpp"
#include "types/panic.hpp"
#include "x86_emitter/cached_kernels.hpp"

namespace {

using x86_emitter::CachedRunFailure;
using x86_emitter::ElementwiseOp;
using x86_emitter::ReduceOp;
using tqtest::Guarded;

uint64_t addr(const void *p) { return reinterpret_cast<uint64_t>(p); }

// The slot list of a cache: its length and which slots are filled, and the
// entry of slot `code` (null when empty).
struct CacheView {
    size_t size = 0;
    std::vector<bool> filled;
};
CacheView view(x86_emitter::KernelCacheRef cache) {
    auto r = cache->locked([](x86_emitter::KernelCache::Slots &slots) {
        CacheView v{slots.size(), {}};
        for (const auto &s : slots) v.filled.push_back(s.has_value());
        return v;
    });
    return r ? *r : CacheView{};
}
const uint8_t *entry(x86_emitter::KernelCacheRef cache, size_t code) {
    auto r = cache->locked([&](x86_emitter::KernelCache::Slots &slots) -> const uint8_t * {
        return code < slots.size() && slots[code] ? slots[code]->exec() : nullptr;
    });
    return r ? *r : nullptr;
}

// Runs `body` in a fresh process; the test passes when it exits 0.
void in_fresh_process(const std::function<void()> &body) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            body();
            std::exit(::testing::Test::HasFailure() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

template <class T>
T apply(ElementwiseOp op, T a, T b) {
    switch (op) {
    case ElementwiseOp::Add: return a + b;
    case ElementwiseOp::Sub: return a - b;
    case ElementwiseOp::Mul: return a * b;
    case ElementwiseOp::Div: return a / b;
    case ElementwiseOp::Min: return a < b ? a : b;  // x86 rule: b unless a is smaller
    case ElementwiseOp::Max: return a > b ? a : b;
    }
    return 0;
}

template <class T, auto run>
void check_elementwise(uint64_t n) {
    Guarded a(n * sizeof(T)), b(n * sizeof(T)), d(n * sizeof(T));
    for (uint64_t i = 0; i < n; ++i) {
        a.as<T>()[i] = static_cast<T>(i % 13) - T(6.5);
        b.as<T>()[i] = i % 5 == 0 ? std::nan("") : static_cast<T>(i % 7) + T(0.25);
    }
    for (int code = 0; code < 6; ++code) {
        const auto op = static_cast<ElementwiseOp>(code);
        auto r = run(op, addr(d.data()), addr(a.data()), addr(b.data()), n);
        ASSERT_TRUE(r.ok()) << code;
        EXPECT_GE(*r, 0.0);
        for (uint64_t i = 0; i < n; ++i) {
            const T want = apply(op, a.as<T>()[i], b.as<T>()[i]);
            const T got = d.as<T>()[i];
            EXPECT_TRUE(got == want || (std::isnan(got) && std::isnan(want))) << code << " at " << i;
        }
    }
}

TEST(CachedKernels, ElementwiseResults) {
    for (uint64_t n : {1u, 7u, 8u, 9u, 33u, 1000u}) {
        check_elementwise<float, x86_emitter::run_cached_elementwise_f32>(n);
        check_elementwise<double, x86_emitter::run_cached_elementwise_f64>(n);
    }
}

TEST(CachedKernels, ReductionResults) {
    if (!phase3_jit::RUNTIME_FEATURES->avx2) GTEST_SKIP() << "reductions need AVX2";
    for (uint64_t n : {1u, 7u, 8u, 9u, 100u, 1001u}) {
        Guarded f(n * 4), d(n * 8);
        float fmax = -INFINITY, fmin = INFINITY;
        double dmax = -INFINITY, dmin = INFINITY;
        for (uint64_t i = 0; i < n; ++i) {
            const double v = static_cast<double>((i * 37) % 101) - 50.0;  // small integers: every sum is exact
            f.as<float>()[i] = static_cast<float>(v);
            d.as<double>()[i] = v;
            fmax = std::max(fmax, static_cast<float>(v)), fmin = std::min(fmin, static_cast<float>(v));
            dmax = std::max(dmax, v), dmin = std::min(dmin, v);
        }
        double sum = 0;
        for (uint64_t i = 0; i < n; ++i) sum += d.as<double>()[i];
        EXPECT_EQ(*x86_emitter::run_cached_reduce_f32(ReduceOp::Sum, addr(f.data()), n), sum);
        EXPECT_EQ(*x86_emitter::run_cached_reduce_f32(ReduceOp::Max, addr(f.data()), n), fmax);
        EXPECT_EQ(*x86_emitter::run_cached_reduce_f32(ReduceOp::Min, addr(f.data()), n), fmin);
        EXPECT_EQ(*x86_emitter::run_cached_reduce_f64(ReduceOp::Sum, addr(d.data()), n), sum);
        EXPECT_EQ(*x86_emitter::run_cached_reduce_f64(ReduceOp::Max, addr(d.data()), n), dmax);
        EXPECT_EQ(*x86_emitter::run_cached_reduce_f64(ReduceOp::Min, addr(d.data()), n), dmin);
    }
}

TEST(CachedKernels, EmptyAndOversizedCallsTouchNothing) {
    // Null addresses: any access would fault.
    EXPECT_EQ(*x86_emitter::run_cached_elementwise_f32(ElementwiseOp::Add, 0, 0, 0, 0), 0.0);
    EXPECT_EQ(*x86_emitter::run_cached_reduce_f64(ReduceOp::Sum, 0, 0), 0.0);
    for (const ReduceOp op : {ReduceOp::Max, ReduceOp::Min}) {
        EXPECT_EQ(x86_emitter::run_cached_reduce_f32(op, 0, 0).error(), CachedRunFailure::Empty);
        EXPECT_EQ(x86_emitter::run_cached_reduce_f64(op, 0, 0).error(), CachedRunFailure::Empty);
    }
    // Byte sizes of 2^63 and more would read as negative in the kernels (or
    // start a reduction's block loop at a wrapped bound).
    const uint64_t f32_over = (uint64_t{1} << 61), f64_over = (uint64_t{1} << 60);
    EXPECT_EQ(x86_emitter::run_cached_elementwise_f32(ElementwiseOp::Add, 8, 8, 8, f32_over).error(),
              CachedRunFailure::TooLarge);
    EXPECT_EQ(x86_emitter::run_cached_elementwise_f64(ElementwiseOp::Add, 8, 8, 8, f64_over).error(),
              CachedRunFailure::TooLarge);
    EXPECT_EQ(x86_emitter::run_cached_reduce_f32(ReduceOp::Sum, 8, f32_over).error(), CachedRunFailure::TooLarge);
    EXPECT_EQ(x86_emitter::run_cached_reduce_f64(ReduceOp::Sum, 8, f64_over).error(), CachedRunFailure::TooLarge);
}

TEST(CachedKernels, SlotListGrowsToCodePlusOneAndKeepsItsKernels) {
    in_fresh_process([] {
        float a[4] = {1, 2, 3, 4}, d[4];
        // n = 0 builds nothing.
        ASSERT_TRUE(x86_emitter::run_cached_elementwise_f32(ElementwiseOp::Max, 0, 0, 0, 0).ok());
        EXPECT_EQ(view(x86_emitter::F32_ELEM_KERNELS).size, 0u);
        ASSERT_TRUE(x86_emitter::run_cached_elementwise_f32(ElementwiseOp::Max, addr(d), addr(a), addr(a), 4).ok());
        const CacheView after_max = view(x86_emitter::F32_ELEM_KERNELS);
        EXPECT_EQ(after_max.size, 6u);
        EXPECT_EQ(after_max.filled, (std::vector<bool>{false, false, false, false, false, true}));
        const uint8_t *max_entry = entry(x86_emitter::F32_ELEM_KERNELS, 5);
        ASSERT_TRUE(x86_emitter::run_cached_elementwise_f32(ElementwiseOp::Add, addr(d), addr(a), addr(a), 4).ok());
        const CacheView after_add = view(x86_emitter::F32_ELEM_KERNELS);
        EXPECT_EQ(after_add.size, 6u);
        EXPECT_EQ(after_add.filled, (std::vector<bool>{true, false, false, false, false, true}));
        EXPECT_EQ(entry(x86_emitter::F32_ELEM_KERNELS, 5), max_entry);
        // The other caches are their own.
        EXPECT_EQ(view(x86_emitter::F64_ELEM_KERNELS).size, 0u);
        EXPECT_EQ(view(x86_emitter::F32_REDUCE_KERNELS).size, 0u);
    });
}

TEST(CachedKernels, OneKernelPerOperationAcrossThreads) {
    constexpr uint64_t n = 4096;
    std::vector<double> a(n, 1.5), b(n, 2.0);
    std::vector<std::vector<double>> outs(8, std::vector<double>(n));
    std::vector<std::thread> threads;
    for (auto &out : outs)
        threads.emplace_back([&] {
            for (int rep = 0; rep < 50; ++rep)
                ASSERT_TRUE(
                    x86_emitter::run_cached_elementwise_f64(ElementwiseOp::Mul, addr(out.data()), addr(a.data()),
                                                            addr(b.data()), n)
                        .ok());
        });
    for (auto &t : threads) t.join();
    for (const auto &out : outs) EXPECT_EQ(out, std::vector<double>(n, 3.0));
    const uint8_t *first = entry(x86_emitter::F64_ELEM_KERNELS, 2);
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(
        x86_emitter::run_cached_elementwise_f64(ElementwiseOp::Mul, addr(outs[0].data()), addr(a.data()), addr(b.data()), n)
            .ok());
    EXPECT_EQ(entry(x86_emitter::F64_ELEM_KERNELS, 2), first);
}

TEST(CachedKernels, KernelWithoutEntryKeepsRefusing) {
    in_fresh_process([] {
        double x[2] = {1, 2}, d[2];
        phase3_jit::arena_testing::set_standalone_fault(phase3_jit::arena_testing::StandaloneFault::Map);
        EXPECT_EQ(x86_emitter::run_cached_elementwise_f64(ElementwiseOp::Div, addr(d), addr(x), addr(x), 2).error(),
                  CachedRunFailure::NoEntry);
        phase3_jit::arena_testing::set_standalone_fault(phase3_jit::arena_testing::StandaloneFault::None);
        // The slot keeps its kernel without an entry; other operations build.
        EXPECT_EQ(x86_emitter::run_cached_elementwise_f64(ElementwiseOp::Div, addr(d), addr(x), addr(x), 2).error(),
                  CachedRunFailure::NoEntry);
        EXPECT_TRUE(x86_emitter::run_cached_elementwise_f64(ElementwiseOp::Add, addr(d), addr(x), addr(x), 2).ok());
        EXPECT_EQ(d[1], 4.0);
    });
}

TEST(CachedKernels, PoisonedCacheRefuses) {
    in_fresh_process([] {
        float x[2] = {1, 2};
        EXPECT_THROW(x86_emitter::F32_REDUCE_KERNELS->locked([](auto &) { TQ_PANIC("failure under the lock (test)"); }),
                     types::Panic);
        EXPECT_EQ(x86_emitter::run_cached_reduce_f32(ReduceOp::Sum, addr(x), 2).error(),
                  phase3_jit::RUNTIME_FEATURES->avx2 ? CachedRunFailure::Poisoned : CachedRunFailure::NoAvx2);
        // n = 0 never takes the lock.
        EXPECT_EQ(*x86_emitter::run_cached_reduce_f32(ReduceOp::Sum, addr(x), 0), 0.0);
    });
}

TEST(CachedKernels, ReductionsRefuseWithoutAvx2) {
    in_fresh_process([] {
        ASSERT_TRUE(phase3_jit::set_process_feature_mask(*phase3_jit::parse_feature_mask("avx2,avx512f")));
        double x[2] = {1, 2}, d[2];
        EXPECT_EQ(x86_emitter::run_cached_reduce_f64(ReduceOp::Max, addr(x), 2).error(), CachedRunFailure::NoAvx2);
        EXPECT_EQ(view(x86_emitter::F64_REDUCE_KERNELS).size, 0u);  // nothing built
        // The elementwise caches take their SSE builders.
        EXPECT_TRUE(x86_emitter::run_cached_elementwise_f64(ElementwiseOp::Sub, addr(d), addr(x), addr(x), 2).ok());
        EXPECT_EQ(d[1], 0.0);
    });
}

}  // namespace
