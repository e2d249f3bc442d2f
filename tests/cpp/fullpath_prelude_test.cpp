// Full path reduction prelude: which loops take it, and that loops taking it
// compute exactly what the reference evaluator computes (trip counts 0..40,
// INT64 edges, wrapping sums, many live registers, generated loop families).
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "phase3_jit/codegen/cpu_features.hpp"
#include "phase3_jit/full_path/full_path.hpp"
#include "phase3_jit/full_path/reduction_prelude.hpp"
#include "phase3_jit/translate.hpp"
#include "support/full_path_run.hpp"
#include "support/reference_eval.hpp"
#include "support/trace_build.hpp"
#include "support/trace_gen.hpp"

namespace {

using namespace phase3_jit;
using namespace tqtest::ins;
using types::Instr;
using types::Value;
using Code = std::vector<Instr>;

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
uint64_t u(int64_t v) { return static_cast<uint64_t>(v); }

std::optional<ReductionPrelude> plan(const Code &code) {
    return plan_reduction_prelude(code, analyze_slot_classes(code, 0), analyze_reduction_loop(code));
}

using tqtest::run_full;
using tqtest::run_ref;

// The compiled code holds the prelude: r14 pushed in the prologue and a
// vzeroupper besides the one of the function end.
bool has_prelude(const Code &code) {
    auto out = compile_full_path(compile_ops("t", code));
    if (!out) return false;
    const auto &b = out->bytes;
    size_t vz = 0;
    for (size_t k = 0; k + 2 < b.size(); ++k) vz += b[k] == 0xC5 && b[k + 1] == 0xF8 && b[k + 2] == 0x77;
    static constexpr uint8_t kPushR14[] = {0x41, 0x56};
    const auto prologue_end = b.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(b.size(), 24));
    const bool r14 = std::search(b.begin(), prologue_end, std::begin(kPushR14), std::end(kPushR14)) != prologue_end;
    return vz >= 2 && r14;
}

#define REQUIRE_AVX2() \
    if (!CPU_FEATURES->avx2) GTEST_SKIP() << "host without AVX2: the reduction prelude is never emitted"

// Slots: n s0, x s1, y s2, z s3, w s4 (parameters); i s10, one s13, c s14,
// accumulators s11, s12, s15, s16, s17; temporaries s20.. .
// i = start (s5); acc* = 0; one = 1;
// head: c = i Lt n; JumpIfFalse c -> exit; <body>; i += one; Jump head;
// exit: return the sum of the accumulators and i.
struct LoopShape {
    Code body = {bin(Op::Add, 11, 11, 1)};
    Code cond = {bin(Op::Lt, 14, 10, 0)};
    bool exit_if_true = false;  // JumpIfTrue c -> exit instead of JumpIfFalse
    Code step = {bin(Op::Add, 10, 10, 13)};
    Code before = {};           // after the constant loads, before the head
};

Code counted(const LoopShape &s) {
    Code c = {mov(10, 5), lzero(11), lzero(12), lzero(15), lzero(16), lzero(17), li64(13, 1)};
    c.insert(c.end(), s.before.begin(), s.before.end());
    const size_t head = c.size();
    c.insert(c.end(), s.cond.begin(), s.cond.end());
    const size_t exit_jump = c.size();
    c.push_back(jf(14, 0));
    c.insert(c.end(), s.body.begin(), s.body.end());
    c.insert(c.end(), s.step.begin(), s.step.end());
    c.push_back(jmp(static_cast<int32_t>(head) - static_cast<int32_t>(c.size()) - 1));
    const int32_t off = static_cast<int32_t>(c.size() - exit_jump - 1);
    c[exit_jump] = s.exit_if_true ? jt(14, off) : jf(14, off);
    for (uint16_t a : {12, 15, 16, 17}) c.push_back(bin(Op::Add, 11, 11, a));
    c.push_back(bin(Op::Add, 11, 11, 10));
    c.push_back(ret(11));
    return c;
}

// ---- Which loops take the prelude -----------------------------------------------

