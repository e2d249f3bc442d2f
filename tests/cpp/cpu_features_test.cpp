// CPU feature decoding from fed register values, the host record against the
// compiler's own run-time detection, and the usable CPU count.
#include <gtest/gtest.h>
#include <sched.h>

#include <optional>
#include <thread>
#include <vector>

#include "phase3_jit/codegen/cpu_features.hpp"

namespace {

using phase3_jit::CpuidSnapshot;

// Leaf 4 EAX with cache type 1 (data cache).
constexpr uint32_t kDataCache = 1;

TEST(CpuFeatures, CacheLineDecoding) {
    const struct {
        const char *what;
        CpuidSnapshot s;
        uint32_t line;
    } rows[] = {
        {"L2 line from 0x80000006", {.max_basic_leaf = 0x16, .max_ext_leaf = 0x80000008, .ext6_ecx = 0x02006140}, 64},
        {"L2 line 128", {.max_basic_leaf = 0x16, .max_ext_leaf = 0x80000008, .ext6_ecx = 0x00000080}, 128},
        {"leaf 4 when 0x80000006 is 0",
         {.max_basic_leaf = 0x16, .max_ext_leaf = 0x80000008, .leaf4_eax = kDataCache, .leaf4_ebx = 127},
         128},
        {"leaf 4 all zeros (no cache described)",
         {.max_basic_leaf = 0x10, .max_ext_leaf = 0x80000020}, 64},
        {"leaf 4 line field 256 or more",
         {.max_basic_leaf = 0x16, .max_ext_leaf = 0x80000008, .leaf4_eax = kDataCache, .leaf4_ebx = 0x3ff},
         64},
        {"leaf 4 beyond the basic leaves",
         {.max_basic_leaf = 2, .max_ext_leaf = 0x80000008, .leaf4_eax = kDataCache, .leaf4_ebx = 63}, 64},
        {"0x80000006 beyond the extended leaves",
         {.max_basic_leaf = 0x16, .max_ext_leaf = 0x80000004, .ext6_ecx = 0x80}, 64},
        {"0x80000006 ECX nonzero but line byte 0, leaf 4 used",
         {.max_basic_leaf = 0x16, .max_ext_leaf = 0x80000008, .leaf4_eax = kDataCache, .leaf4_ebx = 31,
          .ext6_ecx = 0x02006100},
         32},
        {"implausible L2 line byte (not a power of two)",
         {.max_basic_leaf = 0x16, .max_ext_leaf = 0x80000008, .ext6_ecx = 0x3}, 64},
        {"nothing at all", {}, 64},
    };
    for (const auto &r : rows) EXPECT_EQ(phase3_jit::decode_cache_line(r.s), r.line) << r.what;
}

// Leaf 1 ECX: FMA 12, SSE4.2 20, POPCNT 23, XSAVE 26, OSXSAVE 27, AVX 28.
// Leaf 7 EBX: BMI1 3, AVX2 5, BMI2 8, AVX512F 16, ADX 19.
constexpr uint32_t kLeaf1All = (1u << 12) | (1u << 20) | (1u << 23) | (1u << 26) | (1u << 27) | (1u << 28);
constexpr uint32_t kLeaf7All = (1u << 3) | (1u << 5) | (1u << 8) | (1u << 16) | (1u << 19);

CpuidSnapshot all_bits(uint64_t xcr0) {
    return {.max_basic_leaf = 0xd, .max_ext_leaf = 0x80000008, .leaf1_ecx = kLeaf1All,
            .leaf7_ebx = kLeaf7All, .ext1_ecx = 1u << 5, .xcr0 = xcr0};
}

TEST(CpuFeatures, VectorFeaturesNeedOsSupport) {
    const struct {
        const char *what;
        CpuidSnapshot s;
        bool avx, avx512f;
    } rows[] = {
        {"OS saves everything", all_bits(0xE7), true, true},
        {"OS saves YMM only", all_bits(0x07), true, false},
        {"OS saves ZMM but not opmask", all_bits(0xC7), true, false},
        {"OS saves no YMM", all_bits(0x03), false, false},
        {"OSXSAVE clear", [] {
             auto s = all_bits(0xE7);
             s.leaf1_ecx &= ~(1u << 27);
             return s;
         }(), false, false},
    };
    for (const auto &r : rows) {
        const auto f = phase3_jit::decode_cpu_features(r.s);
        const auto rt = phase3_jit::decode_runtime_features(r.s);
        EXPECT_EQ(f.avx, r.avx) << r.what;
        EXPECT_EQ(f.avx2, r.avx) << r.what;
        EXPECT_EQ(f.avx512f, r.avx512f) << r.what;
        EXPECT_EQ(rt.avx, r.avx) << r.what;
        EXPECT_EQ(rt.avx2, r.avx) << r.what;
        EXPECT_EQ(rt.fma, r.avx) << r.what;
        EXPECT_EQ(rt.avx512f, r.avx512f) << r.what;
        // Scalar extensions do not depend on saved vector state.
        EXPECT_TRUE(f.sse42 && f.popcnt && f.bmi1 && f.bmi2 && f.adx && f.lzcnt) << r.what;
        EXPECT_EQ(f.l1d_kb, 32u);
    }
    const auto none = phase3_jit::decode_cpu_features({.max_basic_leaf = 1});
    EXPECT_FALSE(none.sse42 || none.avx || none.avx2 || none.bmi1 || none.bmi2 || none.popcnt ||
                 none.lzcnt || none.adx || none.avx512f);
}

TEST(CpuFeatures, HostRecordMatchesCompilerDetection) {
    __builtin_cpu_init();
    const auto &f = phase3_jit::CPU_FEATURES.get();
    EXPECT_EQ(f.sse42, bool(__builtin_cpu_supports("sse4.2")));
    EXPECT_EQ(f.popcnt, bool(__builtin_cpu_supports("popcnt")));
    EXPECT_EQ(f.avx, bool(__builtin_cpu_supports("avx")));
    EXPECT_EQ(f.avx2, bool(__builtin_cpu_supports("avx2")));
    EXPECT_EQ(f.bmi1, bool(__builtin_cpu_supports("bmi")));
    EXPECT_EQ(f.bmi2, bool(__builtin_cpu_supports("bmi2")));
    EXPECT_EQ(f.avx512f, bool(__builtin_cpu_supports("avx512f")));
    EXPECT_EQ(phase3_jit::RUNTIME_FEATURES->fma, bool(__builtin_cpu_supports("fma")));
    EXPECT_EQ(phase3_jit::RUNTIME_FEATURES->avx2, f.avx2);
    EXPECT_EQ(phase3_jit::RUNTIME_FEATURES->avx512f, f.avx512f);
    EXPECT_EQ(f.l1d_kb, 32u);
    EXPECT_TRUE(f.cache_line >= 16 && f.cache_line <= 256 && (f.cache_line & (f.cache_line - 1)) == 0);
}

TEST(CpuFeatures, OneRecordForAllThreads) {
    std::vector<const phase3_jit::CpuFeatures *> seen(8);
    std::vector<std::thread> ts;
    for (size_t i = 0; i < seen.size(); ++i) ts.emplace_back([&seen, i] { seen[i] = &phase3_jit::cpu_features(); });
    for (auto &t : ts) t.join();
    for (auto *p : seen) EXPECT_EQ(p, &phase3_jit::CPU_FEATURES.get());
}

// ---- Feature mask ----

TEST(FeatureMask, NamesParse) {
    using phase3_jit::parse_feature_mask;
    EXPECT_EQ(parse_feature_mask(""), 0u);
    EXPECT_EQ(parse_feature_mask("avx2"), uint32_t{phase3_jit::kMaskAvx2});
    EXPECT_EQ(parse_feature_mask("avx,fma,avx512f"),
              uint32_t{phase3_jit::kMaskAvx | phase3_jit::kMaskFma | phase3_jit::kMaskAvx512f});
    for (const char *bad : {"AVX2", "sse", "avx2,", ",avx2", "avx2, fma", "avx2,,fma"})
        EXPECT_EQ(parse_feature_mask(bad), std::nullopt) << bad;
}

TEST(FeatureMask, MaskedFeaturesAndTheirDependentsAreCleared) {
    const phase3_jit::RuntimeFeatures all{true, true, true, true};
    const struct {
        const char *names;
        bool avx, avx2, fma, avx512f;
    } rows[] = {
        {"", true, true, true, true},
        {"avx512f", true, true, true, false},
        {"avx2", true, false, true, false},  // no AVX-512F host without AVX2
        {"fma", true, true, false, true},
        {"avx", false, false, false, false},
    };
    for (const auto &r : rows) {
        const uint32_t mask = *phase3_jit::parse_feature_mask(r.names);
        const auto rt = phase3_jit::apply_feature_mask(all, mask);
        EXPECT_EQ(rt.avx, r.avx) << r.names;
        EXPECT_EQ(rt.avx2, r.avx2) << r.names;
        EXPECT_EQ(rt.fma, r.fma) << r.names;
        EXPECT_EQ(rt.avx512f, r.avx512f) << r.names;
        const auto cf = phase3_jit::apply_feature_mask(phase3_jit::decode_cpu_features(all_bits(0xE7)), mask);
        EXPECT_EQ(cf.avx, r.avx) << r.names;
        EXPECT_EQ(cf.avx2, r.avx2) << r.names;
        EXPECT_EQ(cf.avx512f, r.avx512f) << r.names;
        EXPECT_TRUE(cf.sse42 && cf.bmi2 && cf.popcnt) << r.names;  // scalar features stay
    }
    // A mask never adds what the processor lacks.
    const auto none = phase3_jit::apply_feature_mask(phase3_jit::RuntimeFeatures{}, 0);
    EXPECT_FALSE(none.avx || none.avx2 || none.fma || none.avx512f);
}

TEST(FeatureMask, TooLateOnceTheRecordsExist) {
    (void)phase3_jit::RUNTIME_FEATURES.get();
    EXPECT_FALSE(phase3_jit::set_process_feature_mask(phase3_jit::kMaskAvx));
    EXPECT_EQ(phase3_jit::RUNTIME_FEATURES->avx, bool(__builtin_cpu_supports("avx")));
}

// ---- Usable CPU count ----

TEST(UsableCpus, CgroupQuotaTexts) {
    const struct {
        const char *text;
        std::optional<uint32_t> limit;
    } v2[] = {
        {"max 100000\n", std::nullopt},
        {"150000 100000\n", 2},
        {"100000 100000", 1},
        {"50000 100000\n", 1},
        {"1 100000", 1},
        {"400000 100000", 4},
        {"400001 100000", 5},
        {"  200000   50000  \n", 4},
        {"", std::nullopt},
        {"150000", std::nullopt},
        {"abc 100000", std::nullopt},
        {"150000 0", std::nullopt},
        {"-1 100000", std::nullopt},
    };
    for (const auto &r : v2) EXPECT_EQ(phase3_jit::cgroup_v2_cpu_limit(r.text), r.limit) << '"' << r.text << '"';

    const struct {
        const char *quota, *period;
        std::optional<uint32_t> limit;
    } v1[] = {
        {"-1\n", "100000\n", std::nullopt},
        {"250000\n", "100000\n", 3},
        {"100000", "100000", 1},
        {"20000", "100000", 1},
        {"abc", "100000", std::nullopt},
        {"100000", "0", std::nullopt},
        {"100000", "", std::nullopt},
    };
    for (const auto &r : v1)
        EXPECT_EQ(phase3_jit::cgroup_v1_cpu_limit(r.quota, r.period), r.limit) << r.quota << " / " << r.period;
}

TEST(UsableCpus, Combination) {
    const struct {
        uint32_t affinity, online;
        std::optional<uint32_t> limit;
        uint32_t count;
    } rows[] = {
        {8, 16, std::nullopt, 8}, {0, 16, std::nullopt, 16}, {8, 16, 2, 2},
        {2, 16, 4, 2},            {0, 0, std::nullopt, 1},   {0, 0, 3, 3},
        {0, 6, 4, 4},
    };
    for (const auto &r : rows)
        EXPECT_EQ(phase3_jit::combine_cpu_count(r.affinity, r.online, r.limit), r.count)
            << r.affinity << " " << r.online;
}

TEST(UsableCpus, HostCountWithinAffinity) {
    cpu_set_t set;
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    const uint32_t n = phase3_jit::usable_cpu_count();
    EXPECT_GE(n, 1u);
    EXPECT_LE(n, static_cast<uint32_t>(CPU_COUNT(&set)));
}

}  // namespace
