// Running a trace on the full path and on the reference evaluator, as the
// differential tests of that road compare them: both give the same text
// (tqtest::describe), "DivisionByZero" for a zero divisor, and
// "refused: <why>" when the full path does not compile the trace.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "types/types.hpp"

namespace tqtest {

// Argument cells are raw 64-bit values; `param_count` is the declared count.
std::string run_full(const std::vector<types::Instr> &code, std::span<const uint64_t> args,
                     uint16_t param_count = 0);

// The same through the translator's entry: the stencil road when it takes the
// trace, else the full path.
std::string run_translated(const std::vector<types::Instr> &code, std::span<const uint64_t> args,
                           uint16_t param_count = 0);

std::string run_ref(const std::vector<types::Instr> &code, std::span<const uint64_t> args);

// Equal results, where any NaN equals any NaN of the same kind.
bool same_result(const std::string &a, const std::string &b);

}  // namespace tqtest
