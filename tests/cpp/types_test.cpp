#include <gtest/gtest.h>

#include "phase3_jit/translate.hpp"
#include "types/types.hpp"

TEST(Types, RuntimeErrorDebugRendering) {
    types::RuntimeError e;
    e.kind = types::RuntimeError::Kind::IndexOutOfBounds;
    e.index = 5;
    e.len = 4;
    EXPECT_EQ(e.debug(), "IndexOutOfBounds { index: 5, len: 4 }");
    e.kind = types::RuntimeError::Kind::TypeError;
    e.message = "bad \"x\"";
    EXPECT_EQ(e.debug(), "TypeError(\"bad \\\"x\\\"\")");
}

namespace {

using types::Instr;

TEST(Types, RuntimeErrorDebugEveryKind) {
    using K = types::RuntimeError::Kind;
    struct Case {
        K kind;
        std::string message;
        uint64_t index, len;
        uint16_t slot;
        const char *want;
    } cases[] = {
        {K::TypeError, "tab\there", 0, 0, 0, "TypeError(\"tab\\there\")"},
        {K::DivisionByZero, "", 0, 0, 0, "DivisionByZero"},
        {K::IndexOutOfBounds, "", UINT64_MAX, 0, 0, "IndexOutOfBounds { index: 18446744073709551615, len: 0 }"},
        {K::SlotOverflow, "", 0, 0, 300, "SlotOverflow { slot: 300 }"},
        {K::InvalidOperation, "a\\b\n", 0, 0, 0, "InvalidOperation(\"a\\\\b\\n\")"},
        {K::StackOverflow, "", 0, 0, 0, "StackOverflow"},
        {K::Unimplemented, std::string("x\0\x1b'", 4), 0, 0, 0, "Unimplemented(\"x\\0\\u{1b}'\")"},
    };
    for (const auto &c : cases) {
        types::RuntimeError e;
        e.kind = c.kind;
        e.message = c.message;
        e.index = c.index;
        e.len = c.len;
        e.slot = c.slot;
        EXPECT_EQ(e.debug(), c.want);
    }
}

TEST(Types, CloneOwnsItsShapeLists) {
    Instr a = Instr::TensorReduce{1, 0, 2, 0, 10, {4, 5}};
    Instr b = a.clone();
    b.as<Instr::TensorReduce>()->shape[0] = 99;
    b.as<Instr::TensorReduce>()->shape.push_back(6);
    EXPECT_EQ(a.as<Instr::TensorReduce>()->shape, (std::vector<uint64_t>{4, 5}));
    EXPECT_FALSE(a == b);
}

TEST(CompileOps, RegisterCount) {
    struct Case {
        const char *what;
        std::vector<Instr> code;
        uint32_t count;  // highest slot named + 1
    } cases[] = {
        {"empty", {}, 1},
        {"no slot named", {Instr::Jump{0}, Instr::Nop{}, Instr::ReturnVoid{}}, 1},
        {"binop and return", {Instr::BinOp{0, 1, 0, 1}, Instr::Return{0}}, 2},
        {"call counts dst only", {Instr::Call{2, 0, 900, 5}}, 3},
        {"op80 low 16 bits", {Instr::Op80{0xABCD000000000007}}, 8},
        {"carried words are not slots",
         {Instr::TileOp{1, 500, 600, 700}, Instr::Op33{9, 9, 900, 9, 9, 9}, Instr::Op50{800, 800},
          Instr::Op60{800, 1}, Instr::Op61{800}, Instr::Op82{800, 800, 800, 800}},
         1},
        {"constant loads",
         {Instr::LoadI64{1, 99}, Instr::LoadI32{5, 0}, Instr::LoadF64{2, 1e9}, Instr::LoadF32{3, 7.0f},
          Instr::LoadBool{6, true}},
         7},
        {"unop src", {Instr::UnOp{0, 0, 9}}, 10},
        {"move src", {Instr::Move{0, 8}}, 9},
        {"return src", {Instr::Return{17}, Instr::ReturnVoid{}}, 18},
        {"store addr", {Instr::Store{10, 3}}, 11},
        {"store value", {Instr::Store{3, 10}}, 11},
        {"load addr", {Instr::Load{1, 20}}, 21},
        {"jump condition", {Instr::JumpIfTrue{12, 0}, Instr::JumpIfFalse{4, 0}}, 13},
        {"op90", {Instr::Op90{1, 77, 2}}, 78},
        {"op72..74", {Instr::Op72{5, 1000}, Instr::Op73{6, 0}, Instr::Op74{4, 0}}, 7},
        {"op12", {Instr::Op12{0, 0, 14}}, 15},
        {"tensor reduce: src, not axis", {Instr::TensorReduce{4, 0, 9, 100, 3, {200}}}, 10},
        {"tensor matmul: slots, not sizes", {Instr::TensorMatMul{1, 2, 30, 500, 500, 500, 10, 0, 0}}, 31},
        {"tensor binop rhs", {Instr::TensorBinOp{1, 0, 2, 40, 3, {}, {}, {}}}, 41},
        {"matmul lhs", {Instr::MatMul{1, 50, 2}}, 51},
        {"highest admitted slot", {Instr::LoadZero{65534}}, 65535},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        types::CompiledFn fn = phase3_jit::compile_ops("k", c.code);
        EXPECT_EQ(fn.num_regs, c.count);
        EXPECT_EQ(types::slot_count_32(c.code), c.count);
        EXPECT_FALSE(types::names_slot_65535(c.code));
    }
}

TEST(CompileOps, CopiesTheListAndClearsTheRest) {
    std::vector<Instr> code = {Instr::LoadI64{3, 7}, Instr::TensorReduce{0, 0, 1, 0, 3, {2}},
                               Instr::Return{3}};
    types::CompiledFn fn = phase3_jit::compile_ops("p3_kernel", code);
    EXPECT_EQ(fn.name, "p3_kernel");
    EXPECT_TRUE(fn.code == code);
    EXPECT_TRUE(fn.callee_names.empty());
    EXPECT_TRUE(fn.constants.empty());
    EXPECT_EQ(fn.reserved, 0u);
    EXPECT_EQ(fn.param_count, 0);
    EXPECT_EQ(fn.num_regs, 4);
}

// Slot 65535 needs a count of 65536: the list is marked for refusal and the
// 16-bit count never wraps to 0.
TEST(CompileOps, Slot65535IsFlaggedNotWrapped) {
    const std::vector<Instr> cases[] = {
        {Instr::LoadZero{65535}},
        {Instr::Return{0}, Instr::Move{65535, 0}},
        {Instr::Op80{0x1FFFF}},
        {Instr::TensorBinOp{0, 0, 0, 65535, 3, {}, {}, {}}},
    };
    for (const auto &code : cases) {
        EXPECT_TRUE(types::names_slot_65535(code));
        EXPECT_EQ(types::slot_count_32(code), 65536u);
        types::CompiledFn fn = phase3_jit::compile_ops("k", code);
        EXPECT_EQ(fn.num_regs, 65535);
    }
}

}  // namespace
