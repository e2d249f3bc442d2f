// Full path, first stages: admission and its refusals, the loop analysis and
// the two list queries it shares with emission.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>

#include "phase3_jit/full_path/full_path.hpp"
#include "phase3_jit/full_path/loop_analysis.hpp"
#include "phase3_jit/ssa/ssa.hpp"
#include "phase3_jit/translate.hpp"
#include "support/child_run.hpp"
#include "support/full_path_run.hpp"
#include "support/trace_build.hpp"
#include "support/trace_gen.hpp"

namespace {

using namespace phase3_jit;
using namespace tqtest::ins;
using types::Instr;
using Code = std::vector<Instr>;

// ---- Admission ------------------------------------------------------------

TEST(FullPathAdmit, RefusalsAreReasons) {
    struct Case {
        const char *what;
        Code code;
        std::optional<FullPathRefusal> want;
    };
    const std::vector<Case> cases = {
        {"empty list", {}, std::nullopt},
        {"plain scalar trace", {li64(0, 1), bin(Op::Add, 1, 0, 0), ret(1)}, std::nullopt},
        {"Call among admitted", {li64(0, 1), Instr::Call{0, 0, 0, 0}, ret(0)}, FullPathRefusal::UnadmittedKind},
        {"Op33", {Instr::Op33{}, retv()}, FullPathRefusal::UnadmittedKind},
        {"MatMul", {Instr::MatMul{0, 1, 2}, retv()}, FullPathRefusal::MatMul},
        {"TileOp without tile state", {Instr::TileOp{2, 0, 1, 2}}, FullPathRefusal::NoTileState},
        {"BinOp code 21", {bin(uint8_t{21}, 0, 1, 2), ret(0)}, FullPathRefusal::BadOpCode},
        {"BinOp code 20 is admitted", {bin(uint8_t{20}, 0, 1, 2), ret(0)}, std::nullopt},
        {"jump to n", {jmp(0)}, std::nullopt},
        {"jump past n", {jmp(1)}, FullPathRefusal::JumpOutOfRange},
        {"jump to -1", {li64(0, 1), jmp(-3)}, FullPathRefusal::JumpOutOfRange},
        {"conditional jump below 0", {jt(0, -2)}, FullPathRefusal::JumpOutOfRange},
        {"self jump", {jmp(-1)}, std::nullopt},
        {"slot 65535", {li64(65535, 1), ret(0)}, FullPathRefusal::Slot65535},
        {"slot 65534", {li64(65534, 1), ret(65534)}, std::nullopt},
        {"mixed returns", {lf64(0, 1.0), li64(1, 2), jt(1, 1), ret(0), ret(1)}, FullPathRefusal::MixedResult},
    };
    for (const Case &c : cases) EXPECT_EQ(admit(c.code, 1), c.want) << c.what;
    // Slot 0's entry value reaches the first Return: as a parameter it is an
    // integer writer and the returns mix; otherwise both are F64.
    const Code entry = {jt(1, 1), lf64(0, 1.0), ret(0), lf64(2, 1.0), ret(2)};
    EXPECT_EQ(admit(entry, 1), FullPathRefusal::MixedResult);
    EXPECT_EQ(admit(entry, 0), std::nullopt);
}

// The refusal test the rewriting roads ask (it compiles nothing) says what
// the translator does, on random traces with and without a reason to refuse
// them inserted, under several parameter counts.
TEST(FullPathAdmit, RefusesSaysWhatTheTranslatorDoes) {
    size_t refused = 0, taken = 0;
    for (uint64_t seed : tqtest::fuzz_seeds(200)) {
        const tqtest::TraceGenOptions o = tqtest::param_traffic_options(seed);
        Code code = tqtest::random_trace(seed, o);
        if (seed % 3 != 0) code = tqtest::with_refusal(std::move(code), seed);
        for (uint16_t p : {uint16_t{0}, uint16_t{1}, o.param_count}) {
            const bool takes = tqtest::translator_takes(code, p);
            (takes ? taken : refused) += 1;
            EXPECT_EQ(refuses(code, p), !takes) << "seed " << seed << ", " << p << " parameters\n"
                                                << tqtest::format_trace(code);
        }
    }
    EXPECT_GT(refused, 200u);
    EXPECT_GT(taken, 100u);
    const Code entry = {jt(1, 1), lf64(0, 1.0), ret(0), lf64(2, 1.0), ret(2)};
    EXPECT_TRUE(refuses(entry, 1));
    EXPECT_FALSE(refuses(entry, 0));
}

// ---- Loop analysis --------------------------------------------------------

// i = 0 (s0); acc (s1) = 0; one (s2) = 1; n in s3 and x in s4 (parameters).
// head: c (s5) = i Lt n; JumpIfFalse c -> exit; acc += x; i += one; Jump head.
Code sum_loop(Code body_extra = {}) {
    Code c = {li64(0, 0), li64(1, 0), li64(2, 1), bin(Op::Lt, 5, 0, 3)};
    c.push_back(jf(5, static_cast<int32_t>(3 + body_extra.size())));
    for (auto &e : body_extra) c.push_back(e);
    c.push_back(bin(Op::Add, 1, 1, 4));
    c.push_back(bin(Op::Add, 0, 0, 2));
    c.push_back(jmp(3 - static_cast<int32_t>(c.size()) - 1));  // back to the Lt at 3
    c.push_back(ret(1));
    return c;
}

TEST(FullPathLoop, RecognisesCountedSum) {
    Code c = sum_loop();
    LoopAnalysis a = analyze_reduction_loop(c);
    ASSERT_EQ(a.head, 3u);
    ASSERT_EQ(a.back_edge, 7u);
    EXPECT_EQ(a.induction, 0);
    EXPECT_EQ(a.step, 1);
    EXPECT_EQ(a.bound, 3);
    ASSERT_EQ(a.reductions.size(), 1u);
    EXPECT_EQ(a.reductions[0].acc, 1);
    EXPECT_EQ(a.reductions[0].operand, 4);
    EXPECT_EQ(a.reductions[0].op, 0);
    EXPECT_TRUE(a.reduction_ok);
}

TEST(FullPathLoop, VerdictRefusesWhatAPreludeWouldLose) {
    struct Case {
        const char *what;
        Code body_extra;
    };
    const std::vector<Case> cases = {
        {"other loop-carried update (y := y << 1)", {bin(Op::Shl, 6, 6, 2)}},
        {"loop-carried max", {bin(Op::Max, 6, 6, 4)}},
        {"copy read after the loop would miss iterations", {mov(7, 0), mov(3, 3)}},
        {"UnOp in the body", {un(Un::Neg, 6, 4)}},
        {"division in the body", {bin(Op::Div, 6, 4, 2)}},
        {"floor division (code 20)", {bin(uint8_t{20}, 6, 4, 2)}},
        {"Return in the body", {ret(1)}},
        {"operand recomputed from the induction variable", {bin(Op::Mul, 4, 0, 2)}},
        {"accumulator written twice", {bin(Op::Add, 1, 1, 2)}},
    };
    for (const Case &c : cases) {
        LoopAnalysis a = analyze_reduction_loop(sum_loop(c.body_extra));
        EXPECT_FALSE(a.reduction_ok) << c.what;
    }
    // A temporary written before it is read each iteration is no carried state,
    // and an operand reloaded from a constant passes.
    EXPECT_TRUE(analyze_reduction_loop(sum_loop({li64(4, 3), bin(Op::Mul, 6, 4, 4)})).reduction_ok);
}

TEST(FullPathLoop, InductionStepNeedsAnInvariantConstant) {
    // d := d + s1 with s1 = 1 loaded before the loop: step 1; d := d - s1: -1;
    // d := s1 + d: 1; d := s1 - d: no induction.
    auto loop_with = [](Instr update) {
        return Code{li64(1, 1), li64(0, 0), update, jt(0, -2), ret(0)};
    };
    auto a = analyze_reduction_loop(loop_with(bin(Op::Add, 0, 0, 1)));
    EXPECT_EQ(a.induction, 0);
    EXPECT_EQ(a.step, 1);
    a = analyze_reduction_loop(loop_with(bin(Op::Sub, 0, 0, 1)));
    EXPECT_EQ(a.step, -1);
    a = analyze_reduction_loop(loop_with(bin(Op::Add, 0, 1, 0)));
    EXPECT_EQ(a.step, 1);
    EXPECT_FALSE(analyze_reduction_loop(loop_with(bin(Op::Sub, 0, 1, 0))).induction);

    // A later writer that is not a constant load hides the constant (the stale
    // LoadI64 is not the step) ...
    Code stale = {li64(1, 1), mov(1, 5), li64(0, 0), bin(Op::Add, 0, 0, 1), jt(0, -2), ret(0)};
    EXPECT_FALSE(analyze_reduction_loop(stale).induction);
    // ... and so does a step slot written inside the body.
    Code varying = {li64(1, 1), li64(0, 0), bin(Op::Add, 0, 0, 1), bin(Op::Add, 1, 1, 1), jt(0, -3), ret(0)};
    EXPECT_NE(analyze_reduction_loop(varying).induction, std::optional<uint16_t>(0));
}

TEST(FullPathLoop, BackEdgesCounted) {
    EXPECT_FALSE(analyze_reduction_loop(Code{li64(0, 1), ret(0)}).head);
    auto self = analyze_reduction_loop(Code{jmp(-1)});
    EXPECT_EQ(self.head, 0u);
    EXPECT_EQ(self.back_edge, 0u);
    auto two = analyze_reduction_loop(Code{li64(0, 1), jt(0, -1), jt(0, -2), ret(0)});
    EXPECT_FALSE(two.head);
    EXPECT_FALSE(two.reduction_ok);
}

// Loops whose analysis once grew with the trace beyond reason. Each row runs
// through the loop analysis, the full path and the SSA road in a child with a
// time limit: a stack overflow or a search that doubles per link fails the row
// instead of the test binary.
//   slots: 2 counter, 3 one, 5 condition, 9 a Ne (no stencil has it: the
//   translator's entry takes the full path), 10/11 the chain
Code counted_loop(const Code &body, Slot bound_slot) {
    Code c = {li64(9, 0), bin(Op::Ne, 9, 9, 9), li64(2, 0), li64(3, 1)};
    c.insert(c.end(), body.begin(), body.end());
    c.push_back(bin(Op::Add, 2, 2, 3));
    c.push_back(bin(Op::Lt, 5, bound_slot, 2));
    c.push_back(jt(5, -static_cast<int32_t>(body.size() + 3)));
    c.push_back(ret(11));
    return c;
}

// s10 := s11 op s11; s11 := s10 op s10 ... (branching: each link reads its
// predecessor twice) or s10 := s11 + s3; s11 := s10 + s3 ... (linear).
Code link_chain(size_t links, bool branching) {
    Code body;
    for (size_t j = 0; j < links; ++j) {
        const Slot d = j % 2 ? 11 : 10, from = j % 2 ? 10 : 11;
        body.push_back(bin(Op::Add, d, from, branching ? from : Slot{3}));
    }
    return body;
}

TEST(FullPathLoop, LongTracesEndWithoutDeepRecursion) {
    struct Case {
        const char *what;
        Code code;
    };
    std::vector<Case> cases;
    cases.push_back({"32 branching links", counted_loop(link_chain(32, true), 11)});
    cases.push_back({"200,000 linear links", counted_loop(link_chain(200000, false), 11)});
    Code acc(60000, bin(Op::Add, 11, 11, 3));  // every link matches the induction rule
    cases.push_back({"60,000 updates of one slot", counted_loop(acc, 11)});
    Code stores(30000, bin(Op::Add, 11, 10, 10));  // stored chains searched per Store
    for (Slot s = 0; s < 30000; ++s) stores.push_back(store(static_cast<Slot>(100 + s), 11));
    cases.push_back({"30,000 Stores of a value written 30,000 times", counted_loop(stores, 11)});

    for (const Case &c : cases) {
        const tqtest::ChildOutcome child = tqtest::run_in_child(20, [&] {
            const LoopAnalysis a = analyze_reduction_loop(c.code);
            // s11 < s2: s2 is the induction variable, s11 what it is compared with.
            if (a.induction != Slot{2} || a.bound != Slot{11}) {
                std::fprintf(stderr, "%s: induction %d bound %d\n", c.what, a.induction ? *a.induction : -1,
                             a.bound ? *a.bound : -1);
                return 1;
            }
            (void)compile_full_path(compile_ops("chain", c.code));
            (void)compile_trace_ssa(c.code, 0);
            return 0;
        });
        EXPECT_TRUE(child.ok()) << c.what << ": " << child.describe();
    }
}

// ---- List queries ----------------------------------------------------------

TEST(FullPathQueries, DeadDefinition) {
    // The write of s0 at index 0, followed by:
    struct Case {
        const char *what;
        Code code;
        bool dead;
    };
    const std::vector<Case> cases = {
        {"nothing", {li64(0, 1)}, true},
        {"a Return", {li64(0, 1), ret(1)}, false},
        {"an overwrite", {li64(0, 1), li64(0, 2), ret(0)}, true},
        {"a read by UnOp", {li64(0, 1), un(Un::Neg, 1, 0), li64(0, 2)}, false},
        {"a jump", {li64(0, 1), jmp(0), li64(0, 2)}, false},
        {"a read and write in one BinOp", {li64(0, 1), bin(Op::Add, 0, 0, 0)}, false},
        {"an unrelated write, then overwrite", {li64(0, 1), li64(1, 1), mov(0, 1)}, true},
        // A tensor instruction reads dst as the output buffer's address.
        {"TensorBinOp dst", {li64(0, 64), Instr::TensorBinOp{0, 0, 1, 2, 10, {4}, {4}, {4}}, li64(0, 1)}, false},
        {"TensorReduce dst", {li64(0, 64), Instr::TensorReduce{0, 0, 1, 0, 10, {4}}, li64(0, 1)}, false},
        {"TensorMatMul dst", {li64(0, 64), Instr::TensorMatMul{0, 1, 2, 1, 1, 1, 10, 0, 0}, li64(0, 1)}, false},
    };
    for (const Case &c : cases) EXPECT_EQ(is_straight_line_dead_def(c.code, 0, 0), c.dead) << c.what;
}

TEST(FullPathQueries, ReadsFrom) {
    Code c = {mov(1, 0), bin(Op::Add, 2, 1, 3), bin(Op::Mul, 4, 5, 2), store(6, 4)};
    EXPECT_TRUE(slot_reads_from(c, 7, 7, 0, 0));  // same slot, empty range
    EXPECT_TRUE(slot_reads_from(c, 4, 0, 3, 0));  // s4 <- s2 <- s1 <- s0
    EXPECT_FALSE(slot_reads_from(c, 4, 0, 3, 1));  // the Move lies outside the range
    EXPECT_TRUE(slot_reads_from(c, 4, 3, 3, 0));
    EXPECT_FALSE(slot_reads_from(c, 6, 4, 4, 0));  // the Store writes s6: no derivation found
}

// The query as first defined: a search down the list that branches at each
// BinOp writing the slot (fine on a dozen instructions).
bool reads_from_by_search(const Code &c, Slot slot, Slot target, size_t end, size_t start) {
    if (slot == target) return true;
    for (size_t m = std::min(end, c.size()); m-- > start;) {
        if (auto *b = c[m].as<Instr::BinOp>(); b && b->dst == slot) {
            if (reads_from_by_search(c, b->lhs, target, m, start)) return true;
            slot = b->rhs;
            if (slot == target) return true;
            continue;
        }
        if (auto *mv = c[m].as<Instr::Move>(); mv && mv->dst == slot && mv->src == target) return true;
        if (auto *ld = c[m].as<Instr::Load>(); ld && ld->dst == slot && ld->addr == target) return true;
        if (auto *st = c[m].as<Instr::Store>(); st && st->addr == slot) return false;
    }
    return false;
}

TEST(FullPathQueries, ReadsFromAgreesWithTheSearch) {
    std::mt19937_64 g(0x5107);
    auto slot = [&] { return static_cast<Slot>(g() % 6); };
    for (int list = 0; list < 3000; ++list) {
        Code c;
        for (size_t k = g() % 13; k-- > 0;) {
            switch (g() % 6) {
            case 0: c.push_back(mov(slot(), slot())); break;
            case 1: c.push_back(load(slot(), slot())); break;
            case 2: c.push_back(store(slot(), slot())); break;
            case 3: c.push_back(li64(slot(), 1)); break;
            default: c.push_back(bin(Op::Add, slot(), slot(), slot())); break;
            }
        }
        for (int q = 0; q < 20; ++q) {
            const Slot s = slot(), t = slot();
            const size_t end = g() % (c.size() + 2), start = g() % (c.size() + 1);
            ASSERT_EQ(slot_reads_from(c, s, t, end, start), reads_from_by_search(c, s, t, end, start))
                << "s" << s << " from s" << t << " in [" << start << ", " << end << ")\n"
                << tqtest::format_trace(c);
        }
    }
}

}  // namespace
