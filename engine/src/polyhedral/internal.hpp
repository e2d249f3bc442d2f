// Private to the polyhedral optimiser (and its tests): its read-only
// analysis and the parts the driver and the front ends are built from.
//
//   trace ─▶ extract_scop ─▶ Scop (loops, affine accesses, statements, ops,
//            nest, reduction slots) ─▶ find_backward_dependence ─▶ transform
//            ─▶ apply_transform (rewrites the statements' rows)
//
// Extraction models at most 8 loop dimensions and the slots below
// MAX_TRACKED_SLOTS; a trace that makes it consult a slot at or above that
// limit gives no SCoP, as a trace without loops does, and the caller keeps its
// input. The affine algebra saturates at the limits of int64_t: nothing in
// this component overflows.
//
// What the records mean, and what they do not:
//   - a SCoP bound is the value the bound's slot holds after a walk of the
//     whole trace, not its value at loop entry (for `i := 0 ... i += 1` the
//     lower bound is 1). Code generation must never read it as an entry value.
//   - the dependence test is advisory: its enumeration skips read-after-write
//     pairs by design, and its one product, the rewritten statement rows, is
//     read by nothing that reorders iterations.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "polyhedral/polyhedral.hpp"
#include "types/result.hpp"
#include "types/types.hpp"

namespace polyhedral {

// ============================================================================
// Affine algebra (affine.cpp)
// ============================================================================

inline constexpr uint16_t MAX_TRACKED_SLOTS = 4096;
inline constexpr size_t kMaxDims = 8;  // loop dimensions an expression can name

// Saturating int64_t arithmetic: a result past a limit is that limit.
int64_t sat_add(int64_t a, int64_t b);
int64_t sat_sub(int64_t a, int64_t b);
int64_t sat_mul(int64_t a, int64_t b);
int64_t sat_neg(int64_t a);
// |a| without overflow (|INT64_MIN| = 2^63) and the gcd of two magnitudes.
uint64_t magnitude(int64_t a);
uint64_t gcd_u64(uint64_t a, uint64_t b);

// Sum of coeff[k] * iv_k over the dimensions of `mask`, plus constant.
struct AffineExpr {
    std::array<int64_t, kMaxDims> coeff{};
    int64_t constant = 0;
    uint8_t mask = 0;  // bit k: dimension k takes part

