// Host queries of tarquel_engine: feature flags, ISA level, vector width,
// CPU count and the two reports. vec_width, num_cores, detect_isa and the
// jit_info report are the bodies both frames share (frame_common).
#include "binding/binding.hpp"
#include "frame_common/host_queries.hpp"
#include "lib/engine_frame.hpp"
#include "phase3_jit/codegen/cpu_features.hpp"

namespace engine_frame {

namespace {

using phase3_jit::RUNTIME_FEATURES;

bool has_avx2() { return RUNTIME_FEATURES->avx2; }
bool has_avx512() { return RUNTIME_FEATURES->avx512f; }

// "avx512", "avx2" or "sse2".
const char *simd_elementwise_isa() {
    if (RUNTIME_FEATURES->avx512f) return "avx512";
    if (RUNTIME_FEATURES->avx2) return "avx2";
    return "sse2";
}

std::string jit_info() { return host_queries::jit_info_report(host_queries::JitInfoFace::Engine); }

// The compiler's CPU report (no final line feed).
std::string jit_compile_info() {
    const auto &c = phase3_jit::CPU_FEATURES.get();
    auto flag = [](bool b) { return b ? "true" : "false"; };
    std::string r = "Tarquel JIT Engine (phase3_jit + tracing_jit)";
    r += std::string("\nSSE4.2: ") + flag(c.sse42);
    r += std::string("\nAVX: ") + flag(c.avx);
    r += std::string("\nAVX2: ") + flag(c.avx2);
    r += std::string("\nBMI1: ") + flag(c.bmi1);
    r += std::string("\nBMI2: ") + flag(c.bmi2);
    r += std::string("\nPOPCNT: ") + flag(c.popcnt);
    r += std::string("\nLZCNT: ") + flag(c.lzcnt);
    r += std::string("\nADX: ") + flag(c.adx);
    r += std::string("\nAVX-512F: ") + flag(c.avx512f);
    r += "\nCache line: " + std::to_string(c.cache_line) + "B";
    r += "\nL1d: " + std::to_string(c.l1d_kb) + "KB";
    return r;
}

}  // namespace

PyMethodDef has_avx2_def = binding::function_noargs<has_avx2>("has_avx2", "has_avx2()\n--\n\nCheck AVX2 availability");
PyMethodDef has_avx512_def =
    binding::function_noargs<has_avx512>("has_avx512", "has_avx512()\n--\n\nCheck AVX-512 availability");
PyMethodDef simd_elementwise_isa_def = binding::function_noargs<simd_elementwise_isa>(
    "simd_elementwise_isa",
    "simd_elementwise_isa()\n--\n\nGet the SIMD ISA level used for elementwise kernels (short string: "
    "\"avx512\", \"avx2\", \"sse2\", \"scalar\")");
PyMethodDef detect_isa_def = binding::function_noargs<host_queries::detect_isa_name>(
    "detect_isa", "detect_isa()\n--\n\nDetect the highest ISA level supported");
PyMethodDef vec_width_def = binding::function_noargs<host_queries::vec_width>(
    "vec_width", "vec_width()\n--\n\nGet vector width (number of f32 elements per vector operation)");
PyMethodDef num_cores_def = binding::function_noargs<host_queries::num_cores>(
    "num_cores", "num_cores()\n--\n\nGet number of CPU cores available for parallel matmul");
PyMethodDef jit_info_def = binding::function_noargs<jit_info>("jit_info", "jit_info()\n--\n\nGet JIT info");
PyMethodDef jit_compile_info_def = binding::function_noargs<jit_compile_info>(
    "jit_compile_info", "jit_compile_info()\n--\n\nGet JIT compilation info");

}  // namespace engine_frame
