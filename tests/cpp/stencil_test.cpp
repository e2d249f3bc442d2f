// The stencil table, the stencil road's code bytes, and the slot-class
// analysis that gives every road its result kind.
//
// Expected bytes were checked once against objdump (-b binary -mi386:x86-64),
// not copied from the road's output.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "phase3_jit/slot_classes.hpp"
#include "phase3_jit/stencil/stencils.hpp"
#include "support/hex.hpp"
#include "support/reference_eval.hpp"
#include "support/trace_gen.hpp"

namespace {

using namespace phase3_jit;
using types::Instr;
using I = types::Instr;

using tqtest::hex;

// Hex text with free spacing -> normalised "AA BB" text.
std::string norm(const std::string &t) {
    std::string digits;
    for (char c : t)
        if (c != ' ') digits += c;
    std::string s;
    for (size_t i = 0; i < digits.size(); i += 2) {
        if (i) s += ' ';
        s += digits.substr(i, 2);
    }
    return s;
}

I binop(uint16_t dst, uint8_t op, uint16_t lhs, uint16_t rhs) { return I::BinOp{dst, op, lhs, rhs}; }
I unop(uint16_t dst, uint8_t op, uint16_t src) { return I::UnOp{dst, op, src}; }

// ---- The table -------------------------------------------------------------

TEST(StencilTable, HolesSitOnPlaceholders) {
    // Every hole starts at its placeholder, so a hole offset one byte off (as a
    // displacement at 14 in the 64-bit load would be) is caught here.
    ASSERT_EQ(all_stencils().size(), 27u);
    for (const Stencil &s : all_stencils()) {
        for (const Hole &h : s.holes) {
            const uint8_t *at = s.code.data() + h.offset;
            if (s.key == kStReturn) {
                EXPECT_EQ(std::memcmp(at, "\0\0\0\0", 4), 0) << "stencil " << int(s.key);
                continue;
            }
            static const uint8_t p32[] = {0xCE, 0xFA, 0xED, 0xFE};
            static const uint8_t p64[] = {0xCE, 0xFA, 0xED, 0xFE, 0xBA, 0xDE, 0xFA, 0xCE};
            bool wide = h.kind == HoleKind::Imm64;
            EXPECT_EQ(std::memcmp(at, wide ? p64 : p32, wide ? 8 : 4), 0)
                << "stencil " << int(s.key) << " hole at " << int(h.offset);
        }
    }
    EXPECT_EQ(find_stencil(19), nullptr);
    EXPECT_EQ(find_stencil(kStImm64)->holes[1].offset, 13);
}

// ---- Code bytes ------------------------------------------------------------

struct BytesCase {
    const char *what;
    std::vector<Instr> code;
    const char *bytes;
};

TEST(StencilRoad, GoldenBytes) {
    const BytesCase cases[] = {
        {"add kernel ends in Return: no zeroing exit",
         {binop(0, 0, 0, 1), I::Return{0}},
         "48 8B 87 00000000  48 8B 8F 08000000  48 01 C8  48 89 87 00000000"
         "48 8B 87 00000000 C3  C3"},
        {"empty trace", {}, "31 C0 C3"},
        {"ReturnVoid", {I::ReturnVoid{}}, "31 C0 C3 C3"},
        {"Nop adds nothing but falls through", {I::Nop{}}, "31 C0 C3"},
        {"LoadI64 in i32 range: sign-extending imm32",
         {I::LoadI64{1, -5}, I::Return{1}},
         "48 C7 C0 FBFFFFFF 48 89 87 08000000  48 8B 87 08000000 C3 C3"},
        {"LoadI64 2^40: movabs, displacement at byte 13",
         {I::LoadI64{2, int64_t{1} << 40}, I::Return{2}},
         "48 B8 0000000000010000 48 89 87 10000000  48 8B 87 10000000 C3 C3"},
        {"LoadI32 7: zero-extending", {I::LoadI32{0, 7}}, "B8 07000000 48 89 87 00000000 31 C0 C3"},
        {"LoadI32 -1: sign-extending", {I::LoadI32{0, -1}}, "48 C7 C0 FFFFFFFF 48 89 87 00000000 31 C0 C3"},
        {"LoadBool, LoadZero", {I::LoadBool{3, true}, I::LoadZero{4}},
         "B8 01000000 48 89 87 18000000  48 31 C0 48 89 87 20000000 31 C0 C3"},
        {"logical not", {unop(1, 1, 0)},
         "48 8B 87 00000000 48 85 C0 0F 94 C0 48 0F B6 C0 48 89 87 08000000 31 C0 C3"},
        {"arithmetic shift right", {binop(2, 9, 0, 1)},
         "48 8B 87 00000000 48 8B 8F 08000000 48 D3 F8 48 89 87 10000000 31 C0 C3"},
        {"guarded division",
         {binop(2, 3, 0, 1), I::Return{2}},
         "48 8B 87 00000000 48 8B 8F 08000000 48 85 C9 75 09 48 C7 47 F8 01000000 C3"
         "48 83 F9 FF 75 05 48 F7 D8 EB 05 48 99 48 F7 F9 48 89 87 10000000"
         "48 8B 87 10000000 C3 C3"},
        {"guarded remainder stores rdx",
         {binop(2, 4, 0, 1)},
         "48 8B 87 00000000 48 8B 8F 08000000 48 85 C9 75 09 48 C7 47 F8 01000000 C3"
         "48 83 F9 FF 75 05 48 31 D2 EB 05 48 99 48 F7 F9 48 89 97 10000000 31 C0 C3"},
        {"Op12 copies src to dst", {I::Op12{1, 0, 0}},
         "48 8B 87 00000000 48 89 87 08000000 31 C0 C3"},
        {"Store: slot addr := slot value", {I::Store{5, 1}},
         "48 8B 87 08000000 48 89 87 28000000 31 C0 C3"},
        {"Jump offset 0 goes to the next instruction",
         {I::Jump{0}, I::Return{0}},
         "E9 00000000 48 8B 87 00000000 C3 C3"},
        {"a jump to n lands on the zeroing exit",
         {I::JumpIfTrue{0, 1}, I::Return{0}},
         "48 8B 87 00000000 48 85 C0 0F 85 08000000 48 8B 87 00000000 C3 31 C0 C3"},
        {"backward jump",
         {I::Nop{}, I::Nop{}, I::LoadI32{0, 1}, I::JumpIfFalse{0, -2}, I::ReturnVoid{}},
         "B8 01000000 48 89 87 00000000 48 8B 87 00000000 48 85 C0 0F 84 E4FFFFFF 31 C0 C3 C3"},
    };
    for (const auto &c : cases) {
        auto r = compile_stencils(c.code);
        ASSERT_TRUE(r.ok()) << c.what;
        EXPECT_EQ(hex(r->bytes), norm(c.bytes)) << c.what << "\n  actual: " << hex(r->bytes);
        EXPECT_EQ(r->labels.size(), c.code.size() + 1) << c.what;
    }
}

TEST(StencilRoad, LabelsAndJumpTargets) {
    // JumpIfTrue with offset -2 at index 3 goes back to label 2.
    std::vector<Instr> code = {I::LoadI32{0, 3}, I::Nop{}, binop(0, 1, 0, 1), I::JumpIfTrue{0, -2},
                               I::Return{0}};
    auto r = compile_stencils(code);
    ASSERT_TRUE(r.ok());
    const auto &L = r->labels;
    EXPECT_EQ(L[1], L[2]);  // Nop has no bytes
    const size_t hole = L[3] + 12;
    int32_t rel;
    std::memcpy(&rel, r->bytes.data() + hole, 4);
    EXPECT_EQ(static_cast<int64_t>(hole) + 4 + rel, static_cast<int64_t>(L[2]));
}

TEST(StencilRoad, Refusals) {
    struct Case {
        const char *what;
        std::vector<Instr> code;
        StencilRefusal why;
    };
    std::vector<Case> cases = {
        {"float constant", {I::LoadF64{0, 1.5}, I::Return{0}}, StencilRefusal::FloatCode},
        {"f32 constant behind integer code", {I::LoadI32{0, 1}, I::LoadF32{1, 1.0f}}, StencilRefusal::FloatCode},
        {"ne", {binop(0, 11, 0, 1)}, StencilRefusal::NoStencil},
        {"min", {binop(0, 18, 0, 1)}, StencilRefusal::NoStencil},
        {"floor division", {binop(0, 20, 0, 1)}, StencilRefusal::NoStencil},
        {"bitnot", {unop(0, 2, 0)}, StencilRefusal::NoStencil},
        {"sqrt", {unop(0, 6, 0)}, StencilRefusal::NoStencil},
        {"call", {I::Call{0, 0, 1, 1}}, StencilRefusal::NoStencil},
        {"tensor", {I::TensorReduce{0, 0, 1, 0, 10, {4}}}, StencilRefusal::NoStencil},
        {"jump to n + 1", {I::Jump{1}}, StencilRefusal::JumpOutOfRange},
        {"jump below 0", {I::Nop{}, I::JumpIfFalse{0, -3}}, StencilRefusal::JumpOutOfRange},
    };
    for (const auto &c : cases) {
        auto r = compile_stencils(c.code);
        ASSERT_FALSE(r.ok()) << c.what;
        EXPECT_EQ(r.error(), c.why) << c.what;
    }
    EXPECT_TRUE(compile_stencils(std::vector<Instr>{I::Jump{0}}).ok());  // to n
}

// ---- Result kinds ----------------------------------------------------------

struct KindCase {
    const char *what;
    std::vector<Instr> code;
    std::optional<ResultKind> kind;  // nothing: refused
};

TEST(ResultKind, Table) {
    using K = ResultKind;
    const KindCase cases[] = {
        {"no Return", {}, K::I32},
        {"ReturnVoid only", {I::ReturnVoid{}}, K::I32},
        {"parameter", {I::Return{0}}, K::I64},
        {"never-written slot", {I::LoadI32{0, 1}, I::Return{7}}, K::I64},
        {"add of parameters", {binop(2, 0, 0, 1), I::Return{2}}, K::I64},
        {"LoadI32", {I::LoadI32{0, 5}, I::Return{0}}, K::I32},
        {"LoadI64 small", {I::LoadI64{0, 5}, I::Return{0}}, K::I64},
        {"LoadBool / LoadZero / lt / and / not",
         {I::LoadBool{0, true}, I::LoadZero{1}, binop(2, 12, 0, 1), binop(3, 16, 2, 0), unop(4, 1, 3),
          I::Return{0}, I::Return{1}, I::Return{2}, I::Return{3}, I::Return{4}},
         K::I32},
        {"neg of a LoadI32 is 64-bit", {I::LoadI32{0, 5}, unop(1, 0, 0), I::Return{1}}, K::I64},
        {"bitand of LoadI32s is 64-bit", {I::LoadI32{0, 5}, binop(1, 5, 0, 0), I::Return{1}}, K::I64},
        {"copies carry the property",
         {I::LoadI32{0, 5}, I::Move{1, 0}, I::Store{2, 1}, I::Load{3, 2}, I::Op12{4, 0, 3}, I::Return{4}},
         K::I32},
        {"copy of a parameter", {I::Move{1, 0}, I::Return{1}}, K::I64},
        {"overwritten before the Return", {I::LoadI64{0, 1}, I::LoadI32{0, 2}, I::Return{0}}, K::I32},
        {"one path leaves the slot unwritten",
         {I::JumpIfFalse{0, 1}, I::LoadI32{1, 1}, I::Return{1}}, K::I64},
        {"one path writes a 64-bit constant",
         {I::LoadI32{1, 1}, I::JumpIfFalse{0, 1}, I::LoadI64{1, 1}, I::Return{1}}, K::I64},
        {"one I32 Return and one I64 Return",
         {I::LoadI32{1, 1}, I::JumpIfFalse{0, 1}, I::Return{1}, I::Return{0}}, K::I64},
        {"loop-carried copy of a LoadI32 stays 32-bit",
         {I::LoadI32{0, 0}, I::LoadI32{1, 1}, I::Move{2, 0}, I::Move{0, 2}, I::JumpIfTrue{1, -3},
          I::Return{0}},
         K::I32},
        {"loop increment is 64-bit",
         {I::LoadI32{0, 0}, I::LoadI32{1, 1}, binop(0, 0, 0, 1), I::JumpIfTrue{1, -2}, I::Return{0}},
         K::I64},
        {"a Return no path reaches does not widen the result",
         {I::LoadI32{0, 1}, I::Return{0}, I::Return{5}}, K::I32},
        {"F64 constant", {I::LoadF64{0, 1.5}, I::Return{0}}, K::F64},
        {"F32 constant reads as F64", {I::LoadF32{0, 1.5f}, I::Return{0}}, K::F64},
        {"integer + F64 is F64", {I::LoadF64{1, 1.5}, binop(2, 0, 0, 1), I::Return{2}}, K::F64},
        {"sqrt of an integer is F64", {unop(1, 6, 0), I::Return{1}}, K::F64},
        {"float comparison is a 32-bit integer",
         {I::LoadF64{0, 1.5}, binop(1, 12, 0, 0), I::Return{1}}, K::I32},
        {"float and integer returns are refused",
         {I::LoadF64{0, 1.5}, I::JumpIfFalse{1, 1}, I::Return{0}, I::Return{1}}, std::nullopt},
        {"writers that disagree make an integer slot",
         {I::LoadF64{0, 1.5}, I::JumpIfFalse{1, 1}, I::LoadI64{0, 2}, I::Return{0}}, K::I64},
        {"a float accumulator keeps its class across the loop head",
         {I::LoadF64{0, 0.0}, I::LoadF64{1, 1.0}, I::LoadI32{2, 3}, I::LoadI32{3, 1},
          binop(0, 0, 0, 1), binop(2, 1, 2, 3), I::JumpIfTrue{2, -3}, I::Return{0}},
         K::F64},
        {"class flows through a chain of copies declared out of order",
         {I::Jump{2}, I::Move{2, 1}, I::Return{2}, I::LoadF64{1, 2.0}, I::Jump{-4}}, K::F64},
    };
    for (const auto &c : cases) {
        auto a = analyze_slot_classes(c.code, 2);  // slots 0 and 1 are parameters
        EXPECT_EQ(result_kind(a), c.kind) << c.what;
        EXPECT_EQ(straight_line_result_kind(c.code, slot_uses(c.code), 2), c.kind) << c.what << " (straight-line walk)";
    }
}

TEST(ResultKind, SlotClasses) {
    std::vector<Instr> code = {I::LoadF32{0, 1.0f}, I::LoadF64{1, 2.0}, binop(2, 0, 0, 0),
                               binop(3, 0, 0, 1), I::Move{4, 1}, I::LoadI64{5, 1}, binop(6, 10, 1, 1)};
    auto a = analyze_slot_classes(code, 0);
    using C = SlotClass;
    std::vector<C> want = {C::F32, C::F64, C::F32, C::F64, C::F64, C::Int, C::Int};
    EXPECT_EQ(a.classes, want);
    EXPECT_TRUE(a.has_float());
}

TEST(ResultKind, AgreesWithReferenceOnRandomTraces) {
    // Floats, branches and loops: the engine's analysis and the evaluator's
    // give one kind (or both refuse).
    for (uint64_t seed : tqtest::fuzz_seeds()) {
        for (bool floats : {true, false}) {
            tqtest::TraceGenOptions o;
            o.allow_float = floats;
            auto code = tqtest::random_trace(seed, o);
            auto mine = result_kind(analyze_slot_classes(code, o.param_count));
            auto ref = tqtest::result_kind(code, o.param_count);
            std::optional<ResultKind> want;
            if (ref == tqtest::ResultKind::I32) want = ResultKind::I32;
            if (ref == tqtest::ResultKind::I64) want = ResultKind::I64;
            if (ref == tqtest::ResultKind::F64) want = ResultKind::F64;
            ASSERT_EQ(mine, want) << "seed " << seed << " floats " << floats;
            // The one-walk answer of straight-line integer lists (several
            // Returns included: the code after the first is never entered).
            tqtest::TraceGenOptions straight = o;
            straight.allow_branches = straight.allow_loops = straight.allow_float = false;
            auto line = tqtest::random_trace(seed, straight);
            if (seed % 3 == 0) line.insert(line.begin() + static_cast<std::ptrdiff_t>(seed % line.size()), I::Return{1});
            ASSERT_EQ(straight_line_result_kind(line, slot_uses(line), o.param_count),
                      result_kind(analyze_slot_classes(line, o.param_count)))
                << "seed " << seed;
            auto ref_classes = tqtest::slot_classes(code, o.param_count);
            auto classes = analyze_slot_classes(code, o.param_count).classes;
            for (size_t s = 0; s < std::min(classes.size(), ref_classes.size()); ++s)
                ASSERT_EQ(static_cast<int>(classes[s]), static_cast<int>(ref_classes[s]))
                    << "seed " << seed << " slot " << s;
        }
    }
}

}  // namespace
