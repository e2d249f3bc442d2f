// The 512-bit road's plan (parallel_matmul.hpp): how many threads a
// product pays for, the tiles of work it is cut into, the passes of packed
// B, and whether to pack at all. Pure: sizes and the pool's size in, a plan
// out.
#include <algorithm>
#include <cstdint>

#include "x86_emitter/parallel_matmul.hpp"

namespace x86_emitter {

namespace {

// The widest tile: NC512 columns, so that a chunk's C block, a depth block
// of packed B and a chunk of A's rows stay in the core's second-level cache.
constexpr uint64_t kMaxTileColPanels = NC512 / NR512;
// Costs beside the micro-kernels, in micro-kernel calls per depth block:
// a tile's own (taking it, its first touches of C and B); reading one
// 12-row panel of A into the cache (by every tile over those rows);
// packing one 32-column panel of B (once per call when the tiles share it,
// else by the tile) and reading it from the shared cache (by every chunk of
// rows of every tile over those columns).
constexpr double kTile = 4.0;
constexpr double kReadAPanel = 1.5;
constexpr double kPackBPanel = 0.2;
constexpr double kReadBPanel = 0.5;
// With several threads, the expected wait for the last tile of a pass, in
// tiles: a thread that joins late or is slowed by anything else on the
// machine leaves the others a tile to finish (or holds them up with one of
// its own), so a pass of more, smaller tiles ends more evenly. Measured
// here, two tiles' worth on a shared machine.
constexpr double kLastTile = 2.0;
// Row tiles tried: up to this many per thread.
constexpr uint64_t kRowTilesPerThread = 8;

// The fewest passes (a divisor of col_tiles) whose packed B, at most
// `tile_panels` column panels per column tile over the whole depth, stays
// within kMaxPackedB; one pass per column tile when none does.
uint64_t passes_for(uint64_t col_tiles, uint64_t tile_panels, uint64_t k) {
    const uint64_t depth = ceil_div(k, KC) * KC;  // the packed depth
    for (uint64_t d = 1; d < col_tiles; ++d)
        if (col_tiles % d == 0 && (col_tiles / d) * tile_panels * NR512 * depth <= kMaxPackedB) return d;
    return col_tiles;
}

}  // namespace

uint32_t plan_threads(uint64_t m, uint64_t n, uint64_t k, uint32_t threads, uint32_t expected) {
    if (expected <= 1 && double(m) * double(n) * double(k) < double(kAloneWork)) return 1;
    return threads;
}

Plan512 plan_matmul_512(uint64_t m, uint64_t n, uint64_t k, uint32_t threads) {
    Plan512 plan{1, true, 1, 1, 1, false};
    if (m == 0 || n == 0) return plan;
    const uint64_t pm = ceil_div(m, MR512), pn = ceil_div(n, NR512);
    const double work = double(m) * double(n) * double(k);
    const uint64_t t = static_cast<uint64_t>(
        std::clamp(work / double(kWorkPerThread), 1.0, double(std::min<uint64_t>(std::max(threads, 1u), pm * pn))));
    // One thread, operands within a core's first cache: no packing.
    if (t == 1 && double(m) * double(k) + double(k) * double(n) + double(m) * double(n) <= double(kDirectFloats)) {
        plan.packed = false;
        return plan;
    }
    // Several threads, few rows and a small B: each thread reads B where it
    // lies, into its own cache (and keeps it there from call to call), where
    // packed B would be written by one core and read by all.
    const bool in_place = t > 1 && m <= kInPlaceRows && double(k) * double(n) <= double(kInPlaceB);
    // The grid of least estimated time: the threads' rounds of tiles, each
    // as long as the largest tile's micro-kernels and packing. With a single
    // row of tiles of a single chunk each packs its own B; else B is packed
    // once, shared, in passes.
    // A shared pass holds at least a column tile of B over the whole depth:
    // tiles narrow enough that it fits kMaxPackedB (down to one panel).
    double best = 0;
    const uint64_t depth = ceil_div(k, KC) * KC;
    const uint64_t c_min = ceil_div(pn, kMaxTileColPanels);
    const uint64_t c_shared = std::max(c_min, ceil_div(pn, std::max<uint64_t>(1, kMaxPackedB / (NR512 * depth))));
    const uint64_t c_max = std::min(pn, std::max(c_min, c_shared) + 2 * t);
    for (uint64_t cols = c_min; cols <= c_max; ++cols) {
        const uint64_t cp = ceil_div(pn, cols), shared_passes = passes_for(cols, cp, k);
        for (uint64_t rows = 1; rows <= std::min(pm, kRowTilesPerThread * t); ++rows) {
            const uint64_t rp = ceil_div(pm, rows);
            const uint64_t chunks = ceil_div(std::min(rp * MR512, m), chunk_rows_512(cp * NR512));
            const bool own_b = rows == 1 && chunks == 1;
            if (!own_b && cols < c_shared) continue;
            const uint64_t passes = own_b ? 1 : shared_passes;
            const double b_panel = own_b ? kPackBPanel : kReadBPanel * double(chunks) + kPackBPanel / double(t);
            const double tile = double(rp * cp) + kTile + kReadAPanel * double(rp) + b_panel * double(cp);
            const double rounds = double(ceil_div(rows * (cols / passes), t)) + (t > 1 ? kLastTile : 0.0);
            const double cost = double(passes) * rounds * tile;
            if (best == 0 || cost < best) {
                best = cost;
                plan = {static_cast<uint32_t>(std::min(t, rows * (cols / passes))), true, rows, cols, passes, own_b};
            }
        }
    }
    if (in_place) plan = {plan.threads, false, plan.row_tiles, plan.col_tiles, 1, false};
    return plan;
}

bool plan_fits_512(const Plan512 &p, uint64_t m, uint64_t n) {
    const uint64_t pn = ceil_div(n, NR512);
    const bool grid = p.threads >= 1 && p.row_tiles >= 1 && p.row_tiles <= ceil_div(m, MR512) && p.col_tiles >= 1 &&
                      p.col_tiles <= pn && p.passes >= 1 && p.col_tiles % p.passes == 0;
    if (!grid || !p.own_b) return grid;
    return p.packed && p.row_tiles == 1 && p.passes == 1 &&
           m <= chunk_rows_512(static_cast<size_t>(ceil_div(pn, p.col_tiles) * NR512));
}

}  // namespace x86_emitter
