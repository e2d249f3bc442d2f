// Wrapping an instruction list into the translators' input.
#include "phase3_jit/translate.hpp"

#include <algorithm>

namespace phase3_jit {

types::CompiledFn compile_ops(std::string name, std::vector<types::Instr> instrs) {
    types::CompiledFn fn;
    fn.name = std::move(name);
    fn.code = std::move(instrs);
    // One more than the highest slot named. A list naming slot 65535 needs
    // 65536, which the 16-bit field cannot hold; rather than wrap to 0 the
    // count stops at 65535, and every compiling road refuses such a list
    // (types::names_slot_65535) before sizing anything from it.
    uint32_t count = types::slot_count_32(fn.code);
    fn.num_regs = static_cast<uint16_t>(std::min<uint32_t>(count, 0xFFFF));
    fn.param_count = 0;
    fn.reserved = 0;
    return fn;
}

}  // namespace phase3_jit
