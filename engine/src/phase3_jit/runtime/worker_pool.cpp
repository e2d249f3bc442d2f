// The process-wide worker pool (worker_pool.hpp): threads of the engine's
// own that stay ready for a moment after a loop, then sleep on a futex.
//
// A loop is a record on the calling thread's stack: the body, the count,
// the next index to claim and the number of workers inside it. The caller
// links it into the pool's list of open loops (under the pool's mutex),
// bumps the generation word, wakes one sleeping worker when there is any
// (which wakes the others), and starts claiming indexes at once. A worker that sees the generation
// move takes the mutex, attaches to the first open loop with indexes left
// and claims indexes until none is left, then detaches. When the caller
// finds no index left it unlinks the loop (no worker attaches any more) and
// waits for the attached ones to leave: spinning a little, then asleep on
// the futex of the attached count, which the last one to leave wakes.
//
// Idle workers spin for kReadyFor (kBurstReady when the pause before the
// last loop was longer than that: the spin would end before the next one),
// checking the generation between short
// runs of pause instructions and giving their core to any other runnable
// thread (sched_yield) after each run, then sleep on the generation's futex
// until a caller wakes them.
#include "phase3_jit/runtime/worker_pool.hpp"

#include <immintrin.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>

#include "phase3_jit/codegen/cpu_features.hpp"

