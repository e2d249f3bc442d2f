// The baseline translator's entry and the instruction-list wrapper.
#pragma once

#include <string>
#include <vector>

#include "phase3_jit/exec.hpp"
#include "types/result.hpp"
#include "types/types.hpp"

namespace phase3_jit {

// Wraps a list into a CompiledFn and computes its register count. Never fails;
// a list naming slot 65535 gets num_regs 65535 (not a wrapped 0) and must be
// refused by the caller's compile (types::names_slot_65535).
types::CompiledFn compile_ops(std::string name, std::vector<types::Instr> instrs);

// Why a translation gave no code, in words a trace's author can act on:
// "instruction 8: jump target 109 outside 0..12", or the reason alone where
// no one instruction is to blame (code too large, no executable memory).
// The frames attach it to their compile error as a note.
struct TranslateRefusal {
    std::string reason;
};

// Stencil road when every instruction has a stencil, else the full path; a
// refusal carries its reason, worked out where the translation stopped.
types::Result<TranslatedFn, TranslateRefusal> translate(const types::CompiledFn &fn);
// The same for callers that show no reason: a failed record on a refusal.
TranslatedFn translate_record(const types::CompiledFn &fn);

}  // namespace phase3_jit
