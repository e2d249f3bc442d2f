// The optimiser's front ends: the vocabulary that describes the machine and
// the data, the specialised optimiser, the pipeline of the C interface
// (general and specialised) and of the core module, and the adjoint trace
// both give.
//
// Every variant's output computes what its input computes, for every
// parameter count and argument vector, and a trace that the translator
// refuses under some parameter count comes out as it went in (the loop
// optimiser returns it unchanged, and nothing is put around it: a jump out of
// range would land on the added code). The loop optimiser keeps the meaning
// itself; the code put around its result keeps it as follows:
//   - appended code (flash tiles, adjoint) runs only after the trace has
//     ended (its result is 0 then), holds nothing that can fail and
//     terminates; it is kept only when, under every parameter count, the code
//     before it keeps every slot's class and its result kind, and the full
//     path still admits the list (same_shape);
//   - the pack instruction writes slot 100 from slot 0 before the trace runs
//     and cannot fail, so it goes in front only when the trace names no slot
//     100, under the same check: it reads slot 0 at the entry, which pins slot
//     0 to the integer class wherever slot 0 is a parameter whose entry value
//     the trace does not read already (a float trace that loads slot 0 first).
// Where code is left out its hints stay, and nothing is shifted for it.
#include <algorithm>

#include "phase3_jit/rewrite_rules.hpp"
#include "phase3_jit/slot_classes.hpp"
#include "phase3_jit/slot_rules.hpp"
#include "polyhedral/internal.hpp"
#include "polyhedral/shape.hpp"

