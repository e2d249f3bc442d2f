// Optimiser and planning functions of _tarquel_core: the polyhedral front-end
// pipeline, the adjoint, the hardware and micro-kernel rows, and the tier-4
// planner. Traces come and go as wire bytes; the engine does the work.
#include <cstdint>
#include <span>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "binding/binding.hpp"
#include "frame_common/tier4_plan_call.hpp"
#include "lib/core_functions.hpp"
#include "lib/core_host.hpp"
#include "lib/core_optimizer.hpp"
#include "lib/core_serializer.hpp"
#include "polyhedral/polyhedral.hpp"

namespace tarquel_core {

OptResult run_optimize_pipeline(std::span<const types::Instr> instrs, polyhedral::HardwareTarget target,
                                polyhedral::MathDomain domain, polyhedral::ElementPrecision precision,
                                uint64_t element_bytes, bool enable_flash_attention,
                                bool enable_transcendental_fusion, bool enable_double_buffering,
                                bool enable_mixed_precision, bool enable_ad, bool specialized) {
    polyhedral::FrontEndOptions opts;
    opts.target = target;
    opts.domain = domain;
    opts.precision = precision;
    opts.element_bytes = element_bytes;
    opts.flash_attention = enable_flash_attention;
    opts.transcendental_fusion = enable_transcendental_fusion;
    opts.double_buffering = enable_double_buffering;
    opts.mixed_precision = enable_mixed_precision;
    opts.ad = enable_ad;
    polyhedral::FrontEndResult fe = polyhedral::run_optimize_pipeline(instrs, opts, specialized);
    const polyhedral::MicroKernelConfig &mk = fe.config;
    return OptResult{std::move(fe.instrs), std::move(fe.hints), fe.estimated_gflops, mk.tile_m, mk.tile_n,
                     mk.tile_k, mk.accumulator_registers, mk.prefetch_distance};
}

std::vector<uint8_t> serialize_hints(std::span<const polyhedral::InstrHint> hints) {
    std::vector<uint8_t> out;
    out.reserve(hints.size() * sizeof(CoreHintRecord));
    for (const polyhedral::InstrHint &h : hints) {
        CoreHintRecord rec;
        rec.bytes[0] = h.kind.code();
        out.insert(out.end(), rec.bytes.begin(), rec.bytes.end());
    }
    return out;
}

binding::Dict build_opt_dict(const OptResult &r, std::span<const uint8_t> trace_bytes,
                             std::span<const uint8_t> hint_bytes) {
    binding::Dict d = binding::Dict::make();
    d.set("optimized_trace", binding::to_bytes(trace_bytes.data(), trace_bytes.size()));
    d.set("hints", binding::to_bytes(hint_bytes.data(), hint_bytes.size()));
    d.set("instr_count", uint64_t{r.instrs.size()});
    d.set("hint_count", uint64_t{r.hints.size()});
    d.set("tile_m", r.tile_m);
    d.set("tile_n", r.tile_n);
    d.set("tile_k", r.tile_k);
    d.set("accumulator_registers", r.accumulator_registers);
    d.set("prefetch_distance", r.prefetch_distance);
    d.set("simd_level", detect_simd());
    d.set("estimated_gflops", r.estimated_gflops);
    return d;
}

namespace {

using binding::Args;
using binding::BytesView;
using binding::Dict;

// Wire bytes to instructions; the reader's text as ValueError.
std::vector<types::Instr> read_trace(const BytesView &b) {
    auto read = deserialize_stream(b.data, b.size);
    if (auto *text = std::get_if<std::string>(&read)) throw binding::value_error(*text);
    return std::move(std::get<std::vector<types::Instr>>(read));
}

std::vector<uint8_t> write_trace(const std::vector<types::Instr> &instrs) {
    auto bytes = serialize_instrs(instrs);
    if (!bytes) throw binding::runtime_error("optimised trace holds an instruction the wire format cannot carry");
    return std::move(*bytes);
}

constexpr binding::Signature optimize_sig{"optimize_trace",
                                          {"trace_bytes", "target", "domain", "element_type",
                                           "enable_flash_attention", "enable_transcendental_fusion",
                                           "enable_double_buffering", "enable_mixed_precision", "enable_ad"},
                                          1};
constexpr binding::Signature specialized_sig{"optimize_specialized",
                                             {"trace_bytes", "target", "domain", "element_type",
                                              "enable_flash_attention", "enable_transcendental_fusion",
                                              "enable_double_buffering", "enable_mixed_precision", "enable_ad"},
                                             1};

template <bool Specialized>
Dict optimize(Args &a) {
    const auto bytes = a.get<BytesView>(0);
    const auto target = polyhedral::hardware_target_from_text(a.get<std::string>(1, "server"));
    const auto domain = polyhedral::math_domain_from_text(a.get<std::string>(2, "real"));
    const auto precision = polyhedral::element_precision_from_text(a.get<std::string>(3, "fp32"));
    const bool flash = a.get<bool>(4, true);
    const bool transcendental = a.get<bool>(5, true);
    const bool double_buffering = a.get<bool>(6, true);
    const bool mixed = a.get<bool>(7, false);
    const bool ad = a.get<bool>(8, false);
    const auto instrs = read_trace(bytes);
    const OptResult r = run_optimize_pipeline(instrs, target, domain, precision,
                                              polyhedral::element_precision_bytes(precision), flash, transcendental,
                                              double_buffering, mixed, ad, Specialized);
    return build_opt_dict(r, write_trace(r.instrs), serialize_hints(r.hints));
}

constexpr binding::Signature grad_sig{"grad", {"trace_bytes", "target", "element_type"}, 1};

Dict grad(Args &a) {
    const auto bytes = a.get<BytesView>(0);
    const auto target = polyhedral::hardware_target_from_text(a.get<std::string>(1, "server"));
    const auto precision = polyhedral::element_precision_from_text(a.get<std::string>(2, "fp32"));
    const uint64_t tile = polyhedral::micro_kernel_config(target, polyhedral::element_precision_bytes(precision)).tile_m;
    const auto instrs = read_trace(bytes);
    const auto adj = polyhedral::adjoint_trace(instrs);
    Dict d = Dict::make();
    if (!adj) {
        const auto out = write_trace(instrs);
        d.set("gradient_trace", binding::to_bytes(out.data(), out.size()));
        d.set("adjoint_pairs", std::vector<std::tuple<int64_t, int64_t>>{});
        d.set("success", false);
        return d;
    }
    const auto out = write_trace(adj->instrs);
    std::vector<std::tuple<int64_t, int64_t>> pairs;
    pairs.reserve(adj->pairs.size());
    for (const auto &[primal, adjoint] : adj->pairs) pairs.emplace_back(primal, adjoint);
    d.set("gradient_trace", binding::to_bytes(out.data(), out.size()));
    d.set("adjoint_pairs", pairs);
    d.set("success", true);
    d.set("tile_m", tile);
    d.set("tile_n", tile);
    return d;
}

Dict detect_hardware() {
    Dict d = Dict::make();
    d.set("target", "server");
    d.set("simd_level", detect_simd());
    d.set("peak_gflops", polyhedral::kServerProfile.peak_gflops);
    d.set("mem_bandwidth_gb_per_sec", polyhedral::kServerProfile.mem_bandwidth_gb_per_sec);
    d.set("l1_cache_bytes", int64_t{32768});
    d.set("l2_cache_bytes", int64_t{524288});
    return d;
}

constexpr binding::Signature micro_kernel_sig{"micro_kernel_config", {"target", "element_type"}, 0};

Dict micro_kernel(Args &a) {
    const auto target = polyhedral::hardware_target_from_text(a.get<std::string>(0, "server"));
    const auto precision = polyhedral::element_precision_from_text(a.get<std::string>(1, "fp32"));
    const auto mk = polyhedral::micro_kernel_config(target, polyhedral::element_precision_bytes(precision));
    Dict d = Dict::make();
    d.set("tile_m", mk.tile_m);
    d.set("tile_n", mk.tile_n);
    d.set("tile_k", mk.tile_k);
    d.set("accumulator_registers", mk.accumulator_registers);
    d.set("prefetch_distance", mk.prefetch_distance);
    d.set("double_buffer_count", mk.double_buffer_count);
    return d;
}

#define TQ_OPTIMIZE_SIGNATURE(name)                                                                       \
    name "(trace_bytes, target=\"server\", domain=\"real\", element_type=\"fp32\", "                      \
         "enable_flash_attention=True, enable_transcendental_fusion=True, enable_double_buffering=True, " \
         "enable_mixed_precision=False, enable_ad=False)\n--\n\n"

}  // namespace

namespace records {

PyMethodDef optimize_trace = binding::function<optimize_sig, optimize<false>>(
    TQ_OPTIMIZE_SIGNATURE("optimize_trace") "Run the polyhedral optimizer on a serialized instruction trace.");
PyMethodDef optimize_specialized = binding::function<specialized_sig, optimize<true>>(
    TQ_OPTIMIZE_SIGNATURE("optimize_specialized") "Run the ML/math-specialized optimization pipeline.");
PyMethodDef grad = binding::function<grad_sig, tarquel_core::grad>(
    "grad(trace_bytes, target=\"server\", element_type=\"fp32\")\n--\n\n"
    "Construct the adjoint (reverse-mode AD) for a trace.");
PyMethodDef detect_hardware = binding::function_noargs<tarquel_core::detect_hardware>(
    "detect_hardware", "detect_hardware()\n--\n\nDetect hardware capabilities at runtime.");
PyMethodDef micro_kernel_config = binding::function<micro_kernel_sig, micro_kernel>(
    "micro_kernel_config(target=\"server\", element_type=\"fp32\")\n--\n\n"
    "Get the micro-kernel tile configuration.");
PyMethodDef tier4_plan =
    binding::function<tier4_plan_call::sig, tier4_plan_call::run>(TQ_TIER4_PLAN_DOC_HEAD);

}  // namespace records

}  // namespace tarquel_core
