// Reading GPU requests from Python: a compile request (pattern name and
// shape_info dict) for the generator, and the matmul execution request. Both
// module frames go through it; their differences are the Face they pass.
#pragma once

#include <string>

#include "binding/binding.hpp"
#include "cuda_backend/cuda_backend.hpp"

namespace gpu_requests {

struct Face {
    bool offers_stencil;                 // "stencil" is a pattern of this module
    const char *supported;               // the pattern list of the unknown-pattern text
    bool optional_lookup_errors_default;  // an optional key whose lookup raises takes its default
};
inline constexpr Face kEngineFace{false, "matmul, elementwise, fma, reduction", false};
inline constexpr Face kCoreFace{true, "matmul, elementwise, fma, reduction, stencil", true};

// The kernel for `pattern` with the sizes of `shape_info`. A missing required
// key raises KeyError naming it; a required value of the wrong type raises its
// conversion's error; an unknown pattern or op and a request the generator
// refuses raise ValueError.
cuda_backend::CudaGpuKernel compile_pattern(const std::string &pattern, const binding::Dict &shape_info,
                                            const std::string &sm_arch, const Face &face);

// The status of a matmul request (a_ptr, b_ptr, c_ptr, m, n, k): the
// addresses are converted and never read through, m, n, k are signed.
int64_t matmul_request(binding::Args &a);

}  // namespace gpu_requests
