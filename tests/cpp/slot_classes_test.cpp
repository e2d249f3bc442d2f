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

namespace {

// The least set of flagged slots closed under `step` (which flags through
// `flag`), by sweeps until one flags nothing.
template <typename Step> std::vector<uint8_t> least_closed(size_t slots, Step step) {
    std::vector<uint8_t> flags(slots, 0);
    for (bool grew = true; grew;) {
        grew = false;
        step(flags, [&](types::Slot s) {
            if (!flags[s]) flags[s] = 1, grew = true;
        });
    }
    return flags;
}

bool follows_operands(const phase3_jit::SlotUse &u) {
    using types::ops::Float;
    using types::ops::Value;
    switch (types::ops::kind_row(u.kind).value) {
    case Value::ByBinOp: return types::ops::binop(u.op).float_form == Float::Same;
    case Value::ByUnOp: {
        const Float f = types::ops::unop(u.op).float_form;
        return f == Float::Same || f == Float::Function;
    }
    case Value::Copy: return true;
    default: return false;
    }
}

// One more than every slot the rows write or read.
size_t slot_bound(const std::vector<phase3_jit::SlotUse> &uses) {
    size_t bound = 0;
    for (const auto &u : uses) {
        if (u.writes) bound = std::max<size_t>(bound, u.write + size_t{1});
        for (types::Slot s : u.reads) bound = std::max<size_t>(bound, s + size_t{1});
    }
    return bound;
}

// Lists whose writers come after their readers (a chain against the list
// order through a loop), where one forward sweep does not settle the float
// slots.
Code backward_chain(size_t steps) {
    Code code = {jmp(static_cast<int32_t>(steps))};  // to the load at the end
    for (size_t k = steps; k-- > 0;)
        code.push_back(bin(Op::Add, static_cast<types::Slot>(k + 2), static_cast<types::Slot>(k + 1), 0));
    code.push_back(ret(static_cast<types::Slot>(steps + 1)));
    code.push_back(lf64(1, 0.5));
    code.push_back(jmp(-static_cast<int32_t>(steps) - 3));  // back to the chain
    return code;
}

}  // namespace

// maybe_float_slots (forward sweeps, then readers lists) and class_cone are
// the least sets their rules close: a float writer, or a writer whose class
// follows a flagged operand; back from the flagged slots through such writers.
TEST(SlotClasses, FloatSlotsAndTheConeAreTheLeastClosedSets) {
    auto check = [](const Code &code, const std::string &what) {
        const auto uses = phase3_jit::slot_uses(code);
        const size_t slots = slot_bound(uses);
        const auto flagged = [](const std::vector<uint8_t> &f, types::Slot s) { return s < f.size() && f[s]; };
        const std::vector<uint8_t> want_float = least_closed(slots, [&](const auto &flags, auto flag) {
            for (const auto &u : uses) {
                if (!u.writes) continue;
                const auto v = types::ops::kind_row(u.kind).value;
                const bool makes = v == types::ops::Value::F64 || v == types::ops::Value::F32 ||
                                   (v == types::ops::Value::ByUnOp && types::ops::is_float_function(u.op));
                if (makes || (follows_operands(u) && std::any_of(u.reads.begin(), u.reads.end(), [&](types::Slot s) {
                                  return flagged(flags, s);
                              })))
                    flag(u.write);
            }
        });
        const std::vector<uint8_t> got_float = phase3_jit::maybe_float_slots(uses);
        const bool any = std::any_of(want_float.begin(), want_float.end(), [](uint8_t f) { return f != 0; });
        for (size_t s = 0; s < slots; ++s)
            ASSERT_EQ(flagged(got_float, static_cast<types::Slot>(s)), bool(want_float[s])) << what << ": s" << s;
        if (!any) {
            EXPECT_TRUE(got_float.empty()) << what;
            return;
        }
        const std::vector<uint8_t> want_cone = least_closed(slots, [&](const auto &flags, auto flag) {
            for (size_t s = 0; s < slots; ++s)
                if (want_float[s]) flag(static_cast<types::Slot>(s));
            for (const auto &u : uses)
                if (u.writes && flags[u.write] && follows_operands(u))
                    for (types::Slot s : u.reads) flag(s);
        });
        const std::vector<uint8_t> got_cone = phase3_jit::class_cone(uses, got_float);
        for (size_t s = 0; s < slots; ++s)
            ASSERT_EQ(flagged(got_cone, static_cast<types::Slot>(s)), bool(want_cone[s])) << what << ": s" << s;
    };
    for (size_t steps : {1, 2, 5, 40}) check(backward_chain(steps), "backward chain " + std::to_string(steps));
    for (uint64_t seed : tqtest::fuzz_seeds(2000))
        check(tqtest::random_mixed_trace(seed).code, "mixed seed " + std::to_string(seed));
    tqtest::TraceGenOptions o;
    o.allow_float = true;
    for (uint64_t seed : tqtest::fuzz_seeds(500)) check(tqtest::random_trace(seed, o), "seed " + std::to_string(seed));
}

// The classes-only entry and the analyses that count their writers from a
// block liveness made elsewhere give the full analysis's classes and reads,
// unreached code (writers in it too) included.
TEST(SlotClasses, ClassesOnlyAndABorrowedLivenessGiveTheFullAnswer) {
    auto check = [](const Code &code, const std::string &what) {
        const auto uses = phase3_jit::slot_uses(code);
        const phase3_jit::Liveness live(uses, slot_bound(uses));
        for (uint32_t params : {0u, 1u, 2u}) {
            const auto want = phase3_jit::analyze_slot_classes(uses, params);
            const auto only = phase3_jit::slot_classes_only(uses, params);
            const auto borrowed_only = phase3_jit::slot_classes_only(uses, params, &live);
            const auto borrowed = phase3_jit::analyze_slot_classes(uses, params, 0, &live);
            ASSERT_EQ(only.classes, want.classes) << what;
            ASSERT_EQ(only.read, want.read) << what;
            ASSERT_EQ(borrowed_only.classes, want.classes) << what;
            ASSERT_EQ(borrowed_only.read, want.read) << what;
            ASSERT_EQ(borrowed.classes, want.classes) << what;
            ASSERT_EQ(borrowed.entry_read, want.entry_read) << what;
            ASSERT_EQ(phase3_jit::result_kind(borrowed), phase3_jit::result_kind(want)) << what;
        }
    };
    // Writers after a Return (unreached), one of them reaching a read.
    check({lf64(1, 0.5), ret(1), li64(1, 3), jmp(-3)}, "unreached writer into reached code");
    check({li64(1, 3), ret(1), lf64(1, 0.5), ret(1)}, "unreached writer and reader");
    for (uint64_t seed : tqtest::fuzz_seeds(2000))
        check(tqtest::random_mixed_trace(seed).code, "mixed seed " + std::to_string(seed));
}
