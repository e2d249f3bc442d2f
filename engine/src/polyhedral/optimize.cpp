// The loop optimiser's driver: extraction, dependences and transform, fusion
// pairs, the roofline decision, strip-mining or tiling of the counted loops
// that allow it exactly, guard relocation, the clean-up passes, hints, tiles.
//
// What it guarantees: the result's instructions are the whole input trace,
// with each rewrite applied in place only where it provably computes the same
// thing, and every other instruction kept, in order. For every parameter
// count and argument vector the output gives the input's result value and
// kind, or the same DivisionByZero failure, and it compiles wherever the
// input compiles (the growth bound of the rewriting passes, fresh slots below
// 65535). Each stage is kept only when the list keeps its shape (shape.hpp).
//
// Strip-mining a counted loop (compute-bound code: tiles of 8; memory-bound
// code: strips of 32). A loop qualifies when
//   - its head at t is `c := iv Lt n`, t + 1 is `JumpIfFalse c` to the exit
//     j + 1, j is a `Jump` back to t, the body t+2 .. j-1 holds no jump and no
//     return, nothing jumps into t+1 .. j, and only the back edge jumps to t;
//   - the body writes iv only through its one increment (`LoadI64 k := step;
//     iv := iv + k`, or `LoadI64|LoadI32 k := step; u := iv + k; Move iv :=
//     u`) with a
//     positive step, writes k only there, never writes n, never touches c;
//     iv and n are integer slots under every parameter count;
//   - iv and n hold known constants lo and hi when the loop is entered: the
//     one path into t from outside (falling through from t - 1) loads them,
//     directly or through copies, without a jump target in between;
//   - the trip count N (exact, in 128 bits) ends at lo + N * step without
//     passing INT64_MAX, and the trace names no slot of 4000 or more.
// The rewrite inserts before t a loop of floor(N / T) strips of T
// iterations, each running the body verbatim (its own increment included);
// the original loop, kept as it was, then runs the remaining iterations and
// leaves c as before. The inserted loop runs no head test of the original, so
// c is not read in the body. Nothing is inserted when floor(N / T) is 0.
//
// The SCoP's bounds are the final interpretation of the whole trace, not
// entry values, so they only drive the roofline figures and hints; the
// inserted loop's counts come from the entry constants above.
#include <algorithm>
#include <limits>

#include "phase3_jit/rewrite_rules.hpp"
#include "phase3_jit/slot_classes.hpp"
#include "phase3_jit/slot_rules.hpp"
#include "polyhedral/internal.hpp"
#include "polyhedral/shape.hpp"

