// Matrix-multiply kernels: every builder against a plain triple loop on
// integer-valued data (every f32 sum exact) over buffers that end at guard
// pages, named sizes and seeded random ones; the fused kernel's bias and
// rectification; the dumps read back by objdump; the choice by host
// features, the classes' refusals and their dispatch.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "phase3_jit/memory/arena_testing.hpp"
#include "support/dump_dir.hpp"
#include "support/feature_records.hpp"
#include "support/guarded.hpp"
#include "support/hex.hpp"
#include "support/objdump.hpp"
#include "types/panic.hpp"
#include "x86_emitter/matmul.hpp"

namespace {

using phase3_jit::RuntimeFeatures;
using tqtest::Guarded;
using x86_emitter::CompiledKernel;
using x86_emitter::ISALevel;
using x86_emitter::MatmulFn;
using x86_emitter::MatmulRefusal;

using tqtest::kAll;
using tqtest::kAvx2Fma;
using tqtest::kAvx2NoFma;
using tqtest::kAvx512NoFma;
using tqtest::kNone;

const RuntimeFeatures &host() { return phase3_jit::RUNTIME_FEATURES.get(); }

struct Dims {
    int64_t m, n, k;
};

std::string text(const Dims &d) {
    return std::to_string(d.m) + "x" + std::to_string(d.n) + "x" + std::to_string(d.k);
}

size_t count(int64_t rows, int64_t cols) { return rows > 0 && cols > 0 ? size_t(rows) * size_t(cols) : 0; }

// ---- A problem in guarded buffers --------------------------------------------

// A (m × k) and B (k × n) hold small integers, so that every sum is exact
// whatever the order of roundings; C starts as 7s. Every buffer ends at a
// guard page, and a buffer of a non-positive size is empty: any access to it
// faults.
struct Problem {
    Dims d;
    Guarded a, b, c, bias;
    std::vector<float> av, bv, biasv;

    Problem(Dims dims, uint32_t seed)
        : d(dims),
          a(count(dims.m, dims.k) * 4),
          b(count(dims.k, dims.n) * 4),
          c(count(dims.m, dims.n) * 4),
          bias(size_t(std::max<int64_t>(dims.n, 0)) * 4) {
        std::mt19937 rng(seed);
        std::uniform_int_distribution<int> small(-4, 4), wide(-40, 40);
        av.resize(count(d.m, d.k));
        bv.resize(count(d.k, d.n));
        biasv.resize(size_t(std::max<int64_t>(d.n, 0)));
        for (float &x : av) x = float(small(rng));
        for (float &x : bv) x = float(small(rng));
        for (float &x : biasv) x = float(wide(rng));
        std::copy(av.begin(), av.end(), a.as<float>());
        std::copy(bv.begin(), bv.end(), b.as<float>());
        std::copy(biasv.begin(), biasv.end(), bias.as<float>());
        std::fill_n(c.as<float>(), count(d.m, d.n), 7.0f);
    }

    // The product by a triple loop (exact on this data).
    float want(int64_t i, int64_t j) const {
        float s = 0;
        for (int64_t p = 0; p < d.k; ++p) s += av[size_t(i * d.k + p)] * bv[size_t(p * d.n + j)];
        return s;
    }

    int64_t run(const CompiledKernel &k, Dims args) {
        return k.entry<MatmulFn>()(a.as<float>(), b.as<float>(), c.as<float>(), args.m, args.n, args.k);
    }

    // C against `want_ij`, and nothing written before any buffer.
    template <class Want>
    void expect_c(Want &&want_ij, const std::string &what) const {
        const float *got = c.as<float>();
        for (int64_t i = 0; i < d.m; ++i)
            for (int64_t j = 0; j < d.n; ++j)
                ASSERT_EQ(got[i * d.n + j], want_ij(i, j)) << what << " C(" << i << ", " << j << ")";
        EXPECT_TRUE(a.canary_intact() && b.canary_intact() && c.canary_intact() && bias.canary_intact()) << what;
    }
    void expect_product(const std::string &what) const {
        expect_c([&](int64_t i, int64_t j) { return want(i, j); }, what);
    }
};

// Sizes every run-time-sized kernel meets: below, at and above each block
// width (32 and 8 columns), k = 0 (zeros), and non-positive m or n (no
// access at all: C is an empty buffer at a guard page).
const Dims kRunTimeDims[] = {
    {1, 1, 1},  {3, 8, 5},  {2, 40, 3},  {4, 33, 7}, {5, 70, 2},  {1, 100, 9}, {3, 31, 0}, {2, 32, 3},
    {2, 9, 4},  {1, 64, 2}, {3, 71, 4},  {2, 7, 1},  {6, 41, 11}, {0, 5, 3},   {-2, 5, 3}, {3, 0, 4},
    {3, -1, 4}, {-3, -4, 2}, {0, 0, 0},
};

std::vector<Dims> random_dims(uint32_t seed, int count, int64_t max_m, int64_t max_n, int64_t min_k, int64_t max_k) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int64_t> m(1, max_m), n(1, max_n), k(min_k, max_k);
    std::vector<Dims> out;
    for (int i = 0; i < count; ++i) out.push_back({m(rng), n(rng), k(rng)});
    return out;
}

