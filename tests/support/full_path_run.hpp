// Running a trace on the full path (or the SSA road) and on the reference evaluator, as the
// differential tests of that road compare them: both give the same text
// (tqtest::describe), "DivisionByZero" for a zero divisor, and
// "refused: <why>" when the full path does not compile the trace.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "types/types.hpp"

namespace tqtest {

// Which road compiles the trace: the full path, or the SSA road's entry
// (phase3_jit::compile_trace_ssa: the lifting and translate_from_ir, or the
// baseline translator for a trace that does not lift).
enum class Road : uint8_t { Full, Ssa };

// Argument cells are raw 64-bit values; `param_count` is the declared count.
std::string run_full(const std::vector<types::Instr> &code, std::span<const uint64_t> args,
                     uint16_t param_count = 0, Road road = Road::Full);

// The same through the translator's entry: the stencil road when it takes the
// trace, else the full path.
std::string run_translated(const std::vector<types::Instr> &code, std::span<const uint64_t> args,
                           uint16_t param_count = 0);

// Whether the translator's entry takes the trace (compiled, not run).
bool translator_takes(const std::vector<types::Instr> &code, uint16_t param_count);

// The reference evaluator's answer; the parameters are the first
// `param_count` slots (args.size() when not given).
std::string run_ref(const std::vector<types::Instr> &code, std::span<const uint64_t> args,
                    std::optional<size_t> param_count = std::nullopt);

// Equal results, where any NaN equals any NaN of the same kind.
bool same_result(const std::string &a, const std::string &b);

}  // namespace tqtest