TEST(FullPathPrelude, ConditionsTable) {
    struct Case {
        const char *what;
        Code code;
        bool want;
    };
    auto with_body = [](Code body) {
        LoopShape s;
        s.body = std::move(body);
        return counted(s);
    };
    LoopShape down;  // i from start down to n (exclusive): c = n Lt i; i -= one
    down.cond = {bin(Op::Lt, 14, 0, 10)};
    down.step = {bin(Op::Sub, 10, 10, 13)};
    LoopShape le;
    le.cond = {bin(Op::Le, 14, 10, 0)};
    LoopShape step3;
    step3.before = {li64(13, 3)};
    LoopShape wrong_sense;  // exits while i < n: runs while i >= n, counting up
    wrong_sense.exit_if_true = true;
    LoopShape wrong_direction = down;  // c = i Lt n while counting down
    wrong_direction.cond = {bin(Op::Lt, 14, 10, 0)};
    LoopShape unknown_step;  // the step is a parameter
    unknown_step.step = {bin(Op::Add, 10, 10, 2)};
    LoopShape cond_after_step;  // the test reads i + one, computed before it
    cond_after_step.cond = {bin(Op::Add, 20, 10, 13), bin(Op::Lt, 14, 20, 0)};
    LoopShape bound_in_body;  // the bound is recomputed each iteration from an invariant: still exact
    bound_in_body.cond = {bin(Op::Sub, 21, 0, 13), bin(Op::Le, 14, 10, 21)};

    // Do-while: head: acc += x; i += one; c = i Lt n; JumpIfTrue c -> head.
    Code do_while = {mov(10, 5), lzero(11), li64(13, 1), bin(Op::Add, 11, 11, 1), bin(Op::Add, 10, 10, 13),
                     bin(Op::Lt, 14, 10, 0), jt(14, -4), ret(11)};
    Code do_while_false = {mov(10, 5), lzero(11), li64(13, 1), bin(Op::Add, 11, 11, 1), bin(Op::Add, 10, 10, 13),
                           bin(Op::Lt, 14, 0, 10), jf(14, -4), ret(11)};
    // The same with i Ge n: the loop analysis finds no bound in a Ge (or Gt) test.
    Code do_while_ge = do_while_false;
    do_while_ge[5] = bin(Op::Ge, 14, 10, 0);
    // Float accumulator: the loop reads a float slot.
    Code float_acc = {lf64(11, 0.0), lf64(1, 1.5), mov(10, 5), li64(13, 1), bin(Op::Lt, 14, 10, 0), jf(14, 3),
                      bin(Op::Add, 11, 11, 1), bin(Op::Add, 10, 10, 13), jmp(-5), ret(11)};

    const std::vector<Case> cases = {
        {"sum of an invariant operand", with_body({bin(Op::Add, 11, 11, 1)}), true},
        {"operand on the left", with_body({bin(Op::Add, 11, 1, 11)}), true},
        {"difference", with_body({bin(Op::Sub, 11, 11, 1)}), true},
        {"four accumulators, add and sub",
         with_body({bin(Op::Add, 11, 11, 1), bin(Op::Sub, 12, 12, 2), bin(Op::Add, 15, 15, 3), bin(Op::Sub, 16, 16, 4)}),
         true},
        {"memory form (Load, Add, Store)", with_body({load(20, 11), bin(Op::Add, 21, 20, 1), store(11, 21)}), true},
        {"counting down with n Lt i", counted(down), true},
        {"Le bound", counted(le), true},
        {"step 3", counted(step3), true},
        {"test after the increment", counted(cond_after_step), true},
        {"bound derived from an invariant in the body", counted(bound_in_body), true},
        {"do-while with a conditional back edge", do_while, true},
        {"do-while, JumpIfFalse on n Lt i", do_while_false, true},
        {"do-while, JumpIfFalse on i Ge n (no bound known)", do_while_ge, false},
        {"float accumulator", float_acc, false},
        {"Mul", with_body({bin(Op::Mul, 11, 11, 1)}), false},
        {"operand written in the body", with_body({bin(Op::Add, 11, 11, 1), bin(Op::Add, 1, 1, 13)}), false},
        {"operand derived from the induction variable", with_body({bin(Op::Add, 20, 10, 1), bin(Op::Add, 11, 11, 20)}),
         false},
        {"other loop-carried state", with_body({bin(Op::Add, 11, 11, 1), bin(Op::Shl, 12, 12, 13)}), false},
        {"five accumulators",
         with_body({bin(Op::Add, 11, 11, 1), bin(Op::Add, 12, 12, 2), bin(Op::Add, 15, 15, 3), bin(Op::Add, 16, 16, 4),
                    bin(Op::Add, 17, 17, 1)}),
         false},
        {"unknown step", counted(unknown_step), false},
        {"branch sense: exits while i < n counting up", counted(wrong_sense), false},
        {"Lt against a falling induction", counted(wrong_direction), false},
        {"conditional update inside the body", with_body({jf(2, 1), bin(Op::Add, 11, 11, 1)}), false},
        {"division in the body", with_body({bin(Op::Add, 11, 11, 1), bin(Op::Div, 20, 1, 2)}), false},
        // The loop analysis takes acc := (acc << 1) + x for a stored chain; the
        // prelude sees the shift and stays away.
        {"shifted accumulator through a stored chain",
         with_body({mov(20, 11), bin(Op::Shl, 21, 20, 13), bin(Op::Add, 22, 21, 1), store(11, 22)}), false},
    };
    for (const Case &c : cases) EXPECT_EQ(plan(c.code).has_value(), c.want) << c.what << "\n" << tqtest::format_trace(c.code);

    // The stored-chain case above is one the analysis alone would vectorise.
    EXPECT_TRUE(analyze_reduction_loop(cases.back().code).reduction_ok);
}

