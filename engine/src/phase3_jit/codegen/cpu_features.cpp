#include "phase3_jit/codegen/cpu_features.hpp"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace phase3_jit {

namespace {

// ---- CPUID bits ----

// Leaf 1, ECX.
constexpr uint32_t kL1Fma = 1u << 12;
constexpr uint32_t kL1Sse42 = 1u << 20;
constexpr uint32_t kL1Popcnt = 1u << 23;
constexpr uint32_t kL1Xsave = 1u << 26;
constexpr uint32_t kL1Osxsave = 1u << 27;
constexpr uint32_t kL1Avx = 1u << 28;
// Leaf 7 subleaf 0, EBX.
constexpr uint32_t kL7Bmi1 = 1u << 3;
constexpr uint32_t kL7Avx2 = 1u << 5;
constexpr uint32_t kL7Bmi2 = 1u << 8;
constexpr uint32_t kL7Avx512f = 1u << 16;
constexpr uint32_t kL7Adx = 1u << 19;
// Leaf 0x80000001, ECX.
constexpr uint32_t kE1Lzcnt = 1u << 5;
// XCR0: SSE and YMM state; opmask, ZMM0-15 upper halves and ZMM16-31.
constexpr uint64_t kXcr0Avx = 0x06;
constexpr uint64_t kXcr0Avx512 = 0xE0;

struct Regs {
    uint32_t eax, ebx, ecx, edx;
};

Regs cpuid(uint32_t leaf, uint32_t subleaf) {
    Regs r;
    asm volatile("cpuid" : "=a"(r.eax), "=b"(r.ebx), "=c"(r.ecx), "=d"(r.edx) : "a"(leaf), "c"(subleaf));
    return r;
}

// Only valid when CPUID reports OSXSAVE; XGETBV faults otherwise.
uint64_t xgetbv0() {
    uint32_t lo, hi;
    asm volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0u));
    return (uint64_t{hi} << 32) | lo;
}

bool plausible_line(uint32_t bytes) { return bytes >= 16 && bytes <= 256 && (bytes & (bytes - 1)) == 0; }

// The OS saves YMM state (and the CPU can tell us so).
bool os_saves_avx(const CpuidSnapshot &s) {
    return (s.leaf1_ecx & kL1Xsave) && (s.leaf1_ecx & kL1Osxsave) && (s.xcr0 & kXcr0Avx) == kXcr0Avx;
}

bool os_saves_avx512(const CpuidSnapshot &s) {
    return os_saves_avx(s) && (s.xcr0 & kXcr0Avx512) == kXcr0Avx512;
}

}  // namespace

CpuidSnapshot read_cpuid_snapshot() {
    CpuidSnapshot s;
    s.max_basic_leaf = cpuid(0, 0).eax;
    if (s.max_basic_leaf >= 1) s.leaf1_ecx = cpuid(1, 0).ecx;
    if (s.max_basic_leaf >= 4) {
        const Regs r = cpuid(4, 0);
        s.leaf4_eax = r.eax;
        s.leaf4_ebx = r.ebx;
    }
    if (s.max_basic_leaf >= 7) s.leaf7_ebx = cpuid(7, 0).ebx;
    const uint32_t max_ext = cpuid(0x80000000u, 0).eax;
    // Processors without extended leaves echo something below 0x80000000.
    s.max_ext_leaf = max_ext >= 0x80000000u ? max_ext : 0;
    if (s.max_ext_leaf >= 0x80000001u) s.ext1_ecx = cpuid(0x80000001u, 0).ecx;
    if (s.max_ext_leaf >= 0x80000006u) s.ext6_ecx = cpuid(0x80000006u, 0).ecx;
    if ((s.leaf1_ecx & kL1Xsave) && (s.leaf1_ecx & kL1Osxsave)) s.xcr0 = xgetbv0();
    return s;
}

uint32_t decode_cache_line(const CpuidSnapshot &s) {
    if (s.max_ext_leaf >= 0x80000006u) {
        const uint32_t l2_line = s.ext6_ecx & 0xff;
        if (plausible_line(l2_line)) return l2_line;
    }
    // Leaf 4 subleaf 0: EAX[4:0] is the cache type, 0 meaning "no cache here".
    if (s.max_basic_leaf >= 4 && (s.leaf4_eax & 0x1f) != 0) {
        const uint32_t line = (s.leaf4_ebx & 0xfff) + 1;
        if (plausible_line(line)) return line;
    }
    return 64;
}

