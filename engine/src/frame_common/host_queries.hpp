// What the host CPU offers, as the Python frames report it. Both module
// frames (tarquel_engine and _tarquel_core) register their own functions
// around these bodies.
#pragma once

#include <cstdint>
#include <string>

namespace host_queries {

bool has_avx2();
bool has_avx512();
// "avx512", "avx2" or "sse2".
const char *simd_elementwise_isa();
// Display text of the host's ISA level: "AVX-512", "AVX2" or "SSE".
const char *detect_isa_name();
// f32 lanes per vector operation: 16 with AVX-512F, 8 with AVX2, else 1.
int64_t vec_width();
// Usable logical CPUs (affinity mask, cgroup quota), at least 1.
int64_t num_cores();
// Whether a CUDA GPU can run kernels: never, there is no GPU support.
bool cuda_available();
inline constexpr const char *kCudaAvailableDoc =
    "cuda_available()\n--\n\nCheck if CUDA is available on this system.";

// The engine report of jit_info (every line ends in a line feed).
std::string jit_info_report();
// The compiler's CPU report of jit_compile_info (no final line feed).
std::string jit_compile_info_report();

}  // namespace host_queries
