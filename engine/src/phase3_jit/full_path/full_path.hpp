// The full path of the baseline translator: its entry `translate_full`,
// admission, refusal reasons, and the code it produces before placement.
//
//   admit → working copy → rewriting passes → loop analysis (loop_analysis.hpp)
//         → liveness and registers (regalloc.hpp) → frame and emission (frame.cpp)
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "phase3_jit/exec.hpp"
#include "phase3_jit/passes/passes.hpp"
#include "phase3_jit/slot_classes.hpp"
#include "types/result.hpp"
#include "types/types.hpp"

namespace phase3_jit {

// The full path alone (admission, passes, analysis, registers, emission).
TranslatedFn translate_full(const types::CompiledFn &fn);

// Why the full path refuses a trace. Texts in full_path_refusal_text.
enum class FullPathRefusal : uint8_t {
    UnadmittedKind,      // Call and the carried-only kinds
    JumpOutOfRange,      // a jump target outside 0..n
    MatMul,              // MatMul (0x91) has no defined result
    BadOpCode,           // BinOp code 21 (or any code above 20), UnOp code above 11
    Slot65535,           // the slot count would not fit 16 bits
    NoTileState,         // TileOp without usable AMX tile state
    MixedResult,         // Return instructions read float and integer slots
    NoFloatMeaning,      // an operation with no float meaning on a float slot
    NotEmitted,          // a kind this translator does not emit
    TensorForm,          // tensor dtype/operation pair without an element form
    TensorShapes,        // TensorBinOp operands of different element counts
    TensorTooLarge,      // a tensor whose byte size does not fit 63 bits
    ReduceAxis,          // a reduction axis outside the shape
    EmptyMaxMin,         // max or min over an axis of extent 0
    ColumnMajor,         // a column-major TensorMatMul operand
    BadTileOperands,     // a tile above tmm7, or a dot product repeating a tile
    CodeTooLarge,        // the code does not fit the emitter's buffer
    PatchFailed,         // a jump could not be resolved
    RegisterConflict,    // two slots loaded at entry were given one register
    PlacementFailed,     // no executable memory
};

const char *full_path_refusal_text(FullPathRefusal r);

// Why the translation of `fn` stopped with `why`, in words a trace's author
// can act on: the instruction to blame (its index in the trace as given) and
// why, or the refusal's text where no one instruction is to blame. Works the
// words out from the trace; compiles nothing.
std::string refusal_reason(const types::CompiledFn &fn, FullPathRefusal why);

// Target of a jump at index i (i + 1 + offset), or nothing for a non-jump.
using types::jump_target;

// Why a tensor instruction (TensorBinOp, TensorReduce, TensorMatMul) or a
// TileOp cannot be computed exactly, or nothing (for them, and for any other
// kind). Admission asks it of every instruction.
std::optional<FullPathRefusal> tensor_refusal(const types::Instr &ins);

// Admission: the whole trace is tested before anything is allocated. The
// classes of returned slots depend on which slots are parameters.
std::optional<FullPathRefusal> admit(std::span<const types::Instr> code, uint32_t param_count);
// Everything admission tests except the classes of returned slots (the one
// test that needs the whole-trace class analysis; the pipeline makes it on
// the rewritten list, whose classes are the same).
std::optional<FullPathRefusal> admit_instructions(std::span<const types::Instr> code);
// The same test, naming the first instruction it refuses.
struct RefusedInstr {
    FullPathRefusal why;
    size_t index;
};
std::optional<RefusedInstr> first_unadmitted(std::span<const types::Instr> code);
// The same with the list's decoded slot rules at hand (slot_uses of `code`).
std::optional<RefusedInstr> first_unadmitted(std::span<const types::Instr> code, std::span<const SlotUse> uses);

// The first instruction with no float meaning (BinOp Rem, the bit operations,
// the shifts and code 20; UnOp Not and BitNot) that reads a float slot, in the
// trace as given, with slots 0 .. param_count-1 as its parameters. Tested
// before any rewrite: removing a dead one must not turn a refused trace into
// an accepted one.
std::optional<size_t> first_without_float_meaning(std::span<const types::Instr> code, uint32_t param_count);
// The same over the decoded rules of the list; `maybe_float()` gives its
// maybe_float_slots (asked only when such an operation is there).
template <typename MaybeFloat>
std::optional<size_t> first_without_float_meaning(std::span<const SlotUse> uses, uint32_t param_count,
                                                  MaybeFloat &&maybe_float) {
    // The class analysis runs only for a trace where such an operation reads
    // a slot that some writer could make a float: every float slot is one,
    // under every parameter count.
    auto lacking = [](const SlotUse &u) { return lacks_float_meaning(u); };
    if (std::none_of(uses.begin(), uses.end(), lacking)) return std::nullopt;
    const std::vector<uint8_t> &maybe = maybe_float();
    bool reads_maybe = false;
    for (const SlotUse &u : uses) {
        if (!lacks_float_meaning(u)) continue;
        for (types::Slot s : u.reads) reads_maybe = reads_maybe || (s < maybe.size() && maybe[s]);
    }
    if (!reads_maybe) return std::nullopt;
    return first_float_refusal(uses, analyze_slot_classes(uses, param_count).classes);
}

// Emitted code before placement: bytes with every jump resolved, and the
// result kind of the function.
struct FullPathCode {
    std::vector<uint8_t> bytes;
    ResultKind result = ResultKind::I32;
    // Slots the code addresses: every slot the rewritten list names, and at
    // least the function's num_regs.
    uint16_t slot_count = 0;
};

// Everything of the full path except placement in executable memory.
types::Result<FullPathCode, FullPathRefusal> compile_full_path(const types::CompiledFn &fn);
// The same with a chosen set of rewriting passes (tests of the emission pin
// bytes of lists the passes leave alone this way).
types::Result<FullPathCode, FullPathRefusal> compile_full_path(const types::CompiledFn &fn, const PassOptions &passes);

}  // namespace phase3_jit
