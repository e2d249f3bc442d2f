// The optimiser pieces behind _tarquel_core.optimize_trace and
// optimize_specialized: the core pipeline's result, its hint records and its
// result dictionary.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "binding/binding.hpp"
#include "polyhedral/polyhedral.hpp"
#include "types/types.hpp"

namespace tarquel_core {

// The optimised trace, its ordered hints, the roofline estimate and the
// micro-kernel row of the target.
struct OptResult {
    std::vector<types::Instr> instrs;
    std::vector<polyhedral::InstrHint> hints;
    double estimated_gflops = 0.0;
    uint64_t tile_m = 0, tile_n = 0, tile_k = 0, accumulator_registers = 0, prefetch_distance = 0;
};

// One hint of the "hints" bytes: the kind's wire code, then six zero bytes
// (no instruction index, no payload).
struct CoreHintRecord {
    std::array<uint8_t, 7> bytes{};
};
static_assert(sizeof(CoreHintRecord) == 7);

// The engine's core front-end pipeline; the loop optimiser, or the
// specialised one when `specialized`.
OptResult run_optimize_pipeline(std::span<const types::Instr> instrs, polyhedral::HardwareTarget target,
                                polyhedral::MathDomain domain, polyhedral::ElementPrecision precision,
                                uint64_t element_bytes, bool enable_flash_attention,
                                bool enable_transcendental_fusion, bool enable_double_buffering,
                                bool enable_mixed_precision, bool enable_ad, bool specialized);

// One record per hint, in order; empty for no hints.
std::vector<uint8_t> serialize_hints(std::span<const polyhedral::InstrHint> hints);

// The optimiser result dictionary; "simd_level" is read now.
binding::Dict build_opt_dict(const OptResult &r, std::span<const uint8_t> trace_bytes,
                             std::span<const uint8_t> hint_bytes);

}  // namespace tarquel_core
