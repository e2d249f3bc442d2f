// Host queries of tarquel_engine: feature flags, ISA level, vector width,
// CPU count and the two reports.
#include "lib/host_queries.hpp"

#include "binding/binding.hpp"
#include "lib/engine_frame.hpp"
#include "phase3_jit/codegen/cpu_features.hpp"
#include "x86_emitter/isa_level.hpp"

namespace host_queries {

using phase3_jit::CPU_FEATURES;
using phase3_jit::RUNTIME_FEATURES;

bool has_avx2() { return RUNTIME_FEATURES->avx2; }
bool has_avx512() { return RUNTIME_FEATURES->avx512f; }

const char *simd_elementwise_isa() {
    if (RUNTIME_FEATURES->avx512f) return "avx512";
    if (RUNTIME_FEATURES->avx2) return "avx2";
    return "sse2";
}

const char *detect_isa_name() { return x86_emitter::isa_level_name(::detect_isa()); }

int64_t vec_width() {
    if (RUNTIME_FEATURES->avx512f) return 16;
    if (RUNTIME_FEATURES->avx2) return 8;
    return 1;
}

int64_t num_cores() { return phase3_jit::usable_cpu_count(); }

bool cuda_available() { return false; }

std::string jit_info_report() {
    const auto &f = RUNTIME_FEATURES.get();
    std::string r;
    auto line = [&r](const std::string &s) { r += s + "\n"; };
    line("Tarquel JIT Engine v3.0.0");
    line("Architecture: x86-64");
    line(std::string("ISA Level: ") + detect_isa_name());
    line("Vector Width: " + std::to_string(vec_width()) + " floats");
    line("CPU Cores: " + std::to_string(num_cores()));
    line(f.avx2 ? "AVX2: available" : "AVX2: not available");
    if (f.avx512f) line("AVX-512F: available");
    if (f.fma) line("FMA3: available");
    line("");
    line("Optimization Rules:");
    line("  Y: Multi-stream interleaved AVX-512 (4 ZMM streams)");
    line("  W: Multi-byte NOP stencils (zero \u03bc-ops)");
    line("  K+O: Software-pipelined load-compute interleaving");
    line("  B+U: Context invariant inlining (baked immediates)");
    line("  S: 64-byte cache-line alignment");
    line("");
    line("Fusion Kernels:");
    line("  MatMul + Bias + ReLU (fused, eliminates 2 HBM round-trips)");
    line("  AVX-512 Multi-Stream MatMul (4\u00d716 FMA interleaved)");
    line("  AVX2 Vectorized MatMul (8-wide FMA)");
    line("  AVX2 Vectorized Elementwise (8-wide)");
    line("");
    line("Multi-threading:");
    // The CPU count again, not the size of any thread pool.
    line("  rayon parallel matmul (" + std::to_string(num_cores()) + " threads)");
    line("");
    line("Multi-Tier Scheduling:");
    line("  Tier 1: Baseline JIT (fast compile, linear scan RA)");
    line("  Tier 2: Optimized JIT (polyhedral + LICM, hotness > 100)");
    line("  Tier 4: Global optimization (full SSA CFG + GVN + LICM, hotness > 1000)");
    return r;
}

std::string jit_compile_info_report() {
    const auto &c = CPU_FEATURES.get();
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

}  // namespace host_queries

// ---- Python records --------------------------------------------------------

namespace engine_frame {

PyMethodDef has_avx2_def = binding::function_noargs<host_queries::has_avx2>(
    "has_avx2", "has_avx2()\n--\n\nCheck AVX2 availability");
PyMethodDef has_avx512_def = binding::function_noargs<host_queries::has_avx512>(
    "has_avx512", "has_avx512()\n--\n\nCheck AVX-512 availability");
PyMethodDef simd_elementwise_isa_def = binding::function_noargs<host_queries::simd_elementwise_isa>(
    "simd_elementwise_isa",
    "simd_elementwise_isa()\n--\n\nGet the SIMD ISA level used for elementwise kernels (short string: "
    "\"avx512\", \"avx2\", \"sse2\", \"scalar\")");
PyMethodDef detect_isa_def = binding::function_noargs<host_queries::detect_isa_name>(
    "detect_isa", "detect_isa()\n--\n\nDetect the highest ISA level supported");
PyMethodDef vec_width_def = binding::function_noargs<host_queries::vec_width>(
    "vec_width", "vec_width()\n--\n\nGet vector width (number of f32 elements per vector operation)");
PyMethodDef num_cores_def = binding::function_noargs<host_queries::num_cores>(
    "num_cores", "num_cores()\n--\n\nGet number of CPU cores available for parallel matmul");
PyMethodDef jit_info_def =
    binding::function_noargs<host_queries::jit_info_report>("jit_info", "jit_info()\n--\n\nGet JIT info");
PyMethodDef jit_compile_info_def = binding::function_noargs<host_queries::jit_compile_info_report>(
    "jit_compile_info", "jit_compile_info()\n--\n\nGet JIT compilation info");

}  // namespace engine_frame
