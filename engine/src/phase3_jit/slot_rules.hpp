// Which slots an instruction writes and reads: the one rule every road, the
// shared class analysis and the rewriting passes use.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "types/types.hpp"

namespace phase3_jit {

// Write rule: the slot an instruction writes. Constant loads, BinOp, UnOp,
// Op12, Move and Load write their dst, Store its addr. Tensor instructions,
// MatMul and TileOp write no slot (their dst is a buffer address they read).
std::optional<types::Slot> written_slot(const types::Instr &ins);

// Operand rule: the slots an instruction reads, in field order.
// BinOp lhs, rhs; UnOp, Op12, Move src; Store value; Load addr; conditional
// jumps cond; Return src; TensorBinOp, TensorMatMul, MatMul dst, lhs, rhs;
// TensorReduce dst, src; TileOp slots 0 and 1 (the tile base and stride).
struct ReadSlots {
    std::array<types::Slot, 3> slot{};
    uint8_t count = 0;
    const types::Slot *begin() const { return slot.data(); }
    const types::Slot *end() const { return slot.data() + count; }
    bool contains(types::Slot s) const;
};
ReadSlots read_slots(const types::Instr &ins);

}  // namespace phase3_jit
