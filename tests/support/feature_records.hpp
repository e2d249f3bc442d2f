// Synthetic host-feature records for the choice functions of the kernel
// generator (the CPU-feature seam: every choice is a pure function of one).
#pragma once

#include "phase3_jit/codegen/cpu_features.hpp"

namespace tqtest {

// Fields: avx, avx2, fma, avx512f.
inline constexpr phase3_jit::RuntimeFeatures kNone{false, false, false, false};
inline constexpr phase3_jit::RuntimeFeatures kAvx2NoFma{true, true, false, false};
inline constexpr phase3_jit::RuntimeFeatures kAvx2Fma{true, true, true, false};
inline constexpr phase3_jit::RuntimeFeatures kAll{true, true, true, true};
inline constexpr phase3_jit::RuntimeFeatures kAvx512NoFma{true, true, false, true};  // what the "fma" mask leaves

}  // namespace tqtest
