// Parallel single-precision matrix product over caller buffers, on the
// worker pool (phase3_jit/runtime/worker_pool.hpp): C = A × B, A m × k,
// B k × n, C m × n, row-major and dense; A and B are read, C overwritten.
//
// Four roads, chosen by choose_parallel_matmul_road:
//  - Blocked (hosts with AVX2 and FMA, without AVX-512F): C is split into 128-row blocks, one
//    pool task each. A task zeroes its block once, then for each 128-column
//    block (outermost) and each 128-deep depth block packs B (128 × 128,
//    zero columns past the block) and A (6-row panels, zero rows past the
//    block; packed again for every column block) and runs the 6 × 16
//    micro-kernel over the tiles. Each element of C is the sum, in ascending
//    depth-block order, of per-depth-block partial sums built by fused
//    multiply-add in ascending depth order from 0.
//  - Blocked512 (hosts with AVX2, FMA and AVX-512F): the blocked road's
//    arithmetic in 512-bit registers, split by a plan (plan_matmul_512, a
//    pure function of m, n, k and the pool's size): the threads to use, C
//    cut into tiles of work along m and n, and whether to pack at all. B is
//    packed once per call (a pass of columns at a time when large), depth
//    block by depth block in 32-column panels, by whichever thread first
//    needs a panel, and shared by every tile over those columns (a single
//    row of tiles packs each tile's own); the 12 × 32 micro-kernel reads
//    each thread's A rows where they lie. A tile runs its depth blocks in
//    ascending order over chunks of its C that stay in cache meanwhile. The
//    smallest products run on the calling thread and read B where it lies
//    too, as do products of few rows and a small B on several threads (each
//    keeps B in its own cache rather than reading what another packed). KC
//    and the order per element are the blocked road's, so both give C bit
//    for bit alike, whatever the plan.
//  - Rows (hosts without AVX2 or FMA): one pool task per row of C, a multiply then
//    an add per term, in ascending depth order, no fused multiply-add.
//  - Avx512Kernel (jit_parallel_matmul only, AVX-512F hosts, n >= 64, sizes
//    within the assembled kernel's limits): the AVX-512 kernel of
//    matmul_avx512.cpp, built for (m, n, k), run once on the calling thread,
//    released. A kernel without a mapping falls back to the blocked road (or
//    the rows on a host without AVX2 and FMA).
// With m, n > 0 and k = 0 every road leaves C all zeros; m = 0 or n = 0
// touches nothing. Results of the roads may differ in the last bits. A
// packing buffer that cannot be allocated throws std::bad_alloc out of the
// entry point (a MemoryError in Python), C then partly written. The three
// buffers may start at any byte address: every road reads and writes their
// elements through unaligned vector moves or types/unaligned.hpp.
//
// The blocked road's own code (packing, micro-kernel) and the row road are
// compiled with -ffp-contract=off; the micro-kernel's fused multiply-adds
// are explicit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "phase3_jit/codegen/cpu_features.hpp"