// ---- Scalar and AVX2 kernels -----------------------------------------------------

struct RunTimeBuilder {
    const char *name;
    CompiledKernel (*build)();
    bool (*host_has)(const RuntimeFeatures &);
};
const RunTimeBuilder kRunTimeBuilders[] = {
    {"compile_matmul", CompiledKernel::compile_matmul, [](const RuntimeFeatures &) { return true; }},
    {"compile_matmul_avx2", CompiledKernel::compile_matmul_avx2, x86_emitter::has_avx2_fma},
};

TEST(MatmulKernels, RunTimeSizedKernelsComputeExactProducts) {
    for (const RunTimeBuilder &bld : kRunTimeBuilders) {
        if (!bld.host_has(host())) {
            std::printf("[ SKIPPED  ] %s: this host lacks its instruction set\n", bld.name);
            continue;
        }
        const CompiledKernel k = bld.build();
        ASSERT_NE(k.exec(), nullptr);
        EXPECT_EQ(k.m() + k.n() + k.k(), 0u) << "no sizes recorded";
        std::vector<Dims> dims(std::begin(kRunTimeDims), std::end(kRunTimeDims));
        for (const Dims &d : random_dims(7, 60, 9, 150, 0, 20)) dims.push_back(d);
        for (const Dims &d : dims) {
            const std::string what = std::string(bld.name) + " " + text(d);
            Problem pr(d, uint32_t(d.m * 1000 + d.n * 10 + d.k));
            EXPECT_EQ(pr.run(k, d), 0) << what;
            pr.expect_product(what);  // k <= 0: all zeros; m or n <= 0: nothing touched
        }
    }
}

// ---- AVX-512 kernel ---------------------------------------------------------------

// Column layouts: tail only, one 16-column block, 64-column blocks with and
// without 16-column blocks and a tail, two passes of the 64-column loop;
// m·n <= 16 (cleared one float at a time), m·n·4 a multiple of 64 (the last
// 16 floats cleared one at a time).
const Dims kAvx512Dims[] = {
    {1, 15, 3}, {2, 8, 3},  {3, 64, 5}, {2, 100, 4}, {2, 128, 3},  {128, 128, 128}, {1, 16, 2},
    {2, 3, 1},  {4, 4, 3},  {3, 48, 2}, {1, 1, 1},   {2, 200, 7},  {5, 17, 9},
};

TEST(MatmulKernels, Avx512KernelComputesItsBuiltSizesWhateverItIsPassed) {
    if (!host().avx512f) GTEST_SKIP() << "this host lacks AVX-512F";
    std::vector<Dims> dims(std::begin(kAvx512Dims), std::end(kAvx512Dims));
    for (const Dims &d : random_dims(11, 40, 5, 300, 1, 20)) dims.push_back(d);
    for (const Dims &d : dims) {
        const std::string what = "avx512 " + text(d);
        const CompiledKernel k = CompiledKernel::compile_matmul_avx512(uint64_t(d.m), uint64_t(d.n), uint64_t(d.k));
        ASSERT_NE(k.exec(), nullptr);
        EXPECT_EQ(k.m(), uint64_t(d.m));
        EXPECT_EQ(k.n(), uint64_t(d.n));
        EXPECT_EQ(k.k(), uint64_t(d.k));
        Problem pr(d, uint32_t(d.m * 1000 + d.n * 10 + d.k));
        EXPECT_EQ(pr.run(k, {1, 2, 3}), 0) << what;
        pr.expect_product(what);
    }
}

