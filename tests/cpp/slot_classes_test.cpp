// The class analysis itself: its answer does not depend on the order of
// independent instructions, and long traces settle in time linear in the
// trace (a chain that the list holds in the reverse of its flow order).
// The classes each road gives named traces are in entry_value_test.cpp.
#include <gtest/gtest.h>

#include <random>

#include "phase3_jit/slot_classes.hpp"
#include "support/trace_build.hpp"
#include "support/trace_gen.hpp"

namespace {

using namespace tqtest::ins;
using phase3_jit::SlotClass;
using types::Instr;
using Code = std::vector<Instr>;

// Small traces over few slots whose writers disagree: float and integer
// loads, float functions, float-capable and integer-only operations, copies
// and short loops.
Code mixed_trace(uint64_t seed) {
    std::mt19937_64 rng(seed);
    auto pick = [&](uint64_t n) { return static_cast<uint32_t>(rng() % n); };
    auto slot = [&] { return static_cast<types::Slot>(pick(5)); };
    const Op ops[] = {Op::Add, Op::Sub, Op::Mul, Op::Div, Op::Min, Op::Max, Op::Lt, Op::Rem, Op::BitAnd};
    const Un uns[] = {Un::Neg, Un::Abs, Un::Relu, Un::Exp, Un::Sqrt, Un::Sin, Un::Cos, Un::Sigmoid, Un::Not};
    Code code;
    const size_t n = 4 + pick(12);
    while (code.size() < n) {
        switch (pick(9)) {
        case 0: code.push_back(lf32(slot(), 1.5f)); break;
        case 1: code.push_back(lf64(slot(), 2.5)); break;
        case 2: code.push_back(li64(slot(), 3)); break;
        case 3: case 4: code.push_back(bin(ops[pick(std::size(ops))], slot(), slot(), slot())); break;
        case 5: code.push_back(un(uns[pick(std::size(uns))], slot(), slot())); break;
        case 6: code.push_back(mov(slot(), slot())); break;
        case 7:  // a short loop back
            if (!code.empty()) code.push_back(jt(slot(), -1 - static_cast<int32_t>(pick(std::min<size_t>(code.size(), 4)))));
            break;
        default: code.push_back(ret(slot())); break;
        }
    }
    code.push_back(ret(slot()));
    return code;
}

TEST(SlotClasses, IndependentInstructionsInAnyOrder) {
    size_t swaps = 0;
    for (uint64_t seed : tqtest::fuzz_seeds(2000)) {
        const Code code = mixed_trace(seed);
        const auto uses = phase3_jit::slot_uses(code);
        std::vector<uint8_t> target(code.size() + 1, 0);
        for (size_t i = 0; i < uses.size(); ++i)
            if (uses[i].is_jump()) {
                const int64_t t = static_cast<int64_t>(i) + 1 + uses[i].offset;
                if (t >= 0 && t <= static_cast<int64_t>(code.size())) target[static_cast<size_t>(t)] = 1;
            }
        for (uint32_t params : {0u, 2u}) {
            const auto want = phase3_jit::analyze_slot_classes(code, params).classes;
            for (size_t i = 0; i + 1 < code.size(); ++i) {
                const phase3_jit::SlotUse &a = uses[i], &b = uses[i + 1];
                auto touches = [](const phase3_jit::SlotUse &u, const phase3_jit::SlotUse &w) {
                    return w.writes && ((u.writes && u.write == w.write) || u.reads.contains(w.write));
                };
                if (!a.falls_through() || !b.falls_through() || a.is_jump() || b.is_jump() || target[i + 1] ||
                    touches(a, b) || touches(b, a))
                    continue;
                Code swapped = code;
                std::swap(swapped[i], swapped[i + 1]);
                ++swaps;
                ASSERT_EQ(phase3_jit::analyze_slot_classes(swapped, params).classes, want)
                    << "seed " << seed << " params " << params << ": " << i << " and " << i + 1 << " swapped";
            }
        }
    }
    EXPECT_GT(swaps, 1000u);
}

// s1 := 1.5f, then s(k+1) := s(k) + s(k) for k = 1 .. N-1, each step in a
// block of its own, the blocks in the list in the reverse of the order they
// run in: a sweep in list order would learn one step per sweep.
TEST(SlotClasses, ChainsAgainstTheListOrderSettleInLinearTime) {
    constexpr int32_t kSteps = 50000;
    Code code = {lf32(1, 1.5f), jmp(2 * (kSteps - 2))};  // to the block of step 1, the last one
    for (int32_t k = kSteps - 1; k >= 1; --k) {
        code.push_back(bin(Op::Add, static_cast<types::Slot>(k + 1), static_cast<types::Slot>(k),
                           static_cast<types::Slot>(k)));
        // Step k + 1's block is the one before (step N - 1's jumps to the Return).
        code.push_back(k == kSteps - 1 ? jmp(2 * (kSteps - 2)) : jmp(-4));
    }
    code.push_back(ret(static_cast<types::Slot>(kSteps)));
    ASSERT_GT(code.size(), 100000u);
    const auto a = phase3_jit::analyze_slot_classes(code, 0);
    EXPECT_EQ(a.class_of(static_cast<types::Slot>(kSteps)), SlotClass::F32);
    EXPECT_EQ(a.class_of(kSteps / 2), SlotClass::F32);
    EXPECT_EQ(phase3_jit::result_kind(a), phase3_jit::ResultKind::F64);
}

}  // namespace
