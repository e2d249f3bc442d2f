// The loop optimiser's clean-up passes over its final code, and its hints.
//
// Unrolling: a short loop closed by an unconditional Jump back to its head t
// (body t .. j-1 of at most 8 instructions), entered only at t and left only
// through conditional jumps to j + 1, becomes f copies of its body followed by
// the back edge. Each copy is the body verbatim, its exits retargeted to the
// loop's exit: the instructions executed are exactly the original ones, so no
// slot is renamed and no stride slot is needed. The copies of a loop that is
// known to run a multiple of f times from its head test (the strip loops'
// element loops) drop that test: it cannot leave the loop there. A body that
// names a slot of 4096 or more, or a list that would pass kGrowLimit or holds
// an instruction of long code, is left alone. Loops are unrolled once, last
// first, so earlier positions stay valid; every insertion goes through the
// passes' insert_block, which keeps every jump on its instruction.
//
// Accumulation splitting: in a run of four or more Adds s := s + x into one
// slot, the pairs (p0, p1), (p2, p3), ... become t := s + a; s := t + b with
// a fresh t above every slot the code names. A pair is split only within one
// straight-line stretch (no jump and no jump target between its Adds), when
// nothing between them reads or writes s, the second Add does not read s as
// its other operand, and s, a and b are of one class under every parameter
// count.
//
// The division rewrite of loop-invariant divisors is not done: no constant
// multiplier gives a division's result for every divisor.
//
// Hints: the walk of step 4 over the final code, register tiles at the first
// `Ge` + `JumpIfTrue` pair, loop-fusion hints at the input positions of the
// fused loops' heads, and one redundant-move hint; each batch is sorted
// stably by index and de-duplicated, so results are reproducible.
#include <algorithm>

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

constexpr size_t kMaxUnrollBody = 8;

bool names_slot_at_least(const Instr &ins, size_t limit) {
    bool high = false;
    types::for_each_counted_slot(ins, [&](Slot s) { high |= s >= limit; });
    for (Slot s : phase3_jit::read_slots(ins)) high |= s >= limit;
    return high;
}

struct UnrollPlan {
    size_t t = 0, j = 0;
    bool drop_test = false;  // the copies leave out the head test (t, t + 1)
};

}  // namespace

size_t unroll_short_loops(Code &code, unsigned factor, const std::vector<size_t> &multiple_heads,
                          std::vector<size_t> &tracked) {
    if (factor < 2 || !phase3_jit::workable(code)) return 0;
    const auto flags = phase3_jit::jump_target_flags(code);
    std::vector<UnrollPlan> plans;
    for (size_t j = 0; j < code.size(); ++j) {
        if (!code[j].is<Instr::Jump>()) continue;
        const size_t t = phase3_jit::jump_target(code, j);
        if (t >= j || j - t > kMaxUnrollBody) continue;
        bool ok = true, exits = false, high = false;
        for (size_t k = t; k < j && ok; ++k) {
            const Instr &ins = code[k];
            if (k > t && flags[k]) ok = false;  // entered only at its head
            if (ins.is<Instr::Jump>() || phase3_jit::is_return(ins)) ok = false;
            if (phase3_jit::is_cond_jump(ins)) {
                exits = true;
                ok = ok && phase3_jit::jump_target(code, k) == j + 1;
            }
            high |= names_slot_at_least(ins, MAX_TRACKED_SLOTS);
        }
        const bool counted = std::find(multiple_heads.begin(), multiple_heads.end(), t) != multiple_heads.end();
        if (!ok || !exits || flags[j] || high) continue;
        UnrollPlan p{t, j, false};
        // The head test of an element loop: Ge then JumpIfTrue, nothing else
        // leaving the body.
        if (counted && j >= t + 2 &&
            code[t].is<Instr::BinOp>() && code[t + 1].is<Instr::JumpIfTrue>()) {
            bool other_exit = false;
            for (size_t k = t + 2; k < j; ++k) other_exit |= phase3_jit::is_jump(code[k]);
            p.drop_test = !other_exit;
        }
        plans.push_back(p);
    }

    // Growth: the plans are taken in order while the list stays within the
    // bound; then applied last first.
    size_t grow = 0, taken = 0;
    for (; taken < plans.size(); ++taken) {
        const UnrollPlan &p = plans[taken];
        const size_t copy = p.j - p.t - (p.drop_test ? 2 : 0);
        const size_t more = copy * (factor - 1);
        if (!phase3_jit::may_grow(code, grow + more)) break;
        grow += more;
    }
    for (size_t q = taken; q-- > 0;) {
        const UnrollPlan &p = plans[q];
        const size_t first = p.t + (p.drop_test ? 2 : 0);
        const size_t len = p.j - first;
        const size_t m = len * (factor - 1);
        Code block;
        block.reserve(m);
        for (unsigned c = 1; c < factor; ++c)
            for (size_t k = first; k < p.j; ++k) {
                Instr ins = code[k];
                // Exits go to the loop's exit, which follows the back edge:
                // block index b lands on j + m + 1.
                if (phase3_jit::is_cond_jump(ins))
                    types::set_jump_offset(ins, static_cast<int32_t>(m - block.size()));
                block.push_back(std::move(ins));
            }
        phase3_jit::insert_block(code, p.j, std::move(block), [](size_t) { return false; });
        for (size_t &pos : tracked)
            if (pos >= p.j) pos += m;
    }
    return taken;
}