TEST(FullPathPrelude, PlanRecordsStepBoundAndAmounts) {
    LoopShape s;
    s.body = {bin(Op::Add, 11, 11, 1), bin(Op::Sub, 12, 12, 2)};
    auto p = plan(counted(s));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->induction, 10);
    EXPECT_EQ(p->step, 1);
    ASSERT_EQ(p->accs.size(), 2u);
    EXPECT_EQ(p->accs[0].slot, 11);
    EXPECT_EQ(p->accs[0].per_iteration.terms, (std::vector<std::pair<bool, uint16_t>>{{false, 1}}));
    EXPECT_EQ(p->accs[1].per_iteration.terms, (std::vector<std::pair<bool, uint16_t>>{{true, 2}}));
    EXPECT_EQ(p->bound.terms, (std::vector<std::pair<bool, uint16_t>>{{false, 0}}));
    EXPECT_TRUE(p->offset.is_zero());
}

// The frame emits the prelude only where the plan exists and the host has AVX2.
TEST(FullPathPrelude, FrameEmitsItBeforeTheHead) {
    REQUIRE_AVX2();
    EXPECT_TRUE(has_prelude(counted({})));
    LoopShape mul;
    mul.body = {bin(Op::Mul, 11, 11, 1)};
    EXPECT_FALSE(has_prelude(counted(mul)));
}

// ---- Exact results -------------------------------------------------------------

struct ExecCase {
    const char *what;
    Code code;
};

std::vector<ExecCase> exec_cases() {
    std::vector<ExecCase> v;
    v.push_back({"sum", counted({})});
    LoopShape four;
    four.body = {bin(Op::Add, 11, 11, 1), bin(Op::Sub, 12, 12, 2), bin(Op::Add, 15, 3, 15), load(20, 16),
                 bin(Op::Sub, 21, 20, 4), store(16, 21)};
    v.push_back({"four accumulators", counted(four)});
    LoopShape le;
    le.cond = {bin(Op::Le, 14, 10, 0)};
    le.body = {bin(Op::Add, 11, 11, 1), bin(Op::Add, 12, 12, 2)};
    v.push_back({"Le bound", counted(le)});
    LoopShape down;
    down.cond = {bin(Op::Lt, 14, 0, 10)};
    down.step = {bin(Op::Sub, 10, 10, 13)};
    v.push_back({"counting down", counted(down)});
    LoopShape down_ge;
    down_ge.cond = {bin(Op::Lt, 14, 10, 0)};
    down_ge.exit_if_true = true;  // continue while i >= n
    down_ge.step = {bin(Op::Sub, 10, 10, 13)};
    v.push_back({"counting down, exit on i Lt n", counted(down_ge)});
    LoopShape step3;
    step3.before = {li64(13, 3)};
    step3.body = {bin(Op::Sub, 11, 11, 1), li64(22, 7), bin(Op::Add, 12, 12, 22)};
    v.push_back({"step 3, constant loaded in the body", counted(step3)});
    LoopShape after;
    after.cond = {bin(Op::Add, 20, 10, 13), bin(Op::Le, 14, 20, 0)};
    v.push_back({"test reads i + one", counted(after)});
    LoopShape mid;  // the exit test in the middle of the body
    mid.cond = {bin(Op::Add, 11, 11, 1), bin(Op::Lt, 14, 10, 0)};
    mid.body = {bin(Op::Add, 12, 12, 2)};
    v.push_back({"exit test after an update", counted(mid)});
    v.push_back({"do-while", {mov(10, 5), lzero(11), li64(13, 1), bin(Op::Add, 11, 11, 1), bin(Op::Add, 10, 10, 13),
                              bin(Op::Lt, 14, 10, 0), jt(14, -4), bin(Op::Add, 11, 11, 10), ret(11)}});
    v.push_back({"do-while, step 2, JumpIfFalse on n Lt i",
                 {mov(10, 5), lzero(11), li64(13, 2), bin(Op::Sub, 11, 11, 1), bin(Op::Add, 10, 10, 13),
                  bin(Op::Lt, 14, 0, 10), jf(14, -4), bin(Op::Add, 11, 11, 10), ret(11)}});
    return v;
}

