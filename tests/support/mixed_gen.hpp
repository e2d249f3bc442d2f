// Seeded random traces whose slot writers disagree, for the differential tests
// of slot classes on every road.
//
// Unlike random_trace() (trace_gen.hpp), which gives every slot one class up
// front, these traces write F64, F32 and integer values into the same few
// slots (three to five, plus dedicated loop counters and condition slots), so
// that the writers of a read often disagree, classes settle only after several
// rounds, and an operand's class is decided by a vote. A trace of up to about
// ten statements mixes:
//   - float and integer loads (LoadF64, LoadF32, LoadI64, LoadI32, LoadBool,
//     LoadZero);
//   - the float functions Exp, Log, Sqrt, Sin, Cos, Tanh, Sigmoid, and Neg,
//     Abs, Relu;
//   - the float-capable operations Add, Sub, Mul, Div, Min, Max;
//   - copies: Move, Load, Store, Op12;
//   - integer-only kinds: comparisons, And, Or, Not, BitNot, Rem, the bitwise
//     and shift codes, code 20;
//   - counted loops of 0 to 3 trips (a dedicated counter that only LoadI64 and
//     its decrement write, so it stays integer and the loop ends), forward
//     branches on comparisons, unconditional jumps that leave code
//     unreachable, early returns.
// Every trace ends within a few hundred steps for any arguments. A trace may be
// refused (float and integer slots returned, an integer-only operation on a
// float slot) or stop on a zero divisor: compare those as outcomes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "types/types.hpp"

namespace tqtest {

struct MixedTraceOptions {
    bool loops = true;     // counted loops of 0 to 3 trips
    bool branches = true;  // forward jumps, unreachable code, early returns
    size_t max_len = 10;   // statements, not counting loop and branch scaffolding
};

struct MixedTrace {
    std::vector<types::Instr> code;
    uint16_t param_count = 0;     // 0 to 2: the first slots are parameters
    std::vector<uint64_t> args;   // one raw cell per parameter
};

MixedTrace random_mixed_trace(uint64_t seed, const MixedTraceOptions &opts = {});

// The trace as examples/trace_builder.py's record functions build it, e.g.
//   trace(load_f32(1, 0.5), unop(2, "cos", 1), ret(2))  # param_count 0
// (Op12 has no builder function: its record is written as bytes.fromhex(...)).
std::string builder_form(const std::vector<types::Instr> &code, size_t param_count);

}  // namespace tqtest
