// Runs of the elementwise and reduction kernels taken from their process-wide
// caches (F32_ELEM_KERNELS, F64_ELEM_KERNELS, F32_REDUCE_KERNELS,
// F64_REDUCE_KERNELS) over caller buffers (addresses trusted).
//
// The one protocol of the four caches, for a call with n > 0:
//  1. take the cache's lock (KernelCache::locked; a poisoned cache refuses);
//  2. grow the slot list to exactly code + 1 entries when it is shorter;
//  3. fill an empty slot with the cache's builder, chosen by the host's
//     features (RUNTIME_FEATURES, masked by the CPU-feature seam) when the
//     slot is filled; a slot, once filled, is never replaced, so every later
//     call of that operation, from any thread, runs the same kernel;
//  4. a kernel without an entry (its mapping failed) refuses, and keeps
//     refusing for that operation;
//  5. run the kernel under the lock, so no two runs of one cache overlap.
// n = 0 takes no lock, builds nothing and touches no memory.
//
// Builders: f32 elementwise AVX2 with AVX2, else SSE; f64 elementwise
// AVX-512 with AVX-512F, else AVX2 with AVX2, else SSE2; the reductions are
// AVX2 only, and on a host without AVX2 they refuse before the lock.
#pragma once

#include <cstdint>

#include "types/result.hpp"
#include "x86_emitter/elementwise.hpp"
#include "x86_emitter/reduce.hpp"

namespace x86_emitter {

enum class CachedRunFailure : uint8_t {
    NoEntry,    // the operation's kernel has no executable entry
    NoAvx2,     // a reduction on a host without AVX2
    Poisoned,   // an earlier failure under the cache's lock (kPoisonedCacheText)
    TooLarge,   // n's byte size does not fit 63 bits (the kernels take it signed)
    Empty,      // max or min of zero elements: there is no such value
};

// dst[i] = a[i] OP b[i] for i < n: the kernel's run time in seconds (the
// monotonic clock around the call alone; lock waiting and building are not
// counted); 0.0 for n = 0.
types::Result<double, CachedRunFailure> run_cached_elementwise_f32(ElementwiseOp op, uint64_t dst, uint64_t a,
                                                                   uint64_t b, uint64_t n);
types::Result<double, CachedRunFailure> run_cached_elementwise_f64(ElementwiseOp op, uint64_t dst, uint64_t a,
                                                                   uint64_t b, uint64_t n);

// The sum, maximum or minimum of data[0 .. n) (f32 folds in f32 and widens
// at the end). n = 0 gives 0.0 for a sum and refuses Empty for max and min.
// A NaN result is returned as it is: its reading is the caller's.
types::Result<double, CachedRunFailure> run_cached_reduce_f32(ReduceOp op, uint64_t data, uint64_t n);
types::Result<double, CachedRunFailure> run_cached_reduce_f64(ReduceOp op, uint64_t data, uint64_t n);

}  // namespace x86_emitter
