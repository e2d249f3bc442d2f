// The timing rule of the C++ benchmarks: the median of several runs, so that
// one interrupted run does not move the figure.
#pragma once

#include <algorithm>
#include <chrono>
#include <vector>

namespace bench {

// Median wall time of `runs` calls of f, in microseconds.
template <typename F> double median_us(F &&f, int runs) {
    using Clock = std::chrono::steady_clock;
    std::vector<double> t;
    for (int r = 0; r < runs; ++r) {
        const auto t0 = Clock::now();
        f();
        const auto t1 = Clock::now();
        t.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

}  // namespace bench
