// The class analysis itself: its answer does not depend on the order of
// independent instructions, and long traces settle in time linear in the
// trace (a chain that the list holds in the reverse of its flow order).
// The classes each road gives named traces are in entry_value_test.cpp.
#include <gtest/gtest.h>

#include "phase3_jit/slot_classes.hpp"
#include "support/mixed_gen.hpp"
#include "support/trace_build.hpp"
#include "support/trace_gen.hpp"

namespace {

using namespace tqtest::ins;
using phase3_jit::SlotClass;
using types::Instr;
using Code = std::vector<Instr>;

TEST(SlotClasses, IndependentInstructionsInAnyOrder) {
    size_t swaps = 0;
    for (uint64_t seed : tqtest::fuzz_seeds(2000)) {
        const Code code = tqtest::random_mixed_trace(seed).code;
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
