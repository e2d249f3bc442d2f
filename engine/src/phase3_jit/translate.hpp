// The baseline translator's entry and the instruction-list wrapper.
#pragma once

#include <span>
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

// Whether translate refuses `code` under `param_count` for a reason in the
// trace itself: admission (kinds, operation codes, jump targets, slot 65535,
// tensor and tile forms), Return instructions that mix float and integer
// slots, or an operation with no float meaning on a float slot. Left out are
// the refusals that only a compile finds: code too large for the emitter's
// buffer (CodeTooLarge), two live-in slots given one register
// (RegisterConflict), a jump the emitter could not patch (PatchFailed) and
// the lack of executable memory (PlacementFailed); for a trace refused only
// for one of those, this is false. Compiles nothing. A road that rewrites a
// trace asks this first and leaves a refused trace as it is, so that it
// stays refused.
bool refuses(std::span<const types::Instr> code, uint32_t param_count);
// Its two halves: the one that no parameter count changes, and the one read
// from the class analysis of `code` under the count.
bool refuses_instructions(std::span<const types::Instr> code);
bool refuses_classes(std::span<const types::Instr> code, const SlotAnalysis &classes);

}  // namespace phase3_jit
