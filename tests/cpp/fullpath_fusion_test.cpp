// Full path pair fusion and constant folding: the bytes of each fused shape as
// whole functions, which pairs are offered and which are refused, and the
// multiply-add forms by multiplier.
//
// Expected bytes were written by hand and checked once with objdump
// (-b binary -mi386:x86-64). The accumulator forms (rax op rcx, rax op imm)
// belong to the binary operation emitter and are taken from its entry points
// here (acc_reg, acc_imm); everything around them is the fusion's own.
//
// Register assignment of these small traces: the pool hands out r8, r9, r10,
// r11 in order of interval start; a register comes back when its interval
// has ended before the next one starts.
#include <gtest/gtest.h>

#include <cctype>
#include <initializer_list>
#include <limits>

#include "phase3_jit/full_path/full_emit.hpp"
#include "phase3_jit/full_path/full_path.hpp"
#include "phase3_jit/full_path/loop_analysis.hpp"
#include "phase3_jit/translate.hpp"
#include "support/hex.hpp"
#include "support/trace_build.hpp"

namespace {

using namespace phase3_jit;
using namespace tqtest::ins;
using types::Instr;
using Code = std::vector<Instr>;
using tqtest::hex;

// Joins byte listings with single spaces, skipping empty parts.
std::string cat(std::initializer_list<std::string> parts) {
    std::string s;
    for (const std::string &p : parts) {
        if (p.empty()) continue;
        if (!s.empty()) s += ' ';
        s += p;
    }
    for (char &ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return s;
}

// The accumulator forms, from the binary operation emitter's entry points.
std::string acc_bytes(bool imm, uint8_t op, int64_t v) {
    Emitter e;
    const Code none;
    const RegAlloc ra;
    const SlotAnalysis classes;
    const std::vector<uint8_t> elided;
    EmitCtx c{e, none, {}, ra, classes, elided, {}, {}, {}, {}, ResultKind::I64, {}, {}};
    auto r = imm ? emit_acc_imm(c, op, v) : emit_acc_reg(c, op);
    EXPECT_FALSE(r);
    return hex(e.code());
}
std::string acc_reg(Op op) { return acc_bytes(false, static_cast<uint8_t>(op), 0); }
std::string acc_imm(Op op, int64_t v) { return acc_bytes(true, static_cast<uint8_t>(op), v); }

std::string compiled(const Code &code) {
    // Passes off: these bytes pin fusion, not the rewriting before it.
    PassOptions none;
    none.hoist = none.cse = none.strength = none.constant_ops = none.unroll = none.schedule = none.forward =
        none.dead = false;
    auto r = compile_full_path(compile_ops("t", code), none);
    if (!r) return std::string("refused: ") + full_path_refusal_text(r.error());
    return hex(r->bytes);
}

const std::string kEntry = "E9 00 00 00 00 90 90 90 E9 00 00 00 00";
const std::string kEnd = "31 C0 C3";            // the function end: xor eax, eax; ret
const std::string kRetNop = "C3 0F 1F 40 00";   // a Return's ret and 4-byte nop
const std::string kLoadR8 = "4C 8B 87 00 00 00 00";  // prologue: mov r8, [rdi]
const std::string kLoadR9 = "4C 8B 8F 08 00 00 00";  // prologue: mov r9, [rdi + 8]
const std::string kLoadR10At2 = "4C 8B 97 10 00 00 00";  // prologue: mov r10, [rdi + 16]
// mov rax, rN / mov rcx, rN / mov rN, rax.
const std::string kRaxR8 = "49 8B C0", kRaxR9 = "49 8B C1", kRaxR10 = "49 8B C2";
const std::string kRcxR9 = "49 8B C9", kRcxR10 = "49 8B CA", kRcxR11 = "49 8B CB";
const std::string kR8Rax = "4C 8B C0", kR9Rax = "4C 8B C8", kR10Rax = "4C 8B D0", kR11Rax = "4C 8B D8";
const std::string kRcxRax = "48 89 C1";  // mov rcx, rax

TEST(FullPathFusion, WholeFunctionBytes) {
    struct Case {
        const char *what;
        Code code;
        std::string want;
    };
    const std::vector<Case> cases = {
        // s1 is absorbed as the immediate and, dead after the pair, never written.
        {"constant operand", {li64(1, 5), bin(Op::Add, 2, 0, 1), ret(2)},
         cat({kEntry, kLoadR8, kRaxR8, acc_imm(Op::Add, 5), kR10Rax, kRaxR10, kRetNop, kEnd})},
        // 2^40 is no immediate: the load keeps its handler (and its store);
        // the add then fuses with the return, the known value as operand.
        {"constant operand beyond 32 bits", {li64(1, int64_t{1} << 40), bin(Op::Add, 2, 0, 1), ret(2)},
         cat({kEntry, kLoadR8, "48 B8 00 00 00 00 00 01 00 00", kR9Rax, kRaxR8, acc_imm(Op::Add, int64_t{1} << 40),
              "C3", kEnd})},
        // t = s0 * 4 is dead after the pair: lea rax, [rcx + rax*4].
        {"multiply-add by 4", {li64(1, 4), nop(), bin(Op::Mul, 3, 0, 1), bin(Op::Add, 4, 3, 2), ret(4)},
         cat({kEntry, kLoadR8, kLoadR10At2, "B8 04 00 00 00", kR9Rax, kRaxR8, kRcxR10, "48 8D 04 81", kR9Rax, kRaxR9,
              kRetNop, kEnd})},
        // t is read again by the Sub: shl rax, 2 and t stored in r11 before
        // the add; the Sub then fuses with the Return.
        {"multiply-add keeping its product",
         {li64(1, 4), nop(), bin(Op::Mul, 3, 0, 1), bin(Op::Add, 4, 3, 2), bin(Op::Sub, 5, 4, 3), ret(5)},
         cat({kEntry, kLoadR8, kLoadR10At2, "B8 04 00 00 00", kR9Rax, kRaxR8, "48 C1 E0 02", kR11Rax, kRcxR10,
              acc_reg(Op::Add), kR9Rax, kRaxR9, kRcxR11, acc_reg(Op::Sub), "C3", kEnd})},
        // Both results in registers: no chain through rax. The comparison
        // sets r10 in place (cmp r8, r9; setl; movzx; mov r10, rax), and the
        // square fuses with the Return.
        {"comparison then its square", {bin(Op::Lt, 2, 0, 1), bin(Op::Mul, 3, 2, 2), ret(3)},
         cat({kEntry, kLoadR8, kLoadR9, "4D 39 C8 0F 9C C0 0F B6 C0 4C 8B D0", "49 8B C2 49 8B CA",
              acc_reg(Op::Mul), "C3", kEnd})},
        // mov r10, r8; add r10, r9; then s1 - t fused with the Return.
        {"first result as the right operand of Sub", {bin(Op::Add, 2, 0, 1), bin(Op::Sub, 3, 1, 2), ret(3)},
         cat({kEntry, kLoadR8, kLoadR9, "4D 8B D0 4D 03 D1", "49 8B C1 49 8B CA", acc_reg(Op::Sub), "C3", kEnd})},
        {"operation and store", {bin(Op::Add, 2, 0, 1), store(3, 2), ret(3)},
         cat({kEntry, kLoadR8, kLoadR9, kRaxR8, kRcxR9, acc_reg(Op::Add), kR9Rax, kRaxR9, kRetNop, kEnd})},
        // The Move is coalesced (s3 takes s2's r10): the fused store goes there.
        {"operation and coalesced move", {bin(Op::Add, 2, 0, 1), mov(3, 2), ret(3)},
         cat({kEntry, kLoadR8, kLoadR9, kRaxR8, kRcxR9, acc_reg(Op::Add), kR10Rax, kRaxR10, kRetNop, kEnd})},
        // Return of the result: ret straight after the operation, no nop.
        {"operation and return", {bin(Op::Mul, 2, 0, 1), ret(2)},
         cat({kEntry, kLoadR8, kLoadR9, kRaxR8, kRcxR9, acc_reg(Op::Mul), "C3", kEnd})},
        // LoadBool 0 and JumpIfTrue: never taken, s3 dead: no byte at all.
        {"constant branch not taken", {lbool(3, false), jt(3, 1), li64(0, 7), ret(0)},
         cat({kEntry, kLoadR8, "B8 07 00 00 00", kR8Rax, kRaxR8, kRetNop, kEnd})},
        // Taken: one jmp (patched short over the LoadI64) and nothing else.
        {"constant branch taken", {lzero(3), jf(3, 1), li64(0, 7), ret(0)},
         cat({kEntry, kLoadR8, "EB 0B 90 90 90", "B8 07 00 00 00", kR8Rax, kRaxR8, kRetNop, kEnd})},
        // Taken, and the target reads s3: the constant is written first.
        {"constant branch taken, constant read at the target", {lbool(3, true), jt(3, 1), li64(3, 7), ret(3)},
         cat({kEntry, "B8 01 00 00 00", kR8Rax, "EB 0B 90 90 90", "B8 07 00 00 00", kR8Rax, kRaxR8, kRetNop, kEnd})},
        // The Add is a jump target: the constant is not absorbed; the Add
        // (labels forget s1's value) fuses with the Return instead.
        {"no fusion onto a jump target", {jt(0, 1), li64(1, 5), bin(Op::Add, 2, 0, 1), ret(2)},
         cat({kEntry, kLoadR8, kLoadR9, kRaxR8, "48 85 C0 75 0C 90 90 90 90", "B8 05 00 00 00", kR9Rax, kRaxR8,
              kRcxR9, acc_reg(Op::Add), "C3", kEnd})},
        // 7 - 3 folded; each constant load keeps its store (the Sub reads them).
        {"folded subtraction", {li64(0, 7), li64(1, 3), bin(Op::Sub, 2, 0, 1), ret(2)},
         cat({kEntry, "B8 07 00 00 00", kR8Rax, "B8 03 00 00 00", kR9Rax, "B8 04 00 00 00", kR10Rax, kRaxR10,
              kRetNop, kEnd})},
    };
    for (const Case &c : cases) EXPECT_EQ(compiled(c.code), c.want) << c.what;
}

// Compare-and-branch: the test and the jcc stay in one 16-byte block (nops
// up to the block when the code offset mod 16 is 8 or more); the comparison's
// result is dead on both paths and never stored.
TEST(FullPathFusion, CompareAndBranchOnFlags) {
    // t := a cmp b read on no path: cmp r8, r9 and the jcc of the condition
    // (JumpIfFalse: its negation), short form over the ReturnVoid.
    struct Case {
        Op op;
        bool if_false;
        const char *jcc;
    };
    for (const Case &k : {Case{Op::Lt, true, "7D"}, Case{Op::Lt, false, "7C"}, Case{Op::Le, true, "7F"},
                          Case{Op::Gt, false, "7F"}, Case{Op::Ge, true, "7C"}, Case{Op::Eq, true, "75"},
                          Case{Op::Ne, false, "75"}}) {
        const Code code = {bin(k.op, 2, 0, 1), k.if_false ? jf(2, 1) : jt(2, 1), retv(), ret(0)};
        const std::string jcc = std::string(k.jcc) + " 07 90 90 90 90";
        EXPECT_EQ(compiled(code), cat({kEntry, kLoadR8, kLoadR9, "4D 3B C1", jcc, "31 C0 C3", kRaxR8, kRetNop, kEnd}))
            << static_cast<int>(k.op) << " " << k.if_false;
    }
}

TEST(FullPathFusion, OperationAndBranchLayout) {
    for (bool if_false : {true, false}) {
        const Code code = {bin(Op::Add, 2, 0, 1), if_false ? jf(2, 1) : jt(2, 1), retv(), ret(0)};
        std::string head = cat({kEntry, kLoadR8, kLoadR9, kRaxR8, kRcxR9, acc_reg(Op::Add)});
        const size_t offset = (head.size() + 1) / 3;
        std::string pad;
        if (offset % 16 >= 8)
            for (size_t k = offset; k % 16 != 0; ++k) pad += pad.empty() ? "90" : " 90";
        // jcc over the ReturnVoid (xor eax, eax; ret): short form, 4 nops.
        const std::string jcc = if_false ? "48 85 C0 74 07 90 90 90 90" : "48 85 C0 75 07 90 90 90 90";
        EXPECT_EQ(compiled(code), cat({head, pad, jcc, "31 C0 C3", kRaxR8, kRetNop, kEnd})) << if_false;
    }
}

// ---- Offers ------------------------------------------------------------------------

struct Offered {
    bool applied = false;
    std::string bytes;  // what the offer wrote
};

// Emits instructions 0..i-1 with their own handlers, as the frame would
// without fusion, then offers the pair (i, i + 1); with `fold`, offers
// instruction i to constant folding instead.
Offered offer(const Code &code, size_t i, bool fold = false) {
    const types::CompiledFn fn = compile_ops("t", code);
    const SlotAnalysis classes = analyze_slot_classes(fn.code, fn.param_count);
    const LoopAnalysis loop = analyze_reduction_loop(fn.code);
    RegAllocOptions opts;
    opts.num_regs = static_cast<uint16_t>(fn.num_regs);
    std::vector<uint8_t> elided;
    const RegAlloc ra = assign_registers(fn.code, classes, loop, opts, elided);
    Emitter e;
    const std::vector<SlotUse> uses = slot_uses(fn.code);
    EmitCtx c{e, fn.code, uses, ra, classes, elided, {}, {}, {}, {}, result_kind(classes).value_or(ResultKind::I64),
              {}, {}};
    c.known_consts.resize(size_t{fn.num_regs} + 1);
    c.slot_types.resize(size_t{fn.num_regs} + 1, SlotType::Unknown);
    std::vector<uint8_t> targets(code.size() + 1, 0);
    for (size_t k = 0; k < code.size(); ++k)
        if (auto t = jump_target(code[k], k); t && *t >= 0 && *t <= static_cast<int64_t>(code.size()))
            targets[static_cast<size_t>(*t)] = 1;
    for (size_t k = 0; k < i; ++k) {
        if (targets[k]) c.forget_all();
        auto r = code[k].is<Instr::BinOp>() ? emit_binop(c, k) : emit_scalar(c, k);
        EXPECT_FALSE(r) << "instruction " << k;
    }
    if (targets[i]) c.forget_all();
    const size_t from = e.cursor();
    Offered o;
    if (fold) {
        o.applied = emit_folded_binop(c, i);
    } else {
        auto r = emit_fused_pair(c, i, targets);
        EXPECT_TRUE(r) << "the offer failed";
        o.applied = r && *r == PairFusion::Applied;
    }
    o.bytes = hex(e.code().subspan(from));
    return o;
}

TEST(FullPathFusion, WhichPairsAreFused) {
    struct Case {
        const char *what;
        Code code;
        size_t at;
        bool fused;
    };
    const std::vector<Case> cases = {
        {"constant then Sub by it", {li64(1, 5), bin(Op::Sub, 2, 0, 1), ret(2)}, 0, true},
        {"constant as the left operand of Sub", {li64(1, 5), bin(Op::Sub, 2, 1, 0), ret(2)}, 0, true},
        {"LoadI32 constant", {li32(1, -5), bin(Op::Mul, 2, 0, 1), ret(2)}, 0, true},
        {"largest immediate", {li64(1, INT32_MAX), bin(Op::Add, 2, 0, 1), ret(2)}, 0, true},
        {"smallest immediate", {li64(1, INT32_MIN), bin(Op::Add, 2, 0, 1), ret(2)}, 0, true},
        {"constant just beyond 32 bits", {li64(1, int64_t{INT32_MAX} + 1), bin(Op::Add, 2, 0, 1), ret(2)}, 0, false},
        {"constant just below 32 bits", {li64(1, int64_t{INT32_MIN} - 1), bin(Op::Add, 2, 0, 1), ret(2)}, 0, false},
        {"LoadBool feeding an operation", {lbool(1, true), bin(Op::Add, 2, 0, 1), ret(2)}, 0, false},
        {"constant used twice by the operation", {li64(1, 5), bin(Op::Add, 2, 1, 1), ret(2)}, 0, false},
        {"constant whose operation folds", {li64(0, 7), li64(1, 5), bin(Op::Add, 2, 0, 1), ret(2)}, 1, false},
        {"constant feeding a branch", {li64(1, 5), jf(1, 1), retv(), ret(0)}, 0, true},
        {"constant not feeding the next instruction", {li64(1, 5), bin(Op::Add, 2, 0, 3), ret(2)}, 0, false},
        {"second instruction a forward jump target", {jt(0, 1), li64(1, 5), bin(Op::Add, 2, 0, 1), ret(2)}, 1, false},
        {"second instruction a loop head", {li64(1, 1), bin(Op::Sub, 0, 0, 1), jt(0, -2), ret(0)}, 0, false},
        {"operation chain, both results in registers", {bin(Op::Add, 2, 0, 1), bin(Op::Shl, 3, 2, 0), ret(3)}, 0,
         false},
        {"operation then an operation not reading it", {bin(Op::Add, 2, 0, 1), bin(Op::Add, 3, 0, 1), ret(3)}, 0,
         false},
        {"first operation folds", {li64(0, 2), li64(1, 3), bin(Op::Mul, 2, 0, 1), bin(Op::Add, 3, 2, 2), ret(3)}, 2,
         false},
        {"float first operation", {lf64(0, 1.0), lf64(1, 2.0), bin(Op::Add, 2, 0, 1), ret(2)}, 2, false},
        {"float operand in the second operation",
         {lf64(4, 1.0), nop(), bin(Op::Add, 2, 0, 1), bin(Op::Add, 3, 2, 4), ret(3)}, 2, false},
        {"float result returned", {lf64(4, 1.0), bin(Op::Add, 2, 4, 4), ret(2)}, 1, false},
        {"operation and branch", {bin(Op::Eq, 2, 0, 1), jt(2, 1), retv(), ret(0)}, 0, true},
        {"operation and a branch on another slot", {bin(Op::Eq, 2, 0, 1), jt(0, 1), retv(), ret(0)}, 0, false},
        {"operation and Load of its result", {bin(Op::Max, 2, 0, 1), load(3, 2), ret(3)}, 0, true},
        {"operation and Op12 of its result", {bin(Op::Min, 2, 0, 1), op12(3, 2), ret(3)}, 0, true},
        {"operation and a Return of another slot", {bin(Op::Add, 2, 0, 1), ret(0)}, 0, false},
        {"floor division feeding a Return", {bin(uint8_t{20}, 2, 0, 1), ret(2)}, 0, true},
    };
    for (const Case &c : cases) {
        const Offered o = offer(c.code, c.at);
        EXPECT_EQ(o.applied, c.fused) << c.what;
        if (!o.applied) {
            EXPECT_EQ(o.bytes, "") << c.what << ": a refused offer writes nothing";
        }
    }
}

TEST(FullPathFusion, ConstantFolding) {
    struct Case {
        const char *what;
        Op op;
        int64_t a, b;
        std::string want;  // bytes of the folded instruction, "" when not folded
    };
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    const std::vector<Case> cases = {
        {"7 - 3", Op::Sub, 7, 3, "B8 04 00 00 00"},
        {"negative result", Op::Sub, 3, 7, "48 C7 C0 FC FF FF FF"},
        {"wrapping product", Op::Mul, int64_t{1} << 62, 4, "B8 00 00 00 00"},
        {"64-bit result", Op::Add, int64_t{1} << 40, 1, "48 B8 01 00 00 00 00 01 00 00"},
        {"division truncates", Op::Div, -7, 2, "48 C7 C0 FD FF FF FF"},
        {"MIN / -1", Op::Div, kMin, -1, "48 B8 00 00 00 00 00 00 00 80"},
        {"x rem -1", Op::Rem, kMin, -1, "B8 00 00 00 00"},
        {"remainder takes the dividend's sign", Op::Rem, -7, 2, "48 C7 C0 FF FF FF FF"},
        {"signed comparison", Op::Lt, -1, 0, "B8 01 00 00 00"},
        {"Ge", Op::Ge, 2, 3, "B8 00 00 00 00"},
        {"division by zero is not folded", Op::Div, 7, 0, ""},
        {"remainder by zero is not folded", Op::Rem, 7, 0, ""},
        {"bitwise codes are not folded", Op::BitAnd, 6, 3, ""},
        {"Min is not folded", Op::Min, 6, 3, ""},
    };
    for (const Case &c : cases) {
        // The result is returned, so it is stored (r10) after the fold.
        const Code code = {li64(0, c.a), li64(1, c.b), bin(c.op, 2, 0, 1), ret(2)};
        const Offered o = offer(code, 2, true);
        EXPECT_EQ(o.applied, !c.want.empty()) << c.what;
        if (o.applied) {
            EXPECT_EQ(o.bytes, cat({c.want, kR10Rax})) << c.what;
        }
    }
}

// t := s0 Mul k (k known), e := t Add s2, t dead after the pair.
TEST(FullPathFusion, MultiplyAddByMultiplier) {
    struct Case {
        int64_t k;
        std::string want;  // bytes of the fused pair
    };
    const std::string add_s2 = cat({kRcxR10, acc_reg(Op::Add)});
    const std::vector<Case> cases = {
        {2, cat({kRaxR8, kRcxR10, "48 8D 04 41", kR9Rax})},
        {4, cat({kRaxR8, kRcxR10, "48 8D 04 81", kR9Rax})},
        {8, cat({kRaxR8, kRcxR10, "48 8D 04 C1", kR9Rax})},
        {1, cat({kRaxR8, add_s2, kR9Rax})},
        {16, cat({kRaxR8, "48 C1 E0 04", add_s2, kR9Rax})},
        {3, cat({kRaxR8, "48 69 C0 03 00 00 00", add_s2, kR9Rax})},
        {-1, cat({kRaxR8, "48 69 C0 FF FF FF FF", add_s2, kR9Rax})},
        {INT32_MIN, cat({kRaxR8, "48 69 C0 00 00 00 80", add_s2, kR9Rax})},
        // 0 and a multiplier beyond 32 bits would take the operation chain,
        // which results held in registers do not take.
        {0, ""},
        {int64_t{1} << 31, ""},
    };
    for (const Case &c : cases) {
        for (bool swapped : {false, true}) {
            // The multiplier on either side of the Mul, t on either side of the Add.
            const Code code = {li64(1, c.k), nop(), swapped ? bin(Op::Mul, 3, 1, 0) : bin(Op::Mul, 3, 0, 1),
                               swapped ? bin(Op::Add, 4, 2, 3) : bin(Op::Add, 4, 3, 2), ret(4)};
            const Offered o = offer(code, 2);
            EXPECT_EQ(o.applied, !c.want.empty()) << c.k;
            EXPECT_EQ(o.bytes, c.want) << "multiplier " << c.k << (swapped ? ", operands swapped" : "");
        }
    }
}

}  // namespace