namespace x86_emitter {

// ---- Blocking constants ----------------------------------------------------------
inline constexpr size_t MC = 128;  // rows of C per pool task (row block)
inline constexpr size_t NC = 128;  // columns per column block; row stride of packed B
inline constexpr size_t KC = 128;  // depth per depth block
inline constexpr size_t MR = 6;    // micro-kernel tile rows (packed-A panel height)
inline constexpr size_t NR = 16;   // micro-kernel tile columns (two 8-float vectors)

// Packed A holds ceil(MC / MR) = 22 panels of MR × KC floats (132 rows).
inline constexpr size_t kPackedAPanels = (MC + MR - 1) / MR;
inline constexpr size_t kPackedAFloats = kPackedAPanels * MR * KC;
inline constexpr size_t kPackedBFloats = KC * NC;
static_assert(NR == 16 && NC % NR == 0, "the micro-kernel reads two 8-float vectors per packed-B row");

// The 512-bit road: depth blocks of KC (the same per-element sums), a 12 × 32
// register tile, tiles of work at most NC512 columns wide, their rows taken
// by chunks whose C block stays in the core's cache over the depth blocks.
inline constexpr size_t MR512 = 12;    // micro-kernel tile rows
inline constexpr size_t NR512 = 32;    // micro-kernel tile columns (two 16-float vectors; packed-B panel width)
inline constexpr size_t MC512 = 192;   // most rows of a chunk
inline constexpr size_t NC512 = 1024;  // widest tile of work (a depth block of its packed B: 512 KiB)
static_assert(MC512 % MR512 == 0 && NC512 % NR512 == 0);
// Whole units of d that hold x (d > 0).
constexpr uint64_t ceil_div(uint64_t x, uint64_t d) { return (x + d - 1) / d; }
// Rows of a chunk of a tile `cols` wide: whole panels, at most MC512, its C
// block at most 512 KiB.
constexpr size_t chunk_rows_512(size_t cols) {
    const size_t fit = (size_t{128} << 10) / ((cols + NR512 - 1) / NR512 * NR512) / MR512 * MR512;
    return fit < MR512 ? MR512 : fit > MC512 ? MC512 : fit;
}

// ---- Entry points ------------------------------------------------------------------
//
// The spans hold at least m·k, k·n and m·n floats (the callers' duty; with
// m, n, k > 0 every access stays inside them).
void parallel_matmul(std::span<const float> a, std::span<const float> b, std::span<float> c, uint64_t m, uint64_t n,
                     uint64_t k);
void jit_parallel_matmul(std::span<const float> a, std::span<const float> b, std::span<float> c, uint64_t m,
                         uint64_t n, uint64_t k);

// ---- Road choice (pure; the entry points pass RUNTIME_FEATURES, masked by
// the CPU-feature seam) ----

// The values are the test hook's codes (tarquel_testing_last_matmul_road).
enum class MatmulRoad : uint8_t { Avx512Kernel = 0, Blocked = 1, Rows = 2, Blocked512 = 3 };
const char *matmul_road_name(MatmulRoad road);

// `try_avx512` is jit_parallel_matmul's first test: AVX-512F, n >= 64 and
// sizes within the assembled kernel's limits (k = 0 is outside them).
MatmulRoad choose_parallel_matmul_road(const phase3_jit::RuntimeFeatures &f, uint64_t m, uint64_t n, uint64_t k,
                                       bool try_avx512);

// ---- The roads, one by one -----------------------------------------------------------

// The blocked road over the pool (the host needs AVX2 and FMA).
void blocked_matmul(const float *a, const float *b, float *c, uint64_t m, uint64_t n, uint64_t k);
// The 512-bit road over the pool (the host needs AVX-512F).
void blocked512_matmul(const float *a, const float *b, float *c, uint64_t m, uint64_t n, uint64_t k);

// How the 512-bit road splits one product. C's columns are cut into
// col_tiles runs of whole 32-column panels, as even as the panels allow
// (sizes differ by at most one panel); a tile of work is a run of whole
// 12-row panels of one of them, at most ceil(panels of m / row_tiles)
// panels (all rows with own_b). `threads` pool threads (1: the calling
// thread alone) take the tiles in order, column tile by column tile, until
// none is left; except with own_b, the last tiles of a pass are shorter (a
// share of the panels left, down to one), so that the threads finish
// together. Packed B is either shared: packed once for the columns of
// `passes` consecutive groups of column tiles at a time (passes divides
// col_tiles), every depth, released before the next pass; or, with own_b
// (a single row of tiles each of a single chunk), packed by each tile for
// its own columns a depth block at a time. Unpacked, each tile's
// micro-kernels read A and B where they lie.
struct Plan512 {
    uint32_t threads;
    bool packed;
    uint64_t row_tiles, col_tiles, passes;
    bool own_b;
    bool operator==(const Plan512 &) const = default;
};
// The plan for m × n × k on a pool of `threads` (>= 1): as many threads as
// the work pays for; the grid of tiles of least estimated time (the rounds
// of tiles the threads take, each as long as the largest tile's
// micro-kernels and its reads and packing of A and B), so that the threads
// stay busy to the last tile; shared B in passes of at most kMaxPackedB
// floats, with tiles narrow enough for one (down to one panel); unpacked
// for products on one thread whose operands fit in kDirectFloats, and for
// products on several threads of at most kInPlaceRows rows whose B holds at
// most kInPlaceB floats.
Plan512 plan_matmul_512(uint64_t m, uint64_t n, uint64_t k, uint32_t threads);
// Multiply-adds each thread of a plan has at least (the calling thread
// alone below twice that): what one core runs (some 80 per nanosecond) in
// the 25 µs or so that a worker takes to join a loop once woken. A product
// that one thread finishes sooner than waking the others pays runs on
// fewer threads.
inline constexpr uint64_t kWorkPerThread = 2'000'000;
// The threads to plan m × n × k for on a pool of `threads`, of which
// `expected` can be counted on now (worker_pool_expected: 1 within 50 ms of
// the end of a loop of at least 100 µs that no worker came to): all of
// them, but the calling thread alone for a product of less than kAloneWork
// multiply-adds when only it can be counted on. Where other threads hold
// the cores the workers come late or not at all, and the calling thread
// runs such a product (some 2 ms) faster on its own plan than on one made
// for threads that do not come.
uint32_t plan_threads(uint64_t m, uint64_t n, uint64_t k, uint32_t threads, uint32_t expected);
inline constexpr uint64_t kAloneWork = uint64_t{1} << 28;
inline constexpr uint64_t kMaxPackedB = uint64_t{2} << 20;  // 8 MiB
inline constexpr uint64_t kDirectFloats = 16384;             // 64 KiB of A, B and C
inline constexpr uint64_t kInPlaceRows = 512;
inline constexpr uint64_t kInPlaceB = uint64_t{1} << 18;  // 1 MiB
// Whether `plan` is one the road can run for m × n (threads >= 1, 1 <=
// row_tiles <= panels of m, 1 <= col_tiles <= panels of n, passes divides
// col_tiles; with own_b, packed, one row of tiles of one chunk each and one
// pass); m, n >= 1.
bool plan_fits_512(const Plan512 &plan, uint64_t m, uint64_t n);
// The 512-bit road with a plan of one's own choosing (one that fits); the
// result does not depend on it.
void blocked512_matmul(const float *a, const float *b, float *c, uint64_t m, uint64_t n, uint64_t k,
                       const Plan512 &plan);
// The row road over the pool.
void row_matmul(const float *a, const float *b, float *c, uint64_t m, uint64_t n, uint64_t k);
// The AVX-512 road (the host needs AVX-512F; sizes within the kernel's
// limits); false, with C untouched, when the kernel got no mapping.
bool avx512_kernel_matmul(const float *a, const float *b, float *c, uint64_t m, uint64_t n, uint64_t k);

// One row block `bi` of the blocked road: rows 128·bi .. min(128·bi + 128, m),
// zeroed first, then accumulated into. Allocates its packing buffers.
void parallel_cache_blocked_matmul(const float *a, const float *b, float *c, uint64_t m, uint64_t n, uint64_t k,
                                   uint64_t bi);

// One row `i` of the row road (n >= 1): zeroed, then accumulated into.
void matmul_row(const float *a, const float *b, float *c, uint64_t n, uint64_t k, uint64_t i);

// C[r·ldc + c] += acc[r][c] for r < rows, c < cols, where acc is the 6 × 16
// product of the packed-A panel (element (r, p) at packed_a[6p + r]) and
// kc rows of packed B (row p's 16 floats at packed_b[128p]), each lane a
// fused multiply-add chain from 0 in ascending p. kc <= 128, rows <= 6,
// cols <= 16. The host needs AVX2 and FMA.
void micro_kernel_6x16(const float *packed_a, const float *packed_b, float *c, size_t ldc, size_t kc, size_t rows,
                       size_t cols);

// C[r·ldc + c] (+)= acc[r][c] for r < rows, c < cols, where acc is the
// 12 × 32 product of A's rows (row r's kc elements at a + r·lda; rows past
// `rows` are read again from the last) and a packed-B panel (row p's 32
// floats at packed_b[32p], 64-byte aligned), each lane a fused multiply-add
// chain from 0 in ascending p. With `first` C is not read: it is taken as
// +0 (the first depth block). kc <= 128, rows <= 12, cols <= 32. The host
// needs AVX-512F.
void micro_kernel_12x32(const float *a, size_t lda, const float *packed_b, float *c, size_t ldc, size_t kc,
                        size_t rows, size_t cols, bool first);

// ---- Test switch ----------------------------------------------------------------------
namespace matmul_testing {
// The road the last parallel_matmul or jit_parallel_matmul on this thread
// took (the AVX-512 road only when its kernel ran); nothing before the first
// call and after calls that had nothing to do.
std::optional<MatmulRoad> last_road();
}  // namespace matmul_testing

}  // namespace x86_emitter
