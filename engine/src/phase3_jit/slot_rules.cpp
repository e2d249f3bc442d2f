// The write rule and the operand rule: which slot an instruction writes and
// which it reads. Tensor instructions, MatMul and TileOp read their slots as
// buffer addresses and write none: an address a tensor op reads is a live
// value that no rewrite may drop.
#include "phase3_jit/slot_rules.hpp"


namespace phase3_jit {

using types::Instr;
using types::Slot;

// One decoder for both rules: a switch on the kind (the rules are asked of
// every instruction many times over, so a visit per question was the cost).
SlotUse slot_use(const Instr &ins) {
    SlotUse u;
    u.kind = static_cast<uint8_t>(ins.kind());
    auto write = [&u](Slot s) { u.writes = true, u.write = s; };
    auto read = [&u](Slot s) { u.reads.slot[u.reads.count++] = s; };
    const auto &v = ins.v;
    switch (ins.kind()) {
    case types::kLoadI64: write(std::get<Instr::LoadI64>(v).dst); break;
    case types::kLoadI32: write(std::get<Instr::LoadI32>(v).dst); break;
    case types::kLoadF64: write(std::get<Instr::LoadF64>(v).dst); break;
    case types::kLoadF32: write(std::get<Instr::LoadF32>(v).dst); break;
    case types::kLoadBool: write(std::get<Instr::LoadBool>(v).dst); break;
    case types::kLoadZero: write(std::get<Instr::LoadZero>(v).dst); break;
    case types::kBinOp: {
        const auto &x = std::get<Instr::BinOp>(v);
        u.op = x.op;
        write(x.dst), read(x.lhs), read(x.rhs);
        break;
    }
    case types::kUnOp: {
        const auto &x = std::get<Instr::UnOp>(v);
        u.op = x.op;
        write(x.dst), read(x.src);
        break;
    }
    case types::kOp12: write(std::get<Instr::Op12>(v).dst), read(std::get<Instr::Op12>(v).src); break;
    case types::kMove: write(std::get<Instr::Move>(v).dst), read(std::get<Instr::Move>(v).src); break;
    case types::kStore: write(std::get<Instr::Store>(v).addr), read(std::get<Instr::Store>(v).value); break;
    case types::kLoad: write(std::get<Instr::Load>(v).dst), read(std::get<Instr::Load>(v).addr); break;
    case types::kJump: u.offset = std::get<Instr::Jump>(v).offset; break;
    case types::kJumpIfFalse:
        u.offset = std::get<Instr::JumpIfFalse>(v).offset, read(std::get<Instr::JumpIfFalse>(v).cond);
        break;
    case types::kJumpIfTrue:
        u.offset = std::get<Instr::JumpIfTrue>(v).offset, read(std::get<Instr::JumpIfTrue>(v).cond);
        break;
    case types::kTileOp: read(0), read(1); break;  // tile base address and stride
    case types::kMatMul: {
        const auto &x = std::get<Instr::MatMul>(v);
        read(x.dst), read(x.lhs), read(x.rhs);
        break;
    }
    case types::kTensorBinOp: {
        const auto &x = std::get<Instr::TensorBinOp>(v);
        read(x.dst), read(x.lhs), read(x.rhs);
        break;
    }
    case types::kTensorMatMul: {
        const auto &x = std::get<Instr::TensorMatMul>(v);
        read(x.dst), read(x.lhs), read(x.rhs);
        break;
    }
    case types::kTensorReduce: read(std::get<Instr::TensorReduce>(v).dst), read(std::get<Instr::TensorReduce>(v).src); break;
    case types::kReturn: read(std::get<Instr::Return>(v).src); break;
    default: break;
    }
    return u;
}

std::vector<SlotUse> slot_uses(std::span<const Instr> code) {
    std::vector<SlotUse> uses;
    uses.reserve(code.size());
    for (const Instr &ins : code) uses.push_back(slot_use(ins));
    return uses;
}

std::optional<Slot> written_slot(const Instr &ins) { return slot_use(ins).written(); }

ReadSlots read_slots(const Instr &ins) { return slot_use(ins).reads; }

}  // namespace phase3_jit
