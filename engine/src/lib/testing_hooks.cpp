// Test hooks of the library, called through ctypes by the Python tests.
// Production code never calls them.
#include <atomic>
#include <chrono>
#include <cstdint>

#include "phase3_jit/codegen/cpu_features.hpp"
#include "phase3_jit/memory/arena_testing.hpp"
#include "phase3_jit/runtime/worker_pool.hpp"
#include "x86_emitter/parallel_matmul.hpp"

// The CPU-feature mask (cpu_features.hpp): 1 applied, 0 too late (a feature
// record was already built), -1 an unknown name.
extern "C" __attribute__((visibility("default"))) int tarquel_testing_mask_cpu_features(const char *names) {
    const auto mask = phase3_jit::parse_feature_mask(names ? names : "");
    if (!mask) return -1;
    return phase3_jit::set_process_feature_mask(*mask) ? 1 : 0;
}

// Makes mappings of their own fail from now on: 0 none, 1 the mapping, 2 the
// switch to read-execute. -1 for another value.
extern "C" __attribute__((visibility("default"))) int tarquel_testing_fail_standalone_mappings(int step) {
    if (step < 0 || step > 2) return -1;
    phase3_jit::arena_testing::set_standalone_fault(static_cast<phase3_jit::arena_testing::StandaloneFault>(step));
    return 0;
}

// The road of the last parallel_matmul or jit_parallel_matmul on the calling
// thread: 0 the AVX-512 kernel, 1 blocked, 2 rows, 3 blocked in 512-bit
// registers, -1 none
// (x86_emitter/parallel_matmul.hpp).
extern "C" __attribute__((visibility("default"))) int tarquel_testing_last_matmul_road() {
    const auto road = x86_emitter::matmul_testing::last_road();
    return road ? static_cast<int>(*road) : -1;
}

// The worker pool's concurrency (creating the pool); 1 in a forked child
// that inherited it.
extern "C" __attribute__((visibility("default"))) int tarquel_testing_worker_pool_size() {
    return static_cast<int>(phase3_jit::worker_pool_concurrency());
}

// A parallel loop of `count` bodies, each busy for `micros` microseconds on
// its thread (no Python): the indexes run. Called through ctypes.CDLL, it
// runs without the interpreter lock, so the process can exit meanwhile.
extern "C" __attribute__((visibility("default"))) uint64_t tarquel_testing_parallel_busy(uint64_t count,
                                                                                          uint64_t micros) {
    std::atomic<uint64_t> ran{0};
    phase3_jit::parallel_for(static_cast<size_t>(count), [&](size_t) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(micros);
        while (std::chrono::steady_clock::now() < until) {
        }
        ran.fetch_add(1, std::memory_order_relaxed);
    });
    return ran.load();
}
