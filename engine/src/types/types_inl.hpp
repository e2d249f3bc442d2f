// Inline templates of types.hpp.
#pragma once

namespace types {

template <typename F> void for_each_counted_slot(const Instr &ins, F &&f) {
    std::visit(
        [&](const auto &x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, Instr::LoadI64> || std::is_same_v<T, Instr::LoadI32> ||
                          std::is_same_v<T, Instr::LoadF64> || std::is_same_v<T, Instr::LoadF32> ||
                          std::is_same_v<T, Instr::LoadBool> || std::is_same_v<T, Instr::LoadZero> ||
                          std::is_same_v<T, Instr::Op72> || std::is_same_v<T, Instr::Op73> ||
                          std::is_same_v<T, Instr::Op74> || std::is_same_v<T, Instr::Call>) {
                f(x.dst);
            } else if constexpr (std::is_same_v<T, Instr::BinOp> || std::is_same_v<T, Instr::MatMul> ||
                                 std::is_same_v<T, Instr::TensorBinOp> ||
                                 std::is_same_v<T, Instr::TensorMatMul>) {
                f(x.dst); f(x.lhs); f(x.rhs);
            } else if constexpr (std::is_same_v<T, Instr::UnOp> || std::is_same_v<T, Instr::Op12> ||
                                 std::is_same_v<T, Instr::Move> ||
                                 std::is_same_v<T, Instr::TensorReduce>) {
                f(x.dst); f(x.src);
            } else if constexpr (std::is_same_v<T, Instr::Store>) {
                f(x.addr); f(x.value);
            } else if constexpr (std::is_same_v<T, Instr::Load>) {
                f(x.dst); f(x.addr);
            } else if constexpr (std::is_same_v<T, Instr::Op90>) {
                f(x.a); f(x.b); f(x.c);
            } else if constexpr (std::is_same_v<T, Instr::Op80>) {
                f(static_cast<Slot>(x.a & 0xFFFF));
            } else if constexpr (std::is_same_v<T, Instr::JumpIfFalse> ||
                                 std::is_same_v<T, Instr::JumpIfTrue>) {
                f(x.cond);
            } else if constexpr (std::is_same_v<T, Instr::Return>) {
                f(x.src);
            }
        },
        ins.v);
}

}  // namespace types