// (start, n) pairs: trip counts 0..40 around a few centres, INT64 edges where
// the loop still ends, and a negative span.
std::vector<std::pair<int64_t, int64_t>> ranges() {
    std::vector<std::pair<int64_t, int64_t>> r;
    for (int64_t centre : {int64_t{0}, int64_t{-1000}, kMin + 100, kMax - 100})
        for (int64_t d = -2; d <= 40; ++d) {
            r.push_back({centre, centre + d});
            r.push_back({centre + d, centre});  // the same counts for loops counting down
        }
    // At the very edges (still finite: no step of at most 3 runs past them).
    for (int64_t d : {0, 1, 2, 3, 17, 40}) {
        r.push_back({kMin, kMin + 3 + d});
        r.push_back({kMax - 3 - d, kMax - 3});
        r.push_back({kMin + 3 + d, kMin + 3});
        r.push_back({kMax - 3, kMax - 3 - d});
    }
    return r;
}

TEST(FullPathPrelude, AgreesWithReferenceOverTripCounts) {
    REQUIRE_AVX2();
    const std::vector<uint64_t> operands[] = {
        {3, u(-7), 11, 0},
        {u(kMax), u(kMin), u(kMax - 5), u(kMin + 1)},  // sums wrap
    };
    for (const ExecCase &c : exec_cases()) {
        ASSERT_TRUE(plan(c.code)) << c.what;
        ASSERT_TRUE(has_prelude(c.code)) << c.what;
        size_t failures = 0;
        for (auto [start, n] : ranges())
            for (const auto &ops : operands) {
                std::vector<uint64_t> args = {u(n), ops[0], ops[1], ops[2], ops[3], u(start)};
                const std::string want = run_ref(c.code, args), got = run_full(c.code, args);
                if (got != want && failures++ < 3)
                    ADD_FAILURE() << c.what << ": start " << start << ", n " << n << ", x " << int64_t(ops[0])
                                  << ": got " << got << ", want " << want;
            }
        EXPECT_EQ(failures, 0u) << c.what << "\n" << tqtest::format_trace(c.code);
    }
}

// The step slot is loaded on one path only: the plan takes the nearest load
// (2), and the prelude checks the slot at run time, so the path that keeps the
// earlier 1 runs the plain loop.
TEST(FullPathPrelude, StepSlotCheckedAtRunTime) {
    REQUIRE_AVX2();
    LoopShape s;
    s.before = {jf(3, 1), li64(13, 2), nop()};  // both paths fall into the prelude
    const Code code = counted(s);
    auto p = plan(code);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->step, 2);
    ASSERT_TRUE(has_prelude(code));
    for (uint64_t z : {0, 1})
        for (int64_t n : {0, 1, 2, 7, 30}) {
            std::vector<uint64_t> args = {u(n), 5, 0, z, 0, 0};
            EXPECT_EQ(run_full(code, args), run_ref(code, args)) << "z " << z << ", n " << n;
        }
}

