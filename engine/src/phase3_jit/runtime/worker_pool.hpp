// The process-wide worker pool: threads of the engine's own for every
// parallel loop of the engine (the parallel matrix product's tiles and rows,
// the stencil rows).
//
// - Created on the first parallel loop, never at import. Its size is
//   `RAYON_NUM_THREADS` when that parses as a positive integer, else
//   `RAYON_RS_NUM_CPUS` under the same rule, else usable_cpu_count(); the
//   calling thread counts as one of them, so size - 1 workers join it.
// - The calling thread hands the loop to the pool, wakes one sleeping
//   worker (when any sleeps), which wakes the others that sleep, and starts
//   on the indexes at once, so that the wake-up overlaps its own work;
//   threads claim indexes in ascending order (runs of a few
//   at a time when there are many per thread) until none is left,
//   and the caller returns when every index has run. Bodies of one loop run
//   concurrently on distinct indexes and must write disjoint data; the pool
//   takes no lock around them. An exception a body throws (std::bad_alloc)
//   cancels the indexes not yet started and is rethrown on the calling
//   thread once the bodies running have returned.
// - A worker that finds no work left stays ready for kWorkerReadyMs (for
//   kWorkerBurstReadyMs when the pause before the last loop, from the end
//   of the one before, was longer than that), spinning on pause instructions and yielding its core to
//   any other runnable thread between looks, then sleeps on a futex until
//   the next loop wakes it: an idle process uses no CPU after that. A
//   worker whose yield cost it its core for a while (a busy machine)
//   sleeps at once.
// - Loops called from several threads at once share the workers; a calling
//   thread waiting for its loop runs only that loop's indexes. A loop called
//   from inside a body runs on that thread alone, in index order. Workers
//   block every signal and never touch Python.
// - After fork, a child of a process that had created the pool never touches
//   the inherited pool (its threads did not come along): loops run on the
//   calling thread alone, in index order. A child of a process without a pool
//   creates a pool of its own on first use.
// - The pool is never destroyed: a process exits at once, its workers
//   spinning or asleep, and a forked child that exits waits for no thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace phase3_jit {

// Runs body(i) for every i in [0, count) on the pool (or on the calling
// thread alone, see above); returns when all have run.
void parallel_for(size_t count, const std::function<void(size_t)> &body);

// The pool's size, the calling thread included (creating the pool when
// there is none; fewer when the system refused threads); 1 in a forked
// child that inherited a pool.
uint32_t worker_pool_concurrency();

// The threads a loop started now can count on: 1 within 50 ms of the end of
// a loop of at least 100 µs that no worker came to (it ran on its calling
// thread alone: other threads held the cores, OpenBLAS's, which busy-wait
// for 0.1 s after numpy's import and after each of its calls, or a busy
// machine), unless a loop that a worker came to has ended since; a shorter
// loop that no worker came to changes nothing (it may have ended before any
// worker could come). Else worker_pool_concurrency().
uint32_t worker_pool_expected();

// One variable's value as a pool size: a positive decimal integer ("+" sign
// allowed), capped at kMaxPoolSize. Nothing for an unset variable, 0, or any
// other text.
std::optional<uint32_t> parse_pool_size(const char *text);
inline constexpr uint32_t kMaxPoolSize = 1u << 16;

// The size rule, pure: num_threads (RAYON_NUM_THREADS), else rs_num_cpus
// (RAYON_RS_NUM_CPUS), else `usable_cpus`. Null is an unset variable.
uint32_t resolve_pool_size(const char *num_threads, const char *rs_num_cpus, uint32_t usable_cpus);

// How long an idle worker stays ready (spinning) before it sleeps: longer
// than the 10 ms a program commonly spends between two calls (a Python
// step, a numpy operation), since a sleeping worker takes some 0.1 ms to
// be back on a core here, as long as a whole 256^3 product.
inline constexpr uint32_t kWorkerReadyMs = 12;
// After a loop that came more than kWorkerReadyMs after the end of the one
// before, the workers stay ready only this long: a program that calls less often would
// find them asleep anyway.
inline constexpr uint32_t kWorkerBurstReadyMs = 3;

}  // namespace phase3_jit
