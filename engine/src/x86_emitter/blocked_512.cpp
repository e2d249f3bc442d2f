// The 512-bit road's tiles of work (parallel_matmul.hpp): packing and the
// 12 × 32 micro-kernel, built for AVX-512F through function attributes: only
// hosts with it reach them.
//
// Buffers, one allocation per tile of work:
//   packed B  for each depth block, the tile's columns in 32-column panels:
//             panel q at float 32q·kc, row p of it (B[pc + p][j0 + 32q ..
//             + 32)) at 32p, 64-byte aligned; columns past n are zeros. At
//             most 512 KiB, kept in L2 while every row of the tile uses it.
//   packed A  for each depth block and each MC512 of the tile's rows, 12-row
//             panels: panel q (rows 12q .. 12q + 11) at float 12q·kc, the
//             element of its row r at depth p at 12p + r; rows of the last
//             panel past the rows are zeros. One panel (6 KiB) stays in L1
//             while the B panels pass under it.
//
// The micro-kernel's registers: twenty-four accumulators acc[r][h] (row r,
// columns 16h .. 16h + 15), the two vectors of the current packed-B row and
// one broadcast of packed A: 27 of the 32 zmm registers. Each depth step is
// two B loads, twelve broadcasts and twenty-four fused multiply-adds (rounded
// once each), so the two FMA ports stay busy while the loads fit the load
// ports. Intrinsics rather than assembled code: the compiler keeps all
// accumulators in registers and schedules the loop as well as a hand-written
// one here, and the road needs no mapping of its own.
//
// Per lane the arithmetic is the 6 × 16 kernel's: a chain of fused
// multiply-adds from +0 in ascending depth order, then one addition into C
// (into +0 for the first depth block, which reads nothing from C).
#include <immintrin.h>

#include <algorithm>
#include <memory>
#include <new>

#include "x86_emitter/parallel_matmul.hpp"

