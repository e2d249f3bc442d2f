// forward_moves: forwarding and constant folding over adjacent instructions.
//
// One walk over lists of at least two instructions. "Previous" is the last
// instruction kept so far and "the one before" the one kept before it; the
// instructions dropped between them are no-ops on the path that falls
// through. Rules, for the current instruction:
//  1. Jump with offset 0: dropped.
//  2. Move a := b; Load d := a          -> Load d := b.
//  3. Load d := a; Store a := d         -> the Store is dropped.
//  4. Store a := v; Load d := a         -> Move d := v.
//  5. constant load s; Move d := s      -> the load writes d, the Move is dropped.
//  6. Move b := a; Move c := b          -> Move c := a.
//  7. LoadI64 l; LoadI64 r; d := l op r -> one constant load of d (when the
//     folder gives a value), the other load and the BinOp dropped.
// The multiply-add rewrite into operation code 21 is not applied: that code
// is refused by every compiling road.
//
// Conditions every rule but 1 meets:
//  - no jump lands on the current instruction (nor on a dropped instruction
//    just before it), and for rule 7 none on the previous one, so the
//    instructions looked at run right before it on every path;
//  - a rewritten copy reads a slot whose class is known and equal to the
//    one it read before (a slot's class is a property of the whole list);
//  - a constant load that changes slot (5, 7) writes a slot nothing reads
//    afterwards, so other readers keep its value;
//  - rule 7 folds only integer slots and writes LoadI32 for a comparison or
//    logical result, keeping the 32-bit result property.
// Every dropped instruction is removed with the jump offsets renumbered: a
// jump to it lands on the next kept instruction.
#include "phase3_jit/codegen/const_fold.hpp"
#include "phase3_jit/passes/pass_support.hpp"

namespace phase3_jit {

namespace {

using namespace pass_support;

std::optional<std::pair<Slot, int64_t>> small_constant(const Instr &ins) {
    if (const auto *c = ins.as<Instr::LoadI64>()) return std::pair{c->dst, c->value};
    if (const auto *c = ins.as<Instr::LoadI32>()) return std::pair{c->dst, int64_t{c->value}};
    if (const auto *c = ins.as<Instr::LoadBool>()) return std::pair{c->dst, int64_t{c->value}};
    return std::nullopt;
}

void set_dst(Instr &ins, Slot d) {
    if (auto *c = ins.as<Instr::LoadI64>()) c->dst = d;
    else if (auto *c = ins.as<Instr::LoadI32>()) c->dst = d;
    else if (auto *c = ins.as<Instr::LoadBool>()) c->dst = d;
}

}  // namespace

void forward_moves(WorkingList &list) {
    if (!list.workable() || list.size() < 2 || !list.liveness_affordable()) return;
    // Copies: the rules edit the list as the walk goes. The liveness is asked
    // at the current instruction, whose successors are not edited yet.
    const SlotClasses classes = list.classes();
    const Liveness live = list.liveness();
    const std::vector<uint8_t> targets = list.jump_targets();
    const Code &code = list.code();
    const size_t n = code.size();
    std::vector<uint8_t> removed(n, 0);
    std::vector<uint8_t> entered(n, 0);  // a jump lands on it, or on a dropped one right before
    std::vector<size_t> kept;            // indices kept so far
    bool pending = false;

    auto drop = [&](size_t i) {
        removed[i] = 1;
        pending = pending || entered[i];
    };

    for (size_t i = 0; i < n; ++i) {
        entered[i] = targets[i] || pending;
        pending = false;
        const uint8_t kind = list.use(i).kind;
        if (kind == types::kJump && list.use(i).offset == 0) {
            drop(i);
            continue;
        }
        if (entered[i] || kept.empty()) {
            kept.push_back(i);
            continue;
        }
        const Instr &cur = code[i];
        const Instr &prev = code[kept.back()];

        if (kind == types::kLoad) {
            const auto ld = *cur.as<Instr::Load>();
            if (const auto *mv = prev.as<Instr::Move>(); mv && mv->dst == ld.addr &&
                                                         classes.same(mv->dst, mv->src)) {
                list.replace(i, Instr::Load{ld.dst, mv->src});  // rule 2
            } else if (const auto *st = prev.as<Instr::Store>();
                       st && st->addr == ld.addr && classes.same(st->addr, st->value)) {
                list.replace(i, Instr::Move{ld.dst, st->value});  // rule 4
            }
            kept.push_back(i);
            continue;
        }
        if (kind == types::kStore) {
            const auto *st = cur.as<Instr::Store>();
            const auto *ld = prev.as<Instr::Load>();
            if (ld && ld->addr == st->addr && ld->dst == st->value && classes.is_int(st->addr) &&
                classes.is_int(st->value)) {
                drop(i);  // rule 3
                continue;
            }
            kept.push_back(i);
            continue;
        }
        if (kind == types::kMove) {
            const auto mv = *cur.as<Instr::Move>();
            auto k = small_constant(prev);
            if (k && k->first == mv.src && classes.is_int(mv.src) &&
                (mv.dst == mv.src || !live.live_out(list.uses(), i, mv.src))) {
                Instr moved = prev;
                set_dst(moved, mv.dst);  // rule 5
                list.replace(kept.back(), std::move(moved));
                drop(i);
                continue;
            }
            if (const auto *pm = prev.as<Instr::Move>();
                pm && pm->dst == mv.src && classes.same(pm->dst, pm->src)) {
                list.replace(i, Instr::Move{mv.dst, pm->src});  // rule 6
            }
            kept.push_back(i);
            continue;
        }
        if (kind == types::kBinOp && kept.size() >= 2) {
            const auto b = *cur.as<Instr::BinOp>();
            const size_t pi = kept.back(), bi = kept[kept.size() - 2];
            const auto *lp = code[pi].as<Instr::LoadI64>();
            const auto *lb = code[bi].as<Instr::LoadI64>();
            if (lp && lb && !entered[pi] && b.lhs != b.rhs && classes.is_int(b.lhs) && classes.is_int(b.rhs)) {
                std::optional<int64_t> v;
                if (lb->dst == b.lhs && lp->dst == b.rhs)
                    v = eval_binop_const(b.op, lb->value, lp->value);
                else if (lb->dst == b.rhs && lp->dst == b.lhs && ordered_commutative(b.op))
                    v = eval_binop_const(b.op, lb->value, lp->value);
                auto dead_after = [&](Slot s) { return s == b.dst || !live.live_out(list.uses(), i, s); };
                if (v && dead_after(b.lhs) && dead_after(b.rhs)) {  // rule 7
                    if (types::ops::binop_gives_bool(b.op))
                        list.replace(bi, Instr::LoadI32{b.dst, static_cast<int32_t>(*v)});
                    else list.replace(bi, Instr::LoadI64{b.dst, *v});
                    removed[pi] = 1;
                    kept.pop_back();
                    drop(i);
                    continue;
                }
            }
        }
        kept.push_back(i);
    }
    list.remove_marked(removed);
}

}  // namespace phase3_jit
