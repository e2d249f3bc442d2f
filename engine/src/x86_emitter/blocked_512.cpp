// The 512-bit road's tiles of work (parallel_matmul.hpp): the run of a
// plan over the pool, the packing of B, and the 12 × 32 micro-kernel, built
// for AVX-512F through function attributes: only hosts with it reach them.
//
// Packed B, for each depth block (at float blk·KC·width, width the columns
// rounded up to whole panels) the columns in 32-column panels: panel q at
// float 32q·kc, row p of it (B[pc + p][j0 + 32q .. + 32)) at 32p, 64-byte
// aligned; columns past n are zeros. Either one buffer per pass, shared by
// the pass's tiles and packed panel by panel of one depth block, each by
// the first thread whose tile needs it (one that finds the rest of its
// block taken by others packs panels of the next blocks meanwhile, then
// waits), so packing is spread over the threads and done once; or, for a
// single row of tiles of a single chunk, a buffer per thread holding its
// tile's columns, one depth block at a time.
//
// A is not packed: the micro-kernel broadcasts A's elements from its 12
// rows where they lie (rows past the tile's read again from its last row),
// as fast as from a packed panel here and without the transposes.
//
// A tile's rows go by chunks (chunk_rows_512): a chunk's C block stays in
// the core's second-level cache while the depth blocks pass over it in
// ascending order, so C is read and written once per tile, the cores'
// traffic is mostly packed B from the shared cache, and each element of C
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
// unpacked form reads B's rows where they lie too (columns past the tile's
// masked off).
//
// Per lane the arithmetic is the 6 × 16 kernel's: a chain of fused
// multiply-adds from +0 in ascending depth order, then one addition into C
// (into +0 for the first depth block, which reads nothing from C).
#include <immintrin.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <thread>

#include "phase3_jit/runtime/worker_pool.hpp"
#include "types/panic.hpp"
#include "types/unaligned.hpp"
#include "x86_emitter/parallel_matmul.hpp"

