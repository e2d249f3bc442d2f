// The blocked road's 6 × 16 micro-kernel (parallel_matmul.hpp), built for
// AVX2 + FMA through a function attribute: only hosts with both reach it.
//
// Registers: twelve accumulators acc[r][h] (row r, columns 8h .. 8h + 7),
// the two vectors of the current packed-B row and one broadcast of packed A:
// fifteen of the sixteen ymm registers. Each depth step is two B loads, six
// broadcasts and twelve fused multiply-adds (rounded once each).
#include <immintrin.h>

#include "types/unaligned.hpp"
#include "x86_emitter/parallel_matmul.hpp"

namespace x86_emitter {

namespace {

// C row += acc for the first `cols` columns: whole 8-lane groups as vectors,
// the rest lane by lane.
[[gnu::target("avx2,fma")]] inline void add_row_part(float *c, __m256 lo, __m256 hi, size_t cols) {
    alignas(32) float lanes[NR];
    _mm256_store_ps(lanes, lo);
    _mm256_store_ps(lanes + 8, hi);
    size_t j = 0;
    if (cols >= 8) {
        _mm256_storeu_ps(c, _mm256_add_ps(_mm256_loadu_ps(c), lo));
        j = 8;
    }
    if (cols >= 16) {
        _mm256_storeu_ps(c + 8, _mm256_add_ps(_mm256_loadu_ps(c + 8), hi));
        j = 16;
    }
    for (; j < cols; ++j) types::store_unaligned(c + j, types::load_unaligned(c + j) + lanes[j]);
}

}  // namespace

[[gnu::target("avx2,fma")]] void micro_kernel_6x16(const float *packed_a, const float *packed_b, float *c, size_t ldc,
                                                   size_t kc, size_t rows, size_t cols) {
    __m256 acc[MR][2];
#pragma GCC unroll 6
    for (size_t r = 0; r < MR; ++r) acc[r][0] = acc[r][1] = _mm256_setzero_ps();

    for (size_t p = 0; p < kc; ++p) {
        const __m256 b0 = _mm256_loadu_ps(packed_b + p * NC);
        const __m256 b1 = _mm256_loadu_ps(packed_b + p * NC + 8);
        const float *a = packed_a + p * MR;
#pragma GCC unroll 6
        for (size_t r = 0; r < MR; ++r) {
            const __m256 ar = _mm256_broadcast_ss(a + r);
            acc[r][0] = _mm256_fmadd_ps(ar, b0, acc[r][0]);
            acc[r][1] = _mm256_fmadd_ps(ar, b1, acc[r][1]);
        }
    }

    if (rows == MR && cols == NR) {
#pragma GCC unroll 6
        for (size_t r = 0; r < MR; ++r) {
            float *row = c + r * ldc;
            _mm256_storeu_ps(row, _mm256_add_ps(_mm256_loadu_ps(row), acc[r][0]));
            _mm256_storeu_ps(row + 8, _mm256_add_ps(_mm256_loadu_ps(row + 8), acc[r][1]));
        }
        return;
    }
#pragma GCC unroll 6
    for (size_t r = 0; r < MR; ++r)
        if (r < rows) add_row_part(c + r * ldc, acc[r][0], acc[r][1], cols);
}

}  // namespace x86_emitter
