// Test-only interpreter of the flat SSA form: the oracle for the SSA passes
// and for code emitted from the form.
//
// Meaning it gives (the engine's instruction semantics on integers):
//   - every value is a signed 64-bit integer, whatever an IrType::Int's bits
//     say (no narrowing); ConstBool is its byte zero-extended, ConstFloat its
//     bit pattern;
//   - BinOp codes 0..20 as reference_int_binop computes them: wrapping
//     arithmetic, Div/Rem/floor division (20) with DivisionByZero on a zero
//     divisor and MIN / -1 = MIN (remainder 0), arithmetic Shr, shift counts
//     mod 64, And/Or logical, comparisons, Min and Max signed;
//   - UnOp codes 0..3 and 11 (neg, logical not, bitnot, abs, relu);
//   - Copy and Move copy; Undef leaves its destination undefined; ConstZero,
//     ZeroInit, Nop, Load, Call, CallAlt, MatMul and the Ext* kinds give their
//     destination 0 (what the SSA emitter writes); Store does nothing. An
//     instruction without a destination computes nothing (and so raises
//     nothing);
//   - execution starts at the first block carrying `entry` with the function
//     parameters bound to the arguments (missing arguments are 0), runs each
//     block's instructions in order, and a block is found by its id through
//     the first block carrying it. Return leaves with its value (0 without
//     one); Jump and Branch (a nonzero condition takes the then side) go to
//     their target wherever they stand in the block, binding its parameters
//     to the arguments position by position. On arrival every Phi of the
//     target takes the input of the block control came from; arguments and
//     phi inputs are all read before any is bound. A block whose last
//     instruction is not Return, Jump or Branch has no successor: the
//     function returns 0 there.
// Outside the contract of a well-formed function (reported, never a crash):
// reading a value that has no definition at that point (Undefined), a jump
// to an id no block carries (Undefined), UnOp float functions and BinOp code
// 21 and above (Unsupported), and runs longer than the step limit.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "phase3_jit/ssa/flat_ir.hpp"

namespace tqtest {

struct SsaRun {
    enum Status { Ok, DivisionByZero, StepLimit, Undefined, Unsupported };
    Status status = Ok;
    int64_t value = 0;   // the returned value when Ok
    uint64_t steps = 0;  // instructions executed
    std::string why;     // what stopped a run that is not Ok
};

SsaRun ssa_run(const phase3_jit::FlatIrFunction &f, std::span<const int64_t> args,
               uint64_t step_limit = 1'000'000);

// Equal status, and equal value when both are Ok.
bool same_run(const SsaRun &a, const SsaRun &b);
// "Ok 42", "DivisionByZero (...)" for failure messages.
std::string describe(const SsaRun &r);

}  // namespace tqtest
