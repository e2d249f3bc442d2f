// Compact builders for writing flat SSA functions by hand in tests, and a
// readable listing for failure messages.
//
//   using namespace tqtest::ssa;
//   FlatIrFunction f = function(2, {block(0, {bin(2, Op::Add, 0, 1), ret(2)})});
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "phase3_jit/ssa/flat_ir.hpp"
#include "types/types.hpp"

namespace tqtest {

namespace ssa {
using phase3_jit::BlockId;
using phase3_jit::FlatBlock;
using phase3_jit::FlatInstr;
using phase3_jit::FlatIrFunction;
using phase3_jit::IrOp;
using phase3_jit::IrType;
using phase3_jit::ValueId;
using Op = types::BinOpKind;
using Un = types::UnOpKind;

// An instruction defining d (result and dst both d).
inline FlatInstr def(ValueId d, IrOp op) {
    FlatInstr i;
    i.op = std::move(op);
    i.result = i.dst = d;
    return i;
}
// An instruction without a destination.
inline FlatInstr effect(IrOp op) {
    FlatInstr i;
    i.op = std::move(op);
    return i;
}
inline FlatInstr cint(ValueId d, int64_t v) { return def(d, IrOp::ConstInt{IrType::i64(), v}); }
inline FlatInstr cbool(ValueId d, uint8_t v) { return def(d, IrOp::ConstBool{v}); }
inline FlatInstr bin(ValueId d, uint8_t op, ValueId a, ValueId b) { return def(d, IrOp::BinOp{a, b, op}); }
inline FlatInstr bin(ValueId d, Op op, ValueId a, ValueId b) { return bin(d, static_cast<uint8_t>(op), a, b); }
inline FlatInstr un(ValueId d, uint8_t op, ValueId a) { return def(d, IrOp::UnOp{a, op}); }
inline FlatInstr un(ValueId d, Un op, ValueId a) { return un(d, static_cast<uint8_t>(op), a); }
inline FlatInstr copy(ValueId d, ValueId s) { return def(d, IrOp::Copy{s}); }
inline FlatInstr phi(ValueId d, std::vector<std::pair<BlockId, ValueId>> in) { return def(d, IrOp::Phi{std::move(in)}); }
inline FlatInstr ret(ValueId v) { return effect(IrOp::Return{v}); }
inline FlatInstr ret() { return effect(IrOp::Return{}); }
inline FlatInstr jump(BlockId t, std::vector<ValueId> args = {}) { return effect(IrOp::Jump{std::move(args), t}); }
inline FlatInstr branch(ValueId c, BlockId t, BlockId e, std::vector<ValueId> then_args = {},
                        std::vector<ValueId> else_args = {}) {
    return effect(IrOp::Branch{std::move(then_args), std::move(else_args), c, t, e});
}
inline FlatInstr nop() { return effect(IrOp::Nop{}); }
inline FlatInstr no_cse(FlatInstr i) {
    i.no_cse = 1;
    return i;
}

// A block with parameters of type Int 64.
FlatBlock block(BlockId id, std::vector<FlatInstr> instrs, std::vector<ValueId> params = {});
// A function with parameters 0 .. nparams-1; the entry is the first block's
// id unless given.
FlatIrFunction function(uint32_t nparams, std::vector<FlatBlock> blocks);
FlatIrFunction function(uint32_t nparams, BlockId entry, std::vector<FlatBlock> blocks);
}  // namespace ssa

// One line per block header and per instruction:
//   "b3(v7, v8):" / "  v9 = BinOp add v7, v2" / "  Branch v9 ? b4(v1) : b5()".
std::string format_ssa(const phase3_jit::FlatIrFunction &f);
std::string format_instr(const phase3_jit::FlatInstr &ins);

}  // namespace tqtest
