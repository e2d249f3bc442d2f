// The process-wide worker pool (worker_pool.hpp): worker threads that take
// the indexes of one loop at a time beside the calling thread.
//
// A loop is published as the current job and a generation count is bumped;
// workers waiting for the next generation spin on it for a while after each
// loop (kSpin), so that loops called back to back are joined at once, then
// sleep on it (a futex wait, woken by the next loop). Every thread in the
// loop claims indexes from one counter until none is left. The calling
// thread waits until every index has finished, withdraws the job and waits
// until no worker still holds it, so a job lives on the caller's stack.
// One loop runs at a time: a second calling thread waits for the first, and
// a loop started inside a body runs on its own thread alone.
#include "phase3_jit/runtime/worker_pool.hpp"

#include <immintrin.h>
#include <pthread.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "phase3_jit/codegen/cpu_features.hpp"

namespace phase3_jit {

namespace {

// How long an idle worker keeps watching for the next loop before it
// sleeps.
constexpr auto kSpin = std::chrono::microseconds(200);

struct Job {
    const std::function<void(size_t)> *body;
    size_t count;
    std::atomic<size_t> next{0}, finished{0};
    std::atomic<bool> failed{false};
    std::exception_ptr error;  // the first body's exception, once `failed`
};

// Runs indexes of `job` until none is left; a body's exception cancels the
// indexes not yet started (they finish without running).
void work(Job &job) {
    for (size_t i; (i = job.next.fetch_add(1, std::memory_order_relaxed)) < job.count;) {
        if (!job.failed.load(std::memory_order_relaxed)) {
            try {
                (*job.body)(i);
            } catch (...) {
                if (!job.failed.exchange(true, std::memory_order_acq_rel)) job.error = std::current_exception();
            }
        }
        job.finished.fetch_add(1, std::memory_order_release);
    }
}

// Set on a thread while it runs a loop's bodies.
thread_local bool t_in_loop = false;

class Pool {
public:
    explicit Pool(uint32_t size) : size_(size) {}
    uint32_t size() const { return size_; }

    void run(size_t count, const std::function<void(size_t)> &body) {
        std::lock_guard lock(submit_);
        add_workers(std::min<size_t>(count, size_) - 1);
        Job job;
        job.body = &body;
        job.count = count;
        job_.store(&job, std::memory_order_seq_cst);
        generation_.fetch_add(1, std::memory_order_seq_cst);
        generation_.notify_all();
        t_in_loop = true;
        work(job);
        t_in_loop = false;
        for (int spins = 0; job.finished.load(std::memory_order_acquire) != count; ++spins) pause(spins);
        // No worker may still hold the job when it goes out of scope.
        job_.store(nullptr, std::memory_order_seq_cst);
        for (int spins = 0; holders_.load(std::memory_order_seq_cst) != 0; ++spins) pause(spins);
        if (job.failed.load(std::memory_order_acquire)) std::rethrow_exception(job.error);
    }

private:
    static void pause(int spins) {
        if (spins < 4096)
            _mm_pause();
        else
            std::this_thread::yield();
    }

    // Starts workers until there are `wanted` (at most size - 1); a thread
    // the system refuses leaves the pool smaller.
    void add_workers(size_t wanted) {
        while (workers_ < wanted) {
            try {
                std::thread(&Pool::worker, this, generation_.load(std::memory_order_seq_cst)).detach();
            } catch (const std::system_error &) {
                return;
            }
            ++workers_;
        }
    }

    void worker(uint32_t seen) {
        t_in_loop = true;
        for (;;) {
            uint32_t now = generation_.load(std::memory_order_acquire);
            const auto until = std::chrono::steady_clock::now() + kSpin;
            for (int spins = 0; now == seen; ++spins) {
                _mm_pause();
                if (spins % 64 == 63 && std::chrono::steady_clock::now() > until) {
                    generation_.wait(seen, std::memory_order_acquire);
                }
                now = generation_.load(std::memory_order_acquire);
            }
            seen = now;
            holders_.fetch_add(1, std::memory_order_seq_cst);
            if (Job *job = job_.load(std::memory_order_seq_cst)) work(*job);
            holders_.fetch_sub(1, std::memory_order_release);
        }
    }

    const uint32_t size_;
    std::mutex submit_;
    size_t workers_ = 0;  // under submit_
    std::atomic<uint32_t> generation_{0};
    std::atomic<Job *> job_{nullptr};
    std::atomic<uint32_t> holders_{0};
};

// The pool; null until the first parallel loop of this process (or of a
// parent it was forked from). Never freed (see the header).
std::atomic<Pool *> g_pool{nullptr};

// Set in a forked child whose parent had created the pool: its workers
// stayed in the parent, so this process runs loops alone.
std::atomic<bool> g_inherited{false};

void on_fork_child() {
    if (g_pool.load(std::memory_order_relaxed)) g_inherited.store(true, std::memory_order_relaxed);
}

Pool *pool() {
    static std::once_flag once;
    std::call_once(once, [] {
        ::pthread_atfork(nullptr, nullptr, on_fork_child);
        g_pool.store(new Pool(resolve_pool_size(std::getenv("RAYON_NUM_THREADS"), std::getenv("RAYON_RS_NUM_CPUS"),
                                                usable_cpu_count())),
                     std::memory_order_release);
    });
    return g_pool.load(std::memory_order_acquire);
}

bool inherited() { return g_inherited.load(std::memory_order_relaxed); }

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
    Pool *p = pool();
    if (inherited()) return 1;
    return p->size();
}

void parallel_for(size_t count, const std::function<void(size_t)> &body) {
    if (count == 0) return;
    Pool *p = pool();
    if (inherited() || count == 1 || p->size() == 1 || t_in_loop) {
        for (size_t i = 0; i < count; ++i) body(i);
        return;
    }
    p->run(count, body);
}

}  // namespace phase3_jit