namespace phase3_jit {

namespace {

using Clock = std::chrono::steady_clock;

// How long a worker that ran out of work stays ready for the next loop
// before it sleeps.
constexpr auto kReadyFor = std::chrono::milliseconds(kWorkerReadyMs);
// How long they stay ready after a loop that came long after the one
// before: enough for a burst of calls with short pauses between them.
constexpr auto kBurstReady = std::chrono::milliseconds(kWorkerBurstReadyMs);
// How long after a loop that no worker came to the workers are expected not
// to come (see worker_pool_expected).
constexpr auto kUnhelpedFor = std::chrono::milliseconds(50);
// A loop this long that no worker came to tells that they do not come.
constexpr auto kLongLoop = std::chrono::microseconds(100);
// How long a calling thread whose indexes are all taken spins for the
// workers still running theirs before it sleeps (a waker's wake-up puts
// it back on a core ahead of threads that did not sleep).
constexpr auto kCallerSpin = std::chrono::microseconds(50);
// Claims per thread of a loop, about: a loop of many indexes hands them
// out in runs, fewer touches of the shared counter, yet enough claims for
// the threads to finish together.
constexpr size_t kClaimsPerThread = 8;
// A gap between two looks of a spinning thread that means it lost its core.
constexpr auto kPreempted = std::chrono::microseconds(500);
// Pause instructions between two looks at a shared word while spinning.
constexpr int kPausesPerLook = 32;

void futex_wait(std::atomic<uint32_t> &word, uint32_t expected) {
    ::syscall(SYS_futex, reinterpret_cast<uint32_t *>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void futex_wake(std::atomic<uint32_t> &word, int count) {
    ::syscall(SYS_futex, reinterpret_cast<uint32_t *>(&word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

// Spins until ready() or `limit` has passed; true when ready() held. With
// `yield`, the thread offers its core to any other runnable thread between
// runs of pauses (a thread that has nothing to do soon); without, it keeps
// the core (a caller about to return: on a busy machine a yield gives its
// core away for a whole time slice).
// A yielding thread that got its core back only after kPreempted stops
// spinning: the machine has other work for the cores, and a thread that
// sleeps gets one sooner when woken than one that spun its share away.
template <class Ready>
bool spin_until(const Ready &ready, Clock::duration limit, bool yield) {
    Clock::time_point now = Clock::now();
    const Clock::time_point until = now + limit;
    for (;;) {
        for (int i = 0; i < kPausesPerLook; ++i) {
            if (ready()) return true;
            _mm_pause();
        }
        if (yield) ::sched_yield();
        if (ready()) return true;
        const Clock::time_point before = now;
        now = Clock::now();
        if (now >= until || (yield && now - before > kPreempted)) return false;
    }
}

// Set on a thread while it claims and runs a loop's indexes (Loop::work): on
// a worker, and on the calling thread, which works on its own loop too. A
// loop called meanwhile, from inside a body, runs on that thread alone, in
// index order (parallel_for).
thread_local bool t_in_body = false;

struct Loop {
    static constexpr uint32_t kCallerAsleep = 1u << 31;

    const std::function<void(size_t)> *body;
    size_t count;
    size_t grain;  // indexes per claim
    std::atomic<size_t> next{0};
    // Workers attached, with kCallerAsleep while the caller sleeps on it.
    std::atomic<uint32_t> attached{0};
    std::atomic<bool> failed{false};
    bool helped = false;       // a worker attached (under the pool's mutex)
    std::exception_ptr error;  // the first body's exception; written once, under `failed`
    Loop *link = nullptr;      // the pool's list of open loops (under its mutex)

    bool open() const { return !failed.load(std::memory_order_relaxed) && next.load(std::memory_order_relaxed) < count; }

    // Claims and runs indexes until none is left or a body has thrown.
    void work() {
        t_in_body = true;
        while (!failed.load(std::memory_order_relaxed)) {
            size_t i = next.fetch_add(grain, std::memory_order_relaxed);
            if (i >= count) break;
            for (const size_t end = std::min(count, i + grain); i < end && !failed.load(std::memory_order_relaxed);
                 ++i) {
                try {
                    (*body)(i);
                } catch (...) {
                    if (!failed.exchange(true, std::memory_order_acq_rel)) error = std::current_exception();
                }
            }
        }
        t_in_body = false;
    }
};

class Pool {
public:
    explicit Pool(uint32_t size) {
        // Workers take no signals: they belong to the threads that called.
        sigset_t all, old;
        sigfillset(&all);
        ::pthread_sigmask(SIG_SETMASK, &all, &old);
        uint32_t started = 0;
        for (; started + 1 < size; ++started) {
            pthread_t thread;
            if (::pthread_create(&thread, nullptr, &Pool::worker_main, this) != 0) break;
            ::pthread_detach(thread);
        }
        ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
        size_ = started + 1;
    }

    uint32_t size() const { return size_; }

    void run(const std::function<void(size_t)> &body, size_t count) {
        Loop loop;
        loop.body = &body;
        loop.count = count;
        // Loops of many small bodies (the stencil's rows) are claimed a few
        // at a time: some kClaimsPerThread claims per thread.
        loop.grain = std::max<size_t>(1, count / (size_t{size_} * kClaimsPerThread));
        {
            const std::lock_guard lock(mutex_);
            loop.link = open_;
            open_ = &loop;
        }
        const int64_t start = Clock::now().time_since_epoch().count();
        steady_.store(Clock::duration(start - last_end_.load(std::memory_order_relaxed)) <= kReadyFor,
                      std::memory_order_relaxed);
        generation_.fetch_add(1, std::memory_order_seq_cst);
        // One worker woken here (each wake-up costs the waker microseconds,
        // tens on a virtual machine); it wakes the others (serve) while
        // this thread works.
        if (asleep_.load(std::memory_order_seq_cst) != 0) futex_wake(generation_, 1);
        loop.work();
        {
            const std::lock_guard lock(mutex_);
            Loop **at = &open_;
            while (*at != &loop) at = &(*at)->link;
            *at = loop.link;
        }
        const int64_t end = Clock::now().time_since_epoch().count();
        last_end_.store(end, std::memory_order_relaxed);
        // A loop that ended before a worker could have come says nothing.
        if (loop.helped)
            unhelped_at_.store(kNever, std::memory_order_relaxed);
        else if (Clock::duration(end - start) >= kLongLoop)
            unhelped_at_.store(end, std::memory_order_relaxed);
        // No worker attaches any more: wait for those attached to leave.
        const auto left = [&] { return loop.attached.load(std::memory_order_acquire) == 0; };
        if (!spin_until(left, kCallerSpin, false)) {
            for (uint32_t n = loop.attached.load(std::memory_order_acquire); (n & ~Loop::kCallerAsleep) != 0;
                 n = loop.attached.load(std::memory_order_acquire)) {
                if (!(n & Loop::kCallerAsleep) &&
                    !loop.attached.compare_exchange_weak(n, n | Loop::kCallerAsleep, std::memory_order_acq_rel))
                    continue;
                futex_wait(loop.attached, n | Loop::kCallerAsleep);
            }
        }
        if (loop.error) std::rethrow_exception(loop.error);
    }

    // Whether the last loop, if it ended less than `within` ago, ran on its
    // calling thread alone: no worker came before its indexes ran out.
    bool unhelped_within(Clock::duration within) const {
        const int64_t at = unhelped_at_.load(std::memory_order_relaxed);
        return at != kNever && Clock::now().time_since_epoch().count() - at < within.count();
    }

private:
    static constexpr int64_t kNever = INT64_MIN;

    static void *worker_main(void *self) {
        static_cast<Pool *>(self)->serve();
        return nullptr;
    }

    [[noreturn]] void serve() {
        for (;;) {
            const uint32_t seen = generation_.load(std::memory_order_seq_cst);
            while (Loop *loop = attach()) {
                loop->work();
                // The caller may return the moment the count reaches 0: the
                // record is not touched after, but for the wake on its
                // address (harmless should the memory serve another by then).
                if (loop->attached.fetch_sub(1, std::memory_order_acq_rel) == (Loop::kCallerAsleep | 1))
                    futex_wake(loop->attached, 1);
            }
            const auto moved = [&] { return generation_.load(std::memory_order_relaxed) != seen; };
            const bool steady = steady_.load(std::memory_order_relaxed);
            if (spin_until(moved, steady ? kReadyFor : kBurstReady, true)) continue;
            asleep_.fetch_add(1, std::memory_order_seq_cst);
            while (generation_.load(std::memory_order_seq_cst) == seen) futex_wait(generation_, seen);
            if (asleep_.fetch_sub(1, std::memory_order_seq_cst) > 1) futex_wake(generation_, INT_MAX);
        }
    }

    // The first open loop with indexes left, attached to; null when none.
    Loop *attach() {
        const std::lock_guard lock(mutex_);
        for (Loop *loop = open_; loop; loop = loop->link)
            if (loop->open()) {
                loop->attached.fetch_add(1, std::memory_order_relaxed);
                loop->helped = true;
                return loop;
            }
        return nullptr;
    }

    uint32_t size_ = 1;
    // When the last loop's indexes ran out (steady-clock ticks), and whether
    // the loop after it came within kReadyFor of that: how long the workers
    // stay ready.
    std::atomic<int64_t> last_end_{INT64_MIN / 2};
    std::atomic<bool> steady_{false};
    // When the last loop ended that no worker came to; kNever after one
    // that a worker came to.
    std::atomic<int64_t> unhelped_at_{kNever};
    std::mutex mutex_;
    Loop *open_ = nullptr;                // under mutex_
    std::atomic<uint32_t> generation_{0};  // moves on every loop handed to the pool
    std::atomic<uint32_t> asleep_{0};      // workers asleep on generation_
};

// The pool; null until the first parallel loop of this process (or of a
// parent it was forked from). Never freed (see the header).
std::atomic<Pool *> g_pool{nullptr};

// Set in a forked child whose parent had created the pool: the workers
// stayed in the parent, so this process runs loops alone.
std::atomic<bool> g_inherited{false};

void on_fork_child() {
    if (g_pool.load(std::memory_order_relaxed)) g_inherited.store(true, std::memory_order_relaxed);
}

Pool *pool() {
    static std::once_flag once;
    std::call_once(once, [] {
        ::pthread_atfork(nullptr, nullptr, on_fork_child);
        const uint32_t size =
            resolve_pool_size(std::getenv("RAYON_NUM_THREADS"), std::getenv("RAYON_RS_NUM_CPUS"), usable_cpu_count());
        g_pool.store(new Pool(size), std::memory_order_release);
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

uint32_t worker_pool_expected() {
    Pool *p = pool();
    if (inherited()) return 1;
    return p->unhelped_within(kUnhelpedFor) ? 1 : p->size();
}

void parallel_for(size_t count, const std::function<void(size_t)> &body) {
    if (count == 0) return;
    Pool *p = pool();
    if (inherited() || count == 1 || t_in_body || p->size() == 1) {
        for (size_t i = 0; i < count; ++i) body(i);
        return;
    }
    p->run(body, count);
}

}  // namespace phase3_jit
