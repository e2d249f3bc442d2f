// The host queries both Python frames share, and the jit_info report.
#include "frame_common/host_queries.hpp"

#include "phase3_jit/codegen/cpu_features.hpp"
#include "x86_emitter/isa_level.hpp"

namespace host_queries {

using phase3_jit::RUNTIME_FEATURES;

const char *detect_isa_name() { return x86_emitter::isa_level_name(::detect_isa()); }

int64_t vec_width() {
    if (RUNTIME_FEATURES->avx512f) return 16;
    if (RUNTIME_FEATURES->avx2) return 8;
    return 1;
}

int64_t num_cores() { return phase3_jit::usable_cpu_count(); }

bool cuda_available() { return false; }

std::string jit_info_report(JitInfoFace face) {
    const bool engine = face == JitInfoFace::Engine;
    const auto &f = RUNTIME_FEATURES.get();
    const std::string cores = std::to_string(num_cores());
    std::string r;
    auto line = [&r](const std::string &s) { r += s + "\n"; };
    line("Tarquel JIT Engine v3.0.0");
    line("Architecture: x86-64");
    line(std::string("ISA Level: ") + detect_isa_name());
    line("Vector Width: " + std::to_string(vec_width()) + " floats");
    line("CPU Cores: " + cores);
    // The AVX2 line tests AVX2 alone, whatever the ISA line says.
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
    if (engine) {
        line("");
        line("Fusion Kernels:");
        line("  MatMul + Bias + ReLU (fused, eliminates 2 HBM round-trips)");
        line("  AVX-512 Multi-Stream MatMul (4\u00d716 FMA interleaved)");
        line("  AVX2 Vectorized MatMul (8-wide FMA)");
        line("  AVX2 Vectorized Elementwise (8-wide)");
    }
    line("");
    line("Multi-threading:");
    // The CPU count again, not the size of any thread pool.
    line("  rayon parallel matmul (" + cores + " threads)");
    if (engine) {
        line("");
        line("Multi-Tier Scheduling:");
        line("  Tier 1: Baseline JIT (fast compile, linear scan RA)");
        line("  Tier 2: Optimized JIT (polyhedral + LICM, hotness > 100)");
        line("  Tier 4: Global optimization (full SSA CFG + GVN + LICM, hotness > 1000)");
    }
    return r;
}

}  // namespace host_queries
