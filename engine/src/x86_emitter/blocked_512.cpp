// The 512-bit road's tiles of work (parallel_matmul.hpp): the run of a
// plan over the pool, packing, and the 12 × 32 micro-kernel, built for
// AVX-512F through function attributes: only hosts with it reach them.
//
// Buffers:
//   packed B  one per pass, shared by its tiles: for each depth block (at
//             float blk·KC·width, width the pass's columns rounded up to
//             whole panels) the pass's columns in 32-column panels: panel q
//             at float 32q·kc, row p of it (B[pc + p][j0 + 32q .. + 32)) at
//             32p, 64-byte aligned; columns past n are zeros. It is packed
//             in pieces of kPieceCols columns of one depth block, each by
//             the first thread whose tile needs it (the others that need it
//             meanwhile wait for it, packing pieces of their own), so
//             packing is spread over the threads and done once.
//   packed A  one per thread: for each depth block and each MC512 of the
//             tile's rows, 12-row panels: panel q (rows 12q .. 12q + 11) at
//             float 12q·kc, the element of its row r at depth p at 12p + r;
//             rows of the last panel past the rows are zeros. One panel
//             (6 KiB) stays in L1 while the B panels pass under it.
// A tile runs its depth blocks in ascending order, so each element of C
// gets its partial sums in ascending block order whatever the tiles, the
// threads or the order the tiles are taken in.
//
// The micro-kernel's registers: twenty-four accumulators acc[r][h] (row r,
// columns 16h .. 16h + 15), the two vectors of the current B row and one
// broadcast of A: 27 of the 32 zmm registers. Each depth step is two B
// loads, twelve broadcasts and twenty-four fused multiply-adds (rounded
// once each), so the two FMA ports stay busy while the loads fit the load
// ports. Intrinsics rather than assembled code: the compiler keeps all
// accumulators in registers and schedules the loop as well as a
// hand-written one here, and the road needs no mapping of its own. The
// unpacked form reads A's rows and B's rows where they lie (rows past the
// tile's read again from its last row, columns past it masked off).
//
// Per lane the arithmetic is the 6 × 16 kernel's: a chain of fused
// multiply-adds from +0 in ascending depth order, then one addition into C
// (into +0 for the first depth block, which reads nothing from C).
#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>

#include "phase3_jit/runtime/worker_pool.hpp"
#include "types/panic.hpp"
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

