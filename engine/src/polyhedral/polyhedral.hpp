// The polyhedral optimiser, as other components and the frames see it: the
// loop optimiser's driver, the front-end pipeline and the adjoint trace, and
// the vocabulary their callers speak (hints, targets, precisions, domains,
// micro-kernel rows). The optimiser's own parts (affine algebra, SCoP
// extraction, dependence test, loop passes, adjoint construction) are in
// polyhedral/internal.hpp, private to this folder and its tests.
//
//   trace ─▶ optimize_trace_polyhedral_with_profile_and_guards ─▶ the trace
//            with its counted loops strip-mined or tiled and its short loops
//            unrolled where that is exact, hints, tiles (optimize.cpp,
//            loop_passes.cpp)
//   trace ─▶ run_front_end (three variants) ─▶ the optimised trace with the
//            flash-attention tiles, the quantisation pack and the adjoint code
//            where they keep its meaning, ordered hints, a micro-kernel row
//            and a roofline estimate (front_end.cpp, adjoint.cpp); the C
//            interface (engine/src/c_interface) and the core module only
//            convert around it
//   trace ─▶ adjoint_trace ─▶ the optimised adjoint code and its pairs
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "types/types.hpp"

namespace polyhedral {

// ============================================================================
// Hint vocabulary (hints.cpp)
// ============================================================================

// The kind of a hint attached to an instruction position. The variant index
// is the kind's tag; every hint record writes HINT_KIND_CODES[tag], not the
// tag. Fields follow the record order.
struct SimdHintKind {
    struct Vectorize {  // tag 0
        uint8_t op; uint16_t lhs, rhs, dst; uint64_t width;
        bool operator==(const Vectorize &) const = default;
    };
    struct FusedMultiplyAdd {  // tag 1
        uint8_t mr, nr, k; uint16_t lhs, rhs, acc;
        bool operator==(const FusedMultiplyAdd &) const = default;
    };
    struct Accumulator {  // tag 2
        uint8_t count; uint16_t slot; std::array<uint16_t, 3> zero;
        bool operator==(const Accumulator &) const = default;
    };
    struct LoopFusion {  // tag 3
        uint8_t group; uint64_t zero;
        bool operator==(const LoopFusion &) const = default;
    };
    struct RegisterTile {  // tag 4
        uint8_t mr, nr, k;
        bool operator==(const RegisterTile &) const = default;
    };
    struct StridedLoad {  // tag 5
        uint16_t slot; uint64_t stride;
        bool operator==(const StridedLoad &) const = default;
    };
    struct RedundantMove {  // tag 6
        uint64_t zero;
        bool operator==(const RedundantMove &) const = default;
    };
    struct ReservedSlotByte {  // tag 7
        uint8_t byte; uint16_t slot;
        bool operator==(const ReservedSlotByte &) const = default;
    };
    struct ReservedSlot {  // tag 8
        uint16_t slot;
        bool operator==(const ReservedSlot &) const = default;
    };
    // The third u16 of tag 9: a sub-kind; value 8 carries one more u16, which
    // takes part in equality only then.
    struct ReservedSubKind {
        uint16_t code; uint16_t extra;
        bool operator==(const ReservedSubKind &o) const {
            return code == o.code && (code != 8 || extra == o.extra);
        }
    };
    struct ReservedSlotTriple {  // tag 9
        uint16_t a, b; ReservedSubKind sub; uint64_t value;
        bool operator==(const ReservedSlotTriple &) const = default;
    };
    struct FlashAttention {  // tag 10
        uint16_t max_slot, sum_slot, acc_slot; uint64_t block;
        bool operator==(const FlashAttention &) const = default;
    };
    struct Quantization {  // tag 11
        uint8_t precision, enabled; uint16_t a, b;
        bool operator==(const Quantization &) const = default;
    };
    struct DoubleBuffer {  // tag 12
        uint16_t buffer_a, buffer_b;
        bool operator==(const DoubleBuffer &) const = default;
    };
    struct Prefetch {  // tag 13
        uint16_t slot; uint64_t distance;
        bool operator==(const Prefetch &) const = default;
    };
    struct Adjoint {  // tag 14
        uint8_t byte; uint16_t primal, adjoint;
        bool operator==(const Adjoint &) const = default;
    };
    struct ReservedSlotRatio {  // tag 15; the ratio compares as a double
        uint16_t slot; double ratio;
        bool operator==(const ReservedSlotRatio &) const = default;
    };

