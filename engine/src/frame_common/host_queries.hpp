// What the host CPU offers, as both Python frames (tarquel_engine and
// _tarquel_core) report it: the bodies they share and the one builder of the
// jit_info report. Each frame registers its own functions around them, with
// its own docstrings. Free of Python.
#pragma once

#include <cstdint>
#include <string>

namespace host_queries {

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

// The module whose jit_info asks: tarquel_engine's report adds the sections
// on the fusion kernels and the tiers to the text both modules share.
enum class JitInfoFace : uint8_t { Engine, Core };

// The jit_info report (every line ends in a line feed): the host's ISA level,
// vector width, CPU count and feature lines, the fixed rule lines and the
// CPU count again as the matmul thread count.
std::string jit_info_report(JitInfoFace face);

}  // namespace host_queries