namespace {

// ---- Micro-kernel ------------------------------------------------------------------------

// Where the micro-kernel finds its operands: packed panels, or A's rows
// (row r at a + r·lda, rows past `rows` read again from the last) and B's
// rows (row p at b + p·ldb, columns past `cols` masked off) in place.
struct Packed {
    const float *a, *b;
};
struct InPlace {
    const float *a;
    size_t lda;
    const float *b;
    size_t ldb;
};

template <class Src>
[[gnu::target("avx512f")]] inline void kernel_12x32(const Src &src, float *c, size_t ldc, size_t kc, size_t rows,
                                                    size_t cols, bool first) {
    constexpr bool packed = std::is_same_v<Src, Packed>;
    const __mmask16 lo = first_lanes(cols), hi = first_lanes(cols > 16 ? cols - 16 : 0);
    __m512 acc[MR512][2];
#pragma GCC unroll 12
    for (size_t r = 0; r < MR512; ++r) acc[r][0] = acc[r][1] = _mm512_setzero_ps();

    if constexpr (packed) {
        const float *b = src.b;
        const float *a = src.a;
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
    } else {
        const float *a_row[MR512];
        for (size_t r = 0; r < MR512; ++r) a_row[r] = src.a + std::min(r, rows - 1) * src.lda;
        const float *b = src.b;
        for (size_t p = 0; p < kc; ++p, b += src.ldb) {
            const __m512 b0 = _mm512_maskz_loadu_ps(lo, b);
            const __m512 b1 = _mm512_maskz_loadu_ps(hi, b + 16);
#pragma GCC unroll 12
            for (size_t r = 0; r < MR512; ++r) {
                const __m512 ar = _mm512_set1_ps(a_row[r][p]);
                acc[r][0] = _mm512_fmadd_ps(ar, b0, acc[r][0]);
                acc[r][1] = _mm512_fmadd_ps(ar, b1, acc[r][1]);
            }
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

// ---- The run of a plan ---------------------------------------------------------------------

uint64_t ceil_div(uint64_t x, uint64_t d) { return (x + d - 1) / d; }

// Run i of `count` over `panels` panels of `unit` elements, cut to `extent`:
// [begin, end).
struct Run {
    uint64_t begin, end;
};
Run run_of(uint64_t i, uint64_t count, uint64_t panels, uint64_t unit, uint64_t extent) {
    const auto edge = [&](uint64_t j) {
        return std::min(extent, static_cast<uint64_t>(static_cast<unsigned __int128>(j) * panels / count) * unit);
    };
    return {edge(i), edge(i + 1)};
}

using Floats = std::unique_ptr<float[], AlignedFree>;
Floats aligned_floats(size_t count) {
    return Floats(static_cast<float *>(::operator new[](count * sizeof(float), std::align_val_t{64})));
}

// The pieces of packed B: kPieceCols columns (a whole number of panels) of
// one depth block.
constexpr size_t kPieceCols = 128;
static_assert(kPieceCols % NR512 == 0);

// Packed B of one pass (columns [j0, j0 + cols) of B, every depth), packed
// piece by piece on demand.
class SharedB {
public:
    SharedB(const float *b, uint64_t n, uint64_t k, float *data, std::atomic<uint8_t> *state)
        : b_(b), n_(n), k_(k), data_(data), state_(state) {}

    // Starts a pass over columns [j0, j0 + cols) (the buffer holds them).
    void start(uint64_t j0, size_t cols) {
        j0_ = j0;
        cols_ = cols;
        width_ = round_up(cols, NR512);
        pieces_ = ceil_div(cols, kPieceCols);
        for (size_t i = 0, e = ceil_div(k_, KC) * pieces_; i < e; ++i) state_[i].store(kFree, std::memory_order_relaxed);
    }

    // Depth block `blk` (depth kc) of the pass's columns [from, to) (pass
    // relative), packed once there: pieces nobody has taken are packed here;
    // then those another thread is packing are waited for.
    const float *block(size_t blk, size_t kc, size_t from, size_t to) {
        bool others = false;
        for (size_t q = from / kPieceCols; q < ceil_div(to, kPieceCols); ++q) {
            std::atomic<uint8_t> &s = state_[blk * pieces_ + q];
            if (s.load(std::memory_order_acquire) == kReady) continue;
            uint8_t expected = kFree;
            if (s.compare_exchange_strong(expected, kBusy, std::memory_order_acquire)) {
                const size_t c0 = q * kPieceCols;
                pack_b_32(b_, n_, blk * KC, j0_ + c0, std::min(kPieceCols, cols_ - c0), kc,
                          data_ + blk * KC * width_ + c0 * kc);
                s.store(kReady, std::memory_order_release);
            } else {
                others = true;
            }
        }
        if (others)
            for (size_t q = from / kPieceCols; q < ceil_div(to, kPieceCols); ++q)
                while (state_[blk * pieces_ + q].load(std::memory_order_acquire) != kReady) _mm_pause();
        return data_ + blk * KC * width_ + from * kc;
    }

private:
    static constexpr uint8_t kFree = 0, kBusy = 1, kReady = 2;
    const float *b_;
    uint64_t n_, k_;
    float *data_;
    std::atomic<uint8_t> *state_;
    uint64_t j0_ = 0;
    size_t cols_ = 0, width_ = 0, pieces_ = 0;
};

struct Operands {
    const float *a, *b;
    float *c;
    uint64_t m, n, k;
};

// One tile: rows `rows` and columns `cols` of C, every depth block in
// ascending order; b_block(blk, kc) gives depth block blk of packed B over
// the tile's columns.
template <class BBlock>
void packed_tile(const Operands &o, Run rows, Run cols, float *packed_a, const BBlock &b_block) {
    const size_t nt = static_cast<size_t>(cols.end - cols.begin);
    for (uint64_t pc = 0; pc < o.k; pc += KC) {
        const size_t kc = static_cast<size_t>(std::min<uint64_t>(KC, o.k - pc));
        const float *packed_b = b_block(static_cast<size_t>(pc / KC), kc);
        for (uint64_t ic = rows.begin; ic < rows.end; ic += MC512) {
            const size_t mc = static_cast<size_t>(std::min<uint64_t>(MC512, rows.end - ic));
            pack_a_12(o.a, o.k, ic, pc, mc, kc, packed_a);
            for (size_t ir = 0; ir < mc; ir += MR512) {
                const float *a_panel = packed_a + ir * kc;
                const size_t h = std::min(MR512, mc - ir);
                float *c_rows = o.c + (ic + ir) * o.n + cols.begin;
                for (size_t jr = 0; jr < nt; jr += NR512)
                    kernel_12x32(Packed{a_panel, packed_b + jr * kc}, c_rows + jr, o.n, kc, h,
                                 std::min(NR512, nt - jr), pc == 0);
            }
        }
    }
}

void in_place_tile(const Operands &o, Run rows, Run cols) {
    for (uint64_t i = rows.begin; i < rows.end; i += MR512) {
        const size_t h = static_cast<size_t>(std::min<uint64_t>(MR512, rows.end - i));
        for (uint64_t j = cols.begin; j < cols.end; j += NR512) {
            const size_t w = static_cast<size_t>(std::min<uint64_t>(NR512, cols.end - j));
            for (uint64_t pc = 0; pc < o.k; pc += KC)
                kernel_12x32(InPlace{o.a + i * o.k + pc, o.k, o.b + pc * o.n + j, o.n}, o.c + i * o.n + j, o.n,
                             static_cast<size_t>(std::min<uint64_t>(KC, o.k - pc)), h, w, pc == 0);
        }
    }
}

}  // namespace

void blocked512_matmul(const float *a, const float *b, float *c, uint64_t m, uint64_t n, uint64_t k,
                       const Plan512 &plan) {
    if (m == 0 || n == 0) return;
    TQ_CHECK(plan_fits_512(plan, m, n), "plan of %u threads, %llu x %llu tiles, %llu passes for %llu x %llu",
             plan.threads, (unsigned long long)plan.row_tiles, (unsigned long long)plan.col_tiles,
             (unsigned long long)plan.passes, (unsigned long long)m, (unsigned long long)n);
    if (k == 0) {
        std::fill_n(c, m * n, 0.0f);
        return;
    }
    const Operands o{a, b, c, m, n, k};
    const uint64_t pm = ceil_div(m, MR512), pn = ceil_div(n, NR512);
    const uint64_t rows = plan.row_tiles, per_pass = plan.col_tiles / plan.passes;
    const auto col_run = [&](uint64_t ct) { return run_of(ct, plan.col_tiles, pn, NR512, n); };
    const auto row_run = [&](uint64_t rt) { return run_of(rt, rows, pm, MR512, m); };
    // Tiles are taken in order, column tile by column tile: the threads at
    // work share the columns of B they pack.
    const auto over_pass = [&](uint64_t pass, const auto &tile) {
        const uint64_t tiles = rows * per_pass;
        std::atomic<uint64_t> next{0};
        phase3_jit::parallel_for(static_cast<size_t>(std::min<uint64_t>(plan.threads, tiles)), [&](size_t) {
            auto run = tile();  // the thread's own state, made before its first tile
            for (uint64_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < tiles;)
                run(row_run(i % rows), col_run(pass * per_pass + i / rows));
        });
    };

    if (!plan.packed) {
        for (uint64_t pass = 0; pass < plan.passes; ++pass)
            over_pass(pass, [&] { return [&](Run r, Run cl) { in_place_tile(o, r, cl); }; });
        return;
    }
    const size_t a_floats = static_cast<size_t>(std::min<uint64_t>(MC512, ceil_div(pm, rows) * MR512)) * KC;
    if (rows == 1) {
        // Every column of B serves one tile: each thread packs its tile's
        // columns a depth block at a time into a buffer of its own.
        const size_t b_floats = static_cast<size_t>(ceil_div(pn, plan.col_tiles) * NR512) * KC;
        for (uint64_t pass = 0; pass < plan.passes; ++pass)
            over_pass(pass, [&] {
                return [&, packed_a = aligned_floats(a_floats), packed_b = aligned_floats(b_floats)](Run r, Run cl) {
                    packed_tile(o, r, cl, packed_a.get(), [&](size_t blk, size_t kc) {
                        pack_b_32(b, n, blk * KC, cl.begin, static_cast<size_t>(cl.end - cl.begin), kc,
                                  packed_b.get());
                        return static_cast<const float *>(packed_b.get());
                    });
                };
            });
        return;
    }
    // One packed-B buffer and piece states for the widest pass.
    uint64_t widest = 0;
    for (uint64_t pass = 0; pass < plan.passes; ++pass)
        widest = std::max(widest, col_run((pass + 1) * per_pass - 1).end - col_run(pass * per_pass).begin);
    const uint64_t blocks = ceil_div(k, KC);
    const Floats packed_b = aligned_floats(static_cast<size_t>(blocks * KC * round_up(widest, NR512)));
    const std::unique_ptr<std::atomic<uint8_t>[]> state(
        new std::atomic<uint8_t>[static_cast<size_t>(blocks * ceil_div(widest, kPieceCols))]);
    SharedB shared(b, n, k, packed_b.get(), state.get());
    for (uint64_t pass = 0; pass < plan.passes; ++pass) {
        const uint64_t j0 = col_run(pass * per_pass).begin;
        shared.start(j0, static_cast<size_t>(col_run((pass + 1) * per_pass - 1).end - j0));
        over_pass(pass, [&] {
            return [&, packed_a = aligned_floats(a_floats)](Run r, Run cl) {
                const size_t from = static_cast<size_t>(cl.begin - j0), to = static_cast<size_t>(cl.end - j0);
                packed_tile(o, r, cl, packed_a.get(),
                            [&](size_t blk, size_t kc) { return shared.block(blk, kc, from, to); });
            };
        });
    }
}

void micro_kernel_12x32(const float *packed_a, const float *packed_b, float *c, size_t ldc, size_t kc, size_t rows,
                        size_t cols, bool first) {
    kernel_12x32(Packed{packed_a, packed_b}, c, ldc, kc, rows, cols, first);
}

}  // namespace x86_emitter
