// The write rule and the operand rule: which slot an instruction writes and
// which it reads, from the roles of the operation table. Tensor instructions,
// MatMul and TileOp read their slots as buffer addresses and write none: an
// address a tensor op reads is a live value that no rewrite may drop.
#include "phase3_jit/slot_rules.hpp"


namespace phase3_jit {

using types::Instr;
using types::Slot;

// One decoder for both rules, a walk over the kind's roles (the rules are
// asked of every instruction many times over, so the passes keep the result).
SlotUse slot_use(const Instr &ins) {
    using types::ops::Role;
    SlotUse u;
    u.kind = static_cast<uint8_t>(ins.kind());
    auto read = [&u](Slot s) { u.reads.add(s); };
    types::visit_roles(ins, [&]<Role R>(std::integral_constant<Role, R>, const auto &m) {
        if constexpr (R == Role::Write) u.writes = true, u.write = m;
        else if constexpr (R == Role::Read) read(m);
        else if constexpr (R == Role::Code) u.op = m;
        else if constexpr (R == Role::Offset) u.offset = m;
    });
    if (types::ops::kind_row(u.kind).effect == types::ops::Effect::Tile) read(0), read(1);  // tile base and stride
    return u;
}

std::vector<SlotUse> slot_uses(std::span<const Instr> code) {
    std::vector<SlotUse> uses;
    uses.reserve(code.size());
    for (const Instr &ins : code) uses.push_back(slot_use(ins));
    return uses;
}

std::optional<Slot> written_slot(const Instr &ins) { return slot_use(ins).written(); }

ReadSlots read_slots(const Instr &ins) { return slot_use(ins).reads; }

}  // namespace phase3_jit
