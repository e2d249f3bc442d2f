// Functions over caller buffers at any byte address: every road and plan
// shape of the parallel matrix product, the tiled GEMM kernels, the
// five-point stencil's loops, the fused chains and the array loop of
// compiled traces, with buffers 1, 2, 3 or 4 bytes past a 64-byte boundary,
// against plain loops here (the fused chains against the same call on
// aligned copies). The test reads and writes the buffers byte-wise only; the
// sanitizer run (scripts/sanitize-test.sh) fails any element read or written
// through a misaligned typed pointer in the engine.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "phase3_jit/codegen/cpu_features.hpp"
#include "phase3_jit/exec.hpp"
#include "phase3_jit/runtime/gemm.hpp"
#include "phase3_jit/translate.hpp"
#include "support/dump_dir.hpp"
#include "x86_emitter/fused_chain.hpp"
#include "x86_emitter/matmul.hpp"
#include "x86_emitter/parallel_matmul.hpp"
#include "x86_emitter/stencil.hpp"

namespace {

// `count` elements of T starting `offset` bytes past a 64-byte boundary, in
// an allocation of exactly offset + count · sizeof(T) bytes (AddressSanitizer
// sees an access past it). Elements go in and out by their bytes.
template <class T>
class Buffer {
public:
    Buffer(size_t count, size_t offset)
        : count_(count), offset_(offset), mem_(static_cast<uint8_t *>(::operator new(
                                                   offset + count * sizeof(T) + (offset + count == 0),
                                                   std::align_val_t{64}))) {}
    T *ptr() const { return reinterpret_cast<T *>(mem_.get() + offset_); }
    uint64_t addr() const { return reinterpret_cast<uint64_t>(mem_.get() + offset_); }
    size_t size() const { return count_; }
    T get(size_t i) const {
        T v;
        std::memcpy(&v, mem_.get() + offset_ + i * sizeof(T), sizeof(T));
        return v;
    }
    void set(size_t i, T v) { std::memcpy(mem_.get() + offset_ + i * sizeof(T), &v, sizeof(T)); }
    void fill(T v) {
        for (size_t i = 0; i < count_; ++i) set(i, v);
    }
    std::vector<uint8_t> bytes() const {
        return {mem_.get() + offset_, mem_.get() + offset_ + count_ * sizeof(T)};
    }

private:
    struct Free {
        void operator()(uint8_t *p) const { ::operator delete(p, std::align_val_t{64}); }
    };
    size_t count_, offset_;
    std::unique_ptr<uint8_t, Free> mem_;
};

// Byte offsets of the buffers of one call; the last row mixes them.
struct Offsets {
    size_t a, b, c;
};
constexpr Offsets kOffsets[] = {{1, 1, 1}, {4, 4, 4}, {3, 2, 1}};
std::string text(const Offsets &o) {
    return "offsets " + std::to_string(o.a) + "/" + std::to_string(o.b) + "/" + std::to_string(o.c);
}

const phase3_jit::RuntimeFeatures &host() { return phase3_jit::RUNTIME_FEATURES.get(); }

// ---- Matrix products -----------------------------------------------------------------

struct Dims {
    uint64_t m, n, k;
};
std::string text(const Dims &d) { return std::to_string(d.m) + "x" + std::to_string(d.n) + "x" + std::to_string(d.k); }

// One and several tiles with remainders in every direction (12 × 32 and
// 6 × 16 tiles, 128-deep blocks of the parallel roads and the deeper ones of
// the tiled kernels), one row, one column, and no depth (C all zeros).
constexpr Dims kProducts[] = {{1, 1, 1},    {7, 5, 3},    {13, 33, 129}, {25, 70, 300},
                              {130, 17, 257}, {1, 100, 9}, {40, 1, 20},   {5, 40, 0}};

// A (m × k) and B (k × n) of small integers, so that every sum is exact
// whatever the order of roundings; C first all NaN.
template <class T>
struct Product {
    Dims d;
    Buffer<T> a, b, c;
    Product(Dims dims, Offsets o, uint32_t seed)
        : d(dims), a(d.m * d.k, o.a), b(d.k * d.n, o.b), c(d.m * d.n, o.c) {
        std::mt19937 rng(seed);
        std::uniform_int_distribution<int> small(-4, 4);
        for (size_t i = 0; i < a.size(); ++i) a.set(i, T(small(rng)));
        for (size_t i = 0; i < b.size(); ++i) b.set(i, T(small(rng)));
        c.fill(std::numeric_limits<T>::quiet_NaN());
    }
    std::span<const T> as() const { return {a.ptr(), a.size()}; }
    std::span<const T> bs() const { return {b.ptr(), b.size()}; }
    std::span<T> cs() const { return {c.ptr(), c.size()}; }
    // C against the triple loop.
    void expect_product(const std::string &what) const {
        for (uint64_t i = 0; i < d.m; ++i)
            for (uint64_t j = 0; j < d.n; ++j) {
                double want = 0;
                for (uint64_t p = 0; p < d.k; ++p) want += double(a.get(i * d.k + p)) * double(b.get(p * d.n + j));
                ASSERT_EQ(c.get(i * d.n + j), T(want)) << what << " " << text(d) << " at " << i << "," << j;
            }
    }
};

using Road = void (*)(const float *, const float *, float *, uint64_t, uint64_t, uint64_t);

void expect_road(const std::string &what, Road road) {
    for (const Offsets &o : kOffsets) {
        uint32_t seed = 1;
        for (const Dims &d : kProducts) {
            Product<float> pr(d, o, seed++);
            road(pr.a.ptr(), pr.b.ptr(), pr.c.ptr(), d.m, d.n, d.k);
            pr.expect_product(what + " " + text(o));
        }
    }
}

TEST(UnalignedBuffers, ParallelMatmulEntryPoints) {
    tqtest::DumpDir dumps;
    const auto check = [](const std::string &name, auto entry) {
        for (const Offsets &o : kOffsets) {
            uint32_t seed = 50;
            for (const Dims &d : kProducts) {
                Product<float> pr(d, o, seed++);
                entry(pr.as(), pr.bs(), pr.cs(), d.m, d.n, d.k);
                pr.expect_product(name + " " + text(o));
            }
        }
    };
    check("parallel_matmul", x86_emitter::parallel_matmul);
    check("jit_parallel_matmul", x86_emitter::jit_parallel_matmul);
}

TEST(UnalignedBuffers, RowAndBlockedRoads) {
    expect_road("rows", x86_emitter::row_matmul);
    if (!x86_emitter::has_avx2_fma(host())) GTEST_SKIP() << "the host lacks AVX2 or FMA";
    expect_road("blocked", x86_emitter::blocked_matmul);
}

// The 512-bit road under every plan shape: the planner's for one thread and
// for eight; one tile; a tile per panel pair on four threads; B packed per
// tile; B read in place on one thread and on several.
TEST(UnalignedBuffers, Blocked512RoadUnderEveryPlan) {
    if (!x86_emitter::has_avx2_fma(host()) || !host().avx512f) GTEST_SKIP() << "the host lacks AVX-512F";
    using x86_emitter::Plan512, x86_emitter::plan_matmul_512, x86_emitter::ceil_div;
    for (const Offsets &o : kOffsets) {
        uint32_t seed = 100;
        for (const Dims &d : kProducts) {
            const uint64_t pm = ceil_div(d.m, x86_emitter::MR512), pn = ceil_div(d.n, x86_emitter::NR512);
            const std::pair<const char *, Plan512> plans[] = {
                {"planned for 1 thread", plan_matmul_512(d.m, d.n, d.k, 1)},
                {"planned for 8 threads", plan_matmul_512(d.m, d.n, d.k, 8)},
                {"one packed tile", {1, true, 1, 1, 1, false}},
                {"panel tiles", {4, true, pm, pn, pn, false}},
                {"B per tile", {3, true, 1, pn, 1, true}},
                {"in place, 1 thread", {1, false, 1, 1, 1, false}},
                {"in place, panel tiles", {4, false, pm, pn, 1, false}},
            };
            for (const auto &[name, plan] : plans) {
                if (!x86_emitter::plan_fits_512(plan, d.m, d.n)) continue;  // B per tile: more rows than a chunk
                Product<float> pr(d, o, seed++);
                x86_emitter::blocked512_matmul(pr.a.ptr(), pr.b.ptr(), pr.c.ptr(), d.m, d.n, d.k, plan);
                pr.expect_product(std::string("blocked512 ") + name + " " + text(o));
            }
        }
    }
}

TEST(UnalignedBuffers, TiledGemmOnEveryIsa) {
    using phase3_jit::GemmIsa;
    for (GemmIsa isa : {GemmIsa::Sse2, GemmIsa::Avx, GemmIsa::Avx512}) {
        if (!phase3_jit::gemm_isa_supported(isa)) continue;
        const std::string what = phase3_jit::gemm_isa_name(isa);
        for (const Offsets &o : kOffsets) {
            uint32_t seed = 200;
            for (const Dims &d : kProducts) {
                Product<float> s(d, o, seed);
                phase3_jit::cache_tiled_sgemm_on(isa, s.as(), s.bs(), s.cs(), d.m, d.n, d.k);
                s.expect_product("sgemm " + what + " " + text(o));
                Product<double> g(d, o, seed++);
                phase3_jit::cache_tiled_dgemm_on(isa, g.as(), g.bs(), g.cs(), d.m, d.n, d.k);
                g.expect_product("dgemm " + what + " " + text(o));
            }
        }
    }
}

// ---- Five-point stencil ----------------------------------------------------------------

// Grids of 3 to 5 rows whose widths cover the scalar loop, one and several
// vectors, the unrolled step (39 outputs and more) and every tail length.
struct Grid {
    uint64_t rows, cols;
    Buffer<float> src, dst;
    Grid(uint64_t r, uint64_t c, Offsets o) : rows(r), cols(c), src(r * c, o.a), dst((r - 2) * (c - 2), o.c) {
        std::mt19937 rng(static_cast<uint32_t>(r * 1000 + c));
        std::uniform_real_distribution<float> value(-100.0f, 100.0f);
        for (size_t i = 0; i < src.size(); ++i) src.set(i, value(rng));
        dst.fill(-1.0f);
    }
    // dst against the formula: the four additions in order, then the
    // product with the f32 nearest 0.2 (built without contraction).
    void expect_stencil(const std::string &what) const {
        const auto at = [&](uint64_t i, uint64_t j) { return src.get(i * cols + j); };
        for (uint64_t i = 1; i + 1 < rows; ++i)
            for (uint64_t j = 1; j + 1 < cols; ++j) {
                float sum = at(i - 1, j) + at(i, j);
                sum = sum + at(i + 1, j);
                sum = sum + at(i, j - 1);
                sum = sum + at(i, j + 1);
                const float want = sum * 0.2f, got = dst.get((i - 1) * (cols - 2) + (j - 1));
                ASSERT_EQ(std::memcmp(&got, &want, 4), 0)
                    << what << " " << rows << "x" << cols << " at " << i << "," << j << ": " << got << " vs " << want;
            }
    }
};

constexpr uint64_t kStencilCols[] = {3, 4, 9, 10, 11, 17, 26, 41, 42, 50, 77};

TEST(UnalignedBuffers, StencilGridsOnThePool) {
    const struct {
        const char *name;
        void (*run)(const float *, float *, uint64_t, uint64_t);
    } stencils[] = {{"stencil_compute", x86_emitter::stencil_compute},
                    {"stencil_compute_unrolled", x86_emitter::stencil_compute_unrolled}};
    for (const auto &[name, stencil] : stencils)
        for (const Offsets &o : kOffsets)
            for (uint64_t rows : {3u, 5u})
                for (uint64_t cols : kStencilCols) {
                    Grid g(rows, cols, o);
                    stencil(g.src.ptr(), g.dst.ptr(), rows, cols);
                    g.expect_stencil(std::string(name) + " " + text(o));
                }
}

TEST(UnalignedBuffers, StencilRowLoops) {
    using x86_emitter::StencilLoop;
    for (const bool avx2 : {false, true}) {
        if (avx2 && !host().avx2) continue;
        for (const StencilLoop loop : {StencilLoop::Plain, StencilLoop::Unrolled})
            for (const Offsets &o : kOffsets)
                for (uint64_t cols : kStencilCols) {
                    Grid g(3, cols, o);
                    if (avx2)
                        x86_emitter::stencil_row_avx2(g.src.ptr(), g.dst.ptr(), cols, loop);
                    else
                        x86_emitter::stencil_row_scalar(g.src.ptr(), g.dst.ptr(), cols, loop);
                    g.expect_stencil(std::string(avx2 ? "avx2" : "scalar") +
                                     (loop == StencilLoop::Plain ? " plain " : " unrolled ") + text(o));
                }
    }
}

// ---- Fused chains ------------------------------------------------------------------------

// Two chains: library and IEEE steps on streams and earlier steps, and a lone
// library step whose values go straight to dst; stored and summed; over
// lengths with whole vector groups, single vectors and a per-element tail,
// and a tail alone. Each against the same call on aligned copies.
template <class T>
void expect_fused_chains(const char *what, double (*run)(std::span<const x86_emitter::FusedStep>,
                                                         std::span<const uint64_t>, std::span<const T>, uint64_t,
                                                         uint8_t, uint64_t)) {
    using x86_emitter::FusedStep;
    constexpr uint8_t kIn = 0, kConst = 1, kPrev = 2, kStore = 255, kSum = 0;
    const std::vector<FusedStep> chains[] = {
        {{11, kIn, 0, kIn, 0}, {2, kPrev, 0, kIn, 1}, {0, kPrev, 1, kConst, 0}},  // sin(x) * y + c
        {{13, kIn, 1, kIn, 0}},                                                    // tanh(y)
    };
    const std::vector<T> constants{T(0.5)};
    for (const auto &ops : chains)
        for (uint64_t n : {3u, 45u, 100u})
            for (uint8_t reduce : {kStore, kSum})
                for (const Offsets &o : kOffsets) {
                    Buffer<T> x(n, o.a), y(n, o.b), dst(n, o.c);
                    Buffer<T> x0(n, 0), y0(n, 0), dst0(n, 0);
                    std::mt19937 rng(static_cast<uint32_t>(n));
                    std::uniform_real_distribution<T> value(T(-3), T(3));
                    for (size_t i = 0; i < n; ++i) {
                        x.set(i, value(rng));
                        y.set(i, value(rng));
                        x0.set(i, x.get(i));
                        y0.set(i, y.get(i));
                    }
                    dst.fill(T(-7));
                    dst0.fill(T(-7));
                    const std::vector<uint64_t> inputs{x.addr(), y.addr()}, aligned{x0.addr(), y0.addr()};
                    const double got = run(ops, inputs, constants, n, reduce, dst.addr());
                    const double want = run(ops, aligned, constants, n, reduce, dst0.addr());
                    const std::string where = std::string(what) + " chain of " + std::to_string(ops.size()) +
                                              " n " + std::to_string(n) + " reduce " + std::to_string(reduce) +
                                              " " + text(o);
                    EXPECT_EQ(std::memcmp(&got, &want, sizeof got), 0) << where << ": " << got << " vs " << want;
                    EXPECT_EQ(dst.bytes(), dst0.bytes()) << where;
                }
}

TEST(UnalignedBuffers, FusedChainsOnBothPaths) {
    expect_fused_chains<float>("f32 per element", x86_emitter::fused_elem_f32_per_element);
    expect_fused_chains<double>("f64 per element", x86_emitter::fused_elem_f64_per_element);
    if (!host().avx2) GTEST_SKIP() << "the host lacks AVX2";
    expect_fused_chains<float>("f32 avx2", x86_emitter::fused_elem_f32_avx2_core);
    expect_fused_chains<double>("f64 avx2", x86_emitter::fused_elem_f64_avx2_core);
}

// ---- The array loop of compiled traces -------------------------------------------------

// slot 2 = slot 0 · slot 1 + slot 0 (wrapping), returned; and slot 0 / slot 1.
TEST(UnalignedBuffers, ArrayLoopOfACompiledTrace) {
    using I = types::Instr;
    using phase3_jit::run_over_arrays;
    const phase3_jit::TranslatedFn fn = phase3_jit::translate_record(
        phase3_jit::compile_ops("t", {I::BinOp{2, 2, 0, 1}, I::BinOp{2, 0, 2, 0}, I::Return{2}}));
    const phase3_jit::TranslatedFn div = phase3_jit::translate_record(
        phase3_jit::compile_ops("t", {I::BinOp{2, 3, 0, 1}, I::Return{2}}));
    auto entry = phase3_jit::prepare_call(fn);
    auto div_entry = phase3_jit::prepare_call(div);
    ASSERT_TRUE(entry && div_entry);
    constexpr uint64_t n = 37;
    std::mt19937_64 rng(3);
    for (const Offsets &o : kOffsets) {
        Buffer<uint64_t> a(n, o.a), b(n, o.b), out(n, o.c);
        for (uint64_t i = 0; i < n; ++i) {
            a.set(i, rng());
            b.set(i, i == 20 ? 0 : 1 + rng() % 999);
        }
        out.fill(~uint64_t{0});
        const uint64_t inputs[] = {a.addr(), b.addr()};
        ASSERT_EQ(run_over_arrays(*entry, fn.slot_count, inputs, out.addr(), n), phase3_jit::kErrNone) << text(o);
        for (uint64_t i = 0; i < n; ++i)
            ASSERT_EQ(out.get(i), a.get(i) * b.get(i) + a.get(i)) << text(o) << " element " << i;
        // A zero divisor at element 20 stops the loop there: the words before
        // it written, the rest untouched.
        out.fill(~uint64_t{0});
        ASSERT_EQ(run_over_arrays(*div_entry, div.slot_count, inputs, out.addr(), n), phase3_jit::kErrDivisionByZero)
            << text(o);
        for (uint64_t i = 0; i < n; ++i)
            ASSERT_EQ(out.get(i), i < 20 ? static_cast<uint64_t>(static_cast<int64_t>(a.get(i)) /
                                                                  static_cast<int64_t>(b.get(i)))
                                         : ~uint64_t{0})
                << text(o) << " element " << i;
    }
}

}  // namespace
