// The loop of every benchmark function of both frames: a number of untimed
// warm-up calls, then `iters` timed calls of a kernel, returning the seconds
// of the timed calls. A benchmark takes any count, so the loop stops every
// few milliseconds to let Python handle signals: Ctrl-C ends it.
//
// Looking costs nothing the figure shows: the loop reads the clock only
// every `stride` calls, with the stride adapted to how long a call takes so
// that a reading comes about every half millisecond, and stops to look for
// signals when kCheckEvery has passed since the last look. A single call is
// never interrupted.
//
// Stopping: the calls run in stretches. A session takes whatever the calls
// need (a lock, a looked-up record) and runs one stretch; the stretch ends
// when all calls are made or a look is due, and the session then releases
// everything it took. With nothing held, the signal handlers run (a handler
// may call anything, the function being benchmarked included): an exception
// from one ends the benchmark and reaches the caller; otherwise the next
// session takes everything again and the calls go on where they stopped.
// The time between stretches is not counted.
//
// Handlers run on the interpreter's main thread only: on another thread the
// loop runs to its end.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "binding/binding.hpp"

namespace bench_runs {

using Clock = std::chrono::steady_clock;

inline constexpr Clock::duration kCheckEvery = std::chrono::milliseconds(2);

// The untimed calls every benchmark function makes first (the first call
// also seals the code).
inline constexpr uint64_t kWarmupRuns = 100;

// When to look for signals, decided after each call.
class CheckPacer {
public:
    // Starts an interval: the next look comes kCheckEvery from now.
    void start() {
        last_read_ = look_start_ = Clock::now();
        countdown_ = stride_;
    }
    // After each call: true when it is time to look.
    bool due() { return --countdown_ == 0 && read_clock(); }
    // The clock reading that made due() true.
    Clock::time_point last_read() const { return last_read_; }

private:
    bool read_clock();  // adapts the stride; true when kCheckEvery has passed

    Clock::time_point look_start_{};
    Clock::time_point last_read_{};
    uint64_t stride_ = 1;  // calls between clock readings
    uint64_t countdown_ = 1;
};

// The counts and the time of one benchmark, across its stretches.
class Runs {
public:
    Runs(uint64_t warmup, uint64_t iters) : warmup_(warmup), left_(iters) {}

    // Makes calls until all are made (true) or a look is due (false).
    template <class Call>
    bool stretch(Call &&call) {
        pacer_.start();
        while (warmup_ > 0) {
            call();
            --warmup_;
            if (pacer_.due()) return false;
        }
        const Clock::time_point t0 = Clock::now();
        while (left_ > 0) {
            call();
            --left_;
            if (left_ > 0 && pacer_.due()) {
                count(t0, pacer_.last_read());
                return false;
            }
        }
        count(t0, Clock::now());
        return true;
    }

    double seconds() const { return std::chrono::duration<double>(timed_).count(); }

private:
    void count(Clock::time_point t0, Clock::time_point t1) { timed_ += std::max(t1 - t0, Clock::duration::zero()); }

    uint64_t warmup_;
    uint64_t left_;
    Clock::duration timed_ = Clock::duration::zero();
    CheckPacer pacer_;
};

// Seconds of `iters` timed calls after `warmup` untimed ones.
// `session(stretch)` takes what the calls need, returns `stretch(call)` with
// `call()` making one kernel call, and releases what it took.
template <class Session>
double time_calls_in_sessions(uint64_t warmup, uint64_t iters, Session &&session) {
    Runs runs(warmup, iters);
    while (!session([&](auto &&call) { return runs.stretch(call); })) binding::run_signal_handlers();
    return runs.seconds();
}

// The same for calls that need nothing held: `call()` makes one kernel call.
template <class Call>
double time_calls(uint64_t warmup, uint64_t iters, Call &&call) {
    return time_calls_in_sessions(warmup, iters, [&](auto &&stretch) { return stretch(call); });
}

}  // namespace bench_runs
