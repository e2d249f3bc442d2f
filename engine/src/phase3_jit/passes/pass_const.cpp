// reduce_constant_operations: multiplications by a power of two become shifts.
//
// Pattern: LoadI64 c := 2^k directly followed by d := x Mul c (or c Mul x).
// The load becomes LoadI64 c := k and the multiplication d := x Shl c.
//
// Conditions every rewrite meets:
//  - x and c are integer slots, so the Mul is the wrapping integer product,
//    which equals the shift by k modulo 2^64 (k <= 62);
//  - nothing jumps to the Mul, so c holds 2^k whenever it runs;
//  - the constant's slot is not read after the Mul (or the Mul overwrites it),
//    so no other reader sees k instead of 2^k;
//  - both operands are not the constant's slot (c Mul c stays).
// Divisions are left as they are: the shift and the reciprocal product are
// not the truncating signed quotient for every dividend. The instruction
// count is unchanged; no jump is touched.
#include <bit>

#include "phase3_jit/passes/pass_support.hpp"

namespace phase3_jit {

void reduce_constant_operations(WorkingList &list) {
    using namespace pass_support;
    if (!list.workable() || list.size() < 2) return;
    const Code &code = list.code();
    // The analyses only when some Mul follows a load of a power of two.
    auto candidate = [&](size_t k) {
        auto *b = code[k].as<Instr::BinOp>();
        auto *p = code[k - 1].as<Instr::LoadI64>();
        return b && p && b->op == static_cast<uint8_t>(types::BinOpKind::Mul) && p->value >= 1 &&
               std::has_single_bit(static_cast<uint64_t>(p->value));
    };
    bool any = false;
    for (size_t k = 1; k < code.size() && !any; ++k)
        any = list.use(k).kind == types::kBinOp && list.use(k - 1).kind == types::kLoadI64 && candidate(k);
    if (!any || !list.liveness_affordable()) return;
    // Copies: the rewrites below edit the list as the walk goes.
    const SlotClasses classes = list.classes();
    const Liveness live = list.liveness();
    const std::vector<uint8_t> targets = list.jump_targets();
    for (size_t k = 1; k < code.size(); ++k) {
        if (!candidate(k)) continue;
        const auto b = *code[k].as<Instr::BinOp>();
        const auto p = *code[k - 1].as<Instr::LoadI64>();
        const Slot c = p.dst;
        Slot x;
        if (b.rhs == c && b.lhs != c) x = b.lhs;
        else if (b.lhs == c && b.rhs != c) x = b.rhs;
        else continue;
        if (targets[k] || !classes.is_int(x) || !classes.is_int(c)) continue;
        if (b.dst != c && live.live_out(list.uses(), k, c)) continue;
        list.replace(k - 1, Instr::LoadI64{c, std::countr_zero(static_cast<uint64_t>(p.value))});
        list.replace(k, Instr::BinOp{b.dst, static_cast<uint8_t>(types::BinOpKind::Shl), x, c});
    }
}

}  // namespace phase3_jit