    static AffineExpr of_constant(int64_t c);
    static AffineExpr of_dimension(unsigned k);  // coefficient 1 in dimension k
    bool is_constant() const { return mask == 0; }
    // Element-wise, saturating; the mask is the OR of both masks.
    AffineExpr plus(const AffineExpr &o) const;
    AffineExpr minus(const AffineExpr &o) const;
    // Every coefficient and the constant times f, saturating; the mask stays
    // (also for f = 0).
    AffineExpr scaled(int64_t f) const;
    bool operator==(const AffineExpr &) const = default;
};

// A slot that extraction would have to model but cannot (>= MAX_TRACKED_SLOTS).
struct SlotOutOfModel {
    uint16_t slot;
    std::string message() const;  // "slot index {} exceeds MAX_TRACKED_SLOTS {}"
};

// Slot -> optional affine expression, for the slots below `capacity` (at most
// MAX_TRACKED_SLOTS). Sized by the slots a trace names, so a call pays for
// what it uses and nothing is cleared beyond that.
class SlotCache {
public:
    explicit SlotCache(uint16_t capacity = 0);
    // A copy of the entry; none for a slot without one. Asking for a slot at or
    // above MAX_TRACKED_SLOTS is a violated invariant: extraction checks every
    // slot before it consults the cache.
    std::optional<AffineExpr> get(uint16_t slot) const;
    // The entry in place, or null: get() without the copy.
    const AffineExpr *find(uint16_t slot) const;
    void set(uint16_t slot, const AffineExpr &e);  // slot < capacity
    uint16_t capacity() const { return static_cast<uint16_t>(entries_.size()); }

private:
    std::vector<AffineExpr> entries_;
    std::vector<uint64_t> present_;  // one bit per entry
};

// ============================================================================
// SCoP records and extraction (extract.cpp)
// ============================================================================

// Result of analyze_loop. When nothing is found, lower is the constant 0 and
// upper the constant 1024.
struct LoopInfo {
    uint64_t found = 0;  // 1 or 0
    int64_t step = 0;
    uint16_t iv_slot = 0;
    AffineExpr lower = AffineExpr::of_constant(0);
    AffineExpr upper = AffineExpr::of_constant(1024);
};

// [first, first + count) of one of the SCoP's vectors.
struct ScopRange {
    uint32_t first = 0;
    uint32_t count = 0;
    bool operator==(const ScopRange &) const = default;
};

struct ScopLoop {
    int64_t step = 0;
    uint16_t iv_slot = 0;
    AffineExpr lower, upper;
    uint64_t depth = 1;  // 1 for an innermost loop
    uint64_t start = 0;  // index of the loop head (the backward jump's target)
    uint64_t end = 0;    // index of the backward jump
    uint32_t first_child = 0;
    uint32_t child_count = 0;
    // What the scan of this loop's own body appended (children excluded).
    ScopRange accesses, statements, ops;
};

enum class AccessKind : uint8_t { Write = 0, Read = 1 };  // Store / Load

struct ScopAccess {
    std::array<int64_t, kMaxDims> coeff{};
    int64_t constant = 0;
    uint8_t mask = 0;
    uint16_t slot = 0;  // the Store's or Load's addr
    AccessKind kind = AccessKind::Write;
};

inline constexpr size_t kMaxStatementRows = 6;

// One per access, at the same position. Extraction fills row 0 and constant 0
// from the access; the transform rewrites the rows in place.
struct ScopStatement {
    uint64_t row_count = 1;
    std::array<std::array<int64_t, kMaxDims>, kMaxStatementRows> rows{};
    std::array<int64_t, kMaxStatementRows> constants{};
    uint16_t slot = 0;
    AccessKind kind = AccessKind::Write;
};

// One per BinOp of a loop body (head compare and increment included).
struct ScopOp {
    uint64_t index = 0;  // instruction index in the trace
    uint16_t dst = 0, lhs = 0, rhs = 0;
    uint8_t op = 0;  // types::BinOpKind code
};

struct ScopArena {
    std::vector<ScopLoop> loops;  // depth-first pre-order of the nest
    std::vector<ScopAccess> accesses;
    std::vector<ScopStatement> statements;
    std::vector<ScopOp> ops;
    std::vector<uint32_t> roots;  // indices of outermost loops
};

using SlotBits = std::array<uint64_t, MAX_TRACKED_SLOTS / 64>;

inline bool slot_bit(const SlotBits &b, uint16_t s) {
    return s < MAX_TRACKED_SLOTS && (b[s >> 6] >> (s & 63) & 1);
}
inline void set_slot_bit(SlotBits &b, uint16_t s) {
    if (s < MAX_TRACKED_SLOTS) b[s >> 6] |= uint64_t{1} << (s & 63);
}

struct Scop {
    ScopArena arena;
    uint64_t max_depth = 0;  // deepest nest among the roots
    SlotBits reduction_slots{};
    bool is_reduction(uint16_t s) const { return slot_bit(reduction_slots, s); }
};

// The static control part of a trace, or none: for an empty trace, a trace
// without a backward jump, when no loop is recognised, and when extraction
// would have to consult a slot at or above MAX_TRACKED_SLOTS. Reads only
// inside the trace; never fails otherwise.
std::optional<Scop> extract_scop(std::span<const types::Instr> trace);

// Recognises the induction variable of the loop from `start` to `end`
// (inclusive; indices past the trace are ignored), appends it to `iv_list` and
// reads its bounds from `cache`. Fails only when it would consult a slot at or
// above MAX_TRACKED_SLOTS (the induction variable or the bound's slot).
types::Result<LoopInfo, SlotOutOfModel> analyze_loop(std::span<const types::Instr> trace, uint64_t start,
                                                     uint64_t end, std::vector<uint16_t> &iv_list,
                                                     const SlotCache &cache);

// ============================================================================
// Dependence test and transform (dependence.cpp)
// ============================================================================

enum class DependenceDirection : uint8_t {
    Less = 0,     // the later access's iteration is ahead (distance > 0)
    Equal = 1,    // distance 0
    Greater = 2,  // distance < 0: the dependence runs backwards
    Star = 3,     // unknown
};

struct Dependence {
    std::array<DependenceDirection, kMaxDims> direction{};
    std::array<int64_t, kMaxDims> distance{};
    uint64_t dims = 0;  // dimensions that carry meaning, at most kMaxDims
};

struct DimBounds {
    int64_t lo = 0, hi = 0;
};
using LoopBounds = std::array<DimBounds, kMaxDims>;

// May the subscripts of two accesses (src the later, dst the earlier) name the
// same cell: does sum_k (src.coeff k - dst.coeff k) x_k = dst.constant -
// src.constant have a solution with x_k inside bounds k (k < dims) or inside
// 0..1000 (k >= dims)? None only when it has none; a Dependence otherwise,
// whose directions may be Star where the test cannot tell. Constant
// subscripts, and subscripts whose coefficients are all equal, get fixed
// answers that may report a dependence without a common point.
std::optional<Dependence> analyze_dependency_multivariate(const AffineExpr &src, const AffineExpr &dst,
                                                          const LoopBounds &bounds, uint64_t dims);

// Where the pair enumeration stopped: the first tested pair whose dependence
// runs backwards in some dimension.
struct BackwardDependence {
    bool found = false;
    uint32_t dim = 0;    // the lowest dimension with direction Greater
    bool skew = false;   // dimension dim + 1 is Less or Greater
    bool operator==(const BackwardDependence &) const = default;
};

// Pairs of statements on one slot, latest first: read/read pairs are tested,
// every other pair of a reduction slot and every read-after-write pair are
// skipped, the rest are tested; bounds (0, 1024) and dims max(1, max_depth).
// Not a legality analysis.
BackwardDependence find_backward_dependence(const Scop &scop);

using Transform = std::array<std::array<int64_t, kMaxDims>, kMaxDims>;

// The identity over min(max(1, max_depth), 8) dimensions, skewed
// (T[d + 1][d] = 1) when a skew is wanted, with rows 0 and 1 exchanged when a
// backward dependence was found in a nest of depth 2 or more.
Transform unimodular_transform(const BackwardDependence &dep, uint64_t max_depth);

// Rewrites every statement row v to T v over the first min(max(1, max_depth),
// 8) entries (saturating; later entries and the constants stay). Does nothing
// when T is the identity there.
void apply_transform(const Transform &t, uint64_t max_depth, Scop &scop);

// Steps 2 and 3 of the loop optimiser: the enumeration, the transform and its
// application to the statements.
void transform_statements(Scop &scop);

// ============================================================================
// The loop optimiser's parts (optimize.cpp, loop_passes.cpp)
// ============================================================================

// Two adjacent outermost loops where the second reads a slot the first writes
// (6-bit slot and position masks: a hint, never a fusion).
struct FusionPair {
    uint32_t a = 0, b = 0;  // indices into the SCoP's loops
    bool operator==(const FusionPair &) const = default;
};
std::vector<FusionPair> find_fusion_pairs(const Scop &scop);

// Compute-bound when the loops move no bytes or when peak <= bandwidth *
// flops / bytes, over trip counts taken from the SCoP's constant bounds (0 and
// 1024 where a bound is not constant).
bool is_compute_bound(const Scop &scop, double peak_gflops, double bandwidth_gb_s);

// Widens tile_n and tile_k by one cache line where the row width in bytes
// would map every row to the same cache sets.
void pad_tile(TileInfo &tile);

// Unrolls, by `factor`, every short loop closed by an unconditional Jump
// (body of at most 8 instructions) that is entered only at its head and left
// only through conditional jumps to the instruction after its back edge. A
// loop whose head is in `multiple_heads` is known to run a multiple of
// `factor` times from its head test, so its copies drop that test. Positions
// in `tracked` follow the instructions they name. Returns the number of loops
// unrolled; the list stays within kGrowLimit.
size_t unroll_short_loops(std::vector<types::Instr> &code, unsigned factor,
                          const std::vector<size_t> &multiple_heads, std::vector<size_t> &tracked);

// Splits runs of four or more accumulating Adds (s := s + x) into pairs that
// go through a fresh slot, where nothing between the two Adds of a pair
// touches s and no jump leaves or enters between them. Returns the number of
// pairs split.
size_t split_accumulations(std::vector<types::Instr> &code);

// The hint pass over the final code, register tiles, loop-fusion and
// redundant-move hints, each batch sorted (stably) and de-duplicated.
std::vector<InstrHint> derive_hints(const std::vector<types::Instr> &code, const Scop &scop,
                                    const std::vector<FusionPair> &pairs);
// Stable sort by index; adjacent hints with equal index and kind become one.
void sort_and_dedup(std::vector<InstrHint> &hints);

// Loop traffic of a SCoP: per loop, ops and 4-byte accesses times the trip
// count from its constant bounds (0 and 1024 where a bound is not constant,
// at least 1).
struct LoopTraffic {
    double flops = 0.0, bytes = 0.0;
};
LoopTraffic loop_traffic(const Scop &scop);

// ============================================================================
// Adjoint, flash-attention tiles, quantisation pack (adjoint.cpp)
// ============================================================================

inline constexpr uint16_t kAdjointBase = MAX_TRACKED_SLOTS;  // adjoint slots from here up

// The reverse-mode adjoint of one pass of a SCoP's ops, in order, on wrapping
// integer arithmetic. pairs: three per op in op order, (dst, lhs, rhs) with
// the adjoint slots 4096 + 3k, + 1, + 2; a slot's adjoint is that of its first
// pair, and holds the adjoint of the value the slot holds (a slot updated in
// place keeps one adjoint throughout). The code runs on the final primal
// values with the adjoint slots holding the seeds, and leaves in them the
// adjoints of the values the slots held before the pass.
struct AdjointSCoP {
    Scop scop;
    std::vector<types::Instr> instrs;
    std::vector<std::pair<uint16_t, uint16_t>> pairs;  // (primal, adjoint)
};

// The adjoint of `scop`, extracted from `trace` (whose slot classes it reads),
// or none where it would not be exact: op codes other than Add, Sub, Mul and
// the comparisons and logical And/Or; an Add or Sub with its destination among
// its operands other than `d := d + x`, `d := x + d`, `d := d - x`; an operand
// or destination not of integer class under every parameter count; a slot
// written by an op that is not an in-place update and also written by another
// op or read by an earlier op; a slot updated in place and written by anything
// else; a Mul operand written by that Mul or a later op (there is no tape);
// slots past 65534.
std::optional<AdjointSCoP> construct_adjoint_scop(const Scop &scop, std::span<const types::Instr> trace);
// The same with the question whether a slot of that trace (or of a list that
// gives its slots the same classes) is an integer under every parameter
// count, asked only once every other rule holds.
std::optional<AdjointSCoP> construct_adjoint_scop(const Scop &scop,
                                                  const std::function<bool(types::Slot)> &integer_everywhere);

// The 19 instructions of the online-softmax tile loop over tile_q x tile_kv
// tiles (fixed slots 7000 to 7010; `block` is carried, not used).
std::vector<types::Instr> generate_flash_attention_tiles(const SimdHintKind::FlashAttention &fa, uint64_t tile_q,
                                                         uint64_t tile_kv);

// One instruction writing slot 100: Int8 (4) gives `100 := 0 * 0`, every
// other code `Move 100 := 0`.
std::vector<types::Instr> emit_quantization_pack_instrs(uint8_t precision);

// ============================================================================
// Specialised optimiser, hint ordering and the estimate (front_end.cpp)
// ============================================================================

// The loop optimiser, then flash tiles (Real domain, tiles 6 x 16), a
// quantisation hint from the element size (8, 2, 1), DoubleBuffer, Prefetch
// every 16th (2-byte elements, distance 2) or 8th instruction, hints ordered.
PolyhedralBlock optimize_trace_polyhedral_specialized(std::span<const types::Instr> trace,
                                                      std::vector<Guard> &guards, MathDomain domain,
                                                      uint64_t element_bytes, double peak_gflops,
                                                      double bandwidth_gb_s);

// 0.0 without a SCoP; the peak without loops or bytes; else
// min(peak, bandwidth * flops / bytes) (peak for NaN).
double roofline_estimate(std::span<const types::Instr> trace, double peak_gflops, double bandwidth_gb_s);

// Stable sort by index; then an entry is dropped when its index equals the
// last kept entry's and (C thinning) its kind is equal too, or (core
// thinning) whatever its kind.
void order_hints(std::vector<InstrHint> &hints, bool first_per_index);

}  // namespace polyhedral
