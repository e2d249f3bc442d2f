// Helpers of the rewriting passes: the trap and operand-order rules.
#include <algorithm>

#include "phase3_jit/passes/pass_support.hpp"
#include "phase3_jit/slot_classes.hpp"
#include "types/panic.hpp"

namespace phase3_jit {

using types::Instr;
using types::Slot;

namespace pass_support {

bool may_trap(const Instr &ins) {
    const auto *b = ins.as<Instr::BinOp>();
    return b && types::ops::binop_traps(b->op);
}

bool ordered_commutative(uint8_t op) {
    using K = types::BinOpKind;
    constexpr auto bit = [](K k) { return 1u << static_cast<uint8_t>(k); };
    constexpr uint32_t kOrdered =
        bit(K::Add) | bit(K::Mul) | bit(K::BitAnd) | bit(K::BitOr) | bit(K::BitXor) | bit(K::Eq) | bit(K::Ne);
    static_assert([] {
        for (uint8_t k = 0; k < 32; ++k)
            if ((kOrdered >> k & 1) && !types::ops::binop_commutes(k, true)) return false;
        return true;
    }());
    return op < 32 && (kOrdered >> op & 1);
}

}  // namespace pass_support
}  // namespace phase3_jit