namespace polyhedral {

namespace {

using types::Instr;
using types::Slot;
using Code = std::vector<Instr>;

constexpr Slot kMemoryBase = 4000;   // fresh slots of strip-mined loops
constexpr Slot kComputeBase = 5000;  // fresh slots of tiled loops
constexpr uint16_t kMemoryStrip = 32;
constexpr uint16_t kComputeTile = 8;

// ---- Loop checks ------------------------------------------------------------------

// How many jumps target each index 0..n.
std::vector<uint32_t> jump_counts(const Code &code) {
    std::vector<uint32_t> counts(code.size() + 1, 0);
    for (size_t i = 0; i < code.size(); ++i)
        if (phase3_jit::is_jump(code[i])) ++counts[phase3_jit::jump_target(code, i)];
    return counts;
}

bool writes(const Instr &ins, Slot s) {
    const auto w = phase3_jit::written_slot(ins);
    return w && *w == s;
}

// The constant `s` holds when control reaches `at` by falling through from
// at - 1, found by walking back along the single fall-through path: every
// index passed must have no other predecessor. Copies (Move, Load, Store,
// Op12) are followed to their source.
std::optional<int64_t> entry_constant(const Code &code, const std::vector<uint32_t> &counts, size_t at, Slot s) {
    for (size_t k = at; k > 0; --k) {
        if (k < at && counts[k] != 0) return std::nullopt;  // a second way in
        const Instr &p = code[k - 1];
        if (p.is<Instr::Jump>() || phase3_jit::is_return(p)) return std::nullopt;
        if (!writes(p, s)) continue;
        if (const auto *l = p.as<Instr::LoadI64>()) return l->value;
        if (const auto *l = p.as<Instr::LoadI32>()) return int64_t{l->value};
        if (const auto *l = p.as<Instr::LoadBool>()) return int64_t{l->value};
        if (p.is<Instr::LoadZero>()) return int64_t{0};
        if (const auto *m = p.as<Instr::Move>()) s = m->src;
        else if (const auto *m = p.as<Instr::Load>()) s = m->addr;
        else if (const auto *m = p.as<Instr::Store>()) s = m->value;
        else if (const auto *m = p.as<Instr::Op12>()) s = m->src;
        else return std::nullopt;
    }
    return std::nullopt;  // a parameter or the entry's value
}

struct StripPlan {
    size_t head = 0, back = 0;  // t and j of the original loop
    uint64_t strips = 0;        // floor(N / T)
    bool remainder = false;     // N > strips * T
};

// Whether the loop (t, j) may be strip-mined exactly with strips of `tile`,
// and how.
std::optional<StripPlan> plan_strips(const Code &code, const std::vector<uint32_t> &counts,
                                     ClassViews &classes, size_t t, size_t j,
                                     uint16_t tile) {
    if (j >= code.size() || t + 3 > j || t == 0) return std::nullopt;
    const auto *head = code[t].as<Instr::BinOp>();
    const auto *exit = code[t + 1].as<Instr::JumpIfFalse>();
    if (!head || head->op != static_cast<uint8_t>(types::BinOpKind::Lt) || !exit || exit->cond != head->dst)
        return std::nullopt;
    if (phase3_jit::jump_target(code, t + 1) != j + 1 || !code[j].is<Instr::Jump>() || phase3_jit::jump_target(code, j) != t)
        return std::nullopt;
    if (counts[t] != 1) return std::nullopt;  // only the back edge
    for (size_t k = t + 1; k <= j; ++k)
        if (counts[k] != 0) return std::nullopt;
    const Slot iv = head->lhs, n = head->rhs, c = head->dst;
    if (iv == n || iv == c || n == c) return std::nullopt;
    if (!classes.integer_everywhere(iv) || !classes.integer_everywhere(n)) return std::nullopt;

    // The body: no jumps, no returns, one write of iv, none of n, c untouched.
    std::optional<size_t> inc;
    for (size_t k = t + 2; k < j; ++k) {
        const Instr &ins = code[k];
        if (phase3_jit::is_jump(ins) || phase3_jit::is_return(ins)) return std::nullopt;
        if (writes(ins, n) || writes(ins, c) || phase3_jit::read_slots(ins).contains(c)) return std::nullopt;
        if (writes(ins, iv)) {
            if (inc) return std::nullopt;
            inc = k;
        }
    }
    if (!inc) return std::nullopt;

    // The increment, form 1 or form 2, and its step.
    int64_t step = 0;
    size_t load_at = 0;
    Slot k_slot = 0;
    if (const auto *add = code[*inc].as<Instr::BinOp>()) {
        if (add->op != 0 || add->dst != iv || add->lhs != iv || *inc < t + 3) return std::nullopt;
        const auto *l = code[*inc - 1].as<Instr::LoadI64>();
        if (!l || l->dst != add->rhs) return std::nullopt;
        step = l->value;
        load_at = *inc - 1;
        k_slot = l->dst;
    } else if (const auto *mv = code[*inc].as<Instr::Move>()) {
        if (*inc < t + 4) return std::nullopt;
        const auto *a = code[*inc - 1].as<Instr::BinOp>();
        if (!a || a->op != 0 || a->dst != mv->src || a->lhs != iv) return std::nullopt;
        const Instr &l = code[*inc - 2];
        if (const auto *l64 = l.as<Instr::LoadI64>(); l64 && l64->dst == a->rhs) step = l64->value;
        else if (const auto *l32 = l.as<Instr::LoadI32>(); l32 && l32->dst == a->rhs) step = l32->value;
        else return std::nullopt;
        load_at = *inc - 2;
        k_slot = a->rhs;
    } else {
        return std::nullopt;
    }
    if (step <= 0) return std::nullopt;
    for (size_t k = t + 2; k < j; ++k)
        if (k != load_at && writes(code[k], k_slot)) return std::nullopt;

    // Entry constants and the exact trip count.
    const auto lo = entry_constant(code, counts, t, iv);
    const auto hi = entry_constant(code, counts, t, n);
    if (!lo || !hi) return std::nullopt;
    using i128 = __int128;
    const i128 span = i128{*hi} - i128{*lo};
    const i128 trips = span <= 0 ? 0 : (span + step - 1) / step;
    if (i128{*lo} + trips * step > i128{std::numeric_limits<int64_t>::max()}) return std::nullopt;
    StripPlan plan;
    plan.head = t;
    plan.back = j;
    plan.strips = static_cast<uint64_t>(trips / tile);
    plan.remainder = trips % tile != 0;
    return plan;
}

// The inserted loop, base slot b, for floor(N / T) strips of T iterations of
// the body t+2 .. j-1. Memory-bound code (strips of 32) runs an element loop,
// which the unrolling pass later unrolls by 4 without its tests:
//   0 LoadI64 b := 0;  1 LoadI64 b+1 := strips;  2 LoadI64 b+2 := 1;
//   3 LoadI64 b+3 := T
//   4 (H1) Ge b+5 := b >= b+1;  5 JumpIfTrue b+5 -> end
//   6 LoadI64 b+4 := 0
//   7 (H2) Ge b+5 := b+4 >= b+3;  8 JumpIfTrue b+5 -> E2
//   9 .. the body;  Add b+4 := b+4 + b+2;  Jump -> H2
//   E2 Add b := b + b+2;  Jump -> H1
// Compute-bound code (tiles of 8) lays the tile's eight iterations out one
// after the other: its counters are fresh slots of 5000 and more, which the
// unrolling pass never takes, and a nested element loop costs the compiled
// code more than the original loop's own test (measured by the benchmark):
//   0 LoadI64 b := 0;  1 LoadI64 b+1 := strips;  2 LoadI64 b+2 := 1
//   3 (H1) Ge b+5 := b >= b+1;  4 JumpIfTrue b+5 -> end
//   5 .. the body T times;  Add b := b + b+2;  Jump -> H1
size_t inserted_size(size_t body, uint16_t tile, bool laid_out) {
    return laid_out ? 7 + body * tile : 13 + body;
}

Code strip_block(const Code &code, const StripPlan &p, Slot b, uint16_t tile, bool laid_out) {
    using types::BinOpKind;
    const auto bin = [](BinOpKind op, Slot d, Slot l, Slot r) {
        return Instr(Instr::BinOp{d, static_cast<uint8_t>(op), l, r});
    };
    const auto slot = [b](int k) { return static_cast<Slot>(b + k); };
    const size_t body = p.back - p.head - 2;
    const size_t size = inserted_size(body, tile, laid_out);
    const auto jump_to = [](size_t from, size_t to) {
        return static_cast<int32_t>(static_cast<int64_t>(to) - static_cast<int64_t>(from) - 1);
    };
    Code out;
    out.reserve(size);
    out.push_back(Instr::LoadI64{b, 0});
    out.push_back(Instr::LoadI64{slot(1), static_cast<int64_t>(p.strips)});
    out.push_back(Instr::LoadI64{slot(2), 1});
    if (laid_out) {
        const size_t h1 = out.size();
        out.push_back(bin(BinOpKind::Ge, slot(5), b, slot(1)));
        out.push_back(Instr::JumpIfTrue{slot(5), jump_to(h1 + 1, size)});
        for (uint16_t c = 0; c < tile; ++c)
            for (size_t k = p.head + 2; k < p.back; ++k) out.push_back(code[k]);
        out.push_back(bin(BinOpKind::Add, b, b, slot(2)));
        out.push_back(Instr::Jump{jump_to(out.size(), h1)});
        return out;
    }
    out.push_back(Instr::LoadI64{slot(3), tile});
    const size_t h1 = out.size();
    out.push_back(bin(BinOpKind::Ge, slot(5), b, slot(1)));
    out.push_back(Instr::JumpIfTrue{slot(5), jump_to(h1 + 1, size)});
    out.push_back(Instr::LoadI64{slot(4), 0});
    const size_t h2 = out.size();
    out.push_back(bin(BinOpKind::Ge, slot(5), slot(4), slot(3)));
    out.push_back(Instr::JumpIfTrue{slot(5), jump_to(h2 + 1, size - 2)});
    for (size_t k = p.head + 2; k < p.back; ++k) out.push_back(code[k]);
    out.push_back(bin(BinOpKind::Add, slot(4), slot(4), slot(2)));
    out.push_back(Instr::Jump{jump_to(out.size(), h2)});
    out.push_back(bin(BinOpKind::Add, b, b, slot(2)));
    out.push_back(Instr::Jump{jump_to(out.size(), h1)});
    return out;
}

struct StripMined {
    uint32_t loop = 0;      // SCoP loop index
    size_t h1 = 0, h3 = 0;  // tracked: the strip loop's head, the kept loop's head
    size_t h2 = 0;          // tracked: the element loop's head
};

// Step 6: strip-mines (or tiles) every loop that qualifies, last first so
// that earlier positions stay put. Loops are planned on the input; those that
// qualify hold no jump in their bodies, so they never overlap.
std::vector<StripMined> strip_mine_loops(Code &code, const Scop &scop, bool compute) {
    std::vector<StripMined> done;
    const uint16_t tile = compute ? kComputeTile : kMemoryStrip;
    const bool laid_out = compute;
    if (code.size() + inserted_size(1, tile, laid_out) > phase3_jit::kGrowLimit || !phase3_jit::may_grow(code, 0))
        return done;
    if (phase3_jit::slot_bound(code) > kMemoryBase) return done;  // the trace names a slot of 4000 or more

    const auto counts = jump_counts(code);
    ClassViews classes(code);
    struct Planned {
        uint32_t loop;
        StripPlan plan;
        Slot base;
    };
    std::vector<Planned> planned;
    size_t size = code.size();
    uint32_t next_base = compute ? kComputeBase : kMemoryBase;
    for (uint32_t li = 0; li < scop.arena.loops.size(); ++li) {
        const ScopLoop &l = scop.arena.loops[li];
        const Slot base = static_cast<Slot>(next_base);
        auto plan = plan_strips(code, counts, classes, l.start, l.end, tile);
        const size_t more = plan ? inserted_size(l.end - l.start - 2, tile, laid_out) : 0;
        const bool take = plan && plan->strips > 0 && size + more <= phase3_jit::kGrowLimit;
        next_base += compute ? 15 : (take && plan->remainder ? 9 : 8);
        if (!take) continue;
        size += more;
        planned.push_back({li, *plan, base});
    }
    std::sort(planned.begin(), planned.end(),
              [](const Planned &a, const Planned &b) { return a.plan.head > b.plan.head; });
    for (const Planned &p : planned) {
        Code block = strip_block(code, p.plan, p.base, tile, laid_out);
        const size_t m = block.size(), at = p.plan.head;
        // The block's own jumps are relative to itself and are not adjusted;
        // the back edge of the kept loop keeps its head, now at at + m.
        phase3_jit::insert_block(code, at, std::move(block), [](size_t) { return false; });
        for (StripMined &s : done) {
            s.h1 += s.h1 >= at ? m : 0;
            s.h2 += s.h2 != SIZE_MAX && s.h2 >= at ? m : 0;
            s.h3 += s.h3 >= at ? m : 0;
        }
        done.push_back({p.loop, at + (laid_out ? 3 : 4), at + m, laid_out ? SIZE_MAX : at + 7});
    }
    return done;
}

}  // namespace

// ---- Reports: fusion pairs, roofline, tiles ----------------------------------------

std::vector<FusionPair> find_fusion_pairs(const Scop &scop) {
    std::vector<FusionPair> pairs;
    const auto &roots = scop.arena.roots;
    const auto &acc = scop.arena.accesses;
    for (size_t i = 0; i + 1 < roots.size(); ++i) {
        const ScopLoop &a = scop.arena.loops[roots[i]];
        const ScopLoop &b = scop.arena.loops[roots[i + 1]];
        uint64_t a_slots = 0, a_pos = 0, b_reads = 0, b_pos = 0;
        for (uint32_t k = 0; k < a.accesses.count; ++k) {
            const ScopAccess &x = acc[a.accesses.first + k];
            if (x.kind != AccessKind::Write) continue;
            a_slots |= uint64_t{1} << (x.slot % 64);
            a_pos |= uint64_t{1} << (k % 64);
        }
        for (uint32_t k = 0; k < b.accesses.count; ++k) {
            const ScopAccess &x = acc[b.accesses.first + k];
            if (x.kind == AccessKind::Read) b_reads |= uint64_t{1} << (x.slot % 64);
            else b_pos |= uint64_t{1} << (k % 64);
        }
        if (b.accesses.count > 0 && (b_reads & a_slots) != 0 && (a_pos & b_pos) == 0)
            pairs.push_back({roots[i], roots[i + 1]});
    }
    return pairs;
}

LoopTraffic loop_traffic(const Scop &scop) {
    LoopTraffic t;
    for (const ScopLoop &l : scop.arena.loops) {
        const double lo = l.lower.mask == 0 ? static_cast<double>(l.lower.constant) : 0.0;
        const double hi = l.upper.mask == 0 ? static_cast<double>(l.upper.constant) : 1024.0;
        const double trip = std::max(hi - lo, 1.0);
        t.flops += static_cast<double>(l.ops.count) * trip;
        t.bytes += 4.0 * static_cast<double>(l.accesses.count) * trip;
    }
    return t;
}

bool is_compute_bound(const Scop &scop, double peak_gflops, double bandwidth_gb_s) {
    const LoopTraffic t = loop_traffic(scop);
    return t.bytes == 0.0 || peak_gflops <= bandwidth_gb_s * t.flops / t.bytes;
}

void pad_tile(TileInfo &tile) {
    const uint64_t e = tile.dtype == "f64" ? 8 : 4;
    if (tile.tile_n > std::numeric_limits<uint64_t>::max() / e) return;
    const uint64_t w = tile.tile_n * e;
    const auto pow2 = [](uint64_t x) { return x != 0 && (x & (x - 1)) == 0; };
    if (w % 64 != 0) return;
    const bool wide = tile.tile_m != 0 && w > 32768 / tile.tile_m;  // tile_m * w > 32768
    if (pow2(w / 64) || (wide && pow2(w))) tile.tile_n = tile.tile_k = (w + 64) / e;
}

// ---- The driver ----------------------------------------------------------------------

PolyhedralBlock optimize_trace_polyhedral_with_profile_and_guards(std::span<const Instr> trace,
                                                                  std::vector<Guard> &guards, double peak_gflops,
                                                                  double bandwidth_gb_s) {
    PolyhedralBlock out;
    out.instrs.reserve(trace.size());
    for (const Instr &ins : trace) out.instrs.push_back(ins.clone());

    // 1. Extraction; a list the translator refuses under some parameter
    // count is never rewritten (a rewrite could drop what it refuses).
    auto scop = extract_scop(trace);
    if (!scop || !phase3_jit::workable(out.instrs)) return out;
    // The input's classes, computed once a rewrite has changed something (or
    // asked for by the refusal test).
    std::optional<ClassViews> input_classes;
    if (refused_under_some_count(trace, input_classes)) return out;
    const auto keeps_shape = [&](const Code &after) {
        if (!input_classes) input_classes.emplace(trace);
        return same_shape(*input_classes, after);
    };

    // 2, 3. Dependences and the transform of the statements' rows.
    transform_statements(*scop);
    // 4. Fusion pairs; 5. the roofline decision.
    const auto pairs = find_fusion_pairs(*scop);
    const bool compute = is_compute_bound(*scop, peak_gflops, bandwidth_gb_s);
    const unsigned factor = compute ? 8 : 4;

    // 6. Strip-mining or tiling; 8. unrolling of short loops (the element
    // loops of strips run 32 iterations, a multiple of the factor) and
    // accumulation splitting. Each stage works in place and is kept only when
    // the list keeps its shape; a stage that would not is left out and the
    // list is built again from the trace without it (rare, and never for a
    // list the stages leave alone, so long traces are not copied).
    Code &code = out.instrs;
    std::vector<StripMined> mined;
    bool use_strip = true, use_unroll = true, use_split = true;
    for (bool first = true, settled = false; !settled; first = false) {
        settled = true;
        if (!first) code.assign(trace.begin(), trace.end());
        mined = use_strip ? strip_mine_loops(code, *scop, compute) : std::vector<StripMined>{};
        if (!mined.empty() && !keeps_shape(code)) {
            use_strip = settled = false;
            continue;
        }
        if (use_unroll) {
            std::vector<size_t> heads, track;
            for (const StripMined &s : mined) {
                if (s.h2 != SIZE_MAX) heads.push_back(s.h2);
                track.push_back(s.h1);
                track.push_back(s.h3);
            }
            if (unroll_short_loops(code, factor, heads, track) > 0) {
                if (!keeps_shape(code)) {
                    use_unroll = settled = false;
                    continue;
                }
                for (size_t i = 0; i < mined.size(); ++i) {
                    mined[i].h1 = track[2 * i];
                    mined[i].h3 = track[2 * i + 1];
                }
            }
        }
        if (use_split && split_accumulations(code) > 0 && !keeps_shape(code)) use_split = settled = false;
    }

    // 7. Guard relocation: guards at the start of a memory-bound loop that was
    // strip-mined go to the strip loop's head and the kept loop's head.
    if (!compute) {
        std::sort(mined.begin(), mined.end(), [](const StripMined &a, const StripMined &b) { return a.loop < b.loop; });
        for (const StripMined &s : mined) {
            const uint64_t start = scop->arena.loops[s.loop].start;
            std::vector<Guard> rebuilt;
            rebuilt.reserve(guards.size());
            for (const Guard &g : guards) {
                if (g.position != start) {
                    rebuilt.push_back(g);
                    continue;
                }
                rebuilt.push_back({s.h1, g.slot, g.kind});
                rebuilt.push_back({s.h3, g.slot, g.kind});
            }
            guards = std::move(rebuilt);
        }
    }

    // 9. Result, hints and tiles.
    out.hints = derive_hints(out.instrs, *scop, pairs);
    if (compute) {
        out.tiles.push_back({"f32", 8, 8, 8});
        out.tiles.push_back({"f32", 8, 8, 8});
    } else {
        out.tiles.push_back({"f32", 32, 32, 32});
    }
    for (TileInfo &t : out.tiles) pad_tile(t);
    return out;
}

}  // namespace polyhedral
