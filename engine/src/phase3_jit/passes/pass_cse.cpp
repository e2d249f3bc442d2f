// eliminate_common_subexpressions: block-local reuse of equal operations.
//
// One walk in index order with a table from (op, lhs, rhs) to the slot that
// holds that result. A BinOp whose key is in the table becomes Move dst := slot.
// The table forgets an entry when one of its operands or its result slot is
// written again, and is emptied at every jump target and after every jump or
// return, so an entry always describes a value computed earlier on the one
// straight-line path that reaches the instruction.
//
// Conditions every rewrite meets:
//  - the Move gives its destination the class the BinOp gave it: the holding
//    slot's class is known and equal to the BinOp's result class;
//  - operands are exchanged for a commutative code only when both are
//    integer slots (float operations keep their operand order, which decides
//    the bits of a NaN result);
//  - the BinOp it replaces computes with the same code, so a comparison's
//    32-bit result property carries over through the Move.
// The instruction count is unchanged; no jump is touched.
#include <unordered_map>

#include "phase3_jit/passes/pass_support.hpp"

namespace phase3_jit {

namespace {

using namespace pass_support;

bool commutative(uint8_t op) { return op < 12 && ((0xce5u >> op) & 1); }

uint64_t make_key(uint8_t op, Slot a, Slot b) {
    return (uint64_t{op} << 32) | (uint64_t{a} << 16) | b;
}
Slot key_a(uint64_t k) { return static_cast<Slot>(k >> 16); }
Slot key_b(uint64_t k) { return static_cast<Slot>(k); }

}  // namespace

void eliminate_common_subexpressions(Code &code) {
    if (!workable(code)) return;
    const SlotClasses classes(code);
    const auto targets = jump_target_flags(code);
    std::unordered_map<uint64_t, Slot> table;
    // Keys whose operands or held slot name a slot, so a write forgets only
    // the entries naming it (a scan of the whole table per write made long
    // blocks quadratic). Lists may hold keys already gone or re-entered: an
    // entry is dropped only while it still names the slot.
    std::unordered_map<Slot, std::vector<uint64_t>> naming;

    auto forget = [&](Slot w) {
        auto it = naming.find(w);
        if (it == naming.end()) return;
        for (uint64_t k : it->second) {
            auto e = table.find(k);
            if (e != table.end() && (key_a(k) == w || key_b(k) == w || e->second == w)) table.erase(e);
        }
        naming.erase(it);
    };
    auto clear = [&] {
        table.clear();
        naming.clear();
    };

    for (size_t i = 0; i < code.size(); ++i) {
        if (targets[i]) clear();
        Instr &ins = code[i];
        if (is_jump(ins) || is_return(ins)) {
            clear();
            continue;
        }
        if (auto *b = ins.as<Instr::BinOp>()) {
            const Instr::BinOp op = *b;
            Slot a = op.lhs, c = op.rhs;
            if (commutative(op.op) && classes.is_int(a) && classes.is_int(c) && c < a)
                std::swap(a, c);
            const uint64_t key = make_key(op.op, a, c);
            bool replaced = false;
            if (auto it = table.find(key); it != table.end()) {
                const Slot held = it->second;
                const SlotClass want = classes.produced(ins);
                if (classes.of(held) == want && want != SlotClass::Unknown) {
                    ins = Instr::Move{op.dst, held};
                    replaced = true;
                }
            }
            forget(op.dst);
            if (!replaced && op.dst != op.lhs && op.dst != op.rhs) {
                table[key] = op.dst;
                for (Slot named : {a, c, op.dst}) naming[named].push_back(key);
            }
            continue;
        }
        if (auto w = written_slot(ins)) forget(*w);
    }
}

}  // namespace phase3_jit
