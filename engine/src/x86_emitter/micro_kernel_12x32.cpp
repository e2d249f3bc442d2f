// The 512-bit road's 12 × 32 micro-kernel (parallel_matmul.hpp), built for
// AVX-512F through a function attribute: only hosts with it reach it.
//
// Registers: twenty-four accumulators acc[r][h] (row r, columns
// 16h .. 16h + 15), the two vectors of the current packed-B row and one
// broadcast of packed A: 27 of the 32 zmm registers. Each depth step is two
// B loads, twelve broadcasts and twenty-four fused multiply-adds (rounded
// once each), so the two FMA ports stay busy while the loads fit the load
// ports. Intrinsics rather than assembled code: the compiler keeps all
// accumulators in registers and schedules the loop as well as a hand-written
// one here, and the file needs no mapping of its own.
//
// Per lane the arithmetic is the 6 × 16 kernel's: a chain of fused
// multiply-adds from +0 in ascending depth order, then one addition into C
// (into +0 for the first depth block, which reads nothing from C).
#include <immintrin.h>

#include "x86_emitter/parallel_matmul.hpp"

namespace x86_emitter {

namespace {

// Lanes of the two 16-float halves that lie in the first `cols` columns.
struct ColMasks {
    __mmask16 lo, hi;
};
inline ColMasks col_masks(size_t cols) {
    const auto part = [](size_t n) -> __mmask16 { return n >= 16 ? 0xFFFF : static_cast<__mmask16>((1u << n) - 1); };
    return {part(cols), part(cols > 16 ? cols - 16 : 0)};
}

}  // namespace

[[gnu::target("avx512f")]] void micro_kernel_12x32(const float *packed_a, const float *packed_b, float *c,
                                                   size_t ldc, size_t kc, size_t rows, size_t cols, bool first) {
    __m512 acc[MR512][2];
#pragma GCC unroll 12
    for (size_t r = 0; r < MR512; ++r) acc[r][0] = acc[r][1] = _mm512_setzero_ps();

    const float *b = packed_b;
    const float *a = packed_a;
#pragma GCC unroll 2
    for (size_t p = 0; p < kc; ++p, b += NR512, a += MR512) {
        const __m512 b0 = _mm512_load_ps(b);
        const __m512 b1 = _mm512_load_ps(b + 16);
#pragma GCC unroll 12
        for (size_t r = 0; r < MR512; ++r) {
            const __m512 ar = _mm512_set1_ps(a[r]);
            acc[r][0] = _mm512_fmadd_ps(ar, b0, acc[r][0]);
            acc[r][1] = _mm512_fmadd_ps(ar, b1, acc[r][1]);
        }
    }

    // C = C + acc, or +0 + acc for the first depth block (the value C would
    // hold there, zeroed; -0 partial sums become +0 exactly as they would).
    const __m512 zero = _mm512_setzero_ps();
    if (rows == MR512 && cols == NR512) {
#pragma GCC unroll 12
        for (size_t r = 0; r < MR512; ++r) {
            float *row = c + r * ldc;
            const __m512 c0 = first ? zero : _mm512_loadu_ps(row);
            const __m512 c1 = first ? zero : _mm512_loadu_ps(row + 16);
            _mm512_storeu_ps(row, _mm512_add_ps(c0, acc[r][0]));
            _mm512_storeu_ps(row + 16, _mm512_add_ps(c1, acc[r][1]));
        }
        return;
    }
    // Masked lanes are neither read nor written (and cannot fault).
    const ColMasks m = col_masks(cols);
#pragma GCC unroll 12
    for (size_t r = 0; r < MR512; ++r) {
        if (r >= rows) break;
        float *row = c + r * ldc;
        const __m512 c0 = first ? zero : _mm512_maskz_loadu_ps(m.lo, row);
        const __m512 c1 = first ? zero : _mm512_maskz_loadu_ps(m.hi, row + 16);
        _mm512_mask_storeu_ps(row, m.lo, _mm512_add_ps(c0, acc[r][0]));
        _mm512_mask_storeu_ps(row + 16, m.hi, _mm512_add_ps(c1, acc[r][1]));
    }
}

}  // namespace x86_emitter
