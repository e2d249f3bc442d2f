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

// The numbered level native hosts are told (the C interface): 4 with AVX-512F
// and AVX2, 3 with FMA and AVX2, 2 with AVX, else 1.
constexpr uint8_t simd_level_number(bool avx, bool avx2, bool fma, bool avx512f) {
    return avx512f && avx2 ? 4 : fma && avx2 ? 3 : avx ? 2 : 1;
}

}  // namespace x86_emitter

// The host's level, from the runtime feature flags (CPUID and XGETBV).
x86_emitter::ISALevel detect_isa();

namespace x86_emitter {

// The host's numbered level (simd_level_number of the runtime feature flags).
uint8_t host_simd_level();

}  // namespace x86_emitter
