// The AVX2 rows of the five-point stencil (see stencil.hpp), built through
// function attributes and run only where RUNTIME_FEATURES reports AVX2.
//
// A step computes outputs j .. j + 7 from three loads: north and south
// (source columns j + 1 .. j + 8) and `next`, the middle row's columns
// j + 9 .. j + 16. The middle row's columns j + 1 .. j + 8 (`cur`, the
// centres) were the previous step's `next`, and lane 7 of `prev` holds
// column j. West (columns j .. j + 7) and east (j + 2 .. j + 9) are
// shuffled out of prev, cur and next. Where a whole `next` would run past
// the middle row, only column j + 9 is loaded (broadcast): east needs no
// more. The elements after the last whole vector go through the scalar loop.
#include <immintrin.h>

#include <cstdint>

#include "x86_emitter/stencil.hpp"
#include "x86_emitter/stencil_scalar.hpp"

namespace x86_emitter {

namespace {

#define TQ_AVX2 __attribute__((target("avx2")))

// [prev7, cur0 .. cur6]: the west values of the outputs whose centres are cur.
TQ_AVX2 inline __m256 west(__m256 prev, __m256 cur) {
    const __m256 straddle = _mm256_permute2f128_ps(prev, cur, 0x21);  // [prev 4..7, cur 0..3]
    return _mm256_castsi256_ps(
        _mm256_alignr_epi8(_mm256_castps_si256(cur), _mm256_castps_si256(straddle), 12));
}

// [cur1 .. cur7, next0]: the east values.
TQ_AVX2 inline __m256 east(__m256 cur, __m256 next) {
    const __m256 straddle = _mm256_permute2f128_ps(cur, next, 0x21);  // [cur 4..7, next 0..3]
    return _mm256_castsi256_ps(
        _mm256_alignr_epi8(_mm256_castps_si256(straddle), _mm256_castps_si256(cur), 4));
}

TQ_AVX2 inline __m256 five_point(__m256 n, __m256 c, __m256 s, __m256 w, __m256 e) {
    const __m256 sum = _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(_mm256_add_ps(n, c), s), w), e);
    return _mm256_mul_ps(sum, _mm256_set1_ps(stencil_detail::kFactor));
}

// The rotation's state between steps: lane 7 of prev is the middle row's
// column j, cur its columns j + 1 .. j + 8.
struct Centres {
    __m256 prev, cur;
};

// One vector step at column j; `next` is the middle row's j + 9 .. j + 16
// (or only j + 9 valid).
TQ_AVX2 inline void step(const float *n, const float *s, float *out, uint64_t j, Centres &c, __m256 next) {
    _mm256_storeu_ps(out + j, five_point(_mm256_loadu_ps(n + j + 1), c.cur, _mm256_loadu_ps(s + j + 1),
                                         west(c.prev, c.cur), east(c.cur, next)));
    c.prev = c.cur;
    c.cur = next;
}

// Steps of one vector from j while a whole vector of outputs remains; the
// column after the last one stepped.
TQ_AVX2 uint64_t vector_run(const float *n, const float *m, const float *s, float *out, uint64_t j, uint64_t width,
                            Centres &c) {
    for (; j + 8 <= width; j += 8) {
        // The middle row has width + 2 columns: a whole next ends at j + 16.
        const __m256 next = j + 16 <= width + 1 ? _mm256_loadu_ps(m + j + 9) : _mm256_broadcast_ss(m + j + 9);
        step(n, s, out, j, c, next);
    }
    return j;
}

TQ_AVX2 void row(const float *north, float *out, uint64_t cols, StencilLoop loop) {
    const float *n = north, *m = north + cols, *s = m + cols;
    const uint64_t width = cols - 2;
    uint64_t j = 0;
    if (width >= 8) {
        Centres c{_mm256_broadcast_ss(m), _mm256_loadu_ps(m + 1)};
        if (loop == StencilLoop::Unrolled) {
            // Four vectors per step while the fourth step's whole next
            // (columns j + 33 .. j + 40) lies in the middle row.
            for (; j + 39 <= width; j += 32) {
                const __m256 c1 = _mm256_loadu_ps(m + j + 9), c2 = _mm256_loadu_ps(m + j + 17),
                             c3 = _mm256_loadu_ps(m + j + 25), c4 = _mm256_loadu_ps(m + j + 33);
                step(n, s, out, j, c, c1);
                step(n, s, out, j + 8, c, c2);
                step(n, s, out, j + 16, c, c3);
                step(n, s, out, j + 24, c, c4);
            }
        }
        j = vector_run(n, m, s, out, j, width, c);
    }
    if (loop == StencilLoop::Unrolled)
        stencil_detail::unrolled_run(n, m, s, out, j, width);
    else
        stencil_detail::plain_run(n, m, s, out, j, width);
}

#undef TQ_AVX2

}  // namespace

void stencil_row_avx2(const float *north, float *out, uint64_t cols, StencilLoop loop) { row(north, out, cols, loop); }

}  // namespace x86_emitter
