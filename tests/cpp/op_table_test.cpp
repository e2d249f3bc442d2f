// The operation table (types/op_table.hpp) against sources of its own: every
// kind row against the slot meanings written down from semantics.md
// (support/instr_meaning.hpp), every code row against what the reference
// evaluator computes and refuses, and the road columns against hand-written
// lists and the stencil road's own selection.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "phase3_jit/slot_rules.hpp"
#include "phase3_jit/stencil/stencils.hpp"
#include "support/instr_meaning.hpp"
#include "support/reference_eval.hpp"
#include "support/trace_build.hpp"
#include "types/types.hpp"

namespace {

using types::Instr;
using types::Slot;
namespace ops = types::ops;

// One instruction of every kind, in kind order, its slots all different.
std::vector<Instr> one_of_each_kind() {
    return {
        Instr::LoadI64{11, 5},
        Instr::LoadI32{11, 5},
        Instr::LoadF64{11, 1.5},
        Instr::LoadF32{11, 1.5f},
        Instr::LoadBool{11, true},
        Instr::LoadZero{11},
        Instr::BinOp{11, 0, 12, 13},
        Instr::UnOp{11, 0, 12},
        Instr::Op12{11, 1, 12},
        Instr::Move{11, 12},
        Instr::Store{11, 12},
        Instr::Load{11, 12},
        Instr::Jump{7},
        Instr::JumpIfFalse{12, -3},
        Instr::JumpIfTrue{12, 4},
        Instr::Op33{1, 2, 3, 4, 5, 6},
        Instr::TileOp{0, 1, 2, 3},
        Instr::Op50{1, 2},
        Instr::Op60{1, 2},
        Instr::Op61{1},
        Instr::Op72{11, 5},
        Instr::Op73{11, 5},
        Instr::Op74{11, 5},
        Instr::Op80{0x1234000000000021ull},
        Instr::Call{11, 0, 12, 2},
        Instr::Op82{1, 2, 3, 4},
        Instr::Op90{11, 12, 13},
        Instr::MatMul{11, 12, 13},
        Instr::TensorBinOp{11, 0, 12, 13, 10, {4}, {4}, {4}},
        Instr::TensorReduce{11, 0, 12, 0, 10, {4}},
        Instr::TensorMatMul{11, 12, 13, 2, 2, 2, 10, 0, 0},
        Instr::Return{12},
        Instr::ReturnVoid{},
        Instr::Nop{},
    };
}

std::vector<Slot> counted(const Instr &ins) {
    std::vector<Slot> out;
    types::for_each_counted_slot(ins, [&](Slot s) { out.push_back(s); });
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<Slot> sorted(std::vector<Slot> v) {
    std::sort(v.begin(), v.end());
    return v;
}

std::vector<Slot> engine_reads(const Instr &ins) {
    const phase3_jit::ReadSlots r = phase3_jit::read_slots(ins);
    return {r.begin(), r.end()};
}

// ---- Kinds -------------------------------------------------------------------

TEST(OpTable, KindRowsAgreeWithTheSlotMeanings) {
    const std::vector<Instr> all = one_of_each_kind();
    ASSERT_EQ(all.size(), types::kInstrKindCount);
    for (size_t k = 0; k < all.size(); ++k) {
        const Instr &ins = all[k];
        ASSERT_EQ(ins.kind(), k);
        const tqtest::SlotMeaning m = tqtest::slot_meaning(ins);
        SCOPED_TRACE(types::instr_kind_name(k));
        // The register count counts what the kind names, meaning or not.
        EXPECT_EQ(counted(ins), sorted(m.names));
        // Jumps: the offset, and where control goes.
        EXPECT_EQ(types::jump_offset(ins), m.offset);
        EXPECT_EQ(ops::is_jump(k), m.control == tqtest::SlotMeaning::Control::Jump ||
                                       m.control == tqtest::SlotMeaning::Control::Branch);
        EXPECT_EQ(ops::is_cond_jump(k), m.control == tqtest::SlotMeaning::Control::Branch);
        EXPECT_EQ(ops::ends_function(k), m.control == tqtest::SlotMeaning::Control::End);
        if (!m.meaningful) continue;
        // What it writes and reads, reads in operand order.
        EXPECT_EQ(phase3_jit::written_slot(ins), m.assigns);
        EXPECT_EQ(engine_reads(ins), m.uses);
        EXPECT_EQ(ops::touches_memory(k), m.buffers);
        // Pure: writes a slot, touches nothing else, goes on, and a BinOp
        // only with a code that never stops the run (Add here).
        EXPECT_EQ(ops::is_pure(k, 0), m.assigns && !m.buffers && m.control == tqtest::SlotMeaning::Control::Next);
    }
}

// The kinds semantics.md gives no meaning: what the engine's rules say of them.
TEST(OpTable, KindsWithoutAMeaning) {
    const std::vector<Instr> all = one_of_each_kind();
    for (size_t k : {size_t{types::kOp33}, size_t{types::kOp50}, size_t{types::kOp60}, size_t{types::kOp61},
                     size_t{types::kOp72}, size_t{types::kOp73}, size_t{types::kOp74}, size_t{types::kOp80},
                     size_t{types::kCall}, size_t{types::kOp82}, size_t{types::kOp90}}) {
        SCOPED_TRACE(types::instr_kind_name(k));
        EXPECT_FALSE(tqtest::slot_meaning(all[k]).meaningful);
        EXPECT_FALSE(phase3_jit::written_slot(all[k]));
        EXPECT_TRUE(engine_reads(all[k]).empty());
        EXPECT_EQ(ops::kind_row(k).effect, ops::Effect::Opaque);
        EXPECT_FALSE(ops::admits(k, ops::kRoadFull));
    }
    // MatMul reads its three slots as addresses; TileOp reads the tile base
    // and stride from slots 0 and 1 without naming them.
    EXPECT_EQ(engine_reads(all[types::kMatMul]), (std::vector<Slot>{11, 12, 13}));
    EXPECT_EQ(ops::kind_row(types::kMatMul).effect, ops::Effect::Memory);
    EXPECT_EQ(engine_reads(all[types::kTileOp]), (std::vector<Slot>{0, 1}));
    EXPECT_TRUE(counted(all[types::kTileOp]).empty());
    EXPECT_EQ(ops::kind_row(types::kTileOp).effect, ops::Effect::Tile);
    for (size_t k : {size_t{types::kMatMul}, size_t{types::kTileOp}}) EXPECT_FALSE(phase3_jit::written_slot(all[k]));
}

// Which kinds each road takes: the full path (the kinds the reference
// evaluator does not refuse by kind, MatMul and TileOp among them: they are
// refused later, for their own reasons), the SSA lifting (hand-written: the
// integer slot instructions, returns and Nop) and the stencil road (what its
// selection compiles).
TEST(OpTable, KindRoads) {
    const std::vector<Instr> all = one_of_each_kind();
    const std::vector<size_t> ssa_kinds = {types::kLoadI64, types::kLoadI32, types::kLoadBool, types::kLoadZero,
                                           types::kBinOp,   types::kUnOp,    types::kOp12,     types::kMove,
                                           types::kStore,   types::kLoad,    types::kReturn,   types::kReturnVoid,
                                           types::kNop};
    for (size_t k = 0; k < all.size(); ++k) {
        SCOPED_TRACE(types::instr_kind_name(k));
        // Jumps to the end (offset 0 from the last index) keep every target inside.
        Instr ins = all[k];
        types::set_jump_offset(ins, 0);
        const std::vector<Instr> code = {ins};
        const auto refused = tqtest::refusal_reason(code, 0);
        const bool refused_by_kind = refused && refused->find("is not admitted") != std::string::npos;
        EXPECT_EQ(ops::admits(k, ops::kRoadFull), !refused_by_kind) << refused.value_or("");
        EXPECT_EQ(ops::admits(k, ops::kRoadSsa), std::count(ssa_kinds.begin(), ssa_kinds.end(), k) == 1);
        EXPECT_EQ(ops::admits(k, ops::kRoadStencil), static_cast<bool>(phase3_jit::compile_stencils(code)));
    }
}

// ---- BinOp codes -------------------------------------------------------------

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
const std::vector<std::pair<int64_t, int64_t>> kPairs = {{5, 3}, {-7, 2}, {100, 7}, {int64_t{1} << 40, 3},
                                                         {3, 5}, {0, -1}, {kMin, -1}, {-9, -9}};

std::optional<int64_t> ref(uint8_t op, int64_t a, int64_t b) { return tqtest::reference_int_binop(op, a, b); }

// The reference evaluator's answer for `code` with two float operands
// (LoadF64 or LoadF32 a and b into slots 0 and 1, the operation into 2).
tqtest::EvalResult float_run(uint8_t op, double a, double b, bool f32) {
    std::vector<Instr> code;
    if (f32) code = {Instr::LoadF32{0, static_cast<float>(a)}, Instr::LoadF32{1, static_cast<float>(b)}};
    else code = {Instr::LoadF64{0, a}, Instr::LoadF64{1, b}};
    code.push_back(Instr::BinOp{2, op, 0, 1});
    code.push_back(Instr::Return{2});
    return tqtest::reference_eval(code, {});
}

TEST(OpTable, BinOpRowsAgreeWithTheReference) {
    for (unsigned code = 0; code < 256; ++code) {
        const auto op = static_cast<uint8_t>(code);
        const ops::BinOpRow &row = ops::binop(op);
        SCOPED_TRACE("BinOp code " + std::to_string(code) + " " + row.name);
        // A meaning: the reference computes it on integers.
        const bool defined = ref(op, 5, 3).has_value();
        ASSERT_EQ(ops::binop_defined(op), defined);
        if (!defined) {
            EXPECT_EQ(row.roads, 0);
            continue;
        }
        // Traps: a zero divisor gives no value.
        EXPECT_EQ(ops::binop_traps(op), !ref(op, 7, 0).has_value());
        bool bool_only = true, commutes = true, swaps = row.swapped != ops::kNoCode, negates = row.negated != ops::kNoCode;
        for (auto [a, b] : kPairs) {
            const auto x = ref(op, a, b), y = ref(op, b, a);
            if (!x || !y) continue;
            bool_only = bool_only && (*x == 0 || *x == 1);
            commutes = commutes && *x == *y;
            if (row.swapped != ops::kNoCode) swaps = swaps && ref(row.swapped, b, a) == x;
            if (row.negated != ops::kNoCode) negates = negates && ref(row.negated, a, b) == 1 - *x;
        }
        EXPECT_EQ(ops::binop_gives_bool(op), bool_only);
        EXPECT_EQ(ops::binop_commutes(op, true), commutes);
        EXPECT_EQ(row.swapped != ops::kNoCode, swaps);
        EXPECT_EQ(row.negated != ops::kNoCode, negates);
        // A 32-bit result by nature: the function returning it is I32.
        const std::vector<Instr> returned = {Instr::BinOp{2, op, 0, 1}, Instr::Return{2}};
        EXPECT_EQ(tqtest::result_kind(returned, 2) == tqtest::ResultKind::I32, ops::binop_gives_bool(op));
        // Float meaning: refused on a float operand, or the class it gives.
        const tqtest::EvalResult f64 = float_run(op, 1.5, 2.5, false);
        EXPECT_EQ(ops::binop_lacks_float_meaning(op), f64.status == tqtest::EvalResult::Refused) << f64.why;
        if (ops::binop_lacks_float_meaning(op)) continue;
        const tqtest::EvalResult f32 = float_run(op, 1.5, 2.5, true);
        const bool gives_float = f64.value.tag == types::Value::Tag::F64;
        EXPECT_EQ(row.float_form == ops::Float::Same, gives_float);
        EXPECT_EQ(row.float_form == ops::Float::Bool, !gives_float && f32.value.tag != types::Value::Tag::F64);
        // Commutes on floats too: +0 and -0, a NaN, plain values.
        bool float_commutes = true;
        for (auto [a, b] : {std::pair{0.0, -0.0}, std::pair{1.5, 2.5}, std::pair{std::nan(""), 1.0}})
            float_commutes = float_commutes && tqtest::same_result(float_run(op, a, b, false), float_run(op, b, a, false));
        EXPECT_EQ(ops::binop_commutes(op, false), float_commutes);
    }
}

// Tensor element forms: what the reference evaluator computes element-wise.
TEST(OpTable, BinOpTensorForms) {
    for (uint8_t op = 0; op < types::kBinOpCodeCount; ++op) {
        SCOPED_TRACE("BinOp code " + std::to_string(op));
        for (auto [dtype, form] : {std::pair{uint8_t{3}, ops::kTensorInt}, std::pair{uint8_t{10}, ops::kTensorFloat}}) {
            const std::vector<Instr> code = {Instr::TensorBinOp{0, op, 1, 2, dtype, {4}, {4}, {4}}, Instr::ReturnVoid{}};
            EXPECT_EQ((ops::binop(op).tensor & form) != 0, !tqtest::refusal_reason(code, 0).has_value());
        }
    }
}

// Which codes each road takes: every code with a meaning on the full path
// and in the SSA lifting (integer code), the stencil road what its selection
// compiles.
TEST(OpTable, CodeRoads) {
    for (uint8_t op = 0; op < types::kBinOpCodeCount; ++op) {
        SCOPED_TRACE("BinOp code " + std::to_string(op));
        const bool defined = ref(op, 5, 3).has_value();
        const std::vector<Instr> code = {Instr::BinOp{2, op, 0, 1}, Instr::Return{2}};
        EXPECT_EQ(ops::road_takes(ops::kRoadFull, types::kBinOp, op), defined);
        EXPECT_EQ(ops::road_takes(ops::kRoadSsa, types::kBinOp, op), defined);
        EXPECT_EQ(ops::road_takes(ops::kRoadStencil, types::kBinOp, op), static_cast<bool>(phase3_jit::compile_stencils(code)));
    }
    for (uint8_t op = 0; op < 16; ++op) {
        SCOPED_TRACE("UnOp code " + std::to_string(op));
        const std::vector<Instr> code = {Instr::UnOp{1, op, 0}, Instr::Return{1}};
        EXPECT_EQ(ops::road_takes(ops::kRoadFull, types::kUnOp, op), op < types::kUnOpCodeCount);
        // The SSA road computes integers only: the codes with an integer meaning.
        EXPECT_EQ(ops::road_takes(ops::kRoadSsa, types::kUnOp, op), tqtest::reference_int_unop(op, 5).has_value());
        EXPECT_EQ(ops::road_takes(ops::kRoadStencil, types::kUnOp, op), static_cast<bool>(phase3_jit::compile_stencils(code)));
    }
}

// ---- UnOp codes --------------------------------------------------------------

TEST(OpTable, UnOpRowsAgreeWithTheReference) {
    for (unsigned code = 0; code < 256; ++code) {
        const auto op = static_cast<uint8_t>(code);
        SCOPED_TRACE("UnOp code " + std::to_string(code) + " " + ops::unop(op).name);
        const std::vector<Instr> on_int = {Instr::UnOp{1, op, 0}, Instr::Return{1}};
        const bool defined = !tqtest::refusal_reason(on_int, 1).has_value();
        ASSERT_EQ(ops::unop_defined(op), defined);
        if (!defined) continue;
        // A float function makes an F64 of an integer.
        EXPECT_EQ(ops::is_float_function(op), tqtest::slot_classes(on_int, 1)[1] == tqtest::SlotClass::F64);
        EXPECT_EQ(ops::unop_gives_bool(op), tqtest::result_kind(on_int, 1) == tqtest::ResultKind::I32);
        // On floats: refused, or the operand's class kept.
        for (bool f32 : {false, true}) {
            std::vector<Instr> on_float = {f32 ? Instr(Instr::LoadF32{0, 2.5f}) : Instr(Instr::LoadF64{0, 2.5}),
                                           Instr::UnOp{1, op, 0}, Instr::Return{1}};
            const tqtest::EvalResult r = tqtest::reference_eval(on_float, {});
            EXPECT_EQ(ops::unop_lacks_float_meaning(op), r.status == tqtest::EvalResult::Refused) << r.why;
            if (r.status != tqtest::EvalResult::Refused) {
                EXPECT_EQ(tqtest::slot_classes(on_float, 0)[1], f32 ? tqtest::SlotClass::F32 : tqtest::SlotClass::F64);
            }
        }
    }
}

}  // namespace