CpuFeatures decode_cpu_features(const CpuidSnapshot &s) {
    const bool avx_os = os_saves_avx(s);
    CpuFeatures f{};
    f.cache_line = decode_cache_line(s);
    f.l1d_kb = 32;
    f.sse42 = s.leaf1_ecx & kL1Sse42;
    f.avx = avx_os && (s.leaf1_ecx & kL1Avx);
    f.avx2 = avx_os && (s.leaf7_ebx & kL7Avx2);
    f.bmi1 = s.leaf7_ebx & kL7Bmi1;
    f.bmi2 = s.leaf7_ebx & kL7Bmi2;
    f.popcnt = s.leaf1_ecx & kL1Popcnt;
    f.lzcnt = s.ext1_ecx & kE1Lzcnt;
    f.adx = s.leaf7_ebx & kL7Adx;
    f.avx512f = os_saves_avx512(s) && (s.leaf7_ebx & kL7Avx512f);
    return f;
}

RuntimeFeatures decode_runtime_features(const CpuidSnapshot &s) {
    const bool avx_os = os_saves_avx(s);
    RuntimeFeatures f{};
    f.avx = avx_os && (s.leaf1_ecx & kL1Avx);
    f.avx2 = avx_os && (s.leaf7_ebx & kL7Avx2);
    f.fma = avx_os && (s.leaf1_ecx & kL1Fma);
    f.avx512f = os_saves_avx512(s) && (s.leaf7_ebx & kL7Avx512f);
    return f;
}

// ---- Feature mask ----

namespace {

struct MaskName {
    std::string_view name;
    uint32_t bit;
};
constexpr MaskName kMaskNames[] = {
    {"avx", kMaskAvx}, {"avx2", kMaskAvx2}, {"fma", kMaskFma}, {"avx512f", kMaskAvx512f}};

// A mask with the dependents of every masked feature added.
uint32_t close_mask(uint32_t mask) {
    if (mask & kMaskAvx) mask |= kMaskAvx2 | kMaskFma | kMaskAvx512f;
    if (mask & kMaskAvx2) mask |= kMaskAvx512f;
    return mask;
}

// The process-level mask, frozen by the first build of either record.
struct ProcessMask {
    std::mutex mu;
    uint32_t mask = 0;
    bool frozen = false;
};

ProcessMask &process_mask() {
    static ProcessMask *m = new ProcessMask;  // never torn down: records may be built during exit
    return *m;
}

uint32_t freeze_process_mask() {
    ProcessMask &m = process_mask();
    std::lock_guard lock(m.mu);
    m.frozen = true;
    return m.mask;
}

}  // namespace

std::optional<uint32_t> parse_feature_mask(std::string_view names) {
    uint32_t mask = 0;
    while (!names.empty()) {
        const size_t comma = names.find(',');
        const std::string_view name = names.substr(0, comma);
        const MaskName *hit = nullptr;
        for (const MaskName &m : kMaskNames)
            if (m.name == name) hit = &m;
        if (!hit) return std::nullopt;
        mask |= hit->bit;
        if (comma == std::string_view::npos) break;
        names.remove_prefix(comma + 1);
        if (names.empty()) return std::nullopt;  // a trailing comma names nothing
    }
    return mask;
}

namespace {

// Both records name their vector features alike; only the runtime one has FMA.
template <class Record>
Record clear_masked(Record f, uint32_t mask) {
    mask = close_mask(mask);
    f.avx = f.avx && !(mask & kMaskAvx);
    f.avx2 = f.avx2 && !(mask & kMaskAvx2);
    if constexpr (requires { f.fma; }) f.fma = f.fma && !(mask & kMaskFma);
    f.avx512f = f.avx512f && !(mask & kMaskAvx512f);
    return f;
}

}  // namespace

RuntimeFeatures apply_feature_mask(RuntimeFeatures f, uint32_t mask) { return clear_masked(f, mask); }
CpuFeatures apply_feature_mask(CpuFeatures f, uint32_t mask) { return clear_masked(f, mask); }

bool set_process_feature_mask(uint32_t mask) {
    ProcessMask &m = process_mask();
    std::lock_guard lock(m.mu);
    if (m.frozen) return false;
    m.mask = mask;
    return true;
}

const CpuFeatures &cpu_features() {
    static const CpuFeatures features =
        apply_feature_mask(decode_cpu_features(read_cpuid_snapshot()), freeze_process_mask());
    return features;
}

const RuntimeFeatures &runtime_features() {
    static const RuntimeFeatures features =
        apply_feature_mask(decode_runtime_features(read_cpuid_snapshot()), freeze_process_mask());
    return features;
}

// ---- Usable CPU count ----

