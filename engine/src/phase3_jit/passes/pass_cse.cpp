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
//
// The table never deletes: each entry carries the clock of its entry, each
// slot the clock of its last write, and an entry counts only while it is
// newer than the last write of its operands and its holder and than the last
// emptying. Forgetting a slot or everything is one clock step, whatever the
// table holds.
#include <bit>

#include "phase3_jit/passes/pass_support.hpp"

namespace phase3_jit {

namespace {

using namespace pass_support;

// Open addressing over (op, a, b), sized for every BinOp of the list at most
// half full; an entry is replaced, never removed.
class ExprTable {
public:
    struct Entry {
        uint64_t key = kEmpty;
        uint64_t stamp = 0;
        Slot held = 0;
    };
    explicit ExprTable(size_t binops) : slots_(std::bit_ceil(2 * binops + 2)) {}
    static uint64_t key(uint8_t op, Slot a, Slot b) { return (uint64_t{op} << 32) | (uint64_t{a} << 16) | b; }
    // The entry of `k`, or the empty place where it goes.
    Entry &at(uint64_t k) {
        const size_t mask = slots_.size() - 1;
        for (size_t i = (k * 0x9E3779B97F4A7C15ull) >> 32 & mask;; i = (i + 1) & mask)
            if (slots_[i].key == k || slots_[i].key == kEmpty) return slots_[i];
    }

private:
    static constexpr uint64_t kEmpty = ~uint64_t{0};
    std::vector<Entry> slots_;
};

}  // namespace

void eliminate_common_subexpressions(WorkingList &list) {
    if (!list.workable()) return;
    size_t binops = 0;
    for (const SlotUse &u : list.uses()) binops += u.kind == types::kBinOp;
    if (binops < 2) return;  // nothing to repeat
    const SlotClasses classes = list.classes();  // as the list was: the rewrites keep every class
    const std::vector<uint8_t> targets = list.jump_targets();
    ExprTable table(binops);
    std::vector<uint64_t> written(list.slot_bound(), 0);  // per slot: clock of its last write
    uint64_t clock = 1, emptied = 1;
    auto valid = [&](const ExprTable::Entry &e, Slot a, Slot b) {
        return e.stamp > emptied && e.stamp > written[a] && e.stamp > written[b] && e.stamp > written[e.held];
    };

    for (size_t i = 0; i < list.size(); ++i) {
        if (targets[i]) emptied = ++clock;
        const SlotUse ins = list.use(i);
        if (ins.is_jump() || ins.is_return()) {
            emptied = ++clock;
            continue;
        }
        if (ins.kind == types::kBinOp) {
            const Slot dst = ins.write, lhs = ins.reads.slot[0], rhs = ins.reads.slot[1];
            Slot a = lhs, c = rhs;
            if (ordered_commutative(ins.op) && classes.is_int(a) && classes.is_int(c) && c < a)
                std::swap(a, c);
            const uint64_t key = ExprTable::key(ins.op, a, c);
            ExprTable::Entry &e = table.at(key);
            bool replaced = false;
            if (e.key == key && valid(e, a, c)) {
                const Slot held = e.held;
                const pass_support::SlotClass want = classes.produced(ins);
                if (classes.of(held) == want && want != pass_support::SlotClass::Unknown) {
                    list.replace_by_held_copy(i, dst, held);
                    replaced = true;
                }
            }
            written[dst] = ++clock;
            if (!replaced && dst != lhs && dst != rhs) e = {key, ++clock, dst};
            continue;
        }
        if (ins.writes) written[ins.write] = ++clock;
    }
}

}  // namespace phase3_jit
