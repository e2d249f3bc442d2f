// Mappings behind the code arena. Every call that makes memory executable
// lives here; nothing maps memory writable and executable at once.
#include "phase3_jit/memory/arena_map.hpp"

#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#ifndef MFD_CLOEXEC
#define MFD_CLOEXEC 0x0001U
#endif
#ifndef PR_SET_VMA
#define PR_SET_VMA 0x53564d41
#define PR_SET_VMA_ANON_NAME 0
#endif

namespace phase3_jit::arena_map {
namespace {

constexpr char kArenaName[] = "vorak_jit_arena";

// memfd_create as the raw system call: older C libraries lack the wrapper.
int arena_memfd() {
    return static_cast<int>(::syscall(SYS_memfd_create, kArenaName, MFD_CLOEXEC));
}

uint8_t *map_anon(uint64_t len, int extra_flags) {
    void *p = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | extra_flags, -1, 0);
    return p == MAP_FAILED ? nullptr : static_cast<uint8_t *>(p);
}

// Names a private mapping in /proc/self/maps ("[anon:vorak_jit_arena]") where
// the kernel supports it; purely diagnostic.
void name_anon(uint8_t *p, uint64_t len) {
    (void)::prctl(PR_SET_VMA, PR_SET_VMA_ANON_NAME, p, len, kArenaName);
}

}  // namespace

std::optional<Region> map_dual(uint64_t len) {
    int fd = arena_memfd();
    if (fd < 0) return std::nullopt;
    if (::ftruncate(fd, static_cast<off_t>(len)) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    void *rw = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (rw == MAP_FAILED) {
        ::close(fd);
        return std::nullopt;
    }
    void *rx = ::mmap(nullptr, len, PROT_READ | PROT_EXEC, MAP_SHARED, fd, 0);
    ::close(fd);  // the mappings keep the file alive
    if (rx == MAP_FAILED) {
        ::munmap(rw, len);
        return std::nullopt;
    }
    return Region{static_cast<uint8_t *>(rw), static_cast<uint8_t *>(rx), len, true};
}

std::optional<Region> map_single(uint64_t len, bool first_region) {
    uint8_t *p = map_anon(len, 0);
    if (!p && first_region) p = map_anon(len, MAP_HUGETLB);
    if (!p && first_region) p = map_anon(len, 0);
    if (!p) return std::nullopt;
    if (first_region) (void)::madvise(p, len, MADV_HUGEPAGE);
    name_anon(p, len);
    return Region{p, p, len, false};
}

void unmap(const Region &r) {
    if (r.rw) ::munmap(r.rw, r.len);
    if (r.dual && r.rx) ::munmap(r.rx, r.len);
}

bool protect_exec(uint8_t *p, uint64_t len) { return ::mprotect(p, len, PROT_READ | PROT_EXEC) == 0; }
bool protect_write(uint8_t *p, uint64_t len) { return ::mprotect(p, len, PROT_READ | PROT_WRITE) == 0; }

namespace {

constexpr uint8_t kFaultMap = 1;
constexpr uint8_t kFaultProtect = 2;

std::atomic<uint8_t> standalone_fault{0};
std::atomic<uint64_t> standalone_mappings{0};
std::atomic<uint64_t> standalone_bytes{0};

}  // namespace

uint8_t *map_standalone(const uint8_t *code, uint64_t n, uint64_t size) {
    const uint8_t fault = standalone_fault.load(std::memory_order_relaxed);
    uint64_t len = round_up(size, kPage);
    uint8_t *p = fault == kFaultMap ? nullptr : map_anon(len, 0);
    if (!p) return nullptr;
    if (n) std::memcpy(p, code, n);
    std::memset(p + n, kTrapByte, len - n);
    if (fault == kFaultProtect || !protect_exec(p, len)) {
        ::munmap(p, len);
        return nullptr;
    }
    standalone_mappings.fetch_add(1, std::memory_order_relaxed);
    standalone_bytes.fetch_add(len, std::memory_order_relaxed);
    return p;
}

void unmap_standalone(uint8_t *p, uint64_t size) {
    if (!p || !size) return;
    const uint64_t len = round_up(size, kPage);
    ::munmap(p, len);
    standalone_mappings.fetch_sub(1, std::memory_order_relaxed);
    standalone_bytes.fetch_sub(len, std::memory_order_relaxed);
}

void set_standalone_fault(uint8_t fault) { standalone_fault.store(fault, std::memory_order_relaxed); }

void standalone_stats(uint64_t &mappings, uint64_t &bytes) {
    mappings = standalone_mappings.load(std::memory_order_relaxed);
    bytes = standalone_bytes.load(std::memory_order_relaxed);
}

}  // namespace phase3_jit::arena_map