    using Variant = std::variant<Vectorize, FusedMultiplyAdd, Accumulator, LoopFusion, RegisterTile, StridedLoad,
                                 RedundantMove, ReservedSlotByte, ReservedSlot, ReservedSlotTriple, FlashAttention,
                                 Quantization, DoubleBuffer, Prefetch, Adjoint, ReservedSlotRatio>;
    Variant v;

    template <typename T>
        requires std::is_constructible_v<Variant, T &&> && (!std::is_same_v<std::decay_t<T>, SimdHintKind>)
    SimdHintKind(T &&alt) : v(std::forward<T>(alt)) {}

    uint8_t tag() const { return static_cast<uint8_t>(v.index()); }
    uint8_t code() const;  // HINT_KIND_CODES[tag()]
    // Equal tags and every field equal (the sub-kind of tag 9 included; the
    // ratio of tag 15 as a double, so NaN is unequal to itself).
    bool eq(const SimdHintKind &o) const;
    bool operator==(const SimdHintKind &o) const { return eq(o); }
    template <typename T> const T *as() const { return std::get_if<T>(&v); }
};

inline constexpr size_t kHintKindCount = std::variant_size_v<SimdHintKind::Variant>;
static_assert(kHintKindCount == 16);

// Tag -> the one-byte kind code of every hint record.
inline constexpr std::array<uint8_t, kHintKindCount> HINT_KIND_CODES = {1, 2,  7,  8,  9,  6,  10, 3,
                                                                        4, 5, 11, 12, 13, 14, 15, 16};

// A hint at an instruction position of the optimised code (loop-fusion hints
// carry a position of the input trace instead).
struct InstrHint {
    uint64_t index = 0;
    SimdHintKind kind;
};

// ============================================================================
// The loop optimiser's result records
// ============================================================================

struct TileInfo {
    std::string dtype;  // "f32" from the optimiser
    uint64_t tile_m = 0, tile_n = 0, tile_k = 0;
    bool operator==(const TileInfo &) const = default;
};

// A guard the optimiser relocates: the caller lends its list, and the
// optimiser may replace its contents.
struct Guard {
    uint64_t position = 0;  // an instruction index
    uint16_t slot = 0;
    uint8_t kind = 0;
    bool operator==(const Guard &) const = default;
};

struct PolyhedralBlock {
    std::vector<types::Instr> instrs;
    std::vector<InstrHint> hints;
    std::vector<TileInfo> tiles;
};

// ============================================================================
// The loop optimiser (optimize.cpp)
// ============================================================================
//
// The driver keeps the trace's meaning: its instructions compute what the
// input computes for every argument vector (value, result kind and
// DivisionByZero), and compile wherever the input compiles. Each rewrite below
// applies only where it is exact; everything else stays as it was, in order.

// Roofline figures of the targets the front ends name.
struct RooflineProfile {
    double peak_gflops = 0.0;
    double mem_bandwidth_gb_per_sec = 0.0;
};
inline constexpr RooflineProfile kServerProfile{3072.0, 200.0};
inline constexpr RooflineProfile kEdgeProfile{256.0, 34.0};
inline constexpr RooflineProfile kTensorProfile{6144.0, 800.0};

// The optimiser's driver. Without a SCoP, or for a list the translator
// refuses under some parameter count (it stays refused), the result is a
// copy of the trace with no hints and no tiles, and the guards are
// untouched. Guards at the start of a memory-bound loop that was
// strip-mined are doubled onto the head of the strip loop and the head of
// the kept loop.
PolyhedralBlock optimize_trace_polyhedral_with_profile_and_guards(std::span<const types::Instr> trace,
                                                                  std::vector<Guard> &guards, double peak_gflops,
                                                                  double bandwidth_gb_s);

// ============================================================================
// Front-end vocabulary (front_end.cpp)
// ============================================================================

enum class HardwareTarget : uint8_t { Server = 0, Edge = 1, Tensor = 2 };
enum class ElementPrecision : uint8_t { Fp64 = 0, Fp32 = 1, Fp16 = 2, Bf16 = 3, Int8 = 4, Int4 = 5 };
enum class MathDomain : uint8_t { Real = 0, Fraction = 1, Symbolic = 2 };

// Codes outside the tables fall back to the defaults: Server, Fp32, Real.
HardwareTarget hardware_target_from_code(uint64_t code);
ElementPrecision element_precision_from_code(uint64_t code);
MathDomain math_domain_from_code(uint64_t code);
// Exact, case-sensitive texts ("server", "fp32", "real", ...); anything else
// gives the default.
HardwareTarget hardware_target_from_text(std::string_view text);
ElementPrecision element_precision_from_text(std::string_view text);
MathDomain math_domain_from_text(std::string_view text);
uint64_t element_precision_bytes(ElementPrecision p);  // 8, 4, 2, 2, 1, 1
RooflineProfile roofline_profile(HardwareTarget t);

struct MicroKernelConfig {
    uint64_t tile_m = 0, tile_n = 0, tile_k = 0, accumulator_registers = 0, prefetch_distance = 0,
             double_buffer_count = 0;
    bool operator==(const MicroKernelConfig &) const = default;
};
// The row of a target; element_bytes 2 selects the 2-byte Server row.
MicroKernelConfig micro_kernel_config(HardwareTarget t, uint64_t element_bytes);

// ============================================================================
// The front-end pipeline and the adjoint trace (front_end.cpp)
// ============================================================================
//
// Code put around an optimised trace keeps its meaning: appended code (tiles,
// adjoint) runs only after the trace ends and is kept only when every slot of
// the code before it keeps its class, the result kind stays and the full path
// still admits the list; the pack instruction goes in front only when the
// trace names no slot 100 and the same holds. Otherwise the code is left out
// and its hints stay.

enum class FrontEnd : uint8_t {
    CGeneral,       // poly_optimize_trace
    CSpecialized,   // poly_optimize_specialized
    Core,           // the core module, loop optimiser
    CoreSpecialized // the core module, specialised optimiser
};

struct FrontEndOptions {
    HardwareTarget target = HardwareTarget::Server;
    MathDomain domain = MathDomain::Real;
    ElementPrecision precision = ElementPrecision::Fp32;
    uint64_t element_bytes = 4;
    bool flash_attention = true;
    bool transcendental_fusion = true;  // accepted; nothing depends on it
    bool double_buffering = true;
    bool mixed_precision = false;
    bool ad = false;
};

struct FrontEndResult {
    std::vector<types::Instr> instrs;
    std::vector<InstrHint> hints;
    double estimated_gflops = 0.0;
    MicroKernelConfig config;
};

FrontEndResult run_front_end(std::span<const types::Instr> trace, const FrontEndOptions &opts, FrontEnd variant);

// The core module's variant (the specialised optimiser when `specialized`).
FrontEndResult run_optimize_pipeline(std::span<const types::Instr> trace, const FrontEndOptions &opts,
                                     bool specialized);

// The adjoint of a trace as the adjoint functions of the C interface and the
// core module give it: the adjoint code of the trace's SCoP
// (construct_adjoint_scop), run through the loop optimiser with the Server
// profile, and the (primal, adjoint) pairs. None without a SCoP, where the
// adjoint would not be exact, or for a trace the translator refuses under
// some parameter count.
struct AdjointTrace {
    std::vector<types::Instr> instrs;
    std::vector<std::pair<uint16_t, uint16_t>> pairs;  // (primal, adjoint)
};
std::optional<AdjointTrace> adjoint_trace(std::span<const types::Instr> trace);

}  // namespace polyhedral