namespace x86_emitter {

namespace {

// The first `n` lanes (n <= 16).
inline __mmask16 first_lanes(size_t n) { return n >= 16 ? 0xFFFF : static_cast<__mmask16>((1u << n) - 1); }

struct AlignedFree {
    void operator()(float *p) const { ::operator delete[](p, std::align_val_t{64}); }
};

size_t round_up(size_t x, size_t to) { return (x + to - 1) / to * to; }

// The unpacks and shuffles in their all-lanes masked forms: the plain forms merge into an
// undefined vector that GCC 12 reports as maybe uninitialised.
[[gnu::target("avx512f")]] inline __m512 unpacklo_ps(__m512 a, __m512 b) { return _mm512_mask_unpacklo_ps(a, 0xFFFF, a, b); }
[[gnu::target("avx512f")]] inline __m512 unpackhi_ps(__m512 a, __m512 b) { return _mm512_mask_unpackhi_ps(a, 0xFFFF, a, b); }
[[gnu::target("avx512f")]] inline __m512d unpacklo_pd(__m512d a, __m512d b) { return _mm512_mask_unpacklo_pd(a, 0xFF, a, b); }
[[gnu::target("avx512f")]] inline __m512d unpackhi_pd(__m512d a, __m512d b) { return _mm512_mask_unpackhi_pd(a, 0xFF, a, b); }
template <int imm>
[[gnu::target("avx512f")]] inline __m512 shuffle_f32x4(__m512 a, __m512 b) {
    return _mm512_mask_shuffle_f32x4(a, 0xFFFF, a, b, imm);
}

// r[i] lane j becomes r[j] lane i.
[[gnu::target("avx512f")]] inline void transpose_16x16(__m512 r[16]) {
    __m512 t[16];
    for (int i = 0; i < 8; ++i) {
        t[2 * i] = unpacklo_ps(r[2 * i], r[2 * i + 1]);
        t[2 * i + 1] = unpackhi_ps(r[2 * i], r[2 * i + 1]);
    }
    // Per 128-bit lane L: u[4i + j] holds rows 4i .. 4i + 3 at column 4L + j.
    __m512 u[16];
    for (int i = 0; i < 4; ++i) {
        const __m512d a = _mm512_castps_pd(t[4 * i]), b = _mm512_castps_pd(t[4 * i + 2]);
        const __m512d c = _mm512_castps_pd(t[4 * i + 1]), d = _mm512_castps_pd(t[4 * i + 3]);
        u[4 * i] = _mm512_castpd_ps(unpacklo_pd(a, b));
        u[4 * i + 1] = _mm512_castpd_ps(unpackhi_pd(a, b));
        u[4 * i + 2] = _mm512_castpd_ps(unpacklo_pd(c, d));
        u[4 * i + 3] = _mm512_castpd_ps(unpackhi_pd(c, d));
    }
    for (int j = 0; j < 4; ++j) {
        const __m512 even_lo = shuffle_f32x4<0x88>(u[j], u[4 + j]);   // lanes 0, 2 of rows 0..7
        const __m512 odd_lo = shuffle_f32x4<0xdd>(u[j], u[4 + j]);    // lanes 1, 3 of rows 0..7
        const __m512 even_hi = shuffle_f32x4<0x88>(u[8 + j], u[12 + j]);
        const __m512 odd_hi = shuffle_f32x4<0xdd>(u[8 + j], u[12 + j]);
        r[j] = shuffle_f32x4<0x88>(even_lo, even_hi);
        r[8 + j] = shuffle_f32x4<0xdd>(even_lo, even_hi);
        r[4 + j] = shuffle_f32x4<0x88>(odd_lo, odd_hi);
        r[12 + j] = shuffle_f32x4<0xdd>(odd_lo, odd_hi);
    }
}

// Packed A of rows [i0, i0 + rows) and depth [pc, pc + kc): 16 depth steps
// at a time, twelve rows loaded, transposed and stored twelve floats a step.
[[gnu::target("avx512f")]] void pack_a_12(const float *a, uint64_t k, uint64_t i0, uint64_t pc, size_t rows,
                                          size_t kc, float *packed) {
    for (size_t ir = 0; ir < rows; ir += MR512) {
        float *panel = packed + ir * kc;
        const size_t live = std::min(MR512, rows - ir);
        const float *src = a + (i0 + ir) * k + pc;
        // The next panel's rows, fetched while this one is transposed: each
        // row piece is a few lines on a page of its own, beyond what the
        // hardware prefetchers follow.
        const size_t next = std::min(MR512, rows - std::min(rows, ir + MR512));
        for (size_t i = 0; i < next; ++i)
            for (size_t p = 0; p < kc; p += 16)
                _mm_prefetch(reinterpret_cast<const char *>(src + (MR512 + i) * k + p), _MM_HINT_T0);
        for (size_t p = 0; p < kc; p += 16) {
            const size_t w = std::min<size_t>(16, kc - p);
            const __mmask16 m = first_lanes(w);
            __m512 r[16];
            for (size_t i = 0; i < 16; ++i)
                r[i] = i < live ? _mm512_maskz_loadu_ps(m, src + i * k + p) : _mm512_setzero_ps();
            transpose_16x16(r);
            for (size_t d = 0; d < w; ++d) _mm512_mask_storeu_ps(panel + (p + d) * MR512, 0x0FFF, r[d]);
        }
    }
}

// Packed B of columns [j0, j0 + cols) (rounded up to whole panels) and
// depth [pc, pc + kc): row by row, each read from start to end (a stream the
// hardware prefetches), its 32-column pieces stored across the panels.
[[gnu::target("avx512f")]] void pack_b_32(const float *b, uint64_t n, uint64_t pc, uint64_t j0, size_t cols,
                                          size_t kc, float *packed) {
    const size_t whole = cols / NR512 * NR512, rest = cols - whole;
    const __mmask16 lo = first_lanes(rest), hi = first_lanes(rest > 16 ? rest - 16 : 0);
    for (size_t p = 0; p < kc; ++p) {
        const float *src = b + (pc + p) * n + j0;
        float *dst = packed + p * NR512;
        size_t jr = 0;
        for (; jr < whole; jr += NR512, dst += NR512 * kc) {
            _mm512_store_ps(dst, _mm512_loadu_ps(src + jr));
            _mm512_store_ps(dst + 16, _mm512_loadu_ps(src + jr + 16));
        }
        if (rest) {
            _mm512_store_ps(dst, _mm512_maskz_loadu_ps(lo, src + jr));
            _mm512_store_ps(dst + 16, _mm512_maskz_loadu_ps(hi, src + jr + 16));
        }
    }
}

}  // namespace

void blocked512_tile(const float *a, const float *b, float *c, uint64_t m, uint64_t n, uint64_t k, uint64_t i0,
                     uint64_t j0, size_t mt, size_t nt) {
    const size_t rows = static_cast<size_t>(std::min<uint64_t>(mt, m - i0));
    const size_t cols = static_cast<size_t>(std::min<uint64_t>(nt, n - j0));
    if (k == 0) {
        for (size_t r = 0; r < rows; ++r) std::fill_n(c + (i0 + r) * n + j0, cols, 0.0f);
        return;
    }
    // B's block is packed once per depth block and serves every row block of
    // the tile; A's rows are packed MC512 at a time.
    const size_t a_floats = round_up(std::min(rows, MC512), MR512) * KC;  // a multiple of 16 floats
    const size_t b_floats = round_up(cols, NR512) * KC;
    const std::unique_ptr<float[], AlignedFree> buf(
        static_cast<float *>(::operator new[]((a_floats + b_floats) * sizeof(float), std::align_val_t{64})));
    float *packed_b = buf.get();
    float *packed_a = buf.get() + b_floats;
    for (uint64_t pc = 0; pc < k; pc += KC) {
        const size_t kc = static_cast<size_t>(std::min<uint64_t>(KC, k - pc));
        pack_b_32(b, n, pc, j0, cols, kc, packed_b);
        for (size_t ic = 0; ic < rows; ic += MC512) {
            const size_t mc = std::min(MC512, rows - ic);
            pack_a_12(a, k, i0 + ic, pc, mc, kc, packed_a);
            for (size_t ir = 0; ir < mc; ir += MR512) {
                const float *a_panel = packed_a + ir * kc;
                const size_t h = std::min(MR512, mc - ir);
                float *c_rows = c + (i0 + ic + ir) * n + j0;
                for (size_t jr = 0; jr < cols; jr += NR512)
                    micro_kernel_12x32(a_panel, packed_b + jr * kc, c_rows + jr, n, kc, h, std::min(NR512, cols - jr),
                                       pc == 0);
            }
        }
    }
}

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
    const __mmask16 lo = first_lanes(cols), hi = first_lanes(cols > 16 ? cols - 16 : 0);
#pragma GCC unroll 12
    for (size_t r = 0; r < MR512; ++r) {
        if (r >= rows) break;
        float *row = c + r * ldc;
        const __m512 c0 = first ? zero : _mm512_maskz_loadu_ps(lo, row);
        const __m512 c1 = first ? zero : _mm512_maskz_loadu_ps(hi, row + 16);
        _mm512_mask_storeu_ps(row, lo, _mm512_add_ps(c0, acc[r][0]));
        _mm512_mask_storeu_ps(row + 16, hi, _mm512_add_ps(c1, acc[r][1]));
    }
}

}  // namespace x86_emitter