TEST(MatmulKernels, Avx512BuilderRefusesSizesItsImmediatesCannotHold) {
    const uint64_t mk = x86_emitter::kAvx512MatmulMaxMK, n = x86_emitter::kAvx512MatmulMaxN;
    // At the limits the kernel assembles with every size whole.
    const CompiledKernel k = CompiledKernel::compile_matmul_avx512(mk - 1, n - 1, mk - 1);
    EXPECT_EQ(k.m(), mk - 1);
    EXPECT_EQ(k.n(), n - 1);
    // One past them is a violated invariant, never a kernel with cut sizes.
    EXPECT_THROW(CompiledKernel::compile_matmul_avx512(mk, 1, 1), types::Panic);
    EXPECT_THROW(CompiledKernel::compile_matmul_avx512(1, n, 1), types::Panic);
    EXPECT_THROW(CompiledKernel::compile_matmul_avx512(1, 1, mk), types::Panic);
}

// ---- Fused matmul + bias + ReLU ---------------------------------------------------

// max(sum + bias[j], 0), with maxss's rule: a NaN sum gives 0.
float fused_want(const Problem &pr, int64_t i, int64_t j) {
    const float s = pr.want(i, j) + pr.biasv[size_t(j)];
    return s > 0 ? s : 0.0f;
}

int64_t run_fused(const CompiledKernel &k, Problem &pr, Dims d) {
    return k.entry<x86_emitter::FusedMatmulFn>()(pr.a.as<float>(), pr.b.as<float>(), pr.c.as<float>(), d.m, d.n, d.k,
                                                 pr.bias.as<float>());
}

TEST(MatmulKernels, FusedKernelAddsTheColumnBiasAndRectifies) {
    if (!x86_emitter::has_avx2_fma(host())) GTEST_SKIP() << "this host lacks AVX2 with FMA";
    const CompiledKernel k = CompiledKernel::compile_fused_matmul_bias_relu();
    ASSERT_NE(k.exec(), nullptr);
    // m·n <= 8 (cleared one float at a time), m·n·4 a multiple of 32, n = 8
    // (all in the tail), k = 0 (max(bias, 0)), and the column layouts.
    std::vector<Dims> dims = {{1, 1, 1}, {2, 2, 1}, {2, 4, 3}, {1, 8, 3}, {3, 8, 5},  {2, 40, 3},
                              {4, 33, 7}, {5, 70, 2}, {3, 9, 0}, {2, 17, 4}, {1, 100, 9}};
    for (const Dims &d : random_dims(13, 40, 9, 120, 0, 20)) dims.push_back(d);
    for (const Dims &d : dims) {
        const std::string what = "fused " + text(d);
        Problem pr(d, uint32_t(d.m * 1000 + d.n * 10 + d.k));
        EXPECT_EQ(run_fused(k, pr, d), 0) << what;
        pr.expect_c([&](int64_t i, int64_t j) { return fused_want(pr, i, j); }, what);
    }
}

TEST(MatmulKernels, FusedKernelRectifiesNanToZero) {
    if (!x86_emitter::has_avx2_fma(host())) GTEST_SKIP() << "this host lacks AVX2 with FMA";
    const CompiledKernel k = CompiledKernel::compile_fused_matmul_bias_relu();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Row 0 of A holds a NaN (its whole row of sums is NaN); the bias holds a
    // NaN at a vector column and one at a tail column.
    const Dims d{3, 19, 2};
    Problem pr(d, 5);
    pr.a.as<float>()[1] = pr.av[1] = nan;
    pr.bias.as<float>()[3] = pr.biasv[3] = nan;
    pr.bias.as<float>()[18] = pr.biasv[18] = nan;
    EXPECT_EQ(run_fused(k, pr, d), 0);
    pr.expect_c(
        [&](int64_t i, int64_t j) {
            if (i == 0 || j == 3 || j == 18) return 0.0f;
            return fused_want(pr, i, j);
        },
        "NaN rows and columns");
    for (int64_t j = 0; j < d.n; ++j) EXPECT_FALSE(std::signbit(pr.c.as<float>()[j])) << "relu(NaN) is +0";
}

// ---- The dumps, read back by objdump -------------------------------------------------

bool mentions(const std::string &insn, const char *what) { return insn.find(what) != std::string::npos; }

