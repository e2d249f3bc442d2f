// The pacing of the benchmark loop's looks for signals (bench_runs.hpp).
#include "frame_common/bench_runs.hpp"

namespace bench_runs {

namespace {

// A clock reading about this often keeps a look within a fraction of
// kCheckEvery of when it is due.
constexpr Clock::duration kReadEvery = kCheckEvery / 4;
constexpr uint64_t kMaxStride = uint64_t{1} << 32;

}  // namespace

bool CheckPacer::read_clock() {
    const Clock::time_point now = Clock::now();
    const Clock::duration took = now - last_read_;
    last_read_ = now;
    // The calls since the last reading took `took`: aim the next reading at
    // kReadEvery, growing at most twofold so that one fast stretch of calls
    // cannot push it far out; shrinking at once follows calls that slow down.
    const uint64_t aimed = took > Clock::duration::zero()
                               ? stride_ * static_cast<uint64_t>(kReadEvery.count()) /
                                     static_cast<uint64_t>(took.count())
                               : 2 * stride_;
    stride_ = std::clamp<uint64_t>(aimed, 1, std::min(2 * stride_, kMaxStride));
    countdown_ = stride_;
    return now - look_start_ >= kCheckEvery;
}

}  // namespace bench_runs
