// The trace compiler: constant propagation over a recorded trace, then the
// baseline translator, at the first tier and, at the second, after the loop
// optimiser (polyhedral::optimize_trace_polyhedral_with_profile_and_guards).
// The Global tier lifts the second tier's list into the flat SSA form with
// the SSA road's lifting and compiles it with the SSA road's pass driver
// (translate_from_ir: its passes, the emitter, its fallback).
//
// Propagation's contract: one pass in list order with a table of slots known
// to hold an integer constant (entered by LoadI64 and LoadI32 and by every
// fold). A BinOp Add, Sub, Mul, BitAnd, BitOr or BitXor whose two operands
// are known becomes LoadI64 of the result, computed in unsigned 64-bit
// arithmetic (it wraps as the integer operations do). Every instruction that
// writes a slot removes the slot's entry first; the table is emptied at every
// jump target and after every unconditional transfer (Jump, Return,
// ReturnVoid: what follows is a jump target or never runs, and a constant
// carried into code that never runs could still change a slot's class). A
// known operand is therefore written by a constant load that reaches it alone,
// so it is an integer slot, and a fold keeps its value. Division,
// remainder and everything else are never folded (a zero divisor must stop
// the run). A list the translator refuses (phase3_jit::refuses) is copied
// as it is. A fold drops the
// reads of its operands, which could change the class of a slot whose
// writers disagree: operands that some writer could make a float are not
// folded (phase3_jit::maybe_float_slots).
#include <algorithm>
#include <string>

#include "phase3_jit/rewrite_rules.hpp"
#include "phase3_jit/slot_rules.hpp"
#include "phase3_jit/ssa/ssa_road.hpp"
#include "phase3_jit/translate.hpp"
#include "polyhedral/polyhedral.hpp"
#include "tracing_jit/tracing_jit.hpp"

