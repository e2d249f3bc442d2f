// Host-query bodies that both Python modules register under their own
// records (each module carries its own docstrings): one body per query.
#pragma once

#include <cstdint>

#include "phase3_jit/cpu_features.hpp"

namespace host_queries {

// f32 lanes of the widest usable vector unit: 16 with AVX-512F, 8 with AVX2,
// else 1 (scalar code).
inline int64_t vec_width() {
    const auto &f = phase3_jit::RUNTIME_FEATURES.get();
    return f.avx512f ? 16 : f.avx2 ? 8 : 1;
}

// Logical CPUs this process may use (affinity mask capped by the cgroup CPU
// quota, at least 1).
inline int64_t num_cores() { return phase3_jit::usable_cpu_count(); }

}  // namespace host_queries
