// The baseline translator's entry: the stencil road when it can take the
// trace, else the full path.
#include <algorithm>

#include "phase3_jit/full_path/full_path.hpp"
#include "phase3_jit/stencil/stencils.hpp"
#include "phase3_jit/translate.hpp"

namespace phase3_jit {

TranslatedFn translate(const types::CompiledFn &fn) {
    // Refused on every road: the slot count would not fit 16 bits.
    if (types::names_slot_65535(fn.code)) return TranslatedFn::failure();

    auto stencil = compile_stencils(fn.code);
    if (!stencil) {
        if (stencil.error() == StencilRefusal::JumpOutOfRange) return TranslatedFn::failure();
        return translate_full(fn);
    }
    // Stencil code holds no float slot, so the kind is I32 or I64; a refusal
    // here would be a mixed return, which every road refuses.
    auto kind = result_kind(analyze_slot_classes(fn.code, fn.param_count));
    if (!kind) return TranslatedFn::failure();
    // The code addresses every slot the trace names, whatever num_regs says.
    const auto slots = static_cast<uint16_t>(std::max<uint32_t>(fn.num_regs, types::slot_count_32(fn.code)));
    TranslatedFn out = make_record(stencil->bytes, slots, *kind);
    if (out.failed()) return translate_full(fn);  // no executable memory: the full path tries its own
    return out;
}

}  // namespace phase3_jit
