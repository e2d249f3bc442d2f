// The write rule and the operand rule: which slot an instruction writes and
// which it reads. Tensor instructions, MatMul and TileOp read their slots as
// buffer addresses and write none: an address a tensor op reads is a live
// value that no rewrite may drop.
#include "phase3_jit/slot_rules.hpp"

#include <algorithm>

namespace phase3_jit {

using types::Instr;
using types::Slot;

std::optional<Slot> written_slot(const Instr &ins) {
    return std::visit(
        [](const auto &x) -> std::optional<Slot> {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, Instr::LoadI64> || std::is_same_v<T, Instr::LoadI32> ||
                          std::is_same_v<T, Instr::LoadF64> || std::is_same_v<T, Instr::LoadF32> ||
                          std::is_same_v<T, Instr::LoadBool> || std::is_same_v<T, Instr::LoadZero> ||
                          std::is_same_v<T, Instr::BinOp> || std::is_same_v<T, Instr::UnOp> ||
                          std::is_same_v<T, Instr::Op12> || std::is_same_v<T, Instr::Move> ||
                          std::is_same_v<T, Instr::Load>) {
                return x.dst;
            } else if constexpr (std::is_same_v<T, Instr::Store>) {
                return x.addr;
            } else {
                return std::nullopt;
            }
        },
        ins.v);
}

bool ReadSlots::contains(Slot s) const { return std::find(begin(), end(), s) != end(); }

ReadSlots read_slots(const Instr &ins) {
    ReadSlots r;
    auto add = [&r](Slot s) { r.slot[r.count++] = s; };
    std::visit(
        [&](const auto &x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, Instr::BinOp>) {
                add(x.lhs); add(x.rhs);
            } else if constexpr (std::is_same_v<T, Instr::UnOp> || std::is_same_v<T, Instr::Op12> ||
                                 std::is_same_v<T, Instr::Move> || std::is_same_v<T, Instr::Return>) {
                add(x.src);
            } else if constexpr (std::is_same_v<T, Instr::Store>) {
                add(x.value);
            } else if constexpr (std::is_same_v<T, Instr::Load>) {
                add(x.addr);
            } else if constexpr (std::is_same_v<T, Instr::JumpIfFalse> ||
                                 std::is_same_v<T, Instr::JumpIfTrue>) {
                add(x.cond);
            } else if constexpr (std::is_same_v<T, Instr::TensorBinOp> ||
                                 std::is_same_v<T, Instr::TensorMatMul> ||
                                 std::is_same_v<T, Instr::MatMul>) {
                add(x.dst); add(x.lhs); add(x.rhs);
            } else if constexpr (std::is_same_v<T, Instr::TensorReduce>) {
                add(x.dst); add(x.src);
            } else if constexpr (std::is_same_v<T, Instr::TileOp>) {
                add(0); add(1);  // tile base address and stride
            }
        },
        ins.v);
    return r;
}

}  // namespace phase3_jit
