// Which slots may hold a float, without the class analysis (private to the
// tracing JIT).
//
// A slot's class is the join of the writers that reach its reads, so a
// rewrite that drops a read (x + 0 becoming a copy of x drops the read of the
// 0 slot; a fold drops both) or adds one can change the class of a slot whose
// writers disagree. Only a slot that some writer could make a float can
// change: every other slot is an integer whatever reads it keeps. This
// flow-insensitive pass finds the slots that could hold a float (a float load
// or function writes it, or an operation or copy whose operand could), so
// the rewrites pay for the class analysis only where it can matter.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "phase3_jit/slot_classes.hpp"
#include "types/types.hpp"

namespace tracing_jit {

// flags[s] is 1 when slot s may hold a float; empty when no slot may (the
// list makes no float at all). Sized by the slots the list names.
std::vector<uint8_t> maybe_float_slots(std::span<const types::Instr> list);

// Some operation with no float meaning reads a float slot (every road
// refuses the list). Runs the class analysis only when such an operation
// reads a slot that may hold a float.
bool refused_for_a_float(std::span<const types::Instr> list, const std::vector<uint8_t> &maybe_float);

}  // namespace tracing_jit
