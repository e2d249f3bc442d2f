// Why a translation was refused, in words a trace's author can act on:
// which instruction (its index in the trace as given) and why. translate
// returns this text with its failure; the frames add it to their compile
// error as a note.
//
// The refusal comes from where the translation stopped; the words are found
// on the trace as given, without compiling it again. Admission refusals come
// with their index (the first instruction admission refuses, whichever
// refusal stopped the translation); mixed returns, decided on the rewritten
// list, are found again on the original one, whose slot classes are the
// same; a missing float meaning is decided on the original list in the first
// place. The same tests, without the words, tell the rewriting roads whether
// a trace is refused for a reason in the trace itself (refuses); the
// refusals that only a compile finds (CodeTooLarge, RegisterConflict,
// PatchFailed, PlacementFailed) are not among them.
#include <algorithm>
#include <array>
#include <string>

#include "phase3_jit/full_path/full_path.hpp"
#include "phase3_jit/translate.hpp"

namespace phase3_jit {

namespace {

using types::Instr;

std::string at(size_t i, const std::string &why) { return "instruction " + std::to_string(i) + ": " + why; }

const char *class_name(SlotClass c) { return c == SlotClass::Int ? "integer" : c == SlotClass::F32 ? "F32" : "F64"; }

std::string admission_reason(std::span<const Instr> code, const RefusedInstr &r) {
    const Instr &ins = code[r.index];
    switch (r.why) {
    case FullPathRefusal::UnadmittedKind:
        return at(r.index, std::string(types::instr_kind_name(ins.kind())) + " is not compiled");
    case FullPathRefusal::BadOpCode:
        if (auto *b = ins.as<Instr::BinOp>()) return at(r.index, "BinOp code " + std::to_string(b->op) + " has no meaning");
        break;
    case FullPathRefusal::JumpOutOfRange:
        return at(r.index, "jump target " + std::to_string(*jump_target(ins, r.index)) + " outside 0.." +
                               std::to_string(code.size()));
    case FullPathRefusal::Slot65535:
        return at(r.index, "names slot 65535 (the slot count would not fit 16 bits)");
    default:
        break;
    }
    return at(r.index, full_path_refusal_text(r.why));
}

std::string mixed_result_reason(std::span<const Instr> code, uint32_t param_count) {
    const SlotAnalysis a = analyze_slot_classes(code, param_count);
    const Instr::Return *first = nullptr;
    size_t first_at = 0;
    for (size_t i = 0; i < code.size(); ++i) {
        auto *r = code[i].as<Instr::Return>();
        if (!r) continue;
        const bool is_float = a.class_of(r->src) != SlotClass::Int;
        if (!first) {
            first = r, first_at = i;
        } else if (is_float != (a.class_of(first->src) != SlotClass::Int)) {
            return at(i, std::string("Return reads ") + class_name(a.class_of(r->src)) + " slot " +
                             std::to_string(r->src) + " but instruction " + std::to_string(first_at) + " returns " +
                             class_name(a.class_of(first->src)) + " slot " + std::to_string(first->src) +
                             "; a result is either float or integer");
        }
    }
    return full_path_refusal_text(FullPathRefusal::MixedResult);
}

std::string no_float_meaning_reason(std::span<const Instr> code, uint32_t param_count) {
    const auto i = first_without_float_meaning(code, param_count);
    if (!i) return full_path_refusal_text(FullPathRefusal::NoFloatMeaning);
    // The names of the operation table's rows, as the trace's author writes them.
    const char *name = code[*i].is<Instr::BinOp>() ? types::ops::binop(code[*i].as<Instr::BinOp>()->op).name
                                                   : types::ops::unop(code[*i].as<Instr::UnOp>()->op).name;
    return at(*i, std::string(name) + " has no float meaning");
}

}  // namespace

std::optional<size_t> first_without_float_meaning(std::span<const Instr> code, uint32_t param_count) {
    return first_without_float_meaning(slot_uses(code), param_count, [&] { return maybe_float_slots(code); });
}

bool refuses_instructions(std::span<const Instr> code) { return first_unadmitted(code).has_value(); }

bool refuses_classes(std::span<const Instr> code, const SlotAnalysis &classes) {
    return !result_kind(classes) || has_float_refusal(code, classes.classes);
}

bool refuses(std::span<const Instr> code, uint32_t param_count) {
    if (refuses_instructions(code)) return true;
    // Both class refusals need a slot that some writer could make a float.
    if (maybe_float_slots(code).empty()) return false;
    return refuses_classes(code, analyze_slot_classes(code, param_count));
}

std::string refusal_reason(const types::CompiledFn &fn, FullPathRefusal why) {
    if (auto r = first_unadmitted(fn.code)) return admission_reason(fn.code, *r);
    switch (why) {
    case FullPathRefusal::MixedResult: return mixed_result_reason(fn.code, fn.param_count);
    case FullPathRefusal::NoFloatMeaning: return no_float_meaning_reason(fn.code, fn.param_count);
    default: return full_path_refusal_text(why);
    }
}

}  // namespace phase3_jit