namespace x86_emitter {

namespace {

// The first `n` lanes (n <= 16).
inline __mmask16 first_lanes(size_t n) { return n >= 16 ? 0xFFFF : static_cast<__mmask16>((1u << n) - 1); }

size_t round_up(size_t x, size_t to) { return (x + to - 1) / to * to; }

struct AlignedFree {
    void operator()(float *p) const { ::operator delete[](p, std::align_val_t{64}); }
};
using Floats = std::unique_ptr<float[], AlignedFree>;
Floats aligned_floats(size_t count) {
    return Floats(static_cast<float *>(::operator new[](count * sizeof(float), std::align_val_t{64})));
}

// The calling thread's buffer for the packed B of tiles that pack their own
// (at most NC512 × KC floats, 512 KiB): kept from call to call, so that a
// product does not pay for fresh pages (and their faults) each time. A
// thread runs its tiles one after the other.
float *own_packed_b(size_t floats) {
    thread_local Floats buffer;
    thread_local size_t held = 0;
    if (held < floats) {
        buffer = aligned_floats(floats);
        held = floats;
    }
    return buffer.get();
}

// The shared packed-B buffer: in 2 MiB pages where the system grants them
// (fewer translation misses while every thread reads it), and the one a
// call releases kept for the next (when within kMaxPackedB floats), so a
// product does not pay for fresh pages each time. A call that finds none
// kept, or one too small, allocates its own.
class PackedBBuffer {
public:
    explicit PackedBBuffer(size_t floats) : held_(kept_.exchange(nullptr, std::memory_order_acquire)) {
        if (held_ && held_->floats >= floats) return;
        delete held_;
        held_ = nullptr;
        auto fresh = std::make_unique<Held>();
        const size_t bytes = round_up(floats * sizeof(float), kHugePage);
        fresh->data = static_cast<float *>(::operator new(bytes, std::align_val_t{kHugePage}));
        fresh->floats = bytes / sizeof(float);
        (void)::madvise(fresh->data, bytes, MADV_HUGEPAGE);
        held_ = fresh.release();
    }
    ~PackedBBuffer() {
        if (held_->floats <= kMaxPackedB) delete kept_.exchange(held_, std::memory_order_acq_rel);
        else delete held_;
    }
    PackedBBuffer(const PackedBBuffer &) = delete;
    PackedBBuffer &operator=(const PackedBBuffer &) = delete;
    float *data() const { return held_->data; }

private:
    static constexpr size_t kHugePage = size_t{2} << 20;
    struct Held {
        float *data = nullptr;
        size_t floats = 0;
        ~Held() { ::operator delete(data, std::align_val_t{kHugePage}); }
    };
    static inline std::atomic<Held *> kept_{nullptr};
    Held *held_;
};

// ---- Micro-kernel ------------------------------------------------------------------------

// C[r·ldc + c] (+)= acc[r][c] for r < rows, c < cols; acc[r] is the chain
// over p < kc of A's row r (at a + r·lda; rows past `rows` read again from
// the last) times B's row p: a packed panel (its 32 floats at b + 32p,
// 64-byte aligned) or, with `in_place`, B's own row (at b + p·ldb, columns
// past `cols` masked off). rows >= 1.
template <bool in_place, bool fetch_next = false>
[[gnu::target("avx512f")]] inline void kernel_12x32(const float *a, size_t lda, const float *b, size_t ldb, float *c,
                                                    size_t ldc, size_t kc, size_t rows, size_t cols, bool first,
                                                    const float *next = nullptr) {
    const __mmask16 lo = first_lanes(cols), hi = first_lanes(cols > 16 ? cols - 16 : 0);
    // C's tile, fetched while the depth steps run: its rows lie far apart and
    // are read only at the end.
    for (size_t r = 0; r < rows; ++r) {
        _mm_prefetch(reinterpret_cast<const char *>(c + r * ldc), _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char *>(c + r * ldc + 16), _MM_HINT_T0);
    }
    const float *a_row[MR512];
    for (size_t r = 0; r < MR512; ++r) a_row[r] = a + std::min(r, rows - 1) * lda;

    __m512 acc[MR512][2];
#pragma GCC unroll 12
    for (size_t r = 0; r < MR512; ++r) acc[r][0] = acc[r][1] = _mm512_setzero_ps();
#pragma GCC unroll 2
    for (size_t p = 0; p < kc; ++p) {
        __m512 b0, b1;
        if constexpr (in_place) {
            b0 = _mm512_maskz_loadu_ps(lo, b + p * ldb);
            b1 = _mm512_maskz_loadu_ps(hi, b + p * ldb + 16);
        } else {
            b0 = _mm512_load_ps(b + p * NR512);
            b1 = _mm512_load_ps(b + p * NR512 + 16);
        }
        if constexpr (fetch_next) {
            _mm_prefetch(reinterpret_cast<const char *>(next + p * NR512), _MM_HINT_T1);
            _mm_prefetch(reinterpret_cast<const char *>(next + p * NR512 + 16), _MM_HINT_T1);
        }
#pragma GCC unroll 12
        for (size_t r = 0; r < MR512; ++r) {
            const __m512 ar = _mm512_set1_ps(types::load_unaligned(a_row[r] + p));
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

// ---- Packing of B -------------------------------------------------------------------------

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

// The pieces of shared packed B: one panel of one depth block (16 KiB).
constexpr size_t kPieceCols = NR512;

// Packed B of one pass (columns [j0, j0 + cols) of B, every depth), packed
// piece by piece on demand.
class SharedB {
public:
    SharedB(const float *b, uint64_t n, uint64_t k, float *data, std::atomic<uint8_t> *state)
        : b_(b), n_(n), k_(k), blocks_(ceil_div(k, KC)), data_(data), state_(state) {}

    // Starts a pass over columns [j0, j0 + cols) (the buffer holds them).
    void start(uint64_t j0, size_t cols) {
        j0_ = j0;
        cols_ = cols;
        width_ = round_up(cols, NR512);
        pieces_ = ceil_div(cols, kPieceCols);
        for (size_t i = 0, e = blocks_ * pieces_; i < e; ++i) state_[i].store(kFree, std::memory_order_relaxed);
    }

    // Depth block `blk` (depth kc) of the pass's columns [from, to) (pass
    // relative), packed once there: pieces nobody has taken are packed here;
    // while others pack the rest, this thread packs pieces of the next depth
    // blocks of these columns, then waits.
    const float *block(size_t blk, size_t kc, size_t from, size_t to) {
        const size_t q0 = from / kPieceCols, q1 = ceil_div(to, kPieceCols);
        if (!pack_free(blk, q0, q1)) {
            for (size_t ahead = blk + 1; ahead < std::min(blocks_, blk + 1 + kAhead); ++ahead) pack_free(ahead, q0, q1);
            for (size_t q = q0; q < q1; ++q)
                for (int spins = 0; state_[blk * pieces_ + q].load(std::memory_order_acquire) != kReady; ++spins) {
                    // A piece takes microseconds; a packer that lost its core
                    // gets it back sooner when the waiters give theirs up.
                    if (spins < kSpins)
                        _mm_pause();
                    else
                        std::this_thread::yield();
                }
        }
        return data_ + blk * KC * width_ + from * kc;
    }

private:
    static constexpr uint8_t kFree = 0, kBusy = 1, kReady = 2;
    static constexpr int kSpins = 4096;
    static constexpr size_t kAhead = 2;  // depth blocks packed ahead while waiting

    // Packs the pieces [q0, q1) of depth block blk that nobody has taken;
    // true when every one of them is ready.
    bool pack_free(size_t blk, size_t q0, size_t q1) {
        bool ready = true;
        const size_t kc = static_cast<size_t>(std::min<uint64_t>(KC, k_ - blk * KC));
        for (size_t q = q0; q < q1; ++q) {
            std::atomic<uint8_t> &s = state_[blk * pieces_ + q];
            if (s.load(std::memory_order_acquire) == kReady) continue;
            uint8_t expected = kFree;
            if (s.compare_exchange_strong(expected, kBusy, std::memory_order_acquire)) {
                const size_t c0 = q * kPieceCols;
                pack_b_32(b_, n_, blk * KC, j0_ + c0, std::min(kPieceCols, cols_ - c0), kc,
                          data_ + blk * KC * width_ + c0 * kc);
                s.store(kReady, std::memory_order_release);
            } else if (expected != kReady) {
                ready = false;
            }
        }
        return ready;
    }

    const float *b_;
    uint64_t n_, k_;
    size_t blocks_;
    float *data_;
    std::atomic<uint8_t> *state_;
    uint64_t j0_ = 0;
    size_t cols_ = 0, width_ = 0, pieces_ = 0;
};

// ---- Tiles of work ------------------------------------------------------------------------

struct Operands {
    const float *a, *b;
    float *c;
    uint64_t m, n, k;
};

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

// One tile: rows `rows` and columns `cols` of C (at most NC512), by chunks
// of at most chunk_rows_512 rows, as even as whole panels allow;
// b_block(blk, kc) gives depth block blk of packed B over the tile's
// columns.
template <class BBlock>
void packed_tile(const Operands &o, Run rows, Run cols, const BBlock &b_block) {
    const size_t nt = static_cast<size_t>(cols.end - cols.begin);
    const uint64_t height = rows.end - rows.begin;
    const uint64_t most = chunk_rows_512(nt);
    const uint64_t chunk = round_up(static_cast<size_t>(ceil_div(height, ceil_div(height, most))), MR512);
    for (uint64_t ic = rows.begin; ic < rows.end; ic += chunk) {
        const uint64_t ic_end = std::min(rows.end, ic + chunk);
        for (uint64_t pc = 0; pc < o.k; pc += KC) {
            const size_t kc = static_cast<size_t>(std::min<uint64_t>(KC, o.k - pc));
            const float *packed_b = b_block(static_cast<size_t>(pc / KC), kc);
            for (uint64_t i = ic; i < ic_end; i += MR512) {
                const size_t h = static_cast<size_t>(std::min<uint64_t>(MR512, ic_end - i));
                const float *a_rows = o.a + i * o.k + pc;
                float *c_rows = o.c + i * o.n + cols.begin;
                // The next panel's rows of A, each a few lines on a page of
                // its own (beyond what the hardware prefetchers follow).
                for (uint64_t r = i + MR512; r < std::min(ic_end, i + 2 * MR512); ++r)
                    for (size_t p = 0; p < kc; p += 16)
                        _mm_prefetch(reinterpret_cast<const char *>(o.a + r * o.k + pc + p), _MM_HINT_T1);
                for (size_t jr = 0; jr < nt; jr += NR512) {
                    const size_t w = std::min(NR512, nt - jr);
                    // The first panel of the chunk meets each B panel first:
                    // it fetches the next one meanwhile.
                    if (i == ic && jr + NR512 < nt)
                        kernel_12x32<false, true>(a_rows, o.k, packed_b + jr * kc, 0, c_rows + jr, o.n, kc, h, w,
                                                  pc == 0, packed_b + (jr + NR512) * kc);
                    else
                        kernel_12x32<false>(a_rows, o.k, packed_b + jr * kc, 0, c_rows + jr, o.n, kc, h, w, pc == 0);
                }
            }
        }
    }
}

// One tile with B read in place.
void in_place_tile(const Operands &o, Run rows, Run cols) {
    for (uint64_t i = rows.begin; i < rows.end; i += MR512) {
        const size_t h = static_cast<size_t>(std::min<uint64_t>(MR512, rows.end - i));
        for (uint64_t j = cols.begin; j < cols.end; j += NR512) {
            const size_t w = static_cast<size_t>(std::min<uint64_t>(NR512, cols.end - j));
            for (uint64_t pc = 0; pc < o.k; pc += KC)
                kernel_12x32<true>(o.a + i * o.k + pc, o.k, o.b + pc * o.n + j, o.n, o.c + i * o.n + j, o.n,
                                   static_cast<size_t>(std::min<uint64_t>(KC, o.k - pc)), h, w, pc == 0);
        }
    }
}

}  // namespace

void blocked512_matmul(const float *a, const float *b, float *c, uint64_t m, uint64_t n, uint64_t k,
                       const Plan512 &plan) {
    if (m == 0 || n == 0) return;
    TQ_CHECK(plan_fits_512(plan, m, n), "plan of %u threads, %llu x %llu tiles, %llu passes%s for %llu x %llu",
             plan.threads, (unsigned long long)plan.row_tiles, (unsigned long long)plan.col_tiles,
             (unsigned long long)plan.passes, plan.own_b ? ", B per tile" : "", (unsigned long long)m,
             (unsigned long long)n);
    if (k == 0) {
        std::memset(c, 0, m * n * sizeof(float));  // +0.0f
        return;
    }
    const Operands o{a, b, c, m, n, k};
    const uint64_t pm = ceil_div(m, MR512), pn = ceil_div(n, NR512);
    const uint64_t rows = plan.row_tiles, per_pass = plan.col_tiles / plan.passes;
    const auto col_run = [&](uint64_t ct) { return run_of(ct, plan.col_tiles, pn, NR512, n); };
    // The threads take a pass's tiles in order, column tile by column tile:
    // those at work at once share the columns of B they pack. A tile is at
    // most `tallest` row panels of one column tile; with `split`, the last
    // tiles of a pass get shorter (a share of what is left, down to one
    // panel), so that the threads run out of work together rather than a
    // tile apart. tile() makes a thread's own state before its first tile,
    // and gives what runs a tile.
    const uint64_t tallest = ceil_div(pm, rows);
    const auto over_pass = [&](uint64_t pass, bool split, const auto &tile) {
        const uint64_t units = pm * per_pass, threads = std::min<uint64_t>(plan.threads, rows * per_pass);
        std::atomic<uint64_t> next{0};
        phase3_jit::parallel_for(static_cast<size_t>(threads), [&](size_t) {
            auto run = tile();
            for (uint64_t i = next.load(std::memory_order_relaxed); i < units;) {
                const uint64_t share = split ? std::clamp<uint64_t>((units - i) / (2 * threads), 1, tallest) : tallest;
                const uint64_t size = std::min((i / pm + 1) * pm - i, share);  // within the column tile
                if (!next.compare_exchange_weak(i, i + size, std::memory_order_relaxed)) continue;
                const uint64_t panel = i % pm;
                run(Run{panel * MR512, std::min(m, (panel + size) * MR512)}, col_run(pass * per_pass + i / pm));
                i = next.load(std::memory_order_relaxed);
            }
        });
    };

    if (!plan.packed) {
        for (uint64_t pass = 0; pass < plan.passes; ++pass)
            over_pass(pass, true, [&] { return [&](Run r, Run cl) { in_place_tile(o, r, cl); }; });
        return;
    }
    if (plan.own_b) {
        // Every column of B serves one chunk of one tile: each thread packs
        // its tile's columns a depth block at a time into a buffer of its
        // own.
        const size_t b_floats = static_cast<size_t>(ceil_div(pn, plan.col_tiles) * NR512) * KC;
        for (uint64_t pass = 0; pass < plan.passes; ++pass)
            over_pass(pass, false, [&] {
                return [&, packed_b = own_packed_b(b_floats)](Run r, Run cl) {
                    packed_tile(o, r, cl, [&](size_t blk, size_t kc) {
                        pack_b_32(b, n, blk * KC, cl.begin, static_cast<size_t>(cl.end - cl.begin), kc,
                                  packed_b);
                        return static_cast<const float *>(packed_b);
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
    const PackedBBuffer packed_b(static_cast<size_t>(blocks * KC * round_up(widest, NR512)));
    const std::unique_ptr<std::atomic<uint8_t>[]> state(
        new std::atomic<uint8_t>[static_cast<size_t>(blocks * ceil_div(widest, kPieceCols))]);
    SharedB shared(b, n, k, packed_b.data(), state.get());
    for (uint64_t pass = 0; pass < plan.passes; ++pass) {
        const uint64_t j0 = col_run(pass * per_pass).begin;
        shared.start(j0, static_cast<size_t>(col_run((pass + 1) * per_pass - 1).end - j0));
        over_pass(pass, true, [&] {
            return [&](Run r, Run cl) {
                const size_t from = static_cast<size_t>(cl.begin - j0), to = static_cast<size_t>(cl.end - j0);
                packed_tile(o, r, cl, [&](size_t blk, size_t kc) { return shared.block(blk, kc, from, to); });
            };
        });
    }
}

void micro_kernel_12x32(const float *a, size_t lda, const float *packed_b, float *c, size_t ldc, size_t kc,
                        size_t rows, size_t cols, bool first) {
    if (rows > 0) kernel_12x32<false>(a, lda, packed_b, 0, c, ldc, kc, rows, cols, first);
}

}  // namespace x86_emitter