// Slots held in every pool register stay intact across the prelude: fourteen
// parameters live across the loop, some of them its operands.
TEST(FullPathPrelude, LiveRegistersSurvive) {
    REQUIRE_AVX2();
    Code code = {mov(40, 5), lzero(41), lzero(42), li64(43, 1), bin(Op::Lt, 44, 40, 0), jf(44, 4),
                 bin(Op::Add, 41, 41, 1), bin(Op::Sub, 42, 42, 7), bin(Op::Add, 40, 40, 43), jmp(-6)};
    for (uint16_t s = 1; s < 20; ++s) {
        code.push_back(bin(Op::Mul, 45, s, s));
        code.push_back(bin(Op::Add, 41, 41, 45));
    }
    code.push_back(bin(Op::Add, 41, 41, 42));
    code.push_back(bin(Op::Add, 41, 41, 40));
    code.push_back(ret(41));
    ASSERT_TRUE(has_prelude(code));
    std::vector<uint64_t> args(20);
    for (size_t k = 0; k < args.size(); ++k) args[k] = 1000 + 37 * k;
    for (int64_t n : {0, 1, 5, 33}) {
        args[0] = u(n);
        args[5] = 0;
        EXPECT_EQ(run_full(code, args), run_ref(code, args)) << "n " << n;
    }
}

// The prelude does the bulk of a long loop at once: 2^40 iterations finish
// immediately, with the wrapped sum.
TEST(FullPathPrelude, LongLoopInClosedForm) {
    REQUIRE_AVX2();
    LoopShape s;
    s.body = {bin(Op::Add, 11, 11, 1), bin(Op::Sub, 12, 12, 2)};
    const Code code = counted(s);
    ASSERT_TRUE(has_prelude(code));
    const int64_t n = int64_t{1} << 40;
    const int64_t x = kMax - 12345, y = 987654321;
    const uint64_t acc = u(x) * u(n) - u(y) * u(n) + u(n);  // acc + acc2 + i, wrapping
    std::vector<uint64_t> args = {u(n), u(x), u(y), 0, 0, 0};
    EXPECT_EQ(run_full(code, args), "I64 " + std::to_string(static_cast<int64_t>(acc)));
}

// ---- Generated counted reduction loops ---------------------------------------------

// A counted loop with one to five accumulators updated by add or sub in one of
// several forms, counting up or down by 1..4 with the test in one of several
// senses and places, sometimes with a disruptor that rules the prelude out, and
// always terminating within 45 iterations. Slots: n s0, start s1, operands
// s2..s7 (parameters), live extras s8..s13; i s20, step s21, c s22, accs
// s23..s27, temporaries s30.. .
struct Generated {
    Code code;
    std::vector<uint64_t> args;
};

