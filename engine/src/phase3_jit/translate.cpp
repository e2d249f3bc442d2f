// The baseline translator's entry: the stencil road when it can take the
// trace, else the full path.
#include <algorithm>

#include "phase3_jit/full_path/full_path.hpp"
#include "phase3_jit/stencil/stencils.hpp"
#include "phase3_jit/translate.hpp"

namespace phase3_jit {

namespace {

using Translation = types::Result<TranslatedFn, TranslateRefusal>;

Translation refused(const types::CompiledFn &fn, FullPathRefusal why) {
    return types::err(TranslateRefusal{refusal_reason(fn, why)});
}

// The full path, placement included.
Translation full_path(const types::CompiledFn &fn) {
    auto code = compile_full_path(fn);
    if (!code) return refused(fn, code.error());
    TranslatedFn out = make_record(code->bytes, code->slot_count, code->result, TranslatedFn::CodeWithStat);
    if (out.failed()) return refused(fn, FullPathRefusal::PlacementFailed);
    return out;
}

}  // namespace

Translation translate(const types::CompiledFn &fn) {
    // Refused on every road: the slot count would not fit 16 bits.
    if (types::names_slot_65535(fn.code)) return refused(fn, FullPathRefusal::Slot65535);

    auto stencil = compile_stencils(fn.code);
    if (!stencil) {
        if (stencil.error() == StencilRefusal::JumpOutOfRange) return refused(fn, FullPathRefusal::JumpOutOfRange);
        return full_path(fn);
    }
    // Stencil code holds no float slot, so the kind is I32 or I64; a refusal
    // here would be a mixed return, which every road refuses.
    auto kind = result_kind(analyze_slot_classes(fn.code, fn.param_count));
    if (!kind) return refused(fn, FullPathRefusal::MixedResult);
    // The code addresses every slot the trace names, whatever num_regs says.
    const auto slots = static_cast<uint16_t>(std::max<uint32_t>(fn.num_regs, types::slot_count_32(fn.code)));
    TranslatedFn out = make_record(stencil->bytes, slots, *kind);
    if (out.failed()) return full_path(fn);  // no executable memory: the full path tries its own
    return out;
}

TranslatedFn translate_record(const types::CompiledFn &fn) {
    Translation t = translate(fn);
    return t ? std::move(*t) : TranslatedFn::failure();
}

}  // namespace phase3_jit
