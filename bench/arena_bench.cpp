// Placement cost of small kernels in the code arena, against a reference of
// one mmap + copy + mprotect per kernel measured in the same run.
//
//   cmake -S . -B build/bench -G Ninja -DTARQUEL_BUILD_BENCH=ON -DTARQUEL_BUILD_TESTS=OFF
//   cmake --build build/bench --target arena_bench && build/bench/arena_bench [kernels]
//
// Rows: dual (memory file pair: a copy and bookkeeping), single (private
// mapping: the placement then the sealing a compile does right after it),
// reference. Kernel count stays below the process's mapping limit because the
// reference keeps one mapping per kernel.
#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "phase3_jit/memory/arena.hpp"
#include "phase3_jit/memory/arena_testing.hpp"

namespace {

using phase3_jit::ExecMem;
namespace at = phase3_jit::arena_testing;
using Clock = std::chrono::steady_clock;

std::vector<uint8_t> kernel(int i) {
    // mov eax, i; nops; ret -- 32 bytes
    std::vector<uint8_t> c(32, 0x90);
    c[0] = 0xB8;
    std::memcpy(&c[1], &i, 4);
    c.back() = 0xC3;
    return c;
}

double ns_per(Clock::duration d, size_t n) {
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) /
           static_cast<double>(n);
}

// Best of three rounds, each on a fresh arena.
double arena_round(at::Mode mode, const std::vector<std::vector<uint8_t>> &code, bool seal_each) {
    double best = 1e300;
    for (int round = 0; round < 3; ++round) {
        at::Config c = at::production_config();
        c.mode = mode;
        at::set_config(c);
        at::drop_thread_arena();
        std::vector<ExecMem> held;
        held.reserve(code.size());
        auto t0 = Clock::now();
        for (const auto &k : code) {
            held.push_back(ExecMem::place(k));
            if (seal_each) phase3_jit::finalize_arena();
        }
        auto t1 = Clock::now();
        for (size_t i = 0; i < held.size(); i += held.size() / 16 + 1) {
            auto e = held[i].entry();
            if (!e.ok() || reinterpret_cast<int (*)()>(const_cast<uint8_t *>(*e))() != static_cast<int>(i)) {
                std::fprintf(stderr, "kernel %zu gave a wrong result\n", i);
                std::exit(1);
            }
        }
        best = std::min(best, ns_per(t1 - t0, code.size()));
        held.clear();
        at::drop_thread_arena();
    }
    return best;
}

double reference_round(const std::vector<std::vector<uint8_t>> &code) {
    double best = 1e300;
    for (int round = 0; round < 3; ++round) {
        std::vector<void *> maps;
        maps.reserve(code.size());
        auto t0 = Clock::now();
        for (const auto &k : code) {
            void *p = mmap(nullptr, k.size(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (p == MAP_FAILED) {
                std::perror("mmap");
                std::exit(1);
            }
            std::memcpy(p, k.data(), k.size());
            if (mprotect(p, k.size(), PROT_READ | PROT_EXEC) != 0) {
                std::perror("mprotect");
                std::exit(1);
            }
            maps.push_back(p);
        }
        auto t1 = Clock::now();
        for (size_t i = 0; i < maps.size(); ++i) munmap(maps[i], code[i].size());
        best = std::min(best, ns_per(t1 - t0, code.size()));
    }
    return best;
}

}  // namespace

int main(int argc, char **argv) {
    size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 20000;
    if (n == 0 || n > 30000) {
        std::fprintf(stderr, "kernel count must be 1..30000\n");
        return 2;
    }
    std::vector<std::vector<uint8_t>> code;
    for (size_t i = 0; i < n; ++i) code.push_back(kernel(static_cast<int>(i)));

    const double dual = arena_round(at::Mode::Auto, code, false);
    const double single = arena_round(at::Mode::SingleMapped, code, true);
    const double ref = reference_round(code);
    at::set_config(at::production_config());

    std::printf("arena placement, %zu kernels of 32 bytes (best of 3)\n", n);
    std::printf("  %-34s %9.1f ns/kernel  x%.1f vs reference\n", "dual-mapped place", dual, ref / dual);
    std::printf("  %-34s %9.1f ns/kernel  x%.1f vs reference\n", "single-mapped place + seal", single, ref / single);
    std::printf("  %-34s %9.1f ns/kernel\n", "reference mmap+copy+mprotect", ref);
    return 0;
}
