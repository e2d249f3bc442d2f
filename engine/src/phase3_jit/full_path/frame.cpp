// The full path's entry and its code frame: admission, working copy,
// rewriting passes, analyses, registers, then the frame around the emitted
// instructions:
//
//   e9 00000000 90 90 90        entry (a jmp to the next instruction, three nops)
//   push <saved registers>      callee-saved registers the code touches
//   e9 00000000                 second entry placeholder
//   mov reg, [rdi + 8*s]        every register-held slot read before written
//   <instructions>              loop heads aligned to 16 (32 with AVX-512F); the
//                               reduction prelude, where exact, just before the
//                               analysed loop's head (reduction_prelude.hpp);
//                               pairs fused and constants folded where they
//                               apply (emit_fusion.cpp)
//   xor eax, eax; pop ...; ret  the function end (label n)
//
// Nothing half-written is ever placed: a refusal, an overflowing buffer or an
// unresolved jump fails the translation before placement.
#include <algorithm>

#include "phase3_jit/codegen/cpu_features.hpp"
#include "phase3_jit/full_path/full_emit.hpp"
#include "phase3_jit/full_path/full_path.hpp"
#include "phase3_jit/full_path/loop_analysis.hpp"
#include "phase3_jit/full_path/reduction_prelude.hpp"
#include "phase3_jit/passes/passes.hpp"
#include "phase3_jit/rewrite_rules.hpp"