Generated generate(uint64_t seed) {
    tqtest::SplitMix rng(seed);
    Generated g;
    const bool up = rng.chance(50);
    const int64_t step = 1 + static_cast<int64_t>(rng.below(4));
    const int64_t centres[] = {0, 1000, -1000, kMin + 300, kMax - 300};
    const int64_t centre = centres[rng.below(5)];
    const int64_t trips = static_cast<int64_t>(rng.below(45)) - 3;
    const int64_t start = centre, n = up ? centre + trips : centre - trips;
    g.args = {u(n), u(start)};
    for (int k = 0; k < 6; ++k) {
        const uint64_t edge[] = {0, 1, u(-1), u(kMax), u(kMin), rng.next()};
        g.args.push_back(edge[rng.below(6)]);
    }
    for (int k = 0; k < 6; ++k) g.args.push_back(rng.below(1000));

    Code &c = g.code;
    c.push_back(mov(20, 1));
    c.push_back(li64(21, step));
    const size_t accs = 1 + rng.below(rng.chance(15) ? 5 : 4);
    for (size_t a = 0; a < accs; ++a) c.push_back(rng.chance(50) ? lzero(23 + a) : mov(23 + a, 2 + a));

    // The test: i op n / n op i, continuing in the step's direction.
    const bool bottom = rng.chance(30);  // do-while with a conditional back edge
    const bool strict = rng.chance(50);
    // continue-while relation with i on the left: up: Lt/Le, down: Gt/Ge.
    const uint8_t rel = up ? (strict ? 12 : 13) : (strict ? 14 : 15);
    const uint8_t negated = static_cast<uint8_t>(12 + 15 - rel);
    const bool jump_if_true = rng.chance(50);
    // The slot the test reads for i: i itself or i + 0 through a temporary.
    auto test = [&](bool continue_when_true) {
        uint16_t iv = 20;
        if (rng.chance(25)) {
            c.push_back(lzero(31));
            c.push_back(bin(Op::Add, 30, 20, 31));
            iv = 30;
        }
        const uint8_t want = continue_when_true ? rel : negated;
        // Mostly Lt/Le (the only tests whose bound the loop analysis finds).
        const bool i_left = want <= 13 ? rng.chance(75) : rng.chance(25);
        const uint8_t op = i_left ? want : static_cast<uint8_t>(want ^ 2);
        c.push_back(i_left ? bin(op, 22, iv, 0) : bin(op, 22, 0, iv));
    };
    auto update_step = [&] { c.push_back(bin(up ? Op::Add : Op::Sub, 20, 20, 21)); };
    auto updates = [&] {
        for (size_t a = 0; a < accs; ++a) {
            const uint16_t acc = static_cast<uint16_t>(23 + a), x = static_cast<uint16_t>(2 + rng.below(6));
            const bool sub = rng.chance(40);
            switch (rng.below(4)) {
            case 0: c.push_back(bin(sub ? Op::Sub : Op::Add, acc, acc, x)); break;
            case 1: c.push_back(sub ? bin(Op::Sub, acc, acc, x) : bin(Op::Add, acc, x, acc)); break;
            case 2:  // memory form
                c.push_back(load(32, acc));
                c.push_back(bin(sub ? Op::Sub : Op::Add, 33, 32, x));
                c.push_back(store(acc, 33));
                break;
            default:  // a two-operand amount
                c.push_back(bin(Op::Add, 34, x, static_cast<uint16_t>(2 + rng.below(6))));
                c.push_back(bin(sub ? Op::Sub : Op::Add, acc, acc, 34));
                break;
            }
        }
        switch (rng.below(12)) {  // disruptors: each rules the prelude out
        case 0: c.push_back(bin(Op::Mul, 23, 23, 2)); break;
        case 1: c.push_back(bin(Op::Add, 2, 2, 21)); break;   // a varying operand
        case 2: c.push_back(bin(Op::Shl, 24, 24, 21)); break;  // other carried state
        case 3: c.push_back(bin(Op::Add, 23, 23, 20)); break;  // operand is the induction variable
        default: break;
        }
    };

    const size_t head = c.size();
    if (bottom) {
        updates();
        update_step();
        test(jump_if_true);
        c.push_back(jump_if_true ? jt(22, 0) : jf(22, 0));
        c.back() = jump_if_true ? jt(22, static_cast<int32_t>(head) - static_cast<int32_t>(c.size()))
                                : jf(22, static_cast<int32_t>(head) - static_cast<int32_t>(c.size()));
    } else {
        const bool step_first = rng.chance(30);  // increment before the test: the test sees the next i
        if (step_first) update_step();
        test(!jump_if_true);
        const size_t exit_jump = c.size();
        c.push_back(nop());
        updates();
        if (!step_first) update_step();
        c.push_back(jmp(static_cast<int32_t>(head) - static_cast<int32_t>(c.size()) - 1));
        const int32_t off = static_cast<int32_t>(c.size() - exit_jump - 1);
        c[exit_jump] = jump_if_true ? jt(22, off) : jf(22, off);
    }
    // After the loop: every accumulator, i and the live extras.
    for (size_t a = 1; a < accs; ++a) c.push_back(bin(Op::Add, 23, 23, static_cast<uint16_t>(23 + a)));
    c.push_back(bin(Op::Add, 23, 23, 20));
    for (uint16_t s = 8; s < 14; ++s) c.push_back(bin(Op::Sub, 23, 23, s));
    c.push_back(ret(23));
    return g;
}

TEST(FullPathPrelude, GeneratedLoopsAgreeWithReference) {
    const auto seeds = tqtest::fuzz_seeds();
    size_t failures = 0, with_prelude = 0;
    for (uint64_t seed : seeds) {
        Generated g = generate(seed);
        const bool planned = plan(g.code).has_value();
        with_prelude += planned;
        const std::string want = run_ref(g.code, g.args), got = run_full(g.code, g.args);
        if (got != want && failures++ < 3)
            ADD_FAILURE() << "seed " << seed << (planned ? " (prelude)" : "") << ": got " << got << ", want " << want
                          << "\n" << tqtest::format_trace(g.code);
    }
    EXPECT_EQ(failures, 0u);
    // The family exercises the prelude, not only the plain loop.
    EXPECT_GT(with_prelude, seeds.size() / 3);
}

}  // namespace
