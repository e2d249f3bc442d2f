// The SSA code emitter (translate_ssa): byte forms on hand-made plans
// (expected bytes checked once with objdump), the plan's orders, splits and
// assignment on hand-built functions, phi lowering, refusals, and runs of
// emitted code against the SSA interpreter on named and seeded functions.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>
#include <set>

#include "phase3_jit/exec.hpp"
#include "phase3_jit/ssa/ssa_emit.hpp"
#include "support/hex.hpp"
#include "support/ssa_build.hpp"
#include "support/ssa_gen.hpp"
#include "support/ssa_interp.hpp"
#include "support/trace_gen.hpp"

namespace {

using namespace phase3_jit;
using namespace tqtest::ssa;
using tqtest::format_ssa;
using tqtest::SsaRun;

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr uint8_t kR8 = 8, kR9 = 9, kR10 = 10, kR11 = 11, kR12 = 12, kRbx = 3, kRsi = 6;
constexpr uint8_t kFloorDiv = types::kBinOpFloorDiv;

// ---- Byte forms on hand-made plans ------------------------------------------

// Where a value lives in a hand-made plan.
struct Place {
    ValueId v;
    int reg = -1;   // register number, or -1
    int slot = -1;  // slot index, or -1
};
Place in_reg(ValueId v, uint8_t r) { return {v, r, -1}; }
Place in_slot(ValueId v, int k) { return {v, -1, k}; }

// Emits `f` (blocks in list order) with the given locations, saved
// registers and loop headers; "refused: ..." when the emission refuses.
std::string emitted(const FlatIrFunction &f, const std::vector<Place> &places, uint32_t used_regs = 0,
                    std::set<BlockId> headers = {}, size_t align = 16) {
    SsaPlan p;
    for (size_t i = 0; i < f.blocks.size(); ++i) {
        p.block_map.emplace(f.blocks[i].id, i);
        p.order.push_back(f.blocks[i].id);
    }
    for (const Place &pl : places) {
        if (pl.reg >= 0) p.reg.set(pl.v, static_cast<uint8_t>(pl.reg));
        if (pl.slot >= 0) p.slot.set(pl.v, static_cast<uint32_t>(pl.slot));
    }
    p.used_regs = used_regs;
    p.loop_headers.insert(headers.begin(), headers.end());
    p.slot_counter = static_cast<uint32_t>(f.params.size());
    auto code = emit_ssa(f, p, align);
    if (!code) return std::string("refused: ") + ssa_refusal_message(code.error());
    return tqtest::hex(code->bytes);
}

FlatInstr typed_const(ValueId d, IrType ty, int64_t v) { return def(d, IrOp::ConstInt{std::move(ty), v}); }

TEST(SsaEmit, ByteForms) {
    struct Case {
        const char *what;
        FlatIrFunction f;
        std::vector<Place> places;
        uint32_t used;
        const char *want;
    };
    const uint32_t r12_rbx = 1u << kR12 | 1u << kRbx;
    // Blocks that do not end in a transfer are followed by the return of 0
    // (31 C0, the pops, C3).
    const Case cases[] = {
        {"ConstInt 5 into r8", function(0, {block(0, {cint(0, 5)})}), {in_reg(0, kR8)}, 0,
         "41 C7 C0 05 00 00 00 31 C0 C3"},
        {"ConstInt -1 into rbx", function(0, {block(0, {cint(0, -1)})}), {in_reg(0, kRbx)}, 0,
         "48 C7 C3 FF FF FF FF 31 C0 C3"},
        {"ConstInt 0x7FFFFFFF into rsi", function(0, {block(0, {cint(0, 0x7FFFFFFF)})}), {in_reg(0, kRsi)}, 0,
         "48 C7 C6 FF FF FF 7F 31 C0 C3"},
        {"ConstInt 2^31 into r9", function(0, {block(0, {cint(0, int64_t{1} << 31)})}), {in_reg(0, kR9)}, 0,
         "49 B9 00 00 00 80 00 00 00 00 31 C0 C3"},
        {"ConstInt 5 into slot 2", function(0, {block(0, {cint(0, 5)})}), {in_slot(0, 2)}, 0,
         "B8 05 00 00 00 48 89 87 10 00 00 00 31 C0 C3"},
        {"ConstInt -2 into slot 1", function(0, {block(0, {cint(0, -2)})}), {in_slot(0, 1)}, 0,
         "48 C7 C0 FE FF FF FF 48 89 87 08 00 00 00 31 C0 C3"},
        {"an Int 8 constant keeps its 64-bit value", function(0, {block(0, {typed_const(0, IrType::Int{8, true}, 300)})}),
         {in_reg(0, kR8)}, 0, "41 C7 C0 2C 01 00 00 31 C0 C3"},
        {"ConstBool 1 into r9", function(0, {block(0, {cbool(0, 1)})}), {in_reg(0, kR9)}, 0,
         "45 31 C9 49 FF C1 31 C0 C3"},
        {"ConstBool 0 into rbx", function(0, {block(0, {cbool(0, 0)})}), {in_reg(0, kRbx)}, 0, "40 31 DB 31 C0 C3"},
        {"ConstBool 1 into slot 3", function(0, {block(0, {cbool(0, 1)})}), {in_slot(0, 3)}, 0,
         "B8 01 00 00 00 48 89 87 18 00 00 00 31 C0 C3"},
        {"Nop into r10", function(0, {block(0, {def(0, IrOp::Nop{})})}), {in_reg(0, kR10)}, 0, "45 31 D2 31 C0 C3"},
        {"Nop into slot 3", function(0, {block(0, {def(0, IrOp::Nop{})})}), {in_slot(0, 3)}, 0,
         "31 C0 48 89 87 18 00 00 00 31 C0 C3"},
        {"Undef makes no code", function(0, {block(0, {def(0, IrOp::Undef{})})}), {in_reg(0, kR8)}, 0, "31 C0 C3"},
        {"add, all in registers", function(0, {block(0, {bin(0, Op::Add, 1, 2)})}),
         {in_reg(0, kR8), in_reg(1, kR9), in_reg(2, kR10)}, 0, "4F 8D 04 11 31 C0 C3"},
        {"sub, all in registers", function(0, {block(0, {bin(0, Op::Sub, 1, 2)})}),
         {in_reg(0, kR8), in_reg(1, kR9), in_reg(2, kR10)}, 0, "4C 89 C8 4C 89 D1 48 29 C8 49 89 C0 31 C0 C3"},
        {"sub, lhs in slot 1", function(0, {block(0, {bin(0, Op::Sub, 1, 2)})}),
         {in_reg(0, kRbx), in_slot(1, 1), in_reg(2, kR9)}, 0,
         "48 8B 87 08 00 00 00 4C 89 C9 48 29 C8 48 89 C3 31 C0 C3"},
        {"add, rhs in slot 2, result in slot 4", function(0, {block(0, {bin(0, Op::Add, 1, 2)})}),
         {in_slot(0, 4), in_reg(1, kR8), in_slot(2, 2)}, 0,
         "4C 89 C0 48 8B 8F 10 00 00 00 48 01 C8 48 89 87 20 00 00 00 31 C0 C3"},
        // Shr is sar in every form.
        {"shr, all in registers", function(0, {block(0, {bin(0, Op::Shr, 1, 2)})}),
         {in_reg(0, kR8), in_reg(1, kR9), in_reg(2, kR10)}, 0, "4C 89 C8 4C 89 D1 48 D3 F8 49 89 C0 31 C0 C3"},
        {"shr, lhs in a slot", function(0, {block(0, {bin(0, Op::Shr, 1, 2)})}),
         {in_reg(0, kR8), in_slot(1, 0), in_reg(2, kR10)}, 0,
         "48 8B 87 00 00 00 00 4C 89 D1 48 D3 F8 49 89 C0 31 C0 C3"},
        // The zero-divisor check leaves through the one exit after the last
        // block (here at 0x33: pops, ret); a divisor of -1 skips idiv.
        {"div, all in registers", function(0, {block(0, {bin(0, Op::Div, 1, 2), ret(0)})}),
         {in_reg(0, kR8), in_reg(1, kR9), in_reg(2, kR10)}, 0,
         "4C 89 C8 4C 89 D1 "
         "48 85 C9 75 0D 48 C7 47 F8 01 00 00 00 E9 17 00 00 00 "
         "48 83 F9 FF 75 05 48 F7 D8 EB 05 48 99 48 F7 F9 "
         "49 89 C0 4C 89 C0 C3 C3"},
        {"rem pops r12 at the exit", function(0, {block(0, {bin(0, Op::Rem, 1, 2), ret(0)})}),
         {in_reg(0, kR12), in_reg(1, kR9), in_reg(2, kR10)}, 1u << kR12,
         "49 54 4C 89 C8 4C 89 D1 "
         "48 85 C9 75 0D 48 C7 47 F8 01 00 00 00 E9 1B 00 00 00 "
         "48 83 F9 FF 75 04 31 C0 EB 08 48 99 48 F7 F9 48 89 D0 "
         "49 89 C4 4C 89 E0 41 5C C3 41 5C C3"},
        {"floor division", function(0, {block(0, {bin(0, kFloorDiv, 1, 2), ret(0)})}),
         {in_reg(0, kR8), in_reg(1, kR9), in_reg(2, kR10)}, 0,
         "4C 89 C8 4C 89 D1 "
         "48 85 C9 75 0D 48 C7 47 F8 01 00 00 00 E9 25 00 00 00 "
         "48 83 F9 FF 75 05 48 F7 D8 EB 13 48 99 48 F7 F9 48 85 D2 74 09 48 33 D1 79 04 48 83 E8 01 "
         "49 89 C0 4C 89 C0 C3 C3"},
        {"prologue with r12 and rbx, parameter 0 in r8; return of r9", function(1, {block(0, {ret(1)})}),
         {in_reg(0, kR8), in_reg(1, kR9)}, r12_rbx, "49 54 48 53 4C 8B 87 00 00 00 00 4C 89 C8 5B 41 5C C3"},
        {"a parameter in its own cell is not loaded", function(2, {block(0, {ret(1)})}),
         {in_reg(0, kR8), in_slot(1, 1)}, 0, "4C 8B 87 00 00 00 00 48 8B 87 08 00 00 00 C3"},
        {"return without a value", function(0, {block(0, {ret()})}), {}, 0, "31 C0 C3"},
        {"copy from a slot to a slot", function(0, {block(0, {copy(0, 1)})}), {in_slot(0, 5), in_slot(1, 6)}, 0,
         "48 8B 87 30 00 00 00 48 89 87 28 00 00 00 31 C0 C3"},
        {"copy from a slot to a register", function(0, {block(0, {copy(0, 1)})}), {in_reg(0, kRsi), in_slot(1, 6)},
         0, "48 8B B7 30 00 00 00 31 C0 C3"},
        {"copy within one register", function(0, {block(0, {copy(0, 1)})}), {in_reg(0, kR9), in_reg(1, kR9)}, 0,
         "31 C0 C3"},
        // A self-jump goes back to the first byte after the prologue.
        {"self-loop", function(1, {block(0, {jump(0)})}), {in_reg(0, kR8)}, 0, "4C 8B 87 00 00 00 00 E9 FB FF FF FF"},
        // Branch: cond into rax, test, je else, then-moves, jmp then unless
        // it comes next.
        {"branch with then-moves",
         function(0, {block(0, {branch(1, 1, 2, {3}, {})}), block(2, {ret()}), block(1, {ret(4)}, {4})}),
         {in_reg(1, kR8), in_reg(3, kR9), in_reg(4, kR10)}, 0,
         "4C 89 C0 48 85 C0 0F 84 08 00 00 00 4D 89 CA E9 03 00 00 00 31 C0 C3 4C 89 D0 C3"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(emitted(c.f, c.places, c.used), c.want) << c.what;
    }
}

TEST(SsaEmit, EdgeMoveRules) {
    // Arguments and parameters of an edge need registers.
    const FlatIrFunction jump_slot = function(0, {block(0, {cint(1, 7), jump(1, {1})}), block(1, {ret(2)}, {2})});
    EXPECT_EQ(emitted(jump_slot, {in_slot(1, 3), in_reg(2, kR8)}), "refused: a block argument or parameter without a register");
    EXPECT_EQ(emitted(jump_slot, {in_reg(1, kR9), in_slot(2, 3)}), "refused: a block argument or parameter without a register");
    // Else-edge moves would run on both edges.
    const FlatIrFunction else_moves =
        function(0, {block(0, {cint(1, 1), branch(1, 1, 2, {}, {1})}), block(1, {ret()}), block(2, {ret(2)}, {2})});
    EXPECT_EQ(emitted(else_moves, {in_reg(1, kR8), in_reg(2, kR9)}), "refused: a branch whose else edge needs register moves");
    // ... unless the registers already agree.
    EXPECT_NE(emitted(else_moves, {in_reg(1, kR8), in_reg(2, kR8)}).rfind("refused", 0), 0u);
}

TEST(SsaEmit, LoopHeaderPadding) {
    // Ten 3-byte constants and a jump put the header at position 35.
    std::vector<FlatInstr> entry;
    for (ValueId v = 0; v < 10; ++v) entry.push_back(cbool(v, 0));
    entry.push_back(jump(1));
    const FlatIrFunction f = function(0, {block(0, entry), block(1, {jump(1)})});
    std::vector<Place> places;
    for (ValueId v = 0; v < 10; ++v) places.push_back(in_reg(v, kR9));
    struct Case {
        size_t align;
        size_t pad;
    };
    for (Case c : {Case{32, 29}, Case{16, 13}}) {
        SCOPED_TRACE(c.align);
        const std::string got = emitted(f, places, 0, {1}, c.align);
        const size_t header = 35 + c.pad;
        ASSERT_EQ(got.size(), (header + 5) * 3 - 1);
        // The entry's jump lands on the header, and the header's jump on itself.
        EXPECT_EQ(got.substr(30 * 3, 14), "E9 " + tqtest::hex(std::vector<uint8_t>{static_cast<uint8_t>(c.pad), 0, 0, 0}));
        EXPECT_EQ(got.substr(header * 3), "E9 FB FF FF FF");
    }
}

TEST(SsaEmit, ParallelCopies) {
    struct Case {
        const char *what;
        std::vector<RegMove> moves;
        const char *want;
    };
    const Case cases[] = {
        {"swap", {{kR8, kR9}, {kR9, kR8}}, "4D 87 C8"},
        {"a chain writes the free end first", {{kRbx, kRsi}, {kRsi, kR8}}, "49 89 F0 48 89 DE"},
        {"three-cycle through rax", {{kR8, kR9}, {kR9, kRbx}, {kRbx, kR8}}, "48 89 D8 4C 89 CB 4D 89 C1 49 89 C0"},
        {"identity moves write nothing", {{kR8, kR8}}, ""},
        {"one source, two destinations", {{kR8, kR9}, {kR8, kR10}}, "4D 89 C1 4D 89 C2"},
    };
    for (const Case &c : cases) {
        Emitter e;
        emit_parallel_copies(e, c.moves);
        EXPECT_EQ(tqtest::hex(e.code()), c.want) << c.what;
    }
}

// Parallel copies of random permutations and fan-outs leave every
// destination with its source's old value (simulated on register contents).
TEST(SsaEmit, ParallelCopiesKeepValues) {
    const uint8_t regs[] = {kR8, kR9, kR10, kR11, kR12, kRbx, kRsi};
    tqtest::SplitMix rng(7);
    for (int round = 0; round < 500; ++round) {
        std::vector<RegMove> moves;
        std::vector<uint8_t> dsts(std::begin(regs), std::end(regs));
        for (size_t i = dsts.size(); i > 1; --i) std::swap(dsts[i - 1], dsts[rng.below(i)]);
        const size_t n = 1 + rng.below(7);
        for (size_t i = 0; i < n; ++i) moves.push_back({regs[rng.below(7)], dsts[i]});
        Emitter e;
        emit_parallel_copies(e, moves);
        // Interpret the mov/xchg forms written.
        uint64_t r[16];
        for (int k = 0; k < 16; ++k) r[k] = 100 + k;
        const auto code = e.code();
        for (size_t i = 0; i < code.size(); i += 3) {
            const uint8_t rex = code[i], op = code[i + 1], m = code[i + 2];
            const int reg = ((rex >> 2) & 1) << 3 | ((m >> 3) & 7), rm = (rex & 1) << 3 | (m & 7);
            if (op == 0x89) r[rm] = r[reg];
            else if (op == 0x87) std::swap(r[rm], r[reg]);
            else FAIL() << "unexpected opcode " << int(op);
        }
        for (const RegMove &mv : moves) EXPECT_EQ(r[mv.dst], 100u + mv.src) << "round " << round;
    }
}

// ---- The plan ---------------------------------------------------------------

SsaPlan plan_of(FlatIrFunction &f) {
    auto p = plan_ssa(f);
    EXPECT_TRUE(p) << (p ? "" : ssa_refusal_message(p.error())) << "\n" << format_ssa(f);
    return p ? std::move(*p) : SsaPlan{};
}

TEST(SsaPlan, StraightLineAssignment) {
    FlatIrFunction f = function(0, {block(0, {cint(0, 5), cint(1, 7), bin(2, Op::Add, 0, 1), ret(2)})});
    SsaPlan p = plan_of(f);
    EXPECT_EQ(p.end.at(0), 2u);
    EXPECT_EQ(p.end.at(1), 2u);
    EXPECT_EQ(p.end.at(2), 3u);
    EXPECT_EQ(p.reg.at(0), kR8);
    EXPECT_EQ(p.reg.at(1), kR9);
    EXPECT_EQ(p.reg.at(2), kR10);

    // At value 3's start (3) the registers of values 0 and 1 are free again;
    // they keep r8 and r9 as their registers.
    FlatIrFunction g = function(0, {block(0, {cint(0, 5), cint(1, 7), bin(2, Op::Add, 0, 1), cint(3, 9),
                                              bin(4, Op::Add, 2, 3), ret(4)})});
    SsaPlan q = plan_of(g);
    EXPECT_EQ(q.reg.at(3), kR8);
    EXPECT_EQ(q.reg.at(4), kR9);
    EXPECT_EQ(q.reg.at(0), kR8);
    EXPECT_EQ(q.reg.at(1), kR9);
    EXPECT_EQ(q.reg.at(2), kR10);
    EXPECT_TRUE(q.slot.empty());
}

TEST(SsaPlan, EighthParameterTakesAVictimsRegister) {
    // Each parameter is read once, by an instruction without a destination;
    // parameter 2 first, so its end is the smallest: parameter 7 takes its
    // register, and parameter 2 lives in its own input cell.
    std::vector<FlatInstr> body;
    for (ValueId p : {2, 0, 1, 3, 4, 5, 6, 7}) body.push_back(effect(IrOp::UnOp{p, 0}));
    body.push_back(ret());
    FlatIrFunction f = function(8, {block(0, body)});
    SsaPlan p = plan_of(f);
    const uint8_t want[] = {kR8, kR9, kR10, kR11, kR12, kRbx, kRsi};
    for (ValueId v : {0, 1, 3, 4, 5, 6}) EXPECT_EQ(p.reg.at(v), want[v]) << "parameter " << v;
    EXPECT_EQ(p.reg.at(7), kR10);
    EXPECT_FALSE(p.reg.count(2));
    EXPECT_EQ(p.slot.at(2), 2u);
    EXPECT_EQ(p.slot_counter, 8u);  // no spare cell was taken

    // On equal ends, the first in list order.
    FlatIrFunction g = function(8, {block(0, {effect(IrOp::BinOp{0, 1, 0}), effect(IrOp::BinOp{2, 3, 0}),
                                              effect(IrOp::BinOp{4, 5, 0}), effect(IrOp::BinOp{6, 7, 0}), ret()})});
    SsaPlan q = plan_of(g);
    EXPECT_EQ(q.reg.at(7), kR8);
    EXPECT_EQ(q.slot.at(0), 0u);
}

TEST(SsaPlan, NeverUsedValuesPinTheirRegisters) {
    // Seven unused parameters hold every register: the eighth value has no
    // victim and goes to the first spare cell (after the parameters' cells).
    // (Only a Copy or Move nothing reads goes without a location.)
    FlatIrFunction f = function(7, {block(0, {cint(7, 1), ret(7)})});
    SsaPlan p = plan_of(f);
    EXPECT_EQ(p.slot.at(7), 7u);
    EXPECT_EQ(p.slot_counter, 8u);
    auto code = compile_ssa(f, 16);
    ASSERT_TRUE(code);
    EXPECT_EQ(code->slot_count, 39u);
}

TEST(SsaPlan, UnreadCopiesTakeNoLocationAndNoCode) {
    // What value numbering leaves of repeats: copies whose readers were all
    // pointed at the original. Seven of them would once have held the four
    // free registers to the end and pushed three values with uses into
    // cells; they hold none, so every value with a use keeps a register, and
    // the code is that of the function without them.
    std::vector<FlatInstr> body = {bin(2, Op::Add, 0, 1)};
    for (ValueId v = 3; v < 10; ++v) body.push_back(copy(v, 2));
    body.push_back(bin(10, Op::Mul, 2, 0));
    body.push_back(bin(11, Op::Add, 10, 1));
    body.push_back(ret(11));
    FlatIrFunction f = function(2, {block(0, body)});
    SsaPlan p = plan_of(f);
    for (ValueId v = 3; v < 10; ++v) EXPECT_FALSE(p.reg.count(v) || p.slot.count(v)) << "v" << v;
    for (ValueId v : {0, 1, 2, 10, 11}) EXPECT_TRUE(p.reg.count(v)) << "v" << v;
    EXPECT_TRUE(p.slot.empty());

    std::vector<FlatInstr> bare = {body.front()};
    bare.insert(bare.end(), body.begin() + 8, body.end());
    FlatIrFunction with = function(2, {block(0, body)}), without = function(2, {block(0, bare)});
    auto a = compile_ssa(with, 16), b = compile_ssa(without, 16);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(tqtest::hex(a->bytes), tqtest::hex(b->bytes));
}

TEST(SsaPlan, LiveRangeSplits) {
    auto chain = [](size_t gap) {
        // v1 is read at position 1 and at position 1 + gap.
        std::vector<FlatInstr> ins = {cint(1, 3), bin(2, Op::Add, 1, 0)};
        ValueId v = 2;
        while (ins.size() < 1 + gap) {
            ins.push_back(bin(v + 1, Op::Add, v, 0));
            ++v;
        }
        ins.push_back(bin(v + 1, Op::Add, v, 1));
        ins.push_back(ret(v + 1));
        return function(1, {block(0, ins)});
    };
    struct Case {
        size_t gap;
        std::optional<uint64_t> at;
    };
    for (Case c : {Case{39, 20}, Case{32, std::nullopt}, Case{33, 17}}) {
        SCOPED_TRACE(c.gap);
        FlatIrFunction f = chain(c.gap);
        const FlatIrFunction before = f;
        SsaPlan p = plan_of(f);
        std::vector<SsaSplit> of_v1;
        for (const SsaSplit &s : p.splits)
            if (s.value == 1) of_v1.push_back(s);
        if (!c.at) {
            EXPECT_TRUE(of_v1.empty());
            continue;
        }
        ASSERT_EQ(of_v1.size(), 1u);
        EXPECT_EQ(of_v1[0].position, *c.at);
        const auto &ins = f.blocks[0].instrs;
        const auto *st = ins[*c.at].op.as<IrOp::Store>();
        const auto *ld = ins[*c.at + 1].op.as<IrOp::Load>();
        ASSERT_TRUE(st && ld) << format_ssa(f);
        EXPECT_EQ(st->value, 1u);
        EXPECT_EQ(st->addr, of_v1[0].spill);
        EXPECT_EQ(ld->addr, of_v1[0].spill);
        EXPECT_EQ(ins[*c.at + 1].dst, std::optional<ValueId>(1));
        // The spill id is above every id of the function.
        for (const FlatInstr &i : before.blocks[0].instrs)
            if (i.dst) {
                EXPECT_GT(of_v1[0].spill, *i.dst);
            }
    }
}

TEST(SsaPlan, LoopHeaders) {
    // A self-loop makes no loop header; a jump back from a later block does.
    FlatIrFunction self = function(1, {block(0, {jump(1, {0})}),
                                       block(1, {cint(2, 1), bin(3, Op::Sub, 1, 2), branch(3, 1, 2, {3}, {})}, {1}),
                                       block(2, {ret(0)})});
    SsaPlan p = plan_of(self);
    EXPECT_TRUE(p.loop_headers.empty());

    FlatIrFunction loop = function(1, {block(0, {jump(1, {0})}),
                                       block(1, {cint(2, 0), bin(3, Op::Gt, 1, 2), branch(3, 2, 3)}, {1}),
                                       block(2, {cint(4, 1), bin(5, Op::Sub, 1, 4), jump(1, {5})}),
                                       block(3, {ret(1)})});
    SsaPlan q = plan_of(loop);
    EXPECT_EQ(q.loop_headers, std::unordered_set<BlockId>{1});
}

TEST(SsaPlan, LoopHeaderValuesAreNeverVictims) {
    // Six never-used constants pin six registers; v1 takes the seventh (from
    // parameter 0, the only holder with an end). When v2 needs a register,
    // v1 is the only possible victim: in a loop header it stays and v2 goes
    // to a slot; outside a loop v1 moves to a slot.
    auto f = [](bool loop) {
        std::vector<FlatInstr> entry;
        for (ValueId v = 10; v < 16; ++v) entry.push_back(cint(v, v));
        entry.push_back(jump(1));
        return function(1, {block(0, entry), block(1, {cint(1, 1), bin(2, Op::Lt, 1, 0), branch(2, 2, 3)}),
                            block(2, {loop ? jump(1) : ret(0)}), block(3, {ret(1)})});
    };
    FlatIrFunction with_loop = f(true), without = f(false);
    SsaPlan p = plan_of(with_loop), q = plan_of(without);
    ASSERT_TRUE(p.loop_headers.count(1));
    EXPECT_TRUE(p.reg.count(1));
    EXPECT_TRUE(p.slot.count(2));
    ASSERT_FALSE(q.loop_headers.count(1));
    EXPECT_TRUE(q.slot.count(1));
    EXPECT_TRUE(q.reg.count(2));
}

// ---- Phi lowering -----------------------------------------------------------

// The copies phi lowering puts into block `pred`, as "d<-s" texts.
std::vector<std::string> copies_in(const FlatIrFunction &f, BlockId pred) {
    std::vector<std::string> out;
    for (const FlatBlock &b : f.blocks)
        if (b.id == pred)
            for (const FlatInstr &i : b.instrs)
                if (auto *c = i.op.as<IrOp::Copy>(); c && i.attr == 1)
                    out.push_back(std::to_string(*i.dst) + "<-" + std::to_string(c->src));
    return out;
}

TEST(SsaPlan, PhiLowering) {
    // Block 1 (from 0, then 2 as a loop) carries phis; block 0 passes the
    // parameters, block 2 a chain, a swap or a three-cycle.
    auto loop = [](std::vector<std::pair<ValueId, ValueId>> from_latch) {
        // phis 10, 11, 12 = (from 0: params 0, 1, 2; from 2: the given).
        std::vector<FlatInstr> head;
        std::map<ValueId, ValueId> latch(from_latch.begin(), from_latch.end());
        for (ValueId d : {10, 11, 12}) head.push_back(phi(d, {{0, d - 10}, {2, latch.count(d) ? latch[d] : d}}));
        head.push_back(cint(20, 0));
        head.push_back(bin(21, Op::Lt, 20, 10));
        head.push_back(branch(21, 2, 3));
        return function(3, {block(0, {jump(1)}), block(1, head), block(2, {jump(1)}),
                            block(3, {bin(22, Op::Sub, 10, 11), bin(23, Op::Sub, 22, 12), ret(23)})});
    };
    struct Case {
        const char *what;
        std::vector<std::pair<ValueId, ValueId>> latch;
        std::vector<std::string> want;  // copies in block 2; t is the first free id (24)
    };
    const Case cases[] = {
        {"chain", {{10, 11}, {11, 12}}, {"10<-11", "11<-12"}},
        {"swap", {{10, 11}, {11, 10}}, {"24<-11", "11<-10", "10<-24"}},
        {"three-cycle", {{10, 11}, {11, 12}, {12, 10}}, {"24<-11", "11<-12", "12<-10", "10<-24"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        FlatIrFunction f = loop(c.latch);
        plan_of(f);
        EXPECT_EQ(copies_in(f, 2), c.want) << format_ssa(f);
        // The predecessor of one Jump gets its copies before that jump.
        EXPECT_EQ(copies_in(f, 0), (std::vector<std::string>{"12<-2", "11<-1", "10<-0"}));
        for (const FlatBlock &b : f.blocks) {
            EXPECT_TRUE(b.instrs.back().op.is<IrOp::Jump>() || b.instrs.back().op.is<IrOp::Branch>() ||
                        b.instrs.back().op.is<IrOp::Return>());
            for (const FlatInstr &i : b.instrs) EXPECT_FALSE(i.op.is<IrOp::Phi>());
        }
    }
}

// ---- Refusals ---------------------------------------------------------------

TEST(SsaEmit, Refusals) {
    auto one = [](FlatInstr ins, uint32_t params = 2) {
        return function(params, {block(0, {std::move(ins), ret(0)})});
    };
    auto with_ret = [](IrType t) {
        FlatIrFunction f = function(1, {block(0, {ret(0)})});
        f.ret_type = std::move(t);
        return f;
    };
    struct Case {
        const char *what;
        FlatIrFunction f;
        SsaRefusal want;
    };
    std::vector<Case> cases = {
        {"an undefined value", function(0, {block(0, {ret(7)})}), SsaRefusal::NotWellFormed},
        {"no blocks", function(0, {}), SsaRefusal::NotWellFormed},
        {"a jump to no block", function(0, {block(0, {jump(9)})}), SsaRefusal::NotWellFormed},
        {"a float constant", one(def(5, IrOp::ConstFloat{})), SsaRefusal::FloatArithmetic},
        {"exp", one(un(5, Un::Exp, 0)), SsaRefusal::FloatArithmetic},
        {"sigmoid", one(un(5, Un::Sigmoid, 0)), SsaRefusal::FloatArithmetic},
        {"unary code 12", one(un(5, uint8_t{12}, 0)), SsaRefusal::NoMeaning},
        {"binary code 21", one(bin(5, uint8_t{21}, 0, 1)), SsaRefusal::NoMeaning},
        {"store", one(effect(IrOp::Store{0, 1})), SsaRefusal::CarriedKind},
        {"load", one(def(5, IrOp::Load{IrType::i64(), 0})), SsaRefusal::CarriedKind},
        {"call", one(def(5, IrOp::Call{"f", {0}})), SsaRefusal::CarriedKind},
        {"call alt", one(def(5, IrOp::CallAlt{"f", {0}})), SsaRefusal::CarriedKind},
        {"matmul", one(def(5, IrOp::MatMul{0, 1})), SsaRefusal::CarriedKind},
        {"ext binary", one(def(5, IrOp::ExtBinaryA{0, 1})), SsaRefusal::CarriedKind},
        {"ext named", one(def(5, IrOp::ExtNamed{"x", {}})), SsaRefusal::CarriedKind},
        {"ext typed unary", one(def(5, IrOp::ExtTypedUnaryB{IrType::i64(), 0})), SsaRefusal::CarriedKind},
        {"float result", with_ret(IrType::Float{32}), SsaRefusal::ResultType},
        {"16-bit result", with_ret(IrType::Int{16, true}), SsaRefusal::ResultType},
        {"bool result", with_ret(IrType::Bool{}), SsaRefusal::ResultType},
        {"a phi under a branch",
         function(1, {block(0, {branch(0, 1, 2)}), block(1, {jump(2)}),
                      block(2, {phi(3, {{0, 0}, {1, 0}}), ret(3)})}),
         SsaRefusal::PhiEdge},
        {"a phi missing an input",
         function(1, {block(0, {branch(0, 1, 2)}), block(1, {jump(3)}), block(2, {jump(3)}),
                      block(3, {phi(3, {{1, 0}}), ret(3)})}),
         SsaRefusal::PhiEdge},
        {"a block argument in a slot",
         function(7, {block(0, {cint(7, 1), jump(1, {7})}), block(1, {ret(8)}, {8})}), SsaRefusal::EdgeValueInSlot},
        {"else-edge moves",
         function(1, {block(0, {cint(1, 4), cint(2, 5), branch(0, 1, 1, {1}, {2})}), block(1, {ret(3)}, {3})}),
         SsaRefusal::ElseEdgeMoves},
    };
    {
        // 11000 dependent multiplications: about 143 KB of code.
        std::vector<FlatInstr> ins;
        for (ValueId v = 1; v <= 11000; ++v) ins.push_back(bin(v, Op::Mul, v - 1, v - 1));
        ins.push_back(ret(11000));
        cases.push_back({"code past the buffer", function(1, {block(0, std::move(ins))}), SsaRefusal::CodeTooLarge});
    }
    cases.push_back({"the largest value id in use",
                     function(1, {block(0, {bin(0xFFFFFFFF, Op::Add, 0, 0), ret(0xFFFFFFFF)})}), SsaRefusal::NoFreshIds});
    cases.push_back({"65504 parameters", function(65504, {block(0, {ret()})}), SsaRefusal::TooManySlots});
    for (Case &c : cases) {
        FlatIrFunction f = c.f;
        auto code = compile_ssa(f, 16);
        ASSERT_FALSE(code) << c.what;
        EXPECT_EQ(code.error(), c.want) << c.what << ": " << ssa_refusal_message(code.error());
        FlatIrFunction g = c.f;
        TranslatedFn out;
        translate_ssa(out, g);
        EXPECT_TRUE(out.failed()) << c.what;
    }
    // 65503 parameters still fit.
    FlatIrFunction wide = function(65503, {block(0, {ret(65502)})});
    auto code = compile_ssa(wide, 16);
    ASSERT_TRUE(code);
    EXPECT_EQ(code->slot_count, 65535u);
}

TEST(SsaEmit, ResultRecord) {
    struct Case {
        IrType ty;
        uint8_t i32;
    };
    for (const Case &c : {Case{IrType::Int{64, true}, 0}, Case{IrType::Int{64, false}, 0}, Case{IrType::Int{32, true}, 1}}) {
        FlatIrFunction f = function(3, {block(0, {ret(2)})});
        f.ret_type = c.ty;
        TranslatedFn out;
        translate_ssa(out, f);
        ASSERT_FALSE(out.failed());
        EXPECT_EQ(out.kind, uint64_t{TranslatedFn::Code});
        EXPECT_EQ(out.returns_i32, c.i32);
        EXPECT_EQ(out.returns_f64, 0);
        EXPECT_EQ(out.needs_finalize.load(), 1);
        EXPECT_EQ(out.slot_count, 35u);  // three parameters, no slot in use
        const types::Value args[] = {types::Value::make_i64(1), types::Value::make_i64(2), types::Value::make_i64(-9)};
        auto r = execute(out, args);
        ASSERT_TRUE(r);
        EXPECT_EQ(c.i32 ? int64_t{r->i32} : r->i64, -9);
    }
}

// ---- Runs against the interpreter -------------------------------------------

// Runs `f` through translate_ssa and execute; the same texts as
// tqtest::describe gives for the interpreter ("Ok 42", "DivisionByZero").
struct Outcome {
    bool compiled = false;
    std::string refusal;  // why not, when not compiled
    SsaRun run;
};

Outcome run_emitted(FlatIrFunction f, std::span<const int64_t> args) {
    Outcome o;
    {
        FlatIrFunction g = f;
        auto code = compile_ssa(g, 16);
        if (!code) o.refusal = ssa_refusal_message(code.error());
    }
    TranslatedFn fn;
    translate_ssa(fn, f);
    if (fn.failed()) return o;
    o.compiled = true;
    std::vector<types::Value> vals;
    for (int64_t a : args) vals.push_back(types::Value::make_i64(a));
    auto r = execute(fn, vals);
    if (!r) {
        o.run.status = r.error().kind == types::RuntimeError::Kind::DivisionByZero ? SsaRun::DivisionByZero
                                                                                   : SsaRun::Unsupported;
        o.run.why = r.error().message;
        return o;
    }
    o.run.value = fn.returns_i32 ? int64_t{r->i32} : r->i64;
    return o;
}

void expect_same(const FlatIrFunction &f, std::span<const int64_t> args, bool must_compile, const std::string &what) {
    const SsaRun want = tqtest::ssa_run(f, args);
    const Outcome got = run_emitted(f, args);
    if (must_compile) {
        EXPECT_TRUE(got.compiled) << what << ": " << got.refusal << "\n" << format_ssa(f);
    }
    if (!got.compiled) return;
    std::string a;
    for (int64_t x : args) a += std::to_string(x) + " ";
    EXPECT_TRUE(tqtest::same_run(want, got.run)) << what << ": interpreter " << tqtest::describe(want) << ", code "
                                                 << tqtest::describe(got.run) << "\nargs " << a << "\n"
                                                 << format_ssa(f);
}

TEST(SsaEmitRun, NamedCases) {
    struct Case {
        const char *what;
        FlatIrFunction f;
        std::vector<std::vector<int64_t>> args;
    };
    // Seven never-used constants push every later value into a slot.
    auto pinned = [](std::vector<FlatInstr> tail) {
        std::vector<FlatInstr> ins;
        for (ValueId v = 100; v < 107; ++v) ins.push_back(cint(v, v));
        ins.insert(ins.end(), tail.begin(), tail.end());
        return ins;
    };
    const std::vector<std::vector<int64_t>> div_args = {{kMin, -1}, {7, 0}, {-7, 2}, {7, -2}, {kMin, 1}, {-1, kMin}};
    const Case cases[] = {
        {"division family in registers",
         function(2, {block(0, {bin(2, Op::Div, 0, 1), bin(3, Op::Rem, 0, 1), bin(4, kFloorDiv, 0, 1),
                                bin(5, Op::Mul, 2, 3), bin(6, Op::Add, 5, 4), ret(6)})}),
         div_args},
        {"floor division in slots", function(2, {block(0, pinned({bin(2, kFloorDiv, 0, 1), ret(2)}))}), div_args},
        {"remainder in slots", function(2, {block(0, pinned({bin(2, Op::Rem, 0, 1), ret(2)}))}), div_args},
        {"an unread division by zero still stops the run",
         function(2, {block(0, {bin(2, Op::Div, 0, 1), ret(0)})}), {{5, 0}, {5, 1}}},
        {"shift right in registers", function(2, {block(0, {bin(2, Op::Shr, 0, 1), ret(2)})}),
         {{-8, 1}, {-8, 65}, {kMin, 63}}},
        {"shift right in slots", function(2, {block(0, pinned({bin(2, Op::Shr, 0, 1), ret(2)}))}),
         {{-8, 1}, {-8, 65}, {kMin, 63}}},
        {"narrow constants never narrow",
         function(0, {block(0, {typed_const(0, IrType::Int{8, true}, 127), typed_const(1, IrType::Int{8, true}, 127),
                                bin(2, Op::Add, 0, 1), typed_const(3, IrType::Int{32, true}, 0x7FFFFFFF),
                                bin(4, Op::Mul, 3, 3), bin(5, Op::Add, 4, 2), ret(5)})}),
         {{}}},
        {"unary operations on MIN", function(1, {block(0, {un(1, Un::Neg, 0), un(2, Un::Abs, 0), un(3, Un::Relu, 0),
                                                            un(4, Un::Not, 0), un(5, Un::BitNot, 0),
                                                            bin(6, Op::BitXor, 1, 2), bin(7, Op::BitXor, 6, 3),
                                                            bin(8, Op::Add, 7, 4), bin(9, Op::BitXor, 8, 5), ret(9)})}),
         {{kMin}, {-5}, {0}, {5}}},
        {"a ConstBool byte above 1 keeps its value",
         function(1, {block(0, {cbool(1, 2), bin(2, Op::Add, 1, 0), branch(1, 1, 2)}), block(1, {ret(2)}),
                      block(2, {ret(0)})}),
         {{5}}},
        {"a block without a transfer returns 0", function(1, {block(0, {jump(1)}), block(1, {cint(1, 9)})}), {{4}}},
        {"an early return ends the run", function(1, {block(0, {ret(0), cint(1, 3)})}), {{4}}},
        {"counted loop with block parameters",
         function(1, {block(0, {cint(1, 0), jump(1, {1, 1})}),
                      block(1, {bin(4, Op::Lt, 2, 0), branch(4, 2, 3)}, {2, 3}),
                      block(2, {cint(5, 1), bin(6, Op::Add, 2, 5), bin(7, Op::Add, 3, 2), jump(1, {6, 7})}),
                      block(3, {ret(3)})}),
         {{5}, {0}, {-3}, {40}}},
        {"diamond with then-arguments",
         function(2, {block(0, {bin(2, Op::Lt, 0, 1), cint(3, 10), branch(2, 1, 2, {3}, {})}),
                      block(2, {bin(4, Op::Mul, 0, 1), jump(1, {4})}),
                      block(1, {bin(6, Op::Add, 5, 0), ret(6)}, {5})}),
         {{1, 2}, {2, 1}, {kMin, 0}}},
        {"diamond with a phi",
         function(2, {block(0, {bin(2, Op::Lt, 0, 1), branch(2, 1, 2)}), block(1, {cint(3, 10), jump(3)}),
                      block(2, {bin(4, Op::Sub, 0, 1), jump(3)}),
                      block(3, {phi(5, {{1, 3}, {2, 4}}), bin(6, Op::Add, 5, 1), ret(6)})}),
         {{1, 2}, {9, 1}}},
        // Both loops leave through the then edge, so the outer result is
        // read before the inner loop and does not live across it.
        // d + one reads only a phi and a value from before the loop: had the
        // passes run after phi lowering, d would look defined before the
        // loop (its first copy) and d + one would move out of it (the
        // counter k, a block parameter, keeps the loop finite).
        {"a loop counting through a phi",
         function(1, {block(0, {cint(1, 0), cint(9, 1), jump(1, {1})}),
                      block(1, {phi(2, {{0, 1}, {2, 4}}), bin(3, Op::Lt, 5, 0), branch(3, 2, 3)}, {5}),
                      block(2, {bin(4, Op::Add, 2, 9), bin(6, Op::Add, 5, 9), jump(1, {6})}), block(3, {ret(2)})}),
         {{0}, {1}, {6}}},
        {"nested loop",
         function(2, {block(0, {cint(2, 0), cint(3, 1), jump(1, {2, 2})}),
                      block(1, {bin(6, Op::Ge, 4, 0), branch(6, 5, 2)}, {4, 5}),
                      block(2, {jump(3, {2, 5})}),
                      block(3, {bin(9, Op::Ge, 7, 1), branch(9, 6, 4)}, {7, 8}),
                      block(4, {bin(10, Op::Mul, 4, 7), bin(11, Op::Add, 8, 10), bin(12, Op::Add, 7, 3),
                                jump(3, {12, 11})}),
                      block(6, {bin(13, Op::Add, 4, 3), jump(1, {13, 8})}),
                      block(5, {ret(5)})}),
         {{3, 4}, {0, 5}, {6, 0}, {7, 7}}},
        // p0, c and k live across the loop.
        {"self-loop with values live across it",
         function(1, {block(0, {cint(2, 3), cint(3, 1), cint(4, 0), jump(1, {4, 4})}),
                      block(1, {bin(7, Op::Add, 6, 2), bin(8, Op::Add, 5, 3), bin(9, Op::Lt, 8, 0),
                                branch(9, 1, 2, {8, 7}, {})},
                            {5, 6}),
                      block(2, {bin(10, Op::Mul, 6, 2), bin(11, Op::Add, 10, 0), bin(12, Op::Sub, 11, 3), ret(12)})}),
         {{5}, {0}, {-1}, {9}}},
        {"parallel block arguments (a swap on the back edge)",
         function(1, {block(0, {cint(1, 1), cint(2, 2), cint(3, 0), jump(1, {1, 2, 3})}),
                      block(1, {cint(7, 1), bin(8, Op::Add, 6, 7), bin(9, Op::Lt, 8, 0), branch(9, 2, 3)}, {4, 5, 6}),
                      block(2, {jump(1, {5, 4, 8})}),
                      block(3, {bin(10, Op::Sub, 4, 5), ret(10)})}),
         {{1}, {2}, {5}}},
    };
    for (const Case &c : cases)
        for (const auto &a : c.args) expect_same(c.f, a, true, c.what);
}

// Straight-line functions: 0 to 12 parameters, long enough for splits and
// for more than seven live values, every operation code, narrow constants.
TEST(SsaEmitRun, StraightLineAgreesWithInterpreter) {
    size_t splits = 0, victims = 0, divisions_by_zero = 0, compiled = 0;
    for (uint64_t seed : tqtest::fuzz_seeds(60)) {
        for (uint32_t params = 0; params <= 12; params += 3) {
            tqtest::SsaGenOptions o;
            o.shape = tqtest::SsaShape::Straight;
            o.param_count = params + static_cast<uint32_t>(seed % 3 == 0 && params < 12);
            o.ops_per_block = 10 + seed % 40;
            o.carried_kinds = false;
            o.narrow_int_types = true;
            const FlatIrFunction f = tqtest::random_ssa_function(seed * 13 + params, o);
            FlatIrFunction g = f;
            auto plan = plan_ssa(g);
            ASSERT_TRUE(plan) << ssa_refusal_message(plan.error()) << "\n" << format_ssa(f);
            splits += !plan->splits.empty();
            victims += plan->slot.size();
            for (uint64_t k = 0; k < 3; ++k) {
                const std::vector<int64_t> args = tqtest::random_ssa_args(seed * 7 + k, f.params.size());
                expect_same(f, args, true, "seed " + std::to_string(seed));
                divisions_by_zero += tqtest::ssa_run(f, args).status == SsaRun::DivisionByZero;
                ++compiled;
            }
            if (::testing::Test::HasFailure()) return;
        }
    }
    // The run reached what it is for.
    EXPECT_GT(splits, 0u);
    EXPECT_GT(victims, 0u);
    EXPECT_GT(divisions_by_zero, 0u);
    EXPECT_LT(divisions_by_zero, compiled);
}

// Removes definitions nobody reads (divisions excepted: they may stop the
// run), until none is left: a never-read value pins its register for good.
void drop_dead_values(FlatIrFunction &f) {
    for (bool again = true; again;) {
        again = false;
        std::set<ValueId> read;
        for (const FlatBlock &b : f.blocks)
            for (const FlatInstr &i : b.instrs) {
                for (ValueId v : instr_operand_values(i.op)) read.insert(v);
                if (auto *r = i.op.as<IrOp::Return>(); r && r->value) read.insert(*r->value);
                if (auto *j = i.op.as<IrOp::Jump>()) read.insert(j->args.begin(), j->args.end());
                if (auto *br = i.op.as<IrOp::Branch>()) {
                    read.insert(br->cond);
                    read.insert(br->then_args.begin(), br->then_args.end());
                    read.insert(br->else_args.begin(), br->else_args.end());
                }
                if (auto *p = i.op.as<IrOp::Phi>())
                    for (auto [blk, v] : p->incoming) read.insert(v);
            }
        for (FlatBlock &b : f.blocks)
            again |= std::erase_if(b.instrs, [&](const FlatInstr &i) {
                const auto *x = i.op.as<IrOp::BinOp>();
                const bool traps = x && (x->op == 3 || x->op == 4 || x->op == 20);
                return i.dst && !read.count(*i.dst) && !traps;
            }) > 0;
    }
}
// Every generated shape: what compiles agrees with the interpreter; what
// does not is refused, never miscompiled.
TEST(SsaEmitRun, GeneratedShapesAgreeWithInterpreter) {
    // Never-read values pin their registers for good, so loops compile only
    // when few values live: one parameter, short blocks, dead values gone.
    // Two shapes are refused here and covered by named cases: self-loops
    // leave through their else edge with an argument (moves before the
    // conditional jump), and nested loops carry eight values or more across
    // the inner loop (counters, accumulators, bounds, 0 and 1), so an edge
    // value loses its register.
    for (tqtest::SsaShape shape : tqtest::kSsaShapes) {
        size_t compiled = 0;
        for (uint64_t seed : tqtest::fuzz_seeds(100)) {
            tqtest::SsaGenOptions o;
            o.shape = shape;
            o.param_count = 1;
            o.ops_per_block = 1 + seed % 4;
            o.carried_kinds = false;
            o.narrow_int_types = true;
            FlatIrFunction f = tqtest::random_ssa_function(seed, o);
            drop_dead_values(f);
            for (uint64_t k = 0; k < 3; ++k) {
                const std::vector<int64_t> args = tqtest::random_ssa_args(seed * 5 + k, f.params.size());
                if (!run_emitted(f, args).compiled) break;
                compiled += k == 0;
                expect_same(f, args, false, std::string(tqtest::ssa_shape_name(shape)) + " seed " + std::to_string(seed));
            }
            if (::testing::Test::HasFailure()) return;
        }
        if (shape != tqtest::SsaShape::SelfLoop && shape != tqtest::SsaShape::NestedLoop) {
            EXPECT_GT(compiled, 0u) << tqtest::ssa_shape_name(shape);
        }
    }
}

// With the generator's defaults (the carried kinds, unread values, more
// parameters) most functions are refused; those that compile agree.
TEST(SsaEmitRun, RefusedOrRightOnDefaultFunctions) {
    for (uint64_t seed : tqtest::fuzz_seeds(30)) {
        for (tqtest::SsaShape shape : tqtest::kSsaShapes) {
            const FlatIrFunction f = tqtest::random_ssa_function(seed, {shape, 3, 8});
            const std::vector<int64_t> args = tqtest::random_ssa_args(seed, f.params.size());
            expect_same(f, args, false, std::string(tqtest::ssa_shape_name(shape)) + " seed " + std::to_string(seed));
        }
        if (::testing::Test::HasFailure()) return;
    }
}

// Ids far apart take the hashed side of the value tables.
TEST(SsaEmitRun, SparseValueIds) {
    const ValueId a = 3'000'000'000u, b = 3'000'000'007u, c = 4'000'000'000u;
    const FlatIrFunction f = function(1, {block(0, {cint(a, 40), bin(b, Op::Sub, a, 0), jump(7, {b})}),
                                          block(7, {bin(c + 1, Op::Mul, c, c), ret(c + 1)}, {c})});
    for (int64_t x : {0, 2, -5}) {
        const int64_t args[] = {x};
        expect_same(f, args, true, "sparse ids");
    }
}

}  // namespace
