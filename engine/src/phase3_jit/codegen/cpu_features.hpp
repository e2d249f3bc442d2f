// Host CPU features and usable CPU count.
//
// Two process-wide records, both filled once on first use from CPUID and
// XGETBV (executed here, not through a library):
//   CPU_FEATURES      what the code generators choose instruction forms by, and
//                     what jit_compile_info prints;
//   RUNTIME_FEATURES  the small set of flags the host queries report (AVX,
//                     AVX2, FMA, AVX-512F).
// A vector feature counts only when the operating system saves its register
// state (XCR0), so code using it cannot lose its upper halves on a context
// switch.
//
// The raw register values are gathered into a CpuidSnapshot and decoded by
// pure functions, so tests can feed processors this host is not.
//
// The CPU-feature seam, for every choice of code by host features:
//  - a choice (which kernel to build, which instruction forms to emit) is a
//    pure function of a RuntimeFeatures or CpuFeatures value, so tests feed it
//    synthetic records, as they feed the decoders synthetic snapshots;
//  - one process-level mask removes vector features from both records when
//    they are first built; every host query and every choice then sees the
//    masked record. It is set through the test hook the library exports,
//        int tarquel_testing_mask_cpu_features(const char *names)
//    called (from ctypes, say) before anything reads the records: `names` is
//    a comma-separated list of "avx", "avx2", "fma", "avx512f". It returns 1
//    when the mask applies, 0 when a record was already built (nothing
//    changes), -1 for an unknown name. No environment variable or other
//    configuration reaches it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace phase3_jit {

struct CpuFeatures {
    uint32_t cache_line;  // bytes; 64 when CPUID reports nothing plausible
    uint32_t l1d_kb;      // always 32 (not detected)
    bool sse42;
    bool avx;  // CPU support and YMM state saved by the OS
    bool avx2;
    bool bmi1;
    bool bmi2;
    bool popcnt;
    bool lzcnt;
    bool adx;
    bool avx512f;  // CPU support and opmask/ZMM state saved by the OS
};

struct RuntimeFeatures {
    bool avx;
    bool avx2;
    bool fma;
    bool avx512f;
};

// The CPUID/XGETBV values the decoders read. A leaf above the reported
// maximum is left zero; xcr0 is zero unless the OS enabled XSAVE (OSXSAVE).
struct CpuidSnapshot {
    uint32_t max_basic_leaf = 0;
    uint32_t max_ext_leaf = 0;
    uint32_t leaf1_ecx = 0;
    uint32_t leaf4_eax = 0;  // subleaf 0
    uint32_t leaf4_ebx = 0;
    uint32_t leaf7_ebx = 0;  // subleaf 0
    uint32_t ext1_ecx = 0;   // leaf 0x80000001
    uint32_t ext6_ecx = 0;   // leaf 0x80000006
    uint64_t xcr0 = 0;
};

// Executes CPUID (and XGETBV when the OS enabled it) on this processor.
CpuidSnapshot read_cpuid_snapshot();

// Cache-line size: the L2 line size of leaf 0x80000006 ECX[7:0] when it is
// plausible, else the line size of the cache leaf 4 subleaf 0 describes
// (EBX[11:0] + 1) when that leaf exists and describes a cache and the size is
// plausible, else 64. Plausible: a power of two from 16 to 256. (Leaf 4 is all
// zeros on processors that do not implement it, which would read as 1.)
uint32_t decode_cache_line(const CpuidSnapshot &s);

CpuFeatures decode_cpu_features(const CpuidSnapshot &s);
RuntimeFeatures decode_runtime_features(const CpuidSnapshot &s);

// Process-wide records. The first reader runs the detection (under the
// language's one-time initialisation of function-local statics) and applies
// the process-level mask; later readers get the same values without locking.
const CpuFeatures &cpu_features();
const RuntimeFeatures &runtime_features();

// ---- Feature mask ----

// Bits of a feature mask: a set bit removes the feature. Removing a feature
// also removes those built on it (AVX: AVX2, FMA and AVX-512F; AVX2:
// AVX-512F), as no processor has them without it.
enum FeatureMaskBit : uint32_t {
    kMaskAvx = 1u << 0,
    kMaskAvx2 = 1u << 1,
    kMaskFma = 1u << 2,
    kMaskAvx512f = 1u << 3,
};

// A mask from "avx2,avx512f" (names as in FeatureMaskBit, lower case, no
// spaces; empty text masks nothing). Nothing for an unknown name.
std::optional<uint32_t> parse_feature_mask(std::string_view names);

// The records with the masked features (and their dependents) cleared.
RuntimeFeatures apply_feature_mask(RuntimeFeatures f, uint32_t mask);
CpuFeatures apply_feature_mask(CpuFeatures f, uint32_t mask);

// Sets the process-level mask. True when it applies; false when either record
// was already built, which leaves the mask and the records as they were.
bool set_process_feature_mask(uint32_t mask);

// `CPU_FEATURES->avx512f` and `RUNTIME_FEATURES->avx2` read the records above.
struct CpuFeaturesRef {
    const CpuFeatures &get() const { return cpu_features(); }
    const CpuFeatures *operator->() const { return &cpu_features(); }
};
struct RuntimeFeaturesRef {
    const RuntimeFeatures &get() const { return runtime_features(); }
    const RuntimeFeatures *operator->() const { return &runtime_features(); }
};
inline constexpr CpuFeaturesRef CPU_FEATURES{};
inline constexpr RuntimeFeaturesRef RUNTIME_FEATURES{};

// ---- Usable CPU count ----

// CPU limit of a cgroup v2 "cpu.max" text ("quota period" or "max period"):
// ceil(quota / period), at least 1; nothing when unlimited or unreadable.
std::optional<uint32_t> cgroup_v2_cpu_limit(std::string_view cpu_max);

// Same for cgroup v1 cpu.cfs_quota_us / cpu.cfs_period_us texts (quota -1 is
// unlimited).
std::optional<uint32_t> cgroup_v1_cpu_limit(std::string_view quota_us, std::string_view period_us);

// min(affinity or online count, limit), at least 1. `affinity` and `online`
// are 0 when unknown.
uint32_t combine_cpu_count(uint32_t affinity, uint32_t online, std::optional<uint32_t> limit);

// Logical CPUs this process may use: the CPUs in its affinity mask (else the
// online processors), capped by the CPU quota of its cgroup (v2 cpu.max, or
// v1 cpu.cfs_quota_us / cpu.cfs_period_us, the tightest along the path to
// the root), at least 1. Read afresh on every call.
uint32_t usable_cpu_count();

}  // namespace phase3_jit
