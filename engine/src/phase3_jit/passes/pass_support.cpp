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

bool is_jump(const Instr &ins) {
    return ins.is<Instr::Jump>() || ins.is<Instr::JumpIfFalse>() || ins.is<Instr::JumpIfTrue>();
}
bool is_cond_jump(const Instr &ins) {
    return ins.is<Instr::JumpIfFalse>() || ins.is<Instr::JumpIfTrue>();
}
bool is_return(const Instr &ins) { return ins.is<Instr::Return>() || ins.is<Instr::ReturnVoid>(); }

bool touches_memory(const Instr &ins) {
    const size_t k = ins.kind();
    return k == types::kTileOp || k == types::kMatMul || k == types::kTensorBinOp ||
           k == types::kTensorReduce || k == types::kTensorMatMul;
}

bool emits_long_code(const Instr &ins) {
    const auto *u = ins.as<Instr::UnOp>();
    return touches_memory(ins) || (u && u->op >= 4 && u->op <= 10);
}

bool may_grow(const Code &code, size_t more) {
    if (code.size() + more > kGrowLimit) return false;
    for (const Instr &ins : code)
        if (emits_long_code(ins)) return false;
    return true;
}

bool may_trap(const Instr &ins) {
    const auto *b = ins.as<Instr::BinOp>();
    return b && (b->op == 3 || b->op == 4 || b->op == types::kBinOpFloorDiv);
}

int32_t jump_offset(const Instr &ins) {
    if (const auto *j = ins.as<Instr::Jump>()) return j->offset;
    if (const auto *j = ins.as<Instr::JumpIfFalse>()) return j->offset;
    if (const auto *j = ins.as<Instr::JumpIfTrue>()) return j->offset;
    TQ_PANIC("jump_offset of a %s", types::instr_kind_name(ins.kind()));
}

void set_jump_offset(Instr &ins, int32_t offset) {
    if (auto *j = ins.as<Instr::Jump>()) j->offset = offset;
    else if (auto *j = ins.as<Instr::JumpIfFalse>()) j->offset = offset;
    else if (auto *j = ins.as<Instr::JumpIfTrue>()) j->offset = offset;
    else TQ_PANIC("set_jump_offset of a %s", types::instr_kind_name(ins.kind()));
}

size_t jump_target(const Code &code, size_t i) {
    return static_cast<size_t>(static_cast<int64_t>(i) + 1 + jump_offset(code[i]));
}

void set_jump_target(Code &code, size_t i, size_t target) {
    set_jump_offset(code[i], static_cast<int32_t>(static_cast<int64_t>(target) -
                                                  static_cast<int64_t>(i) - 1));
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