namespace polyhedral {

namespace {

using types::Instr;
using Code = std::vector<Instr>;

constexpr uint16_t kMaxSlot = 5000, kSumSlot = 5001;  // the front ends' M and S
constexpr uint16_t kBufferA = 6000, kBufferB = 6001;
constexpr uint16_t kPackSlot = 100;

// The FlashAttention hint of a SCoP with a Mul and an accumulating Add
// (`acc := acc + x`, the first such in op order).
std::optional<SimdHintKind::FlashAttention> flash_hint(const Scop &scop) {
    const auto &ops = scop.arena.ops;
    const bool has_mul = std::any_of(ops.begin(), ops.end(),
                                     [](const ScopOp &o) { return o.op == uint8_t(types::BinOpKind::Mul); });
    if (!has_mul) return std::nullopt;
    for (const ScopOp &o : ops)
        if (o.op == uint8_t(types::BinOpKind::Add) && o.dst == o.lhs)
            return SimdHintKind::FlashAttention{kMaxSlot, kSumSlot, o.dst, 64};
    return std::nullopt;
}

// The list being built and, once asked for, its slot classes (the whole-trace
// analyses are the costly step here, so each edit reuses the last ones).
// Nothing is added to a list the translator refuses; the loop optimiser
// returns such a list unchanged, so the first list is refused exactly when
// the input is, and every later one is accepted.
struct Current {
    Code &code;
    std::optional<ClassViews> classes;
    std::optional<bool> refused_ = {};
    ClassViews &views() {
        if (!classes) classes.emplace(code);
        return *classes;
    }
    bool refused() {
        if (!refused_) refused_ = refused_under_some_count(code, classes);
        return *refused_;
    }
    // Takes `with` as the list when it keeps the shape of the current one.
    bool take_if_kept(Code with) {
        if (refused()) return false;
        std::optional<ClassViews> after;
        if (!same_shape(views(), with, &after)) return false;
        code = std::move(with);
        classes = std::move(after);
        return true;
    }
};

// Appends `tail` when the list keeps its shape with it.
bool append_if_kept(Current &cur, const std::vector<Instr> &tail) {
    if (tail.empty()) return true;
    Code with = cur.code;
    with.insert(with.end(), tail.begin(), tail.end());
    return cur.take_if_kept(std::move(with));
}

bool names_slot(const Code &code, types::Slot slot) {
    bool found = false;
    for (const Instr &ins : code) types::for_each_counted_slot(ins, [&](types::Slot s) { found |= s == slot; });
    return found;
}

// Puts the pack instruction in front. It writes slot 100 from slot 0 and is a
// Move or an integer-or-float Mul: when the list names no slot 100, nothing
// reads what it writes, and nothing jumps to it (relative jumps keep their
// targets). Its read of slot 0 is the one thing that can change a class, and
// cannot where no writer could make a float, or where nothing writes slot 0
// (an integer under every count either way); otherwise the check decides.
bool prepend_pack_if_kept(Current &cur, ElementPrecision p) {
    if (names_slot(cur.code, kPackSlot) || cur.refused()) return false;
    Code with = emit_quantization_pack_instrs(static_cast<uint8_t>(p));
    with.insert(with.end(), cur.code.begin(), cur.code.end());
    const bool writes_slot_0 = std::any_of(cur.code.begin(), cur.code.end(), [](const Instr &ins) {
        return phase3_jit::written_slot(ins) == std::optional<types::Slot>(0);
    });
    if (writes_slot_0 && !phase3_jit::maybe_float_slots(cur.code).empty()) return cur.take_if_kept(std::move(with));
    if (!phase3_jit::workable(with)) return false;
    cur.code = std::move(with);
    cur.classes.reset();
    return true;
}

SimdHintKind quantization(uint8_t precision) { return SimdHintKind::Quantization{precision, 1, 0, 0}; }
SimdHintKind double_buffer() { return SimdHintKind::DoubleBuffer{kBufferA, kBufferB}; }

}  // namespace

// ---- Vocabulary ------------------------------------------------------------------------

HardwareTarget hardware_target_from_code(uint64_t code) {
    return code == 1 ? HardwareTarget::Edge : code == 2 ? HardwareTarget::Tensor : HardwareTarget::Server;
}
ElementPrecision element_precision_from_code(uint64_t code) {
    return code <= 5 ? static_cast<ElementPrecision>(code) : ElementPrecision::Fp32;
}
MathDomain math_domain_from_code(uint64_t code) {
    return code == 1 ? MathDomain::Fraction : code == 2 ? MathDomain::Symbolic : MathDomain::Real;
}
HardwareTarget hardware_target_from_text(std::string_view t) {
    return t == "edge" ? HardwareTarget::Edge : t == "tensor" ? HardwareTarget::Tensor : HardwareTarget::Server;
}
ElementPrecision element_precision_from_text(std::string_view t) {
    constexpr std::string_view names[] = {"fp64", "fp32", "fp16", "bf16", "int8", "int4"};
    for (size_t i = 0; i < std::size(names); ++i)
        if (t == names[i]) return static_cast<ElementPrecision>(i);
    return ElementPrecision::Fp32;
}
MathDomain math_domain_from_text(std::string_view t) {
    return t == "fraction" ? MathDomain::Fraction : t == "symbolic" ? MathDomain::Symbolic : MathDomain::Real;
}
uint64_t element_precision_bytes(ElementPrecision p) {
    constexpr uint64_t bytes[] = {8, 4, 2, 2, 1, 1};
    return bytes[static_cast<size_t>(p)];
}
RooflineProfile roofline_profile(HardwareTarget t) {
    return t == HardwareTarget::Edge ? kEdgeProfile : t == HardwareTarget::Tensor ? kTensorProfile : kServerProfile;
}

MicroKernelConfig micro_kernel_config(HardwareTarget t, uint64_t element_bytes) {
    //                          tile_m tile_n tile_k acc prefetch double_buffer
    constexpr MicroKernelConfig kServer2{16, 16, 32, 8, 2, 2};
    constexpr MicroKernelConfig kServer{8, 8, 8, 16, 1, 2};
    constexpr MicroKernelConfig kEdge{4, 4, 8, 4, 1, 1};
    constexpr MicroKernelConfig kTensor{16, 16, 16, 8, 4, 2};
    if (t == HardwareTarget::Edge) return kEdge;
    if (t == HardwareTarget::Tensor) return kTensor;
    return element_bytes == 2 ? kServer2 : kServer;
}

// ---- Hint ordering and the estimate ------------------------------------------------------

void order_hints(std::vector<InstrHint> &hints, bool first_per_index) {
    if (hints.size() < 2) return;
    std::stable_sort(hints.begin(), hints.end(),
                     [](const InstrHint &a, const InstrHint &b) { return a.index < b.index; });
    size_t kept = 1;
    for (size_t i = 1; i < hints.size(); ++i) {
        const InstrHint &last = hints[kept - 1];
        if (hints[i].index == last.index && (first_per_index || hints[i].kind.eq(last.kind))) continue;
        if (kept != i) hints[kept] = std::move(hints[i]);
        ++kept;
    }
    hints.erase(hints.begin() + static_cast<std::ptrdiff_t>(kept), hints.end());
}

double roofline_estimate(std::span<const Instr> trace, double peak_gflops, double bandwidth_gb_s) {
    const auto scop = extract_scop(trace);
    if (!scop) return 0.0;
    if (scop->arena.loops.empty()) return peak_gflops;
    const LoopTraffic t = loop_traffic(*scop);
    if (t.bytes == 0.0) return peak_gflops;
    const double q = bandwidth_gb_s * t.flops / t.bytes;
    return q != q ? peak_gflops : std::min(peak_gflops, q);
}

// ---- Specialised optimiser -----------------------------------------------------------------

PolyhedralBlock optimize_trace_polyhedral_specialized(std::span<const Instr> trace, std::vector<Guard> &guards,
                                                      MathDomain domain, uint64_t element_bytes, double peak_gflops,
                                                      double bandwidth_gb_s) {
    PolyhedralBlock block = optimize_trace_polyhedral_with_profile_and_guards(trace, guards, peak_gflops, bandwidth_gb_s);
    if (domain == MathDomain::Real) {
        if (const auto scop = extract_scop(trace))
            if (const auto fa = flash_hint(*scop)) {
                block.hints.push_back({0, *fa});
                Current cur{block.instrs, {}};
                append_if_kept(cur, generate_flash_attention_tiles(*fa, 6, 16));
            }
    }
    const uint8_t q = element_bytes == 8 ? 0 : element_bytes == 2 ? 3 : element_bytes == 1 ? 4 : 0xff;
    if (q != 0xff) block.hints.push_back({0, quantization(q)});
    block.hints.push_back({0, double_buffer()});
    const uint64_t every = element_bytes == 2 ? 16 : 8, distance = element_bytes == 2 ? 2 : 1;
    for (uint64_t i = 0; i < block.instrs.size(); i += every)
        block.hints.push_back({i, SimdHintKind::Prefetch{0, distance}});
    order_hints(block.hints, false);
    return block;
}

// ---- The pipeline ----------------------------------------------------------------------------

FrontEndResult run_front_end(std::span<const Instr> trace, const FrontEndOptions &o, FrontEnd variant) {
    const bool c_general = variant == FrontEnd::CGeneral, c_special = variant == FrontEnd::CSpecialized;
    const bool specialised = c_special || variant == FrontEnd::CoreSpecialized;
    const RooflineProfile profile = roofline_profile(o.target);
    FrontEndResult r;

    // 1. Base optimisation (its tiles are not reported).
    {
        std::vector<Guard> guards;
        PolyhedralBlock block =
            specialised ? optimize_trace_polyhedral_specialized(trace, guards, o.domain, o.element_bytes,
                                                                profile.peak_gflops, profile.mem_bandwidth_gb_per_sec)
                        : optimize_trace_polyhedral_with_profile_and_guards(trace, guards, profile.peak_gflops,
                                                                            profile.mem_bandwidth_gb_per_sec);
        r.instrs = std::move(block.instrs);
        r.hints = std::move(block.hints);
    }
    Current cur{r.instrs, {}};
    // The SCoP of the input, for the flash and adjoint steps.
    std::optional<std::optional<Scop>> scop;
    const auto input_scop = [&]() -> const std::optional<Scop> & {
        if (!scop) scop = extract_scop(trace);
        return *scop;
    };

    // 2. Flash attention (not in the C specialised variant).
    if (!c_special && o.flash_attention && input_scop()) {
        if (const auto fa = flash_hint(*input_scop())) {
            const uint64_t s = o.target == HardwareTarget::Tensor ? 16
                               : o.target == HardwareTarget::Edge ? 4
                               : o.element_bytes == 2             ? 16
                                                                  : 8;
            r.hints.push_back({0, *fa});
            append_if_kept(cur, generate_flash_attention_tiles(*fa, s, s));
        }
    }
    // 3. Transcendental fusion: accepted, nothing depends on it.
    // 4. Quantisation.
    if (o.mixed_precision && o.precision != ElementPrecision::Fp32) {
        const auto p = static_cast<uint8_t>(o.precision);
        if (c_special) {
            r.hints.push_back({0, quantization(p)});
        } else {
            r.hints.push_back({r.instrs.empty() ? 0 : r.instrs.size() - 1, quantization(p)});
            const bool packs = o.precision == ElementPrecision::Bf16 || o.precision == ElementPrecision::Int8;
            if (packs && prepend_pack_if_kept(cur, o.precision) && c_general)
                for (InstrHint &h : r.hints) h.index += 1;
        }
    }
    // 5. Micro-kernel row.
    r.config = micro_kernel_config(o.target, o.element_bytes);
    // 6. Double buffering and (not C specialised) prefetching.
    if (o.double_buffering && o.target != HardwareTarget::Edge) {
        r.hints.push_back({0, double_buffer()});
        if (!c_special)
            for (uint64_t i = 0; i < r.instrs.size(); ++i)
                if ((i & (r.config.tile_m - 1)) == 0)
                    r.hints.push_back({i, SimdHintKind::Prefetch{0, r.config.prefetch_distance}});
    }
    // 7. Adjoint: pair hints, then the optimised adjoint code after the end.
    if (o.ad && input_scop()) {
        // The current list gives the input's slots the input's classes (the
        // optimiser and every edit above keep them).
        if (const auto adj = construct_adjoint_scop(*input_scop(), [&](types::Slot s) {
                return cur.views().integer_everywhere(s);
            })) {
            std::vector<Guard> guards;
            PolyhedralBlock ablock = optimize_trace_polyhedral_with_profile_and_guards(
                adj->instrs, guards, kServerProfile.peak_gflops, kServerProfile.mem_bandwidth_gb_per_sec);
            for (const auto &[primal, adjoint] : adj->pairs)
                r.hints.push_back({0, SimdHintKind::Adjoint{0, primal, adjoint}});
            append_if_kept(cur, ablock.instrs);
        }
    }
    // 8. Hint ordering; 9. the estimate on the input.
    order_hints(r.hints, !(c_general || c_special));
    r.estimated_gflops = roofline_estimate(trace, profile.peak_gflops, profile.mem_bandwidth_gb_per_sec);
    return r;
}

std::optional<AdjointTrace> adjoint_trace(std::span<const Instr> trace) {
    const auto scop = extract_scop(trace);
    if (!scop) return std::nullopt;
    std::optional<ClassViews> classes;
    auto adj = construct_adjoint_scop(*scop, [&](types::Slot s) {
        if (!classes) classes.emplace(trace);
        return classes->integer_everywhere(s);
    });
    // A refused trace has no adjoint: its code would compile where the trace
    // does not.
    if (!adj || refused_under_some_count(trace, classes)) return std::nullopt;
    std::vector<Guard> guards;
    PolyhedralBlock block = optimize_trace_polyhedral_with_profile_and_guards(
        adj->instrs, guards, kServerProfile.peak_gflops, kServerProfile.mem_bandwidth_gb_per_sec);
    return AdjointTrace{std::move(block.instrs), std::move(adj->pairs)};
}

FrontEndResult run_optimize_pipeline(std::span<const Instr> trace, const FrontEndOptions &opts, bool specialized) {
    return run_front_end(trace, opts, specialized ? FrontEnd::CoreSpecialized : FrontEnd::Core);
}

}  // namespace polyhedral
