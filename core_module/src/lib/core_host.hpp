// Host CPU queries of the _tarquel_core module that other core functions use.
#pragma once

#include <string>

namespace tarquel_core {

// Display text of the host's instruction-set level: "AVX-512", "AVX2" or "SSE".
const char *isa_level_text();

// SIMD level name the optimiser bindings pass on: "avx512" (AVX-512F and
// AVX2), "avx2_fma" (AVX2 and FMA), "avx" (AVX), else "sse2".
const char *detect_simd();

// The jit_info report text.
std::string jit_info_text();

}  // namespace tarquel_core
