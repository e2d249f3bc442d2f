// The tier-4 schedule planner: an operator list in, an execution schedule and
// its JSON text out. It compiles nothing and runs nothing.
//
//   operators ─▶ regions ─▶ region graph ─▶ chain fusion ─▶ fused graph
//             ─▶ topological order ─▶ steps, buffer plan, totals ─▶ validation ─▶ JSON
//
// Every operator list gives a schedule; a bad schedule is reported in the
// text ("invalid_schedule"), never as a failure. Nothing is kept between
// calls and nothing process-wide is touched. Both Python modules produce
// their text through tier4_plan_json, so the two texts are the same bytes.
// The planner's records and phases are in tier4_phases.hpp, private to this
// folder and its tests.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace phase3_jit {

// ---- Operators ---------------------------------------------------------------------

// One planner operation: an opcode and its operand slots. An operand is a
// slot by its 64-bit two's-complement bits (-1 is slot 2^64-1); an operand
// the opcode needs but the list lacks reads as slot 0.
struct Tier4Op {
    uint8_t opcode = 0;
    std::vector<int64_t> operands;
};

// Compile, validate and write: the text of tarquel_engine.tier4_plan and
// _tarquel_core.tier4_plan.
std::string tier4_plan_json(std::span<const Tier4Op> ops);

}  // namespace phase3_jit
