// The instruction-set level of the host (or of a kernel), and its detection.
#pragma once

#include <cstdint>

namespace x86_emitter {

enum class ISALevel : uint8_t { SSE = 0, AVX2 = 1, AVX512 = 2 };

// "SSE", "AVX2", "AVX-512".
const char *isa_level_name(ISALevel level);

// The level a processor with these features supports: AVX512 with AVX-512F,
// else AVX2 with AVX2, else SSE.
constexpr ISALevel isa_level_for(bool avx2, bool avx512f) {
    return avx512f ? ISALevel::AVX512 : avx2 ? ISALevel::AVX2 : ISALevel::SSE;
}

}  // namespace x86_emitter

// The host's level, from the runtime feature flags (CPUID and XGETBV).
x86_emitter::ISALevel detect_isa();
