// The process-wide worker pool (worker_pool.hpp) on one oneTBB task arena.
#include "phase3_jit/runtime/worker_pool.hpp"

#include <pthread.h>

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/info.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/partitioner.h>
#include <oneapi/tbb/task_arena.h>

#include "phase3_jit/codegen/cpu_features.hpp"

namespace phase3_jit {

namespace {

// The pool; null until the first parallel loop of this process (or of a
// parent it was forked from). Never freed (see the header).
std::atomic<oneapi::tbb::task_arena *> g_arena{nullptr};

// Set in a forked child whose parent had created the pool: the arena's
// workers stayed in the parent, so this process runs loops alone.
std::atomic<bool> g_inherited{false};

void on_fork_child() {
    if (g_arena.load(std::memory_order_relaxed)) g_inherited.store(true, std::memory_order_relaxed);
}

oneapi::tbb::task_arena *pool() {
    static std::once_flag once;
    std::call_once(once, [] {
        ::pthread_atfork(nullptr, nullptr, on_fork_child);
        const uint32_t size =
            resolve_pool_size(std::getenv("RAYON_NUM_THREADS"), std::getenv("RAYON_RS_NUM_CPUS"), usable_cpu_count());
        // oneTBB keeps at most (its default concurrency - 1) workers for all
        // arenas together; a larger pool asks for more, for the life of the
        // process.
        if (size > static_cast<uint32_t>(oneapi::tbb::info::default_concurrency()))
            new oneapi::tbb::global_control(oneapi::tbb::global_control::max_allowed_parallelism, size);
        // The calling thread takes the one slot reserved for it: size - 1
        // workers join it.
        g_arena.store(new oneapi::tbb::task_arena(static_cast<int>(size), 1), std::memory_order_release);
    });
    return g_arena.load(std::memory_order_acquire);
}

bool inherited() { return g_inherited.load(std::memory_order_relaxed); }

// Set on a thread while it runs a body of a loop.
thread_local bool t_in_body = false;

struct InBody {
    InBody() { t_in_body = true; }
    ~InBody() { t_in_body = false; }
};

}  // namespace

std::optional<uint32_t> parse_pool_size(const char *text) {
    if (!text) return std::nullopt;
    const char *first = text + (text[0] == '+' ? 1 : 0);
    const char *last = text + std::strlen(text);
    if (first == last || *first < '0' || *first > '9') return std::nullopt;
    uint64_t v = 0;
    const auto [end, ec] = std::from_chars(first, last, v);
    if (end != last) return std::nullopt;  // trailing text
    if (ec == std::errc::result_out_of_range) return kMaxPoolSize;
    if (ec != std::errc{} || v == 0) return std::nullopt;
    return v > kMaxPoolSize ? kMaxPoolSize : static_cast<uint32_t>(v);
}

uint32_t resolve_pool_size(const char *num_threads, const char *rs_num_cpus, uint32_t usable_cpus) {
    if (auto n = parse_pool_size(num_threads)) return *n;
    if (auto n = parse_pool_size(rs_num_cpus)) return *n;
    return usable_cpus == 0 ? 1 : usable_cpus;
}

uint32_t worker_pool_concurrency() {
    oneapi::tbb::task_arena *arena = pool();
    if (inherited()) return 1;
    return static_cast<uint32_t>(arena->max_concurrency());
}

void parallel_for(size_t count, const std::function<void(size_t)> &body) {
    if (count == 0) return;
    oneapi::tbb::task_arena *arena = pool();
    if (inherited() || count == 1 || t_in_body || arena->max_concurrency() == 1) {
        for (size_t i = 0; i < count; ++i) body(i);
        return;
    }
    // One index per task: the loops hand out coarse pieces of work (a
    // thread's share of the tiles, a row), and idle threads steal whole
    // indexes. Isolated, so that a calling thread waiting for its loop does
    // not take up the indexes of another thread's loop meanwhile.
    arena->execute([&] {
        oneapi::tbb::this_task_arena::isolate([&] {
            oneapi::tbb::parallel_for(
                oneapi::tbb::blocked_range<size_t>(0, count, 1),
                [&](const oneapi::tbb::blocked_range<size_t> &r) {
                    const InBody in_body;
                    for (size_t i = r.begin(); i != r.end(); ++i) body(i);
                },
                oneapi::tbb::simple_partitioner());
        });
    });
}

}  // namespace phase3_jit
