// lift_trace, compile_trace_ssa and compile_lifted_trace: the SSA road's
// entry from a trace.
//
// The lifting makes one block in well-formed SSA that computes what the
// trace computes, or nothing when the trace has no such form; the trace then
// goes to the baseline translator unchanged. Numbering:
//   - parameters are the ids 0 .. P-1, P = 1 + the highest slot the trace
//     reads before writing it (0 when none). A slot k < P names parameter k
//     until written, so reading a never-written slot reads its cell: the
//     argument, or the 0 that execute fills in. The declared parameter count
//     plays no part: a larger one would pin registers for parameters never
//     read;
//   - the value defined by instruction i is P + i; next_value is P + n.
//
// Traces that are not lifted (the kinds and codes are the operation table's
// SSA road, types/op_table.hpp):
//   - float constants, float functions (UnOp Exp .. Sigmoid), BinOp 21 and
//     above, UnOp 12 and above: the emitter has no floats and those codes no
//     meaning;
//   - any jump: the one-block form has no control flow;
//   - TileOp, MatMul, the tensor instructions, Call and the carried-only
//     kinds: they write memory or call out, which no SSA operation keeps;
//   - a slot of 65503 or more: the emitter's cells plus 32 spare must fit
//     16 bits.
#include <algorithm>
#include <array>

#include "phase3_jit/slot_classes.hpp"
#include "phase3_jit/slot_rules.hpp"
#include "phase3_jit/ssa/ssa.hpp"
#include "phase3_jit/translate.hpp"

namespace phase3_jit {

namespace {

using types::Instr;

constexpr uint32_t kFirstUnliftedSlot = 65503;

thread_local std::array<uint64_t, 3> t_road_counts{};

// Whether the lifting table has a row for the instruction: the operation
// table's SSA road, for the kind and its code.
bool liftable(const Instr &ins) {
    uint8_t op = 0;
    if (auto *b = ins.as<Instr::BinOp>()) op = b->op;
    else if (auto *u = ins.as<Instr::UnOp>()) op = u->op;
    return types::ops::road_takes(types::ops::kRoadSsa, ins.kind(), op);
}

IrType int_type(uint32_t bits) { return IrType::Int{bits, true}; }

}  // namespace

void note_ssa_road(SsaRoad road) { ++t_road_counts[static_cast<size_t>(road)]; }

uint64_t ssa_road_count(SsaRoad road) { return t_road_counts[static_cast<size_t>(road)]; }

std::optional<FlatIrFunction> lift_trace(std::span<const Instr> code) {
    // The parameter count P, and the checks that keep a trace out.
    uint32_t params = 0;
    std::vector<bool> written;
    for (const Instr &ins : code)
        if (!liftable(ins)) return std::nullopt;
    const std::vector<SlotUse> uses = slot_uses(code);  // decoded once for the checks and the lifting
    for (const SlotUse &u : uses) {
        const std::optional<types::Slot> w = u.written();
        for (types::Slot s : u.reads) {
            if (s >= kFirstUnliftedSlot) return std::nullopt;
            if (s >= written.size() || !written[s]) params = std::max<uint32_t>(params, s + 1u);
        }
        if (w) {
            if (*w >= kFirstUnliftedSlot) return std::nullopt;
            if (*w >= written.size()) written.resize(*w + 1u, false);
            written[*w] = true;
        }
    }
    // No float reaches here, so every slot is an integer whatever the
    // parameter count; the kind is I32 or I64.
    const std::optional<ResultKind> kind = straight_line_result_kind(code, uses, params);
    if (!kind || *kind == ResultKind::F64) return std::nullopt;

    FlatIrFunction f;
    f.name = "phase3_ssa_kernel";
    f.ret_type = int_type(*kind == ResultKind::I32 ? 32 : 64);
    f.entry = 0;
    f.next_value = params + static_cast<uint32_t>(code.size());
    for (ValueId p = 0; p < params; ++p) f.params.push_back({p, IrType::i64()});

    // The value each slot last received; slots below P start as parameters.
    std::vector<ValueId> slot_value(std::max<size_t>(written.size(), params));
    for (ValueId p = 0; p < params; ++p) slot_value[p] = p;
    auto value_of = [&](types::Slot s) { return slot_value[s]; };

    FlatBlock block;
    block.id = 0;
    block.instrs.reserve(code.size());
    for (size_t i = 0; i < code.size(); ++i) {
        const Instr &ins = code[i];
        const ValueId id = params + static_cast<ValueId>(i);
        FlatInstr out;
        if (auto *x = ins.as<Instr::LoadI64>()) out.op = IrOp::ConstInt{int_type(64), x->value};
        else if (auto *x = ins.as<Instr::LoadI32>()) out.op = IrOp::ConstInt{int_type(32), x->value};
        else if (auto *x = ins.as<Instr::LoadBool>()) out.op = IrOp::ConstBool{static_cast<uint8_t>(x->value ? 1 : 0)};
        else if (ins.is<Instr::LoadZero>()) out.op = IrOp::ConstInt{int_type(32), 0};
        else if (auto *x = ins.as<Instr::BinOp>()) out.op = IrOp::BinOp{value_of(x->lhs), value_of(x->rhs), x->op};
        else if (auto *x = ins.as<Instr::UnOp>()) out.op = IrOp::UnOp{value_of(x->src), x->op};
        else if (auto *x = ins.as<Instr::Move>()) out.op = IrOp::Copy{value_of(x->src)};
        else if (auto *x = ins.as<Instr::Op12>()) out.op = IrOp::Copy{value_of(x->src)};
        else if (auto *x = ins.as<Instr::Load>()) out.op = IrOp::Copy{value_of(x->addr)};
        else if (auto *x = ins.as<Instr::Store>()) out.op = IrOp::Copy{value_of(x->value)};
        else if (auto *x = ins.as<Instr::Return>()) out.op = IrOp::Return{value_of(x->src)};
        else if (ins.is<Instr::ReturnVoid>()) out.op = IrOp::Return{};
        else out.op = IrOp::Nop{};
        if (const std::optional<types::Slot> w = uses[i].written()) {
            out.result = out.dst = id;
            slot_value[*w] = id;
        }
        block.instrs.push_back(std::move(out));
    }
    f.blocks.push_back(std::move(block));
    return f;
}

types::Result<TranslatedFn, TranslateRefusal> compile_trace_ssa(std::vector<Instr> code, uint16_t param_count) {
    if (std::optional<FlatIrFunction> f = lift_trace(code)) {
        TranslatedFn out = translate_from_ir(*f);
        if (!out.failed()) return out;
        // Neither the emitter nor the lowered list took the function (a long
        // trace overflows the emitter's buffer, and its lowering needs a slot
        // per value, more than 16 bits hold): the trace as given goes the way
        // of one that does not lift, so this road refuses only what the
        // baseline translator refuses.
    }
    types::CompiledFn fn = compile_ops("phase3_ssa_kernel", std::move(code));
    fn.param_count = param_count;
    auto out = translate(fn);
    if (out) note_ssa_road(SsaRoad::Baseline);
    return out;
}

TranslatedFn compile_lifted_trace(std::span<const Instr> code, std::string name) {
    std::optional<FlatIrFunction> f = lift_trace(code);
    if (!f) return TranslatedFn::failure();
    f->name = std::move(name);
    return translate_from_ir(*f);
}

}  // namespace phase3_jit
