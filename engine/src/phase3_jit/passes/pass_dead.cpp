// eliminate_dead_definitions: definitions that nothing reads become Nop.
//
// The read set is every slot the operand rule names anywhere in the list, so
// it includes the buffer addresses tensor instructions read through their
// dst, lhs, rhs and src, and slots 0 and 1 when a TileOp is present. A pure
// instruction (the operation table's is_pure: kinds 0..11, but not a
// division, remainder or floor division, since a zero divisor stops the run
// and removing the operation would remove that outcome) whose written slot
// is not in the read set becomes Nop.
// A definition that reads a slot which may hold a float stays as well: a
// slot whose writers disagree is an integer through the reads that see them,
// and dropping such a read could change its class (maybe_float_slots).
// Instructions turn into Nop in place, so indices and jump offsets stay
// valid. The pass runs once; a definition that becomes dead only because a
// reader was removed stays.
#include "phase3_jit/passes/pass_support.hpp"
#include "phase3_jit/slot_classes.hpp"

namespace phase3_jit {

void eliminate_dead_definitions(WorkingList &list) {
    using namespace pass_support;
    if (!list.workable()) return;
    std::vector<uint8_t> read(list.slot_bound(), 0);
    for (const SlotUse &u : list.uses())
        for (Slot s : u.reads) read[s] = 1;
    const std::vector<uint8_t> maybe_float = list.maybe_float();  // the list before any removal
    auto reads_maybe_float = [&](const SlotUse &ins) {
        if (maybe_float.empty()) return false;
        for (Slot s : ins.reads)
            if (s < maybe_float.size() && maybe_float[s]) return true;
        return false;
    };
    for (size_t i = 0; i < list.size(); ++i) {
        const SlotUse &ins = list.use(i);
        if (!types::ops::is_pure(ins.kind, ins.op) || reads_maybe_float(ins)) continue;
        if (ins.writes && !read[ins.write]) list.replace(i, Instr::Nop{});
    }
}

}  // namespace phase3_jit
