// The host query of the _tarquel_core module that other core functions use.
#pragma once

namespace tarquel_core {

// SIMD level name the optimiser bindings pass on: "avx512" (AVX-512F and
// AVX2), "avx2_fma" (AVX2 and FMA), "avx" (AVX), else "sse2".
const char *detect_simd();

}  // namespace tarquel_core