namespace phase3_jit {

namespace {

using types::Instr;

// Which rewriting passes the full path runs (all of them); the pipeline
// order is fixed by run_passes. Each was switched on after the differential
// tests of this road, over seeded traces and the shapes the passes rewrite,
// agreed with the reference evaluator.
PassOptions full_path_passes() { return PassOptions{}; }

// UnOp codes that call a math helper: the float functions but Sqrt (Exp, Log,
// Sin, Cos, Tanh, Sigmoid).
bool calls_helper(const Instr &ins) {
    auto *u = ins.as<Instr::UnOp>();
    return u && types::ops::is_float_function(u->op) && u->op != static_cast<uint8_t>(types::UnOpKind::Sqrt);
}

// Tensor instructions keep the slot array in r15 while rdi walks a buffer.
bool uses_buffers(const Instr &ins) {
    return ins.is<Instr::TensorBinOp>() || ins.is<Instr::TensorReduce>() || ins.is<Instr::TensorMatMul>();
}

bool tensor_or_tile(const Instr &ins) {
    return uses_buffers(ins) || ins.is<Instr::TileOp>() || ins.is<Instr::MatMul>();
}

void push_reg(Emitter &e, uint8_t r) {
    if (r >= 8) e.u8(0x41);
    e.u8(static_cast<uint8_t>(0x50 + (r & 7)));
}

}  // namespace

types::Result<FullPathCode, FullPathRefusal> compile_full_path(const types::CompiledFn &fn) {
    return compile_full_path(fn, full_path_passes());
}

types::Result<FullPathCode, FullPathRefusal> compile_full_path(const types::CompiledFn &fn, const PassOptions &chosen) {
    // One working list for the whole compile: admission, the passes, the
    // class analysis and the emission read its decoded rows and analyses.
    // The rows of the list as given stay for the class check after the passes.
    const std::vector<SlotUse> given = slot_uses(fn.code);
    WorkingList list(std::vector<Instr>(fn.code.begin(), fn.code.end()), given);
    if (auto r = first_unadmitted(fn.code, given)) return types::err(r->why);
    if (first_without_float_meaning(list.uses(), fn.param_count, [&]() -> const std::vector<uint8_t> & { return list.maybe_float(); }))
        return types::err(FullPathRefusal::NoFloatMeaning);

    // A loop the reduction prelude can take keeps its shape: the prelude does
    // its iterations at once, which beats unrolling them. So the pipeline
    // runs in two halves: the passes before unrolling, then (unrolling only
    // for a list with a loop the prelude does not take) the rest. The loop
    // is looked at only where unrolling would change the list at all.
    PassOptions before = chosen, after = chosen;
    before.unroll = before.schedule = before.forward = before.dead = false;
    after.hoist = after.cse = after.strength = after.constant_ops = false;
    run_passes(list, before);
    // The class analysis of the list, made at most once per state of it.
    std::optional<SlotAnalysis> classes;
    uint64_t classes_of = 0;  // list.rewrites() when it was made
    auto analyse_classes = [&]() -> const SlotAnalysis & {
        if (!classes || classes_of != list.rewrites()) {
            classes = analyze_slot_classes(list.uses(), fn.param_count, 0, list.liveness_if_made());
            classes_of = list.rewrites();
        }
        return *classes;
    };
    if (after.unroll && unroll_would_change(list)) {
        // The class analysis is needed only when the loop's shape qualifies.
        const LoopAnalysis l0 = analyze_reduction_loop(list.code());
        if (vectorisation_flag(l0) && reduction_prelude_for(list.code(), analyse_classes(), l0)) after.unroll = false;
    } else {
        after.unroll = false;
    }
    uint32_t slot_count = std::max<uint32_t>(run_passes(list, after), fn.num_regs);
    // The passes keep every class by their own rules. The classes settle in
    // rounds, though, and a writer's class is not monotone in its operands'
    // (Cos of F32 is F32, of an integer F64): a rewrite of a list with floats
    // that only changes when an operand becomes known could still settle it
    // elsewhere. So where a slot that reachable code of either list reads
    // has another class in the rewritten list than in the given one, the
    // given list is compiled as it is. (The class of a slot that nothing
    // reads changes nothing; dropping a dead float write may change it.)
    // The comparison runs only where the edits could move a class at all.
    if (list.rewrites() != 0 && !list.maybe_float().empty() && edits_may_move_classes(given, list)) {
        const SlotClassesOnly before_passes = slot_classes_only(given, fn.param_count, list.liveness_as_made());
        const SlotAnalysis &now = analyse_classes();
        bool same = true;
        for (size_t s = 0; s < before_passes.classes.size() && same; ++s) {
            const auto slot = static_cast<types::Slot>(s);
            same = !(before_passes.read[s] || now.is_read(slot)) || now.class_of(slot) == before_passes.classes[s];
        }
        if (!same) {
            list.assign(std::vector<Instr>(fn.code.begin(), fn.code.end()));
            slot_count = std::max<uint32_t>(types::slot_count_32(list.code()), fn.num_regs);
        }
    }
    const SlotAnalysis &classes_now = analyse_classes();
    const std::vector<Instr> &work = list.code();
    const LoopAnalysis loop = analyze_reduction_loop(work);
    const std::optional<ReductionPrelude> prelude = reduction_prelude_for(work, classes_now, loop);
    const size_t n = work.size();
    const std::optional<ResultKind> result = result_kind(classes_now);
    if (!result) return types::err(FullPathRefusal::MixedResult);

    const bool helpers = std::any_of(work.begin(), work.end(), calls_helper);
    const bool buffers = std::any_of(work.begin(), work.end(), uses_buffers);
    RegAllocOptions opts;
    opts.num_regs = static_cast<uint16_t>(std::min<uint32_t>(slot_count, kMaxSlotCount));
    opts.param_count = fn.param_count;
    opts.reserve_r15 = helpers || buffers;
    opts.pin_induction = prelude.has_value();
    std::vector<uint8_t> elided;
    const RegAlloc ra = assign_registers(work, list.uses(), classes_now, loop, opts, elided);

    Emitter e;
    EmitCtx c{e, work, list.uses(), ra, classes_now, elided, {}, {}, {}, {}, *result, {}, {}};
    // The tables cover every slot the rewritten list names, fresh ones included.
    c.known_consts.resize(size_t{slot_count} + 1);
    c.slot_types.resize(size_t{slot_count} + 1, SlotType::Unknown);

    // Entry and prologue.
    e.bytes({0xE9, 0, 0, 0, 0, 0x90, 0x90, 0x90});
    c.pushed = ra.saved_regs;
    std::vector<uint8_t> loop_headers(n, 0), jump_targets(n + 1, 0);
    bool backward = false;
    for (size_t i = 0; i < n; ++i) {
        auto t = jump_target(work[i], i);
        if (!t) continue;
        jump_targets[static_cast<size_t>(*t)] = 1;
        if (*t <= static_cast<int64_t>(i)) backward = true;
        if (*t < static_cast<int64_t>(i)) loop_headers[static_cast<size_t>(*t)] = 1;
    }
    auto need = [&](bool cond, uint8_t r) {
        if (cond && std::find(c.pushed.begin(), c.pushed.end(), r) == c.pushed.end()) c.pushed.push_back(r);
    };
    need(backward, 12);
    need(prelude.has_value(), 14);
    need(helpers || buffers, 15);  // helper calls and tensor code keep the slot array in r15
    for (uint8_t r : c.pushed) push_reg(e, r);
    e.bytes({0xE9, 0, 0, 0, 0});

    // Live-in slots held in registers start from their cells, and so do the
    // declared parameters. Two live-in slots never share a register (their
    // intervals both start at the entry): a second load into one would
    // silently replace the first slot's value, so that broken assignment is
    // refused rather than emitted. A parameter that is not live-in may share
    // its register with a live-in slot (its value is never read): the live-in
    // slots are loaded first, and a register is loaded once.
    const size_t slots = ra.int_locs.size();
    bool conflict = false;
    auto load_registers = [&](const std::vector<SlotLoc> &locs, uint8_t kind, const auto &row) {
        std::vector<uint8_t> loaded;
        for (bool live_in_pass : {true, false})
            for (size_t p = 0; p < slots; ++p) {
                const SlotLoc l = locs[p];
                const bool loads = ra.loaded_at_entry(static_cast<uint16_t>(p));
                if (!loads || bool(ra.live_in[p]) != live_in_pass || l.kind != kind) continue;
                if (std::find(loaded.begin(), loaded.end(), l.reg) != loaded.end()) {
                    conflict = conflict || live_in_pass;
                    continue;
                }
                loaded.push_back(l.reg);
                enc(e, row, l.reg, Rm::cell(8 * static_cast<int32_t>(p)));
            }
    };
    load_registers(ra.int_locs, SlotLoc::Gpr, x86::kMovRegRm);
    load_registers(ra.float_locs, SlotLoc::Xmm, x86::kMovsdRegRm);
    if (conflict) return types::err(FullPathRefusal::RegisterConflict);

    // Instructions.
    std::vector<uint64_t> labels(n + 1, 0);
    const size_t alignment = CPU_FEATURES->avx512f ? 32 : 16;
    for (size_t i = 0; i < n; ++i) {
        if (jump_targets[i]) c.forget_all();
        // Before the head's label: the back edge never re-enters it.
        if (prelude && i == prelude->head) emit_reduction_prelude(c, *prelude);
        if (loop_headers[i]) e.pad_to_alignment(alignment);
        labels[i] = e.cursor();
        // A fused pair emits i and i + 1 as one sequence; i + 1's label is
        // where that sequence ends (no jump lands there).
        auto fused = emit_fused_pair(c, i, jump_targets);
        if (!fused) return types::err(fused.error());
        if (*fused == PairFusion::Applied) {
            if (e.overflowed()) return types::err(FullPathRefusal::CodeTooLarge);
            labels[++i] = e.cursor();
            continue;
        }
        std::optional<FullPathRefusal> r;
        if (emit_folded_binop(c, i)) r = std::nullopt;
        else if (work[i].is<Instr::BinOp>()) r = emit_binop(c, i);
        else if (tensor_or_tile(work[i])) r = emit_tensor(c, i);
        else r = emit_scalar(c, i);
        if (r) return types::err(*r);
        if (e.overflowed()) return types::err(FullPathRefusal::CodeTooLarge);
    }

    // Function end: falling off the last instruction or jumping to n returns 0.
    labels[n] = e.cursor();
    e.bytes({0x31, 0xC0});
    if (e.needs_vzeroupper && CPU_FEATURES->avx) e.bytes({0xC5, 0xF8, 0x77});
    emit_pops(e, c.pushed);
    e.u8(0xC3);
    if (e.overflowed()) return types::err(FullPathRefusal::CodeTooLarge);

    FullPathCode out;
    out.bytes.assign(e.code().begin(), e.code().end());
    out.result = *result;
    out.slot_count = static_cast<uint16_t>(std::min<uint32_t>(slot_count, kMaxSlotCount));
    if (!patch_fixups(out.bytes, c.fixups, labels)) return types::err(FullPathRefusal::PatchFailed);
    return out;
}

TranslatedFn translate_full(const types::CompiledFn &fn) {
    auto code = compile_full_path(fn);
    if (!code) return TranslatedFn::failure();
    return make_record(code->bytes, code->slot_count, code->result, TranslatedFn::CodeWithStat);
}

}  // namespace phase3_jit
