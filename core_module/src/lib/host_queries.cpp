// Host queries of _tarquel_core. Their texts are this module's own; detect_isa,
// vec_width, num_cores and the jit_info report are the bodies both frames
// share (frame_common/host_queries.hpp).
//
// Note: this module's has_avx2 is true on an AVX-512F host even without AVX2
// (it answers "can 256-bit code run"), while the jit_info AVX2 line tests
// AVX2 alone.
#include <array>
#include <string>

#include "binding/binding.hpp"
#include "frame_common/host_queries.hpp"
#include "lib/core_functions.hpp"
#include "lib/core_host.hpp"
#include "phase3_jit/codegen/cpu_features.hpp"
#include "x86_emitter/isa_level.hpp"

namespace tarquel_core {

namespace {

const phase3_jit::RuntimeFeatures &features() { return phase3_jit::RUNTIME_FEATURES.get(); }

bool has_avx512() { return features().avx512f; }
bool has_avx2() { return features().avx512f || features().avx2; }
std::string jit_info() { return host_queries::jit_info_report(host_queries::JitInfoFace::Core); }

const char *simd_elementwise_isa() {
    const auto &f = features();
    if (f.avx512f) return "AVX512_f64_8wide/f32_16wide";
    if (f.avx2) return "AVX2_f64_4wide/f32_8wide";
    return "SSE2_f64_scalar/SSE_f32_scalar";
}

// The names of the numbered levels 1 to 4 (x86_emitter::simd_level_number).
constexpr std::array<const char *, 4> kSimdLevelNames{"sse2", "avx", "avx2_fma", "avx512"};

}  // namespace

const char *detect_simd() { return kSimdLevelNames[x86_emitter::host_simd_level() - 1]; }

namespace records {

PyMethodDef has_avx512 = binding::function_noargs<tarquel_core::has_avx512>(
    "has_avx512", "has_avx512()\n--\n\nCheck AVX-512 availability");
PyMethodDef has_avx2 = binding::function_noargs<tarquel_core::has_avx2>(
    "has_avx2", "has_avx2()\n--\n\nCheck AVX2 availability");
PyMethodDef detect_isa = binding::function_noargs<host_queries::detect_isa_name>(
    "detect_isa", "detect_isa()\n--\n\nGet ISA level string");
PyMethodDef vec_width = binding::function_noargs<host_queries::vec_width>(
    "vec_width", "vec_width()\n--\n\nGet vector width (floats per vector op)");
PyMethodDef num_cores = binding::function_noargs<host_queries::num_cores>(
    "num_cores", "num_cores()\n--\n\nGet number of CPU cores");
PyMethodDef jit_info = binding::function_noargs<tarquel_core::jit_info>(
    "jit_info", "jit_info()\n--\n\nGet JIT engine info string");
PyMethodDef simd_elementwise_isa = binding::function_noargs<tarquel_core::simd_elementwise_isa>(
    "simd_elementwise_isa",
    "simd_elementwise_isa()\n--\n\nGet the ISA level used for SIMD elementwise operations.");

}  // namespace records

}  // namespace tarquel_core
