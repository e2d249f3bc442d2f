// The full path's entry: admission, working copy, rewriting passes, analyses,
// registers, code frame and emission.
#include "phase3_jit/full_path.hpp"
#include "phase3_jit/translate.hpp"

namespace phase3_jit {

types::Result<FullPathCode, FullPathRefusal> compile_full_path(const types::CompiledFn &fn) {
    if (auto r = admit(fn.code)) return types::err(*r);
    return types::err(FullPathRefusal::NotEmitted);
}

TranslatedFn translate_full(const types::CompiledFn &fn) {
    (void)compile_full_path(fn);
    return TranslatedFn::failure();
}

}  // namespace phase3_jit
