// Until the full path lands, every trace the stencil road cannot take fails.
#include "phase3_jit/translate.hpp"

namespace phase3_jit {

TranslatedFn translate_full(const types::CompiledFn &) { return TranslatedFn::failure(); }

}  // namespace phase3_jit
