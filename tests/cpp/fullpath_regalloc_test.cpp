// Full path register assignment: live-in slots, the no-sharing rule, slots
// that must stay in their cells, the induction pin and move coalescing.
#include <gtest/gtest.h>

#include "phase3_jit/full_path/regalloc.hpp"
#include "phase3_jit/translate.hpp"
#include "support/trace_build.hpp"
#include "support/trace_gen.hpp"

namespace {

using namespace phase3_jit;
using namespace tqtest::ins;
using types::Instr;
using Code = std::vector<Instr>;

struct Assigned {
    RegAlloc ra;
    std::vector<uint8_t> elided;
};

Assigned assign(const Code &code, RegAllocOptions opts = {}, bool pin_loop = false) {
    Assigned a;
    LoopAnalysis loop = analyze_reduction_loop(code);
    if (pin_loop) opts.pin_induction = true;
    opts.num_regs = compile_ops("t", code).num_regs;
    a.ra = assign_registers(code, analyze_slot_classes(code, opts.param_count), loop, opts, a.elided);
    return a;
}

// No register is given to two slots whose intervals overlap.
void expect_no_sharing(const RegAlloc &ra, const std::string &what) {
    for (size_t a = 0; a < ra.intervals.size(); ++a)
        for (size_t b = a + 1; b < ra.intervals.size(); ++b) {
            const SlotLoc la = ra.loc(static_cast<uint16_t>(a)), lb = ra.loc(static_cast<uint16_t>(b));
            if (!la.in_register() || la.kind != lb.kind || la.reg != lb.reg) continue;
            const SlotInterval &x = ra.intervals[a], &y = ra.intervals[b];
            EXPECT_TRUE(x.end < y.start || y.end < x.start)
                << what << ": s" << a << " [" << x.start << "," << x.end << "] and s" << b << " [" << y.start << ","
                << y.end << "] share register " << int(la.reg);
        }
}

TEST(FullPathRegAlloc, LiveInSlotsStartAtEntry) {
    // s1 and s0 are both read before written: both live from 0, each in its
    // own register, both loaded by the prologue.
    Assigned a = assign({un(Un::BitNot, 3, 3), bin(Op::Add, 2, 1, 1), bin(Op::Add, 0, 0, 2), ret(0)});
    EXPECT_TRUE(a.ra.live_in[0]);
    EXPECT_TRUE(a.ra.live_in[1]);
    EXPECT_FALSE(a.ra.live_in[2]);
    EXPECT_NE(a.ra.int_locs[0].reg, a.ra.int_locs[1].reg);
    expect_no_sharing(a.ra, "parameters");

    // Written on one branch only: the other path reads the cell's value.
    Assigned b = assign({jt(0, 1), li64(1, 5), bin(Op::Add, 2, 1, 1), ret(2)});
    EXPECT_TRUE(b.ra.live_in[1]);
    EXPECT_EQ(b.ra.intervals[1].start, 0u);
}

TEST(FullPathRegAlloc, RandomTracesNeverShareARegister) {
    tqtest::TraceGenOptions o;
    o.slot_count = 40;
    o.param_count = 5;
    o.max_len = 120;
    for (uint64_t seed : tqtest::fuzz_seeds(60)) {
        Code code = tqtest::random_trace(seed, o);
        RegAllocOptions opts;
        opts.param_count = o.param_count;
        expect_no_sharing(assign(code, opts).ra, "seed " + std::to_string(seed));
    }
}

// An interval that reaches into a loop lasts to its back edge: no loop has
// its head at or before an interval's end and its back edge after it. Over
// random traces and a chain of loops each reaching into the next, laid out
// in the reverse of the order they run in.
TEST(FullPathRegAlloc, IntervalsReachingIntoALoopLastToItsBackEdge) {
    const auto expect_closed = [](const Code &code, const RegAlloc &ra, const std::string &what) {
        for (size_t i = 0; i < code.size(); ++i) {
            const SlotUse u = slot_uses(std::span(&code[i], 1))[0];
            if (!u.is_jump() || u.offset >= 0) continue;
            const uint64_t head = i + 1 + u.offset;
            for (const SlotInterval &v : ra.intervals)
                if (v.exists() && head <= v.end && v.end < i) {
                    ADD_FAILURE() << what << ": s" << v.slot << " ends at " << v.end << " inside the loop " << head
                                  << ".." << i;
                    return;
                }
        }
    };
    tqtest::TraceGenOptions o;
    o.slot_count = 12;
    o.max_len = 80;
    for (uint64_t seed : tqtest::fuzz_seeds(200)) {
        Code code = tqtest::random_trace(seed, o);
        expect_closed(code, assign(code).ra, "seed " + std::to_string(seed));
    }
    constexpr int32_t kSteps = 3000;
    Code chain = {lf64(1, 1.5), jmp(2 * (kSteps - 2))};
    for (int32_t k = kSteps - 1; k >= 1; --k) {
        chain.push_back(bin(Op::Add, static_cast<types::Slot>(k + 1), static_cast<types::Slot>(k),
                            static_cast<types::Slot>(k)));
        chain.push_back(k == kSteps - 1 ? jmp(2 * (kSteps - 2)) : jmp(-4));
    }
    chain.push_back(ret(static_cast<types::Slot>(kSteps)));
    const RegAlloc ra = assign(chain).ra;
    expect_closed(chain, ra, "reversed chain");
    EXPECT_EQ(ra.intervals[kSteps / 2].end, chain.size() - 2);  // to the last back edge
}

TEST(FullPathRegAlloc, BufferAddressSlotsStayInCells) {
    Code code = {li64(1, 4096), li64(2, 8192), li64(3, 12288),
                 Instr::TensorBinOp{1, 0, 2, 3, 10, {4}, {4}, {4}}, ret(0)};
    Assigned a = assign(code);
    for (uint16_t s : {1, 2, 3}) EXPECT_EQ(a.ra.int_locs[s].kind, SlotLoc::Mem) << "s" << s;
}

TEST(FullPathRegAlloc, PinnedInductionOwnsR12) {
    // Eight live parameters fill the pool past r12 before the loop starts.
    Code code;
    for (uint16_t s = 0; s < 8; ++s) code.push_back(bin(Op::Add, 20, 20, s));
    Code loop = {li64(10, 0), li64(11, 0), li64(12, 1), bin(Op::Lt, 13, 10, 9), jf(13, 3),
                 bin(Op::Add, 11, 11, 8), bin(Op::Add, 10, 10, 12), jmp(-5), bin(Op::Add, 11, 11, 20),
                 bin(Op::Add, 11, 11, 7), ret(11)};
    code.insert(code.end(), loop.begin(), loop.end());
    Assigned a = assign(code, {}, /*pin_loop=*/true);
    ASSERT_TRUE(analyze_reduction_loop(code).reduction_ok);
    EXPECT_EQ(a.ra.int_locs[10].kind, SlotLoc::Gpr);
    EXPECT_EQ(a.ra.int_locs[10].reg, 12);
    for (size_t s = 0; s < a.ra.int_locs.size(); ++s) {
        if (s == 10) continue;
        EXPECT_FALSE(a.ra.int_locs[s].kind == SlotLoc::Gpr && a.ra.int_locs[s].reg == 12) << "s" << s;
    }
}

TEST(FullPathRegAlloc, MoveCoalescing) {
    // s1 dies at the Move that gives birth to s2: s2 takes s1's register.
    Assigned a = assign({li64(1, 5), li64(3, 1), mov(2, 1), bin(Op::Add, 2, 2, 3), ret(2)});
    EXPECT_TRUE(a.elided[2]);
    EXPECT_EQ(a.ra.int_locs[2].reg, a.ra.int_locs[1].reg);
    // s1 read again later: no coalescing.
    Assigned b = assign({li64(1, 5), mov(2, 1), bin(Op::Add, 2, 2, 1), ret(2)});
    EXPECT_FALSE(b.elided[1]);
    // A destination the prologue loads (a parameter, here written by the very
    // first instruction) is not born at the move: sharing the source's
    // register would let the prologue fill it from the destination's cell.
    RegAllocOptions params;
    params.param_count = 3;
    Assigned c = assign({mov(0, 1), ret(0)}, params);
    EXPECT_FALSE(c.elided[0]);
    EXPECT_NE(c.ra.int_locs[0].reg, c.ra.int_locs[1].reg);
    // Without declared parameters slot 0 is born at the move and may take over.
    EXPECT_TRUE(assign({mov(0, 1), ret(0)}).elided[0]);
}

}  // namespace
