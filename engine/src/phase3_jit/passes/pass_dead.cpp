// eliminate_dead_definitions: definitions that nothing reads become Nop.
//
// The read set is every slot the operand rule names anywhere in the list, so
// it includes the buffer addresses tensor instructions read through their
// dst, lhs, rhs and src, and slots 0 and 1 when a TileOp is present. An
// instruction of kinds 0..11 whose written slot is not in the read set
// becomes Nop, except a division, remainder or floor division: a zero divisor
// stops the run, and removing the operation would remove that outcome.
// A definition that reads a slot which may hold a float stays as well: a
// slot whose writers disagree is an integer through the reads that see them,
// and dropping such a read could change its class (maybe_float_slots).
// Instructions turn into Nop in place, so indices and jump offsets stay
// valid. The pass runs once; a definition that becomes dead only because a
// reader was removed stays.
#include "phase3_jit/passes/pass_support.hpp"
#include "phase3_jit/slot_classes.hpp"

namespace phase3_jit {

void eliminate_dead_definitions(std::vector<types::Instr> &code) {
    using namespace pass_support;
    if (!workable(code)) return;
    const size_t bound = slot_bound(code);
    std::vector<uint8_t> read(bound, 0);
    for (const Instr &ins : code)
        for (Slot s : read_slots(ins)) read[s] = 1;
    const std::vector<uint8_t> maybe_float = maybe_float_slots(code);
    auto reads_maybe_float = [&](const Instr &ins) {
        if (maybe_float.empty()) return false;
        for (Slot s : read_slots(ins))
            if (s < maybe_float.size() && maybe_float[s]) return true;
        return false;
    };
    for (Instr &ins : code) {
        if (ins.kind() > types::kLoad || may_trap(ins) || reads_maybe_float(ins)) continue;
        auto w = written_slot(ins);
        if (w && !read[*w]) ins = Instr::Nop{};
    }
}

}  // namespace phase3_jit
