// What each instruction does to slots and to control, written down by hand
// from the meanings in shared/semantics.md, for the reference evaluator's
// control flow and dataflow and for the tests of the engine's operation table.
// It shares nothing with the engine but the instruction structs: a fault in
// the engine's slot rules cannot hide in both.
//
//   kind                    assigns      uses (in operand order)    control
//   LoadI64 .. LoadZero     dst          -                          next
//   BinOp                   dst          lhs, rhs                   next
//   UnOp, Op12, Move        dst          src                        next
//   Store                   addr         value                      next
//   Load                    dst          addr                       next
//   Jump                    -            -                          i + 1 + offset
//   JumpIfFalse/True        -            cond                       next, or i + 1 + offset
//   Return                  -            src                        ends
//   ReturnVoid              -            -                          ends
//   Nop                     -            -                          next
//   TensorBinOp             -            dst, lhs, rhs (addresses)  next
//   TensorReduce            -            dst, src (addresses)       next
//   TensorMatMul            -            dst, lhs, rhs (addresses)  next
// A tensor instruction's dst is a buffer address that is read: it assigns no
// slot. MatMul, TileOp, Call and the carried-only kinds have no meaning here
// (every road refuses them, or the evaluator does not model them): they
// assign and use nothing, and `meaningful` is false.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "types/types.hpp"

namespace tqtest {

struct SlotMeaning {
    enum class Control : uint8_t { Next, Jump, Branch, End };

    bool meaningful = true;           // semantics.md gives the kind a meaning
    std::optional<types::Slot> assigns;
    std::vector<types::Slot> uses;    // values it reads, in operand order
    Control control = Control::Next;  // Branch: to the target or to the next
    std::optional<int32_t> offset;    // Jump and Branch: the target is own index + 1 + offset
    bool buffers = false;             // reads or writes memory at addresses its uses hold
    // Every slot number the instruction names, as the register count counts
    // them: what it assigns and uses, and the slot fields of the kinds
    // without a meaning (Op72, Op73, Op74, Call: dst; MatMul: dst, lhs, rhs;
    // Op90: a, b, c; Op80: the low 16 bits of a). Call's arg_start is not
    // counted.
    std::vector<types::Slot> names;
};

SlotMeaning slot_meaning(const types::Instr &ins);

// The jump target of the instruction at index i, as a wide signed number, or
// nothing for an instruction that does not jump.
std::optional<int64_t> jump_target_of(const types::Instr &ins, size_t i);

}  // namespace tqtest