size_t split_accumulations(Code &code) {
    if (!phase3_jit::workable(code)) return 0;
    size_t fresh = phase3_jit::slot_bound(code);
    const auto flags = phase3_jit::jump_target_flags(code);
    // The list's classes before any split, made for the first pair that needs them.
    std::optional<Code> given;
    std::optional<ClassViews> classes;
    std::vector<size_t> adds;
    for (size_t i = 0; i < code.size(); ++i) {
        const auto *b = code[i].as<Instr::BinOp>();
        if (b && b->op == 0 && b->dst == b->lhs) adds.push_back(i);
    }
    const auto acc = [&](size_t i) { return code[i].as<Instr::BinOp>()->dst; };

    // Whether the pair (p, q) of Adds into s can go through a fresh slot.
    const auto splittable = [&](size_t p, size_t q) {
        const Slot s = acc(p);
        const auto *bp = code[p].as<Instr::BinOp>();
        const auto *bq = code[q].as<Instr::BinOp>();
        if (bq->rhs == s) return false;
        for (size_t k = p; k < q; ++k) {
            if (phase3_jit::is_jump(code[k]) || flags[k + 1]) return false;
            if (k == p) continue;
            const auto w = phase3_jit::written_slot(code[k]);
            if ((w && *w == s) || phase3_jit::read_slots(code[k]).contains(s)) return false;
        }
        // One class for the three, whatever the parameter count.
        if (!classes) classes.emplace(given.emplace(code));
        const auto cs = classes->fixed_class(s);
        return cs && classes->fixed_class(bp->rhs) == cs && classes->fixed_class(bq->rhs) == cs;
    };

    size_t split = 0;
    for (size_t g = 0; g < adds.size();) {
        size_t e = g + 1;
        while (e < adds.size() && acc(adds[e]) == acc(adds[g])) ++e;
        if (e - g > 3) {
            for (size_t k = g; k + 1 < e; k += 2) {
                const size_t p = adds[k], q = adds[k + 1];
                if (fresh >= phase3_jit::kMaxSlotCount) return split;
                if (!splittable(p, q)) continue;
                const Slot t = static_cast<Slot>(fresh++);
                code[p].as<Instr::BinOp>()->dst = t;
                code[q].as<Instr::BinOp>()->lhs = t;
                ++split;
            }
        }
        g = e;
    }
    return split;
}

// ---- Hints ---------------------------------------------------------------------------

void sort_and_dedup(std::vector<InstrHint> &hints) {
    if (hints.size() < 2) return;
    std::stable_sort(hints.begin(), hints.end(),
                     [](const InstrHint &a, const InstrHint &b) { return a.index < b.index; });
    std::vector<InstrHint> kept;
    kept.reserve(hints.size());
    for (InstrHint &h : hints)
        if (kept.empty() || kept.back().index != h.index || !kept.back().kind.eq(h.kind)) kept.push_back(std::move(h));
    hints = std::move(kept);
}

std::vector<InstrHint> derive_hints(const Code &code, const Scop &scop, const std::vector<FusionPair> &pairs) {
    using K = SimdHintKind;
    std::vector<InstrHint> hints;
    const auto vec = [](uint8_t op, Slot l, Slot r, Slot d) { return K(K::Vectorize{op, l, r, d, 16}); };
    const auto accu = [](Slot s) { return K(K::Accumulator{1, s, {0, 0, 0}}); };

    // 4. The walk, with a pending multiply.
    int32_t pending = -1;  // the pending multiply's dst, -1 for none
    for (size_t i = 0; i < code.size(); ++i) {
        const auto *b = code[i].as<Instr::BinOp>();
        if (!b) continue;
        if (b->op == 2) {
            hints.push_back({i, vec(2, b->lhs, b->rhs, b->dst)});
            hints.push_back({i + 1, accu(b->dst)});
            pending = b->dst;
        } else if (b->op == 1) {
            hints.push_back({i, vec(1, b->lhs, b->rhs, b->dst)});
        } else if (b->op == 0 && b->dst == pending) {
            hints.push_back({i, K(K::FusedMultiplyAdd{6, 16, 1, b->lhs, b->rhs, b->dst})});
            hints.push_back({i + 1, vec(0, b->lhs, b->rhs, b->dst)});
            hints.push_back({i + 2, accu(b->dst)});
            pending = -1;
        } else if (b->op == 0) {
            hints.push_back({i, vec(0, b->lhs, b->rhs, b->dst)});
        }
    }

    // 5. Register tiles, at the first Ge directly followed by JumpIfTrue.
    std::optional<size_t> tile_at;
    for (size_t i = 0; i + 1 < code.size(); ++i) {
        const auto *b = code[i].as<Instr::BinOp>();
        if (b && b->op == static_cast<uint8_t>(types::BinOpKind::Ge) && code[i + 1].is<Instr::JumpIfTrue>()) {
            tile_at = i;
            break;
        }
    }
    if (code.size() != 1 && tile_at)
        for (const ScopLoop &l : scop.arena.loops)
            if (!(l.depth <= 1 && scop.arena.loops.size() == 1))
                hints.push_back({*tile_at, K(K::RegisterTile{6, 16, 1})});

    // 6. Sort and de-duplicate; 7. loop fusion.
    sort_and_dedup(hints);
    if (!pairs.empty()) {
        for (const FusionPair &p : pairs) {
            hints.push_back({scop.arena.loops[p.a].start, K(K::LoopFusion{1, 0})});
            hints.push_back({scop.arena.loops[p.b].start, K(K::LoopFusion{1, 0})});
        }
        sort_and_dedup(hints);
    }

    // 8. The first redundant move.
    if (code.size() >= 2)
        for (size_t i = 0; i + 1 < code.size(); ++i) {
            const auto *m = code[i].as<Instr::Move>();
            const auto *n = code[i + 1].as<Instr::Move>();
            if (m && m->dst == m->src && n && n->src == m->dst) {
                hints.push_back({i + 1, K(K::RedundantMove{0})});
                sort_and_dedup(hints);
                break;
            }
        }
    return hints;
}

}  // namespace polyhedral
