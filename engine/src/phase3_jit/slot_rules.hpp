// Which slots an instruction writes and reads: the one rule every road, the
// shared class analysis and the rewriting passes use.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "types/types.hpp"

namespace phase3_jit {

// Both rules read the roles of the operation table (types/op_table.hpp).
//
// Write rule: the slot an instruction writes, its Write member. Constant
// loads, BinOp, UnOp, Op12, Move and Load write their dst, Store its addr.
// Tensor instructions, MatMul and TileOp write no slot (their dst is a buffer
// address they read).
std::optional<types::Slot> written_slot(const types::Instr &ins);

// Operand rule: the slots an instruction reads, its Read members in member
// order, then for TileOp slots 0 and 1 (the tile base and stride): BinOp lhs,
// rhs; UnOp, Op12, Move src; Store value; Load addr; conditional jumps cond;
// Return src; TensorBinOp, TensorMatMul, MatMul dst, lhs, rhs; TensorReduce
// dst, src.
struct ReadSlots {
    std::array<types::Slot, 3> slot{};
    uint8_t count = 0;
    // Bit k: slot[k] repeats an earlier operand (add x, a, a). Set by `add`,
    // so the slots without repeats are known from the decoding on.
    uint8_t repeats = 0;
    const types::Slot *begin() const { return slot.data(); }
    const types::Slot *end() const { return slot.data() + count; }
    bool contains(types::Slot s) const {
        for (uint8_t k = 0; k < count; ++k)
            if (slot[k] == s) return true;
        return false;
    }
    void add(types::Slot s) {
        if (contains(s)) repeats = static_cast<uint8_t>(repeats | 1u << count);
        slot[count++] = s;
    }
    // f(s) for each slot read, once each, in operand order.
    template <typename F> void for_each_distinct(F &&f) const {
        for (uint8_t k = 0; k < count; ++k)
            if (!(repeats >> k & 1)) f(slot[k]);
    }
};
ReadSlots read_slots(const types::Instr &ins);

// Both rules and the control flow of one instruction, decoded once: what the
// passes and the analyses ask of every instruction again and again, without
// visiting the instruction each time.
struct SlotUse {
    uint8_t kind = types::kNop;  // Instr::kind()
    uint8_t op = 0;              // BinOp and UnOp: the operation code
    bool writes = false;
    types::Slot write = 0;       // the written slot, when `writes`
    ReadSlots reads;             // the operand rule
    int32_t offset = 0;          // Jump, JumpIfFalse, JumpIfTrue: own index + 1 + offset is the target

    std::optional<types::Slot> written() const { return writes ? std::optional<types::Slot>(write) : std::nullopt; }
    bool is_jump() const { return types::ops::is_jump(kind); }
    bool is_cond_jump() const { return types::ops::is_cond_jump(kind); }
    bool is_return() const { return types::ops::ends_function(kind); }
    // Control may go on to the next instruction.
    bool falls_through() const { return types::ops::falls_through(kind); }
};
SlotUse slot_use(const types::Instr &ins);
std::vector<SlotUse> slot_uses(std::span<const types::Instr> code);

}  // namespace phase3_jit
