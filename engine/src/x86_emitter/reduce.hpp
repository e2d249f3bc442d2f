// Reduction kernels: one f32 or f64 array folded into one number by sum,
// maximum or minimum, with AVX2 instructions, and their two process-wide
// caches.
//
// Every kernel is `double kernel(const void *data, int64_t n)` (System V: rdi,
// rsi; the result in xmm0). It reads the first n elements and nothing else,
// writes no memory, needs no alignment; n <= 0 reads nothing and gives the
// initial value (0.0, -inf or +inf). f32 folds in f32 and widens the result
// once, at the end. The bounds are n scaled to bytes in 64 bits: a holder
// passes a count whose byte size fits 63 bits (a larger one, or a negative
// one below -2^63 / 8, would wrap into a read of wild memory).
//
// The kernels need AVX2 and the builders test nothing: a holder runs one only
// where RUNTIME_FEATURES reports AVX2, and refuses elsewhere.
//
// Order of operations (it fixes the bits of a sum): accumulator K takes the
// K-th 32-byte vector of every block; the vectors left after the last whole
// block go into accumulator 0; the accumulators fold into accumulator 0 in
// index order; its lanes fold by swap-and-combine steps (128-bit halves, then
// f32 64-bit pairs, then neighbours); the leftover elements fold into lane 0
// one by one, in address order. Max and Min keep the x86 rule: the second
// operand when either is a NaN, and the array element is always the second
// operand, so a NaN element is replaced by the next element of its lane.
#pragma once

#include <cstdint>

#include "x86_emitter/compiled_kernel.hpp"
#include "x86_emitter/kernel_cache.hpp"

namespace x86_emitter {

// The operation of a reduction kernel, and the index of its cache entry. The
// builders read 0 as Sum, 1 as Max and every other code as Min.
enum class ReduceOp : uint8_t { Sum = 0, Max = 1, Min = 2 };

using ReduceFn = double(const void *data, int64_t n);

// ---- Caches (filled by their users; the lock protocol lives with them) ----

KernelCache &f32_reduce_kernels();
KernelCache &f64_reduce_kernels();
inline constexpr KernelCacheRef F32_REDUCE_KERNELS{&f32_reduce_kernels};
inline constexpr KernelCacheRef F64_REDUCE_KERNELS{&f64_reduce_kernels};

}  // namespace x86_emitter
