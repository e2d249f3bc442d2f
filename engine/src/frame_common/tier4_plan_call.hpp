// The tier4_plan body both module frames register: (opcode, operands) pairs
// in, the tier-4 schedule's JSON text out, with the same conversion errors.
#pragma once

#include <string>

#include "binding/binding.hpp"

namespace tier4_plan_call {

inline constexpr binding::Signature sig{"tier4_plan", {"trace_ops"}};

std::string run(binding::Args &a);

// The docstring's signature and summary; tarquel_engine adds the paragraph on
// the schedule's keys.
#define TQ_TIER4_PLAN_DOC_HEAD                                          \
    "tier4_plan(trace_ops)\n--\n\n"                                     \
    "Plan a Tier 4 execution schedule for a trace.\n"                   \
    "\n"                                                                \
    "Takes a list of (opcode, operands) pairs representing the trace,\n" \
    "decomposes into regions, builds a DAG, applies conservative fusion,\n" \
    "computes a buffer reuse plan, and returns a JSON schedule."

}  // namespace tier4_plan_call
