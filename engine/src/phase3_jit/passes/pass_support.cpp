// Helpers shared by the rewriting passes and the loop optimiser: control flow
// queries and the edits that keep every jump on its target.
#include <algorithm>

#include "phase3_jit/passes/pass_support.hpp"
#include "phase3_jit/slot_classes.hpp"
#include "types/panic.hpp"

namespace phase3_jit {

using types::Instr;
using types::Slot;

namespace pass_support {

bool is_jump(const Instr &ins) { return types::ops::is_jump(ins.kind()); }
bool is_cond_jump(const Instr &ins) { return types::ops::is_cond_jump(ins.kind()); }
bool is_return(const Instr &ins) { return types::ops::ends_function(ins.kind()); }

bool touches_memory(const Instr &ins) { return types::ops::touches_memory(ins.kind()); }

bool emits_long_code(const Instr &ins) {
    const auto *u = ins.as<Instr::UnOp>();
    return touches_memory(ins) || (u && types::ops::is_float_function(u->op));
}

bool may_grow(const Code &code, size_t more) {
    if (code.size() + more > kGrowLimit) return false;
    for (const Instr &ins : code)
        if (emits_long_code(ins)) return false;
    return true;
}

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

size_t jump_target(const Code &code, size_t i) {
    const std::optional<int64_t> t = types::jump_target(code[i], i);
    if (!t) TQ_PANIC("jump_target of a %s", types::instr_kind_name(code[i].kind()));
    return static_cast<size_t>(*t);
}

void set_jump_target(Code &code, size_t i, size_t target) {
    const auto offset = static_cast<int32_t>(static_cast<int64_t>(target) - static_cast<int64_t>(i) - 1);
    if (!types::set_jump_offset(code[i], offset))
        TQ_PANIC("set_jump_target of a %s", types::instr_kind_name(code[i].kind()));
}

size_t slot_bound(const Code &code) {
    size_t bound = 2;
    for (const Instr &ins : code) {
        types::for_each_counted_slot(ins, [&](Slot s) { bound = std::max<size_t>(bound, s + size_t{1}); });
        for (Slot s : read_slots(ins)) bound = std::max<size_t>(bound, s + size_t{1});
    }
    return bound;
}

}  // namespace pass_support
}  // namespace phase3_jit