TEST(MatmulKernels, DumpsHoldNoNopNoPrefetchAndNoInstructionAboveTheirLevel) {
    const tqtest::DumpDir dir;
    struct Case {
        const char *what;
        CompiledKernel (*build)();
        bool vex_allowed, zmm_allowed;
    };
    const Case cases[] = {
        {"scalar", CompiledKernel::compile_matmul, false, false},
        {"avx2", CompiledKernel::compile_matmul_avx2, true, false},
        {"fused", CompiledKernel::compile_fused_matmul_bias_relu, true, false},
        {"avx512 1x15x3", [] { return CompiledKernel::compile_matmul_avx512(1, 15, 3); }, true, true},
        {"avx512 3x100x5", [] { return CompiledKernel::compile_matmul_avx512(3, 100, 5); }, true, true},
        {"avx512 128x128x128", [] { return CompiledKernel::compile_matmul_avx512(128, 128, 128); }, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const CompiledKernel k = c.build();
        std::ifstream f(dir.path(), std::ios::binary);
        const std::string dumped((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        ASSERT_EQ(dumped, std::string(k.code().begin(), k.code().end()));
        const auto insns = tqtest::objdump_instructions(dir.path().string());
        if (!insns) GTEST_SKIP() << "objdump is not available";
        bool any_zmm = false;
        for (const std::string &i : *insns) {
            EXPECT_FALSE(mentions(i, "nop")) << i;
            EXPECT_FALSE(mentions(i, "prefetch")) << i;
            EXPECT_FALSE(mentions(i, "(bad)")) << i;
            // vxorps on zmm is AVX-512DQ; the kernels zero zmm with vpxord.
            EXPECT_FALSE(mentions(i, "vxorps") && mentions(i, "zmm")) << i;
            if (!c.vex_allowed) {
                EXPECT_NE(i[0], 'v') << i;
            }
            if (!c.zmm_allowed) {
                EXPECT_FALSE(mentions(i, "zmm")) << i;
            }
            any_zmm |= mentions(i, "zmm");
        }
        EXPECT_EQ(any_zmm, c.zmm_allowed);
    }
}

TEST(MatmulKernels, Avx512ImmediatesHoldTheirSizesAtTheLimits) {
    const tqtest::DumpDir dir;
    const uint64_t m = x86_emitter::kAvx512MatmulMaxMK - 1, n = x86_emitter::kAvx512MatmulMaxN - 1, k = m;
    const CompiledKernel kernel = CompiledKernel::compile_matmul_avx512(m, n, k);
    const auto insns = tqtest::objdump_instructions(dir.path().string());
    if (!insns) GTEST_SKIP() << "objdump is not available";
    const auto has = [&](const std::string &want) {
        for (const std::string &i : *insns)
            if (i == want) return true;
        return false;
    };
    char c_bytes[64];
    std::snprintf(c_bytes, sizeof c_bytes, "movabs rax,0x%llx", static_cast<unsigned long long>(m * n * 4));
    EXPECT_TRUE(has(c_bytes)) << c_bytes;
    EXPECT_TRUE(has("mov    r10d,0xffffffff"));
    EXPECT_TRUE(has("mov    r11d,0xffffffff"));
    EXPECT_TRUE(has("mov    r15d,0x7ffffffc"));  // n·4
    EXPECT_TRUE(has("cmp    r8,0x7fffff00"));    // N64 = (n div 64)·256
}

// ---- Choice by host features --------------------------------------------------------

TEST(MatmulChoice, KernelsFollowTheFeatureRecord) {
    const struct {
        RuntimeFeatures f;
        bool square, avx2;
        ISALevel isa;
    } rows[] = {
        {kNone, false, false, ISALevel::SSE},
        {kAvx2NoFma, false, false, ISALevel::AVX2},  // AVX2 without FMA: the scalar kernel, the host's level
        {{true, false, true, false}, false, false, ISALevel::SSE},
        {kAvx2Fma, false, true, ISALevel::AVX2},
        {kAll, true, true, ISALevel::AVX512},
        {kAvx512NoFma, true, false, ISALevel::AVX512},
    };
    for (const auto &r : rows) {
        const x86_emitter::MatmulChoice c = x86_emitter::matmul_kernel_choice(r.f);
        EXPECT_EQ(c.avx512_square, r.square);
        EXPECT_EQ(c.avx2, r.avx2);
        EXPECT_EQ(c.isa, r.isa);
    }
    // What the host masks leave.
    using phase3_jit::apply_feature_mask;
    EXPECT_EQ(x86_emitter::matmul_kernel_choice(apply_feature_mask(kAll, phase3_jit::kMaskAvx512f)).isa, ISALevel::AVX2);
    EXPECT_EQ(x86_emitter::matmul_kernel_choice(apply_feature_mask(kAll, phase3_jit::kMaskAvx2)).isa, ISALevel::SSE);
    EXPECT_FALSE(x86_emitter::has_avx2_fma(apply_feature_mask(kAll, phase3_jit::kMaskFma)));
}

TEST(MatmulKernelClass, DispatchesTheSquareKernelOnlyFor128Cubed) {
    auto k = x86_emitter::MatmulKernel::build(kAll);
    ASSERT_TRUE(k.ok());
    EXPECT_EQ(k->isa(), ISALevel::AVX512);
    EXPECT_EQ(k->kernel_for(128, 128, 128).m(), 128u);
    const std::string avx2 = tqtest::hex(CompiledKernel::compile_matmul_avx2().code());
    for (const Dims &d : {Dims{128, 128, 127}, Dims{128, 127, 128}, Dims{127, 128, 128}, Dims{0, 128, 128},
                          Dims{2, 3, 4}, Dims{-128, -128, 128}}) {
        EXPECT_EQ(tqtest::hex(k->kernel_for(d.m, d.n, d.k).code()), avx2) << text(d);
    }
    // Without FMA the run-time-sized kernel is the scalar one; without
    // AVX-512F there is no square kernel.
    const std::string scalar = tqtest::hex(CompiledKernel::compile_matmul().code());
    auto no_fma = x86_emitter::MatmulKernel::build(kAvx512NoFma);
    ASSERT_TRUE(no_fma.ok());
    EXPECT_EQ(tqtest::hex(no_fma->kernel_for(5, 6, 7).code()), scalar);
    auto avx2_only = x86_emitter::MatmulKernel::build(kAvx2Fma);
    ASSERT_TRUE(avx2_only.ok());
    EXPECT_EQ(avx2_only->isa(), ISALevel::AVX2);
    EXPECT_EQ(tqtest::hex(avx2_only->kernel_for(128, 128, 128).code()), avx2);
    auto sse = x86_emitter::MatmulKernel::build(kNone);
    ASSERT_TRUE(sse.ok());
    EXPECT_EQ(sse->isa(), ISALevel::SSE);
    EXPECT_EQ(tqtest::hex(sse->kernel_for(128, 128, 128).code()), scalar);
}

TEST(MatmulKernelClass, HostKernelComputesEverySize) {
    auto k = x86_emitter::MatmulKernel::build(host());
    ASSERT_TRUE(k.ok());
    for (const Dims &d : {Dims{128, 128, 128}, Dims{2, 3, 4}, Dims{130, 7, 9}, Dims{0, 128, 128}, Dims{128, -1, 128}}) {
        Problem pr(d, 3);
        EXPECT_EQ(k->execute_raw(uint64_t(pr.a.data()), uint64_t(pr.b.data()), uint64_t(pr.c.data()), d.m, d.n, d.k),
                  0);
        pr.expect_product("MatmulKernel " + text(d));
    }
}

TEST(MatmulKernelClass, RefusalsComeInTheirOrder) {
    using x86_emitter::AVX2MatmulKernel;
    using x86_emitter::AVX512MatmulKernel;
    using x86_emitter::FusedMatMulBiasReLUKernel;
    const uint64_t mk = x86_emitter::kAvx512MatmulMaxMK, nn = x86_emitter::kAvx512MatmulMaxN;
    EXPECT_EQ(AVX2MatmulKernel::build(kAvx2NoFma).error(), MatmulRefusal::NoAvx2Fma);
    EXPECT_EQ(AVX2MatmulKernel::build({true, false, true, false}).error(), MatmulRefusal::NoAvx2Fma);
    EXPECT_TRUE(AVX2MatmulKernel::build(kAvx2Fma).ok());
    EXPECT_EQ(FusedMatMulBiasReLUKernel::build(kAvx512NoFma).error(), MatmulRefusal::NoAvx2Fma);
    EXPECT_TRUE(FusedMatMulBiasReLUKernel::build(kAvx2Fma).ok());
    // Zero, then the limits, then the host.
    const struct {
        uint64_t m, n, k;
        RuntimeFeatures f;
        MatmulRefusal want;
    } rows[] = {
        {0, 1, 1, kNone, MatmulRefusal::ZeroSize},         {1, 0, mk, kNone, MatmulRefusal::ZeroSize},
        {1, 1, 0, kAll, MatmulRefusal::ZeroSize},          {mk, 1, 1, kNone, MatmulRefusal::SizeLimits},
        {1, nn, 1, kAll, MatmulRefusal::SizeLimits},       {1, 1, mk, kAll, MatmulRefusal::SizeLimits},
        {mk - 1, nn - 1, mk - 1, kAvx2Fma, MatmulRefusal::NoAvx512},
    };
    for (const auto &r : rows) {
        auto got = AVX512MatmulKernel::build(r.m, r.n, r.k, r.f);
        ASSERT_FALSE(got.ok()) << r.m << " " << r.n << " " << r.k;
        EXPECT_EQ(got.error(), r.want) << r.m << " " << r.n << " " << r.k;
    }
    auto ok = AVX512MatmulKernel::build(2, 3, 4, kAll);  // building needs no host support
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(ok->m() * 100 + ok->n() * 10 + ok->k(), 234u);
    EXPECT_STREQ(x86_emitter::matmul_refusal_text(MatmulRefusal::SizeLimits),
                 "M and K must be below 2^32 and N below 2^29");
}

TEST(MatmulKernelClass, FailedMappingsAreRefused) {
    namespace at = phase3_jit::arena_testing;
    for (const auto fault : {at::StandaloneFault::Map, at::StandaloneFault::Protect}) {
        at::set_standalone_fault(fault);
        const bool matmul = !x86_emitter::MatmulKernel::build(kAll).ok();
        const bool scalar = !x86_emitter::MatmulKernel::build(kNone).ok();
        const bool avx2 = !x86_emitter::AVX2MatmulKernel::build(kAll).ok();
        const bool avx512 = !x86_emitter::AVX512MatmulKernel::build(4, 4, 4, kAll).ok();
        const bool fused = !x86_emitter::FusedMatMulBiasReLUKernel::build(kAll).ok();
        at::set_standalone_fault(at::StandaloneFault::None);
        EXPECT_TRUE(matmul && scalar && avx2 && avx512 && fused);
    }
    EXPECT_EQ(x86_emitter::AVX512MatmulKernel::build(4, 4, 4, kNone).error(), MatmulRefusal::NoAvx512);
}

TEST(FusedKernelClass, NonPositiveSizesNeverReachTheKernel) {
    if (!x86_emitter::has_avx2_fma(host())) GTEST_SKIP() << "this host lacks AVX2 with FMA";
    auto k = x86_emitter::FusedMatMulBiasReLUKernel::build(host());
    ASSERT_TRUE(k.ok());
    // (-1000)·(-1000) floats would be cleared through C: every buffer here is
    // empty, at a guard page.
    for (const Dims &d : {Dims{-1000, -1000, 1}, Dims{-1, 5, 3}, Dims{4, 0, 3}, Dims{0, 0, 0}}) {
        Guarded none(0);
        const auto p = uint64_t(none.data());
        EXPECT_EQ(k->execute_raw(p, p, p, p, d.m, d.n, d.k), 0) << text(d);
    }
    const Dims d{3, 21, 4};
    Problem pr(d, 9);
    EXPECT_EQ(k->execute_raw(uint64_t(pr.a.data()), uint64_t(pr.b.data()), uint64_t(pr.c.data()),
                             uint64_t(pr.bias.data()), d.m, d.n, d.k),
              0);
    pr.expect_c([&](int64_t i, int64_t j) { return fused_want(pr, i, j); }, "class");
}

TEST(MatmulKernelClass, KernelsRunOnAnyThread) {
    auto k = x86_emitter::MatmulKernel::build(host());
    ASSERT_TRUE(k.ok());
    const Dims d{5, 37, 6};
    Problem pr(d, 21);
    int64_t r = -2;
    std::thread t([&] {
        r = k->execute_raw(uint64_t(pr.a.data()), uint64_t(pr.b.data()), uint64_t(pr.c.data()), d.m, d.n, d.k);
    });
    t.join();
    EXPECT_EQ(r, 0);
    pr.expect_product("another thread");
}

}  // namespace
