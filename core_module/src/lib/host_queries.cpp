// Host queries of _tarquel_core. Their texts are this module's own; only
// vec_width and num_cores share their bodies with tarquel_engine.
//
// Note: this module's has_avx2 is true on an AVX-512F host even without AVX2
// (it answers "can 256-bit code run"), while the jit_info AVX2 line tests
// AVX2 alone.
#include <string>

#include "binding/binding.hpp"
#include "lib/core_functions.hpp"
#include "lib/core_host.hpp"
#include "lib/host_queries.hpp"
#include "phase3_jit/codegen/cpu_features.hpp"
#include "x86_emitter/isa_level.hpp"

namespace tarquel_core {

namespace {

const phase3_jit::RuntimeFeatures &features() { return phase3_jit::RUNTIME_FEATURES.get(); }

bool has_avx512() { return features().avx512f; }
bool has_avx2() { return features().avx512f || features().avx2; }
const char *detect_isa() { return isa_level_text(); }
int64_t vec_width() { return host_queries::vec_width(); }
int64_t num_cores() { return host_queries::num_cores(); }
std::string jit_info() { return jit_info_text(); }

const char *simd_elementwise_isa() {
    const auto &f = features();
    if (f.avx512f) return "AVX512_f64_8wide/f32_16wide";
    if (f.avx2) return "AVX2_f64_4wide/f32_8wide";
    return "SSE2_f64_scalar/SSE_f32_scalar";
}

}  // namespace

const char *isa_level_text() { return x86_emitter::isa_level_name(::detect_isa()); }

const char *detect_simd() {
    const auto &f = features();
    if (f.avx512f && f.avx2) return "avx512";
    if (f.fma && f.avx2) return "avx2_fma";
    if (f.avx) return "avx";
    return "sse2";
}

std::string jit_info_text() {
    const auto &f = features();
    const std::string cores = std::to_string(num_cores());
    std::string s;
    s += "Tarquel JIT Engine v3.0.0\n";
    s += "Architecture: x86-64\n";
    s += std::string("ISA Level: ") + isa_level_text() + "\n";
    s += "Vector Width: " + std::to_string(vec_width()) + " floats\n";
    s += "CPU Cores: " + cores + "\n";
    s += f.avx2 ? "AVX2: available\n" : "AVX2: not available\n";
    if (f.avx512f) s += "AVX-512F: available\n";
    if (f.fma) s += "FMA3: available\n";
    s += "\nOptimization Rules:\n";
    s += "  Y: Multi-stream interleaved AVX-512 (4 ZMM streams)\n";
    s += "  W: Multi-byte NOP stencils (zero \u03bc-ops)\n";
    s += "  K+O: Software-pipelined load-compute interleaving\n";
    s += "  B+U: Context invariant inlining (baked immediates)\n";
    s += "  S: 64-byte cache-line alignment\n";
    s += "\nMulti-threading:\n";
    s += "  rayon parallel matmul (" + cores + " threads)\n";
    return s;
}

namespace records {

PyMethodDef has_avx512 = binding::function_noargs<tarquel_core::has_avx512>(
    "has_avx512", "has_avx512()\n--\n\nCheck AVX-512 availability");
PyMethodDef has_avx2 = binding::function_noargs<tarquel_core::has_avx2>(
    "has_avx2", "has_avx2()\n--\n\nCheck AVX2 availability");
PyMethodDef detect_isa = binding::function_noargs<tarquel_core::detect_isa>(
    "detect_isa", "detect_isa()\n--\n\nGet ISA level string");
PyMethodDef vec_width = binding::function_noargs<tarquel_core::vec_width>(
    "vec_width", "vec_width()\n--\n\nGet vector width (floats per vector op)");
PyMethodDef num_cores = binding::function_noargs<tarquel_core::num_cores>(
    "num_cores", "num_cores()\n--\n\nGet number of CPU cores");
PyMethodDef jit_info = binding::function_noargs<tarquel_core::jit_info>(
    "jit_info", "jit_info()\n--\n\nGet JIT engine info string");
PyMethodDef simd_elementwise_isa = binding::function_noargs<tarquel_core::simd_elementwise_isa>(
    "simd_elementwise_isa",
    "simd_elementwise_isa()\n--\n\nGet the ISA level used for SIMD elementwise operations.");

}  // namespace records

}  // namespace tarquel_core
