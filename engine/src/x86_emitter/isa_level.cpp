#include "x86_emitter/isa_level.hpp"

#include "phase3_jit/codegen/cpu_features.hpp"

namespace x86_emitter {

const char *isa_level_name(ISALevel level) {
    switch (level) {
        case ISALevel::SSE: return "SSE";
        case ISALevel::AVX2: return "AVX2";
        case ISALevel::AVX512: return "AVX-512";
    }
    return "SSE";
}

uint8_t host_simd_level() {
    const auto &f = phase3_jit::RUNTIME_FEATURES.get();
    return simd_level_number(f.avx, f.avx2, f.fma, f.avx512f);
}

}  // namespace x86_emitter

x86_emitter::ISALevel detect_isa() {
    const auto &f = phase3_jit::RUNTIME_FEATURES.get();
    return x86_emitter::isa_level_for(f.avx2, f.avx512f);
}