namespace tracing_jit {

using types::Instr;
using types::Slot;

namespace {

std::optional<uint64_t> fold(uint8_t op, uint64_t a, uint64_t b) {
    switch (static_cast<types::BinOpKind>(op)) {
    case types::BinOpKind::Add: return a + b;
    case types::BinOpKind::Sub: return a - b;
    case types::BinOpKind::Mul: return a * b;
    case types::BinOpKind::BitAnd: return a & b;
    case types::BinOpKind::BitOr: return a | b;
    case types::BinOpKind::BitXor: return a ^ b;
    default: return std::nullopt;
    }
}

bool ends_flow(const Instr &ins) { return !types::ops::falls_through(ins.kind()); }

// The translator refuses the admitted list for its classes (mixed returns,
// or an operation with no float meaning on a float slot). Both need a slot
// that may hold a float.
bool refused_for_its_classes(std::span<const Instr> code, const std::vector<uint8_t> &maybe_float) {
    if (maybe_float.empty()) return false;
    return phase3_jit::refuses_classes(code, phase3_jit::analyze_slot_classes(code, param_count_of(code)));
}

// Propagation in place (the contract above).
void propagate(std::vector<Instr> &code) {
    if (!phase3_jit::workable(code) || phase3_jit::refuses_instructions(code)) return;
    const std::vector<uint8_t> targets = phase3_jit::jump_target_flags(code);
    // A fold drops the reads of its operands: only operands that no writer
    // could make a float are folded, so no slot changes class; with floats,
    // code that no path reaches is left as it is (see the recorder's plan).
    // These facts are gathered at the first fold, before anything changed.
    bool facts_ready = false;
    std::vector<uint8_t> maybe_float, reachable;
    auto may_be_float = [&](Slot s) { return s < maybe_float.size() && maybe_float[s]; };
    // Stamps as in the recorder: an entry is valid while its slot was not
    // written after it and the table was not emptied after it.
    size_t nslots = 0;
    for (const Instr &ins : code)
        types::for_each_counted_slot(ins, [&](Slot s) { nslots = std::max<size_t>(nslots, s + size_t{1}); });
    std::vector<uint64_t> written(nslots, 0), known_at(nslots, 0), value(nslots, 0);
    uint64_t clock = 1, cleared = 1;
    auto known = [&](Slot s) { return known_at[s] == written[s] && known_at[s] > cleared; };

    for (size_t i = 0; i < code.size(); ++i) {
        if (targets[i]) cleared = ++clock;
        Instr &ins = code[i];
        const auto *b = ins.as<Instr::BinOp>();
        const auto v = b && known(b->lhs) && known(b->rhs) ? fold(b->op, value[b->lhs], value[b->rhs]) : std::nullopt;
        if (v && !facts_ready) {
            facts_ready = true;
            maybe_float = phase3_jit::maybe_float_slots(code);
            if (refused_for_its_classes(code, maybe_float)) return;  // refused: copied as it is
            if (!maybe_float.empty()) reachable = phase3_jit::reachable_flags(code);
        }
        if (v && !may_be_float(b->lhs) && !may_be_float(b->rhs) && (reachable.empty() || reachable[i]))
            ins = Instr::LoadI64{b->dst, static_cast<int64_t>(*v)};
        if (auto w = phase3_jit::written_slot(ins)) written[*w] = ++clock;
        if (const auto *l = ins.as<Instr::LoadI64>()) {
            known_at[l->dst] = clock;
            value[l->dst] = static_cast<uint64_t>(l->value);
        } else if (const auto *l = ins.as<Instr::LoadI32>()) {
            known_at[l->dst] = clock;
            value[l->dst] = static_cast<uint64_t>(static_cast<int64_t>(l->value));
        }
        if (ends_flow(ins)) cleared = ++clock;
    }
}

// The parameter count of a list (param_count_of), over any range of items
// holding instructions.
template <typename Range, typename Get>
uint16_t param_count_over(const Range &items, Get instr_of) {
    // Slots read (bit 1) and written (bit 2) anywhere in the list.
    std::vector<uint8_t> seen;
    auto mark = [&](Slot s, uint8_t bit) {
        if (s >= seen.size()) seen.resize(size_t{s} + 1, 0);
        seen[s] |= bit;
    };
    for (const auto &item : items) {
        const Instr &ins = instr_of(item);
        switch (ins.kind()) {
        case types::kLoadI64: case types::kLoadI32: case types::kLoadF64:
        case types::kLoadF32: case types::kLoadBool: case types::kLoadZero:
            mark(*phase3_jit::written_slot(ins), 2);
            break;
        case types::kBinOp: {
            const auto &b = *ins.as<Instr::BinOp>();
            mark(b.lhs, 1), mark(b.rhs, 1), mark(b.dst, 2);
            break;
        }
        case types::kUnOp: mark(ins.as<Instr::UnOp>()->src, 1), mark(ins.as<Instr::UnOp>()->dst, 2); break;
        case types::kMove: mark(ins.as<Instr::Move>()->src, 1), mark(ins.as<Instr::Move>()->dst, 2); break;
        case types::kReturn: mark(ins.as<Instr::Return>()->src, 1); break;
        default: break;  // loads and stores of slots, jumps, tensor instructions ...
        }
    }
    for (size_t s = seen.size(); s-- > 0;)
        if (seen[s] == 1) return static_cast<uint16_t>(std::min<size_t>(s + 1, 0xFFFF));  // 65535 is refused anyway
    return 0;
}

std::vector<Instr> instructions_of(std::span<const TraceInstruction> instrs) {
    std::vector<Instr> code;
    code.reserve(instrs.size());
    for (const TraceInstruction &ti : instrs) code.push_back(ti.instr);
    return code;
}

// The loop optimiser's instructions for the propagated list, with the
// "server" roofline profile and no guards; its hints and tiles are not used
// here. It keeps the list's meaning and returns a copy when it finds no loop
// nest to rewrite.
std::vector<Instr> loop_optimiser_output(const std::vector<Instr> &code) {
    std::vector<polyhedral::Guard> guards;
    return polyhedral::optimize_trace_polyhedral_with_profile_and_guards(code, guards, polyhedral::kServerProfile.peak_gflops,
                                                                         polyhedral::kServerProfile.mem_bandwidth_gb_per_sec)
        .instrs;
}

// The propagated trace after the loop optimiser (the propagated list when it
// returns nothing): what the Optimized and Global tiers compile.
std::vector<Instr> optimised_list(const Trace &trace) {
    std::vector<Instr> code = instructions_of(trace.instrs);
    propagate(code);
    std::vector<Instr> optimised = loop_optimiser_output(code);
    if (!optimised.empty()) code = std::move(optimised);
    return code;
}

// What the translator is given for a list made from `trace`.
types::CompiledFn trace_fn(const Trace &trace, std::string name, std::vector<Instr> code) {
    types::CompiledFn fn = phase3_jit::compile_ops(std::move(name), std::move(code));
    fn.param_count = TraceCompiler::compute_param_count(trace.instrs);
    return fn;
}

types::Result<CompiledTrace, std::string> translate_trace(const Trace &trace, std::string name, std::vector<Instr> code) {
    if (code.empty()) return types::err(std::string("the trace has no instructions"));
    const uint64_t count = code.size();
    const types::CompiledFn fn = trace_fn(trace, std::move(name), std::move(code));
    auto t = phase3_jit::translate(fn);
    if (!t) return types::err(std::move(t.error().reason));
    CompiledTrace out;
    out.code = std::move(*t);
    out.guard_count = trace.guards.size();
    out.instruction_count = count;
    out.trace_id = trace.id;
    out.param_count = fn.param_count;
    return out;
}

}  // namespace

std::vector<TraceInstruction> TraceCompiler::optimize_trace(std::span<const TraceInstruction> instrs) {
    std::vector<Instr> code = instructions_of(instrs);
    propagate(code);
    std::vector<TraceInstruction> out;
    out.reserve(code.size());
    for (size_t i = 0; i < code.size(); ++i) out.push_back({std::move(code[i]), instrs[i].offset});
    return out;
}

uint16_t TraceCompiler::compute_param_count(std::span<const TraceInstruction> instrs) {
    return param_count_over(instrs, [](const TraceInstruction &ti) -> const Instr & { return ti.instr; });
}

uint16_t param_count_of(std::span<const Instr> list) {
    return param_count_over(list, [](const Instr &ins) -> const Instr & { return ins; });
}

types::Result<CompiledTrace, std::string> TraceCompiler::compile_trace(const Trace &trace) {
    std::vector<Instr> code = instructions_of(trace.instrs);
    propagate(code);
    return translate_trace(trace, "trace_" + std::to_string(trace.id), std::move(code));
}

types::Result<CompiledTrace, std::string> TraceCompiler::compile_trace_tier2(const Trace &trace) {
    return translate_trace(trace, "trace_" + std::to_string(trace.id) + "_tier2", optimised_list(trace));
}

std::optional<CompiledTrace> compile_trace_global(const Trace &trace) {
    std::vector<Instr> code = optimised_list(trace);
    if (code.empty()) return std::nullopt;
    // The one lifting of the SSA road (nothing where it is not exact), then its
    // one pipeline: its passes, the emitter, and the lowered list through the
    // baseline translator where the emitter refuses.
    phase3_jit::TranslatedFn x =
        phase3_jit::compile_lifted_trace(code, "trace_" + std::to_string(trace.id) + "_tier4");
    if (x.failed()) return std::nullopt;
    CompiledTrace out;
    out.code = std::move(x);
    out.guard_count = trace.guards.size();
    out.instruction_count = code.size();
    out.trace_id = trace.id;
    out.param_count = TraceCompiler::compute_param_count(trace.instrs);
    return out;
}

}  // namespace tracing_jit
