#include "tracing_jit/float_slots.hpp"

#include <algorithm>

#include "phase3_jit/slot_rules.hpp"

namespace tracing_jit {

using types::Instr;
using types::Slot;

std::vector<uint8_t> maybe_float_slots(std::span<const Instr> list) {
    if (!phase3_jit::makes_float_values(list)) return {};
    size_t nslots = 0;
    for (const Instr &ins : list)
        types::for_each_counted_slot(ins, [&](Slot s) { nslots = std::max<size_t>(nslots, s + size_t{1}); });
    std::vector<uint8_t> maybe(nslots, 0);
    auto may = [&](Slot s) { return s < maybe.size() && maybe[s]; };
    // Whether `ins` could write a float, given the slots known so far.
    auto writes_float = [&](const Instr &ins) {
        switch (ins.kind()) {
        case types::kLoadF64: case types::kLoadF32: return true;
        case types::kBinOp: {
            const auto &b = *ins.as<Instr::BinOp>();
            return !(b.op >= 10 && b.op <= 17) && (may(b.lhs) || may(b.rhs));  // comparisons, And, Or: 0 or 1
        }
        case types::kUnOp: {
            const auto &u = *ins.as<Instr::UnOp>();
            if (u.op >= 4 && u.op <= 10) return true;   // float functions
            return u.op != 1 && u.op != 2 && may(u.src);  // Not, BitNot give integers
        }
        case types::kMove: return may(ins.as<Instr::Move>()->src);
        case types::kOp12: return may(ins.as<Instr::Op12>()->src);
        case types::kLoad: return may(ins.as<Instr::Load>()->addr);
        case types::kStore: return may(ins.as<Instr::Store>()->value);
        default: return false;
        }
    };
    // Flags only rise, so sweeps end after at most one per slot.
    for (bool changed = true; changed;) {
        changed = false;
        for (const Instr &ins : list) {
            auto w = phase3_jit::written_slot(ins);
            if (!w || maybe[*w] || !writes_float(ins)) continue;
            maybe[*w] = 1;
            changed = true;
        }
    }
    return maybe;
}

bool refused_for_a_float(std::span<const Instr> list, const std::vector<uint8_t> &maybe_float) {
    if (maybe_float.empty()) return false;
    std::vector<phase3_jit::SlotClass> rough(maybe_float.size());
    for (size_t s = 0; s < rough.size(); ++s)
        rough[s] = maybe_float[s] ? phase3_jit::SlotClass::F64 : phase3_jit::SlotClass::Int;
    if (!phase3_jit::has_float_refusal(list, rough)) return false;
    return phase3_jit::has_float_refusal(list, phase3_jit::analyze_slot_classes(list).classes);
}

}  // namespace tracing_jit