namespace {

std::string_view trim(std::string_view t) {
    const auto ws = " \t\r\n";
    const size_t b = t.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    return t.substr(b, t.find_last_not_of(ws) - b + 1);
}

std::optional<int64_t> parse_i64(std::string_view t) {
    t = trim(t);
    int64_t v = 0;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
    return v;
}

std::optional<uint32_t> limit_of(int64_t quota, int64_t period) {
    if (quota <= 0 || period <= 0) return std::nullopt;
    const uint64_t cpus = (static_cast<uint64_t>(quota) + static_cast<uint64_t>(period) - 1) /
                          static_cast<uint64_t>(period);
    return static_cast<uint32_t>(
        std::clamp<uint64_t>(cpus, 1, std::numeric_limits<uint32_t>::max()));
}

std::optional<std::string> read_file(const std::string &path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Directories from `base + path` up to `base`, innermost first. A path that
// does not lie under this mount (other namespaces) still ends at `base`.
std::vector<std::string> cgroup_dirs(const std::string &base, std::string_view path) {
    std::vector<std::string> dirs;
    std::string p(trim(path));
    while (!p.empty() && p != "/") {
        dirs.push_back(base + p);
        const size_t slash = p.find_last_of('/');
        p = slash == std::string::npos ? std::string() : p.substr(0, slash);
    }
    dirs.push_back(base);
    return dirs;
}

std::optional<uint32_t> tighter(std::optional<uint32_t> a, std::optional<uint32_t> b) {
    if (!a) return b;
    if (!b) return a;
    return std::min(*a, *b);
}

// The tightest CPU quota on the path of this process's cgroup, v2 first.
std::optional<uint32_t> cgroup_cpu_limit() {
    const auto self = read_file("/proc/self/cgroup");
    if (!self) return std::nullopt;
    std::optional<std::string> v2_path, v1_path;
    std::istringstream lines(*self);
    for (std::string line; std::getline(lines, line);) {
        // "id:controllers:path"
        const size_t c1 = line.find(':');
        const size_t c2 = c1 == std::string::npos ? c1 : line.find(':', c1 + 1);
        if (c2 == std::string::npos) continue;
        const std::string id = line.substr(0, c1), ctrls = line.substr(c1 + 1, c2 - c1 - 1);
        const std::string path = line.substr(c2 + 1);
        if (id == "0" && ctrls.empty()) {
            v2_path = path;
            continue;
        }
        std::istringstream names(ctrls);
        for (std::string name; std::getline(names, name, ',');)
            if (name == "cpu") v1_path = path;
    }
    std::optional<uint32_t> limit;
    if (v2_path) {
        for (const auto &dir : cgroup_dirs("/sys/fs/cgroup", *v2_path))
            if (const auto text = read_file(dir + "/cpu.max")) limit = tighter(limit, cgroup_v2_cpu_limit(*text));
    }
    if (!limit && v1_path) {
        for (const std::string base : {"/sys/fs/cgroup/cpu", "/sys/fs/cgroup/cpu,cpuacct"}) {
            for (const auto &dir : cgroup_dirs(base, *v1_path)) {
                const auto quota = read_file(dir + "/cpu.cfs_quota_us");
                const auto period = read_file(dir + "/cpu.cfs_period_us");
                if (quota && period) limit = tighter(limit, cgroup_v1_cpu_limit(*quota, *period));
            }
            if (limit) break;
        }
    }
    return limit;
}

uint32_t affinity_count() {
    // The mask may be larger than the default cpu_set_t on very large machines.
    for (int ncpus = CPU_SETSIZE; ncpus <= (1 << 20); ncpus *= 2) {
        cpu_set_t *set = CPU_ALLOC(ncpus);
        if (!set) return 0;
        const size_t size = CPU_ALLOC_SIZE(ncpus);
        CPU_ZERO_S(size, set);
        if (sched_getaffinity(0, size, set) == 0) {
            const int n = CPU_COUNT_S(size, set);
            CPU_FREE(set);
            return n > 0 ? static_cast<uint32_t>(n) : 0;
        }
        const int e = errno;
        CPU_FREE(set);
        if (e != EINVAL) return 0;
    }
    return 0;
}

}  // namespace

std::optional<uint32_t> cgroup_v2_cpu_limit(std::string_view cpu_max) {
    cpu_max = trim(cpu_max);
    const size_t sp = cpu_max.find_first_of(" \t");
    if (sp == std::string_view::npos) return std::nullopt;
    const std::string_view quota = cpu_max.substr(0, sp);
    if (quota == "max") return std::nullopt;
    const auto q = parse_i64(quota), p = parse_i64(cpu_max.substr(sp + 1));
    if (!q || !p) return std::nullopt;
    return limit_of(*q, *p);
}

std::optional<uint32_t> cgroup_v1_cpu_limit(std::string_view quota_us, std::string_view period_us) {
    const auto q = parse_i64(quota_us), p = parse_i64(period_us);
    if (!q || !p) return std::nullopt;
    return limit_of(*q, *p);
}

uint32_t combine_cpu_count(uint32_t affinity, uint32_t online, std::optional<uint32_t> limit) {
    uint32_t n = affinity != 0 ? affinity : online;
    if (limit && (n == 0 || *limit < n)) n = *limit;
    return std::max<uint32_t>(n, 1);
}

uint32_t usable_cpu_count() {
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    const uint32_t online_n =
        online > 0 ? static_cast<uint32_t>(std::min<long>(online, std::numeric_limits<uint32_t>::max())) : 0;
    return combine_cpu_count(affinity_count(), online_n, cgroup_cpu_limit());
}

}  // namespace phase3_jit
