// The SSA road as the rest of the engine and the frames see it: a trace in,
// a translated record out. The form, its passes and the emitter are in
// ssa.hpp, flat_ir.hpp and ssa_emit.hpp, private to the road and its tests.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "phase3_jit/exec.hpp"
#include "phase3_jit/translate.hpp"
#include "types/types.hpp"

namespace phase3_jit {

// The SSA road for a trace: lifted and compiled by translate_from_ir, or,
// when it does not lift or that fails, the list as given through the baseline
// translator with `param_count` as declared. Refused only when the baseline
// translator refuses the trace too, with its reason.
types::Result<TranslatedFn, TranslateRefusal> compile_trace_ssa(std::vector<types::Instr> code, uint16_t param_count);

// The lifted road alone, the function named `name`: lift_trace, then
// translate_from_ir (the passes, the emitter, and the lowered list through
// the baseline translator where the emitter refuses). Failed where the list
// does not lift or neither compiles it; the list as given is not tried.
TranslatedFn compile_lifted_trace(std::span<const types::Instr> code, std::string name);

}  // namespace phase3_jit
