// The SSA passes (SCCP, GVN, LICM): their rules on hand-built functions, the
// faults they must not commit, a property run over seeded generated
// functions where every pass and the pipeline keep the interpreter's result
// and well-formedness, and a chain long enough to catch recursion.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <set>

#include "phase3_jit/ssa/ssa.hpp"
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
constexpr auto Add = Op::Add;

std::vector<BlockId> block_ids(const FlatIrFunction &f) {
    std::vector<BlockId> ids;
    for (const FlatBlock &b : f.blocks) ids.push_back(b.id);
    return ids;
}

const FlatBlock &block_of(const FlatIrFunction &f, BlockId id) {
    for (const FlatBlock &b : f.blocks)
        if (b.id == id) return b;
    ADD_FAILURE() << "no block b" << id;
    return f.blocks.front();
}

std::vector<std::string> listing(const FlatBlock &b) {
    std::vector<std::string> out;
    for (const FlatInstr &i : b.instrs) out.push_back(tqtest::format_instr(i));
    return out;
}

// Checks that `pass` keeps `f` well-formed and keeps its result for each
// argument vector.
void expect_same_meaning(const FlatIrFunction &before, const FlatIrFunction &after,
                         const std::vector<std::vector<int64_t>> &arg_sets) {
    const SsaVerdict v = verify_ssa(after);
    EXPECT_TRUE(v) << ssa_fault_message(v.fault) << " at b" << v.block << " #" << v.instr << " v" << v.value
                   << "\nbefore:\n" << format_ssa(before) << "after:\n" << format_ssa(after);
    for (const auto &args : arg_sets) {
        const SsaRun a = tqtest::ssa_run(before, args), b = tqtest::ssa_run(after, args);
        EXPECT_TRUE(tqtest::same_run(a, b)) << "before " << tqtest::describe(a) << ", after " << tqtest::describe(b)
                                            << "\nbefore:\n" << format_ssa(before) << "after:\n" << format_ssa(after);
    }
}

// ---- SCCP -------------------------------------------------------------------

TEST(Sccp, DeletesOnlyBlocksNoVisitedJumpNames) {
    struct Case {
        const char *what;
        FlatIrFunction f;
        std::vector<BlockId> kept;
    };
    const Case cases[] = {
        {"one block", function(2, {block(0, {bin(2, Add, 0, 1), ret(2)})}), {0}},
        {"a block nothing names",
         function(1, {block(0, {jump(1)}), block(1, {ret(0)}), block(2, {cint(1, 1), ret(1)})}), {0, 1}},
        {"branch on a parameter", function(1, {block(0, {branch(0, 1, 2)}), block(1, {ret(0)}), block(2, {ret(0)})}),
         {0, 1, 2}},
        // The constants are visited (and become overdefined) before the
        // comparison reads them.
        {"branch on eq of constants defined earlier",
         function(0, {block(0, {cint(1, 5), cint(2, 5), bin(3, Op::Eq, 1, 2), branch(3, 1, 2)}),
                      block(1, {ret(1)}), block(2, {ret(2)})}),
         {0, 1, 2}},
        {"branch on a value with no entry",
         function(0, {block(0, {branch(99, 1, 2)}), block(1, {ret()}), block(2, {ret()})}), {0, 1, 2}},
        {"a jump before the last instruction marks its target",
         function(0, {block(0, {jump(2), ret()}), block(1, {ret()}), block(2, {ret()})}), {0, 2}},
        {"entry names no block", function(0, 5, {block(0, {ret()}), block(1, {ret()})}), {}},
        // Only the first block 1 is visited (it names 2), but both are kept.
        {"duplicate ids",
         function(0, {block(0, {jump(1)}), block(1, {jump(2)}), block(1, {jump(3)}), block(2, {ret()}),
                      block(3, {ret()})}),
         {0, 1, 1, 2}},
    };
    for (const Case &c : cases) {
        FlatIrFunction f = c.f;
        sccp_optimize(f);
        EXPECT_EQ(block_ids(f), c.kept) << c.what;
        // Kept blocks are unchanged.
        for (const FlatBlock &b : f.blocks) {
            const bool same = std::any_of(c.f.blocks.begin(), c.f.blocks.end(), [&](const FlatBlock &o) { return o == b; });
            EXPECT_TRUE(same) << c.what << ": b" << b.id << " changed";
        }
    }
}

// Outside the contract, a value read before its defining instruction was
// visited still carries its seeded constant: here the operands are defined
// in a block that is never visited. The constant evaluation then decides the
// branch, which shows what it computes.
TEST(Sccp, EvaluatesSeededConstants) {
    struct Case {
        const char *what;
        IrOp cond;      // defines v3 from v10 and v11
        int64_t a, b;   // the seeded constants v10, v11
        bool then_kept, else_kept;
    };
    const Case cases[] = {
        {"neg of MIN is MIN", IrOp::UnOp{10, 0}, kMin, 0, true, false},
        {"abs of MIN is MIN", IrOp::UnOp{10, 3}, kMin, 0, true, false},
        {"not of 0 is 1", IrOp::UnOp{10, 1}, 0, 0, true, false},
        {"not of 7 is 0", IrOp::UnOp{10, 1}, 7, 0, false, true},
        {"bitnot of -1 is 0", IrOp::UnOp{10, 2}, -1, 0, false, true},
        {"relu is not evaluated", IrOp::UnOp{10, 11}, 5, 0, true, true},
        {"lt is signed", IrOp::BinOp{10, 11, 12}, -1, 0, true, false},
        {"division by zero is not folded", IrOp::BinOp{10, 11, 3}, 5, 0, true, true},
        {"bitand is not folded", IrOp::BinOp{10, 11, 5}, 1, 1, true, true},
        {"a copy keeps the constant", IrOp::Copy{10}, 1, 0, true, false},
        {"a move is overdefined", IrOp::Move{10}, 1, 0, true, true},
        {"a copy of a value with no entry is overdefined", IrOp::Copy{50}, 0, 0, true, true},
        {"a bool constant", IrOp::Copy{12}, 0, 0, true, false},
    };
    for (const Case &c : cases) {
        FlatIrFunction f = function(0, {block(0, {def(3, c.cond), branch(3, 1, 2)}), block(1, {ret()}),
                                        block(2, {ret()}), block(9, {cint(10, c.a), cint(11, c.b), cbool(12, 1), ret()})});
        sccp_optimize(f);
        std::vector<BlockId> want{0};
        if (c.then_kept) want.push_back(1);
        if (c.else_kept) want.push_back(2);
        EXPECT_EQ(block_ids(f), want) << c.what;
    }
}

// ---- GVN --------------------------------------------------------------------

TEST(Gvn, LocalRules) {
    struct Case {
        const char *what;
        std::vector<FlatInstr> code;  // one block over parameters v0, v1
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {"a repeat becomes a copy, and what reads it is numbered through it",
         {bin(4, Add, 0, 1), bin(9, Add, 0, 1), bin(10, Op::Mul, 9, 0), bin(11, Op::Mul, 4, 0), ret(11)},
         {"v4 = BinOp add v0, v1", "v9 = Copy v4", "v10 = BinOp mul v4, v0", "v11 = Copy v10", "Return v11"}},
        {"operands are not ordered; eq and ne differ",
         {bin(2, Add, 0, 1), bin(3, Add, 1, 0), bin(4, Op::Eq, 0, 1), bin(5, Op::Ne, 0, 1), ret(5)},
         {"v2 = BinOp add v0, v1", "v3 = BinOp add v1, v0", "v4 = BinOp eq v0, v1", "v5 = BinOp ne v0, v1",
          "Return v5"}},
        {"constants and copies get no number",
         {cint(2, 5), cint(3, 7), cint(4, 5), copy(5, 0), copy(6, 0), ret(6)},
         {"v2 = ConstInt 5", "v3 = ConstInt 7", "v4 = ConstInt 5", "v5 = Copy v0", "v6 = Copy v0", "Return v6"}},
        {"unary operations", {un(2, Un::Neg, 0), un(3, Un::Neg, 0), un(4, Un::Abs, 0), ret(3)},
         {"v2 = UnOp neg v0", "v3 = Copy v2", "v4 = UnOp abs v0", "Return v3"}},
        {"no_cse: neither numbered nor replaced, but its operands are rewritten",
         {bin(2, Add, 0, 1), bin(3, Add, 0, 1), no_cse(bin(4, Add, 3, 3)), no_cse(bin(5, Add, 0, 1)),
          bin(6, Add, 2, 2), ret(6)},
         {"v2 = BinOp add v0, v1", "v3 = Copy v2", "v4 = BinOp add v2, v2  [no_cse 1]",
          "v5 = BinOp add v0, v1  [no_cse 1]", "v6 = BinOp add v2, v2", "Return v6"}},
    };
    for (const Case &c : cases) {
        FlatIrFunction f = function(2, {block(0, c.code)});
        const FlatIrFunction before = f;
        gvn_optimize_global(f);
        EXPECT_EQ(listing(f.blocks[0]), c.want) << c.what;
        expect_same_meaning(before, f, {{3, 4}, {kMin, -1}});
    }
}

// Expressions of sibling arms are not computed on every path to each other
// or to the join: none replaces another. What the entry computed dominates
// everything and replaces them all.
TEST(Gvn, ReplacesOnlyFromDominatingBlocks) {
    FlatIrFunction f =
        function(2, {block(0, {bin(2, Op::Mul, 0, 0), branch(0, 1, 2)}),
                     block(1, {bin(3, Add, 0, 1), bin(4, Op::Mul, 0, 0), jump(3, {3})}),
                     block(2, {bin(5, Add, 0, 1), jump(3, {5})}),
                     block(3, {bin(7, Add, 0, 1), bin(8, Add, 6, 7), ret(8)}, {6})});
    const FlatIrFunction before = f;
    gvn_optimize_global(f);
    EXPECT_EQ(listing(block_of(f, 1)), (std::vector<std::string>{"v3 = BinOp add v0, v1", "v4 = Copy v2", "Jump b3(v3)"}));
    EXPECT_EQ(listing(block_of(f, 2))[0], "v5 = BinOp add v0, v1");
    EXPECT_EQ(listing(block_of(f, 3))[0], "v7 = BinOp add v0, v1");
    expect_same_meaning(before, f, {{0, 5}, {1, 5}});

    // Unreachable blocks are neither numbered nor changed.
    FlatIrFunction g = function(2, {block(0, {bin(2, Add, 0, 1), ret(2)}), block(5, {bin(3, Add, 0, 1), jump(0)})});
    const FlatIrFunction g0 = g;
    gvn_optimize_global(g);
    EXPECT_EQ(g, g0);
}

uint64_t one_digest(std::span<const uint8_t>) { return 42; }
uint64_t zero_digest(std::span<const uint8_t>) { return 0; }

TEST(Gvn, DigestsNeverDecideEquality) {
    const std::vector<FlatInstr> code = {bin(2, Add, 0, 1), bin(3, Op::Sub, 0, 1), un(4, Un::Neg, 0),
                                         bin(5, Op::Sub, 0, 1), un(6, Un::Neg, 0), bin(7, Add, 1, 0),
                                         bin(8, Op::Mul, 5, 6), ret(8)};
    // Every expression collides: only the true repeats merge.
    FlatIrFunction f = function(2, {block(0, code)});
    gvn_optimize_global(f, one_digest);
    EXPECT_EQ(listing(f.blocks[0]),
              (std::vector<std::string>{"v2 = BinOp add v0, v1", "v3 = BinOp sub v0, v1", "v4 = UnOp neg v0",
                                        "v5 = Copy v3", "v6 = Copy v4", "v7 = BinOp add v1, v0",
                                        "v8 = BinOp mul v3, v4", "Return v8"}));
    // A zero digest is no key: nothing is numbered.
    FlatIrFunction g = function(2, {block(0, code)});
    gvn_optimize_global(g, zero_digest);
    EXPECT_EQ(g, function(2, {block(0, code)}));
}

// ---- LICM -------------------------------------------------------------------

TEST(Licm, OneBlockMovesNothing) {
    for (FlatIrFunction f : {function(2, {block(0, {bin(2, Add, 0, 1), jump(0)})}),
                             function(2, {block(0, {cint(2, 4), bin(3, Add, 2, 2), ret(3)})})}) {
        const FlatIrFunction before = f;
        licm_optimize_ssa(f);
        EXPECT_EQ(f, before) << format_ssa(f);
    }
}

// E -> H -> L -> H, H -> X. Operations of L and X that read only E's values
// move to the end of E; one that reads a function parameter, a division and
// a no_cse instruction stay.
TEST(Licm, MovesPureInvariantsToThePreheader) {
    FlatIrFunction f = function(
        2, {block(0, {cint(2, 3), cint(3, 4), cint(10, 0), jump(1, {10})}),
            block(1, {bin(5, Op::Lt, 4, 0), branch(5, 2, 3)}, {4}),
            block(2, {bin(6, Op::Mul, 2, 3), bin(7, Add, 2, 0), bin(8, Op::Div, 2, 3), no_cse(bin(9, Op::Sub, 2, 3)),
                      un(11, Un::Neg, 2), bin(12, Add, 4, 6), jump(1, {12})}),
            block(3, {copy(13, 3), bin(14, Add, 13, 4), ret(14)})});
    const FlatIrFunction before = f;
    licm_optimize_ssa(f);
    EXPECT_EQ(listing(block_of(f, 0)),
              (std::vector<std::string>{"v2 = ConstInt 3", "v3 = ConstInt 4", "v10 = ConstInt 0",
                                        "v6 = BinOp mul v2, v3", "v11 = UnOp neg v2", "v13 = Copy v3",
                                        "Jump b1(v10)"}))
        << format_ssa(f);
    EXPECT_EQ(listing(block_of(f, 2)),
              (std::vector<std::string>{"Nop", "v7 = BinOp add v2, v0", "v8 = BinOp div v2, v3",
                                        "v9 = BinOp sub v2, v3  [no_cse 1]", "Nop", "v12 = BinOp add v4, v6",
                                        "Jump b1(v12)"}));
    expect_same_meaning(before, f, {{5, 1}, {0, 0}, {-3, 9}});
}

// The faults of moving by operands alone, each kept in place here (and the
// function's meaning kept).
TEST(Licm, KeepsWhatCannotMoveSafely) {
    struct Case {
        const char *what;
        FlatIrFunction f;
        std::vector<int64_t> args;
        BlockId block;                    // where the instruction must stay
        std::string instr;
    };
    const Case cases[] = {
        // The loop runs zero times for a divisor of zero: hoisting the
        // division would raise DivisionByZero on that path.
        {"a guarded division",
         function(1, {block(0, {cint(1, 100), cint(2, 0), copy(8, 0), jump(1, {2})}),
                      block(1, {bin(4, Op::Lt, 3, 0), branch(4, 2, 3)}, {3}),
                      block(2, {bin(5, Op::Div, 1, 8), cint(6, 1), bin(7, Add, 3, 6), jump(1, {7})}),
                      block(3, {ret(3)})}),
         {0}, 2, "v5 = BinOp div v1, v8"},
        // The self-loop 1 runs once; the remainder, in a block the loop's
        // header dominates, runs only for a nonzero divisor.
        {"a remainder behind a test after the loop's exit",
         function(1, {block(0, {cint(1, 100), cint(2, 0), cint(3, 1), copy(7, 0), jump(1, {3})}),
                      block(1, {branch(4, 1, 3, {2})}, {4}), block(3, {branch(0, 4, 5)}),
                      block(4, {bin(8, Op::Rem, 1, 7), ret(8)}), block(5, {ret(1)})}),
         {0}, 4, "v8 = BinOp rem v1, v7"},
        // Two blocks enter the self-loop 3 and neither dominates it: it has
        // no preheader, and nothing may move to its own end, behind v4's use.
        {"a self-loop header without a dominating entering block",
         function(1, {block(0, {cint(1, 1), cint(2, 2), branch(0, 6, 7)}), block(6, {jump(3, {1})}),
                      block(7, {jump(3, {2})}),
                      block(3, {bin(4, Op::Mul, 1, 2), bin(5, Add, 9, 4), bin(10, Op::Lt, 5, 2),
                                branch(10, 3, 8, {5})}, {9}),
                      block(8, {ret(9)})}),
         {1}, 3, "v4 = BinOp mul v1, v2"},
        // The second block 2 never runs; its instruction reads v3, which
        // only the branch's other side (block 5) defines. Moving it by its
        // operands to the preheader 1 would read v3 before anything set it.
        {"an operand defined in a sibling block",
         function(1, {block(0, {cint(1, 2), cint(13, 6), branch(0, 5, 1)}), block(5, {cint(3, 9), ret(3)}),
                      block(1, {jump(6, {1})}), block(6, {bin(7, Op::Lt, 6, 13), branch(7, 2, 8)}, {6}),
                      block(2, {bin(9, Add, 6, 1), jump(6, {9})}),
                      block(2, {bin(10, Add, 3, 1), bin(11, Add, 6, 10), jump(6, {11})}),
                      block(8, {ret(6)})}),
         {0}, 2, "v10 = BinOp add v3, v1"},
        // The preheader's id is carried twice and the block map names the
        // later copy, which never runs: an instruction moved there would be
        // lost.
        {"a preheader carried twice",
         function(1, {block(0, {cint(1, 3), cint(2, 0), jump(1, {2})}), block(0, {cint(12, 0), jump(1, {12})}),
                      block(1, {bin(4, Op::Lt, 3, 0), branch(4, 2, 3)}, {3}),
                      block(2, {bin(5, Op::Mul, 1, 1), bin(6, Add, 3, 5), jump(1, {6})}), block(3, {ret(3)})}),
         {2}, 2, "v5 = BinOp mul v1, v1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(verify_ssa(c.f)) << format_ssa(c.f);
        FlatIrFunction f = c.f;
        licm_optimize_ssa(f);
        bool stayed = false;
        for (const FlatBlock &b : f.blocks) {
            const std::vector<std::string> l = listing(b);
            stayed |= b.id == c.block && std::find(l.begin(), l.end(), c.instr) != l.end();
        }
        EXPECT_TRUE(stayed) << format_ssa(f);
        expect_same_meaning(c.f, f, {c.args});
    }
}

// A self-loop header S that stands before its entering block E in block
// order: E, not S itself, is the preheader, so S's invariant moves ahead of
// the loop instead of behind its own use.
TEST(Licm, SelfLoopHeaderBeforeItsEntry) {
    FlatIrFunction f = function(
        1, 7, {block(3, {bin(4, Op::Mul, 1, 1), bin(5, Add, 2, 4), bin(6, Op::Lt, 5, 0), branch(6, 3, 4, {5})}, {2}),
               block(7, {cint(1, 3), cint(8, 0), jump(3, {8})}), block(4, {ret(2)})});
    const FlatIrFunction before = f;
    licm_optimize_ssa(f);
    EXPECT_EQ(listing(block_of(f, 7)),
              (std::vector<std::string>{"v1 = ConstInt 3", "v8 = ConstInt 0", "v4 = BinOp mul v1, v1", "Jump b3(v8)"}));
    EXPECT_EQ(listing(block_of(f, 3)).front(), "Nop");
    expect_same_meaning(before, f, {{20}, {0}});
}

// An invariant of the inner loop whose operands come from before the outer
// loop goes all the way out (headers are processed outermost first); one
// that reads a value of the outer body stops in the inner preheader, and one
// that reads a loop's parameter stays.
TEST(Licm, NestedLoops) {
    FlatIrFunction f = function(
        1, {block(0, {cint(1, 2), cint(2, 1), cint(3, 0), jump(1, {3})}),
            block(1, {bin(5, Op::Lt, 4, 1), branch(5, 2, 9)}, {4}),
            block(2, {bin(13, Add, 4, 2), jump(3, {3})}),
            block(3, {bin(7, Op::Lt, 6, 1), branch(7, 4, 5)}, {6}),
            block(4, {bin(8, Op::Mul, 1, 2), bin(10, Add, 6, 2), bin(11, Op::Mul, 13, 13), jump(3, {10})}),
            block(5, {bin(12, Add, 4, 2), jump(1, {12})}),
            block(9, {ret(4)})});
    const FlatIrFunction before = f;
    licm_optimize_ssa(f);
    const auto entry = listing(block_of(f, 0));
    EXPECT_EQ(entry[entry.size() - 2], "v8 = BinOp mul v1, v2") << format_ssa(f);
    EXPECT_EQ(listing(block_of(f, 2)),
              (std::vector<std::string>{"v13 = BinOp add v4, v2", "v11 = BinOp mul v13, v13", "Jump b3(v3)"}));
    EXPECT_EQ(listing(block_of(f, 4)),
              (std::vector<std::string>{"Nop", "v10 = BinOp add v6, v2", "Nop", "Jump b3(v10)"}));
    expect_same_meaning(before, f, {{0}});
}

// ---- Properties over generated functions ------------------------------------

struct NamedPass {
    const char *name;
    std::function<void(FlatIrFunction &)> run;
};

const NamedPass kPasses[] = {
    {"sccp", [](FlatIrFunction &f) { sccp_optimize(f); }},
    {"gvn", [](FlatIrFunction &f) { gvn_optimize_global(f); }},
    {"licm", [](FlatIrFunction &f) { licm_optimize_ssa(f); }},
    {"pipeline",
     [](FlatIrFunction &f) {
         sccp_optimize(f);
         ASSERT_TRUE(verify_ssa(f)) << "after sccp";
         gvn_optimize_global(f);
         ASSERT_TRUE(verify_ssa(f)) << "after gvn";
         licm_optimize_ssa(f);
     }},
};

// What the form allows but verify_ssa refuses: every pass takes it without a
// crash.
TEST(SsaPasses, AcceptWhatTheFormAllows) {
    const FlatIrFunction cases[] = {
        // the entry names no block
        function(1, 9, {block(0, {bin(1, Add, 0, 0), jump(0)})}),
        // a branch target names no block
        function(1, {block(0, {branch(0, 1, 7)}), block(1, {bin(2, Add, 0, 0), jump(0)})}),
        // blocks sharing an id end in different successors
        function(1, {block(0, {jump(1)}), block(1, {bin(2, Add, 0, 0), jump(1)}),
                     block(1, {bin(3, Add, 0, 0), jump(0)})}),
        // undefined values, a jump before the end, a phi naming no block
        function(1, {block(0, {bin(2, Add, 40, 41), jump(1), bin(3, Add, 40, 41), jump(0)}),
                     block(1, {phi(4, {{0, 2}, {5, 3}}), bin(5, Add, 4, 4), jump(0)})}),
        // no blocks at all
        function(0, {}),
    };
    for (const FlatIrFunction &c : cases) {
        for (const NamedPass &p : kPasses) {
            if (p.name == std::string("pipeline")) continue;  // it checks well-formedness
            FlatIrFunction f = c;
            p.run(f);
        }
        EXPECT_FALSE(verify_ssa(c));
    }
}

size_t count_ops(const FlatIrFunction &f, size_t tag) {
    size_t n = 0;
    for (const FlatBlock &b : f.blocks)
        for (const FlatInstr &i : b.instrs) n += i.op.tag() == tag;
    return n;
}

TEST(SsaPasses, KeepMeaningOnGeneratedFunctions) {
    size_t replaced = 0, moved = 0, deleted = 0;
    constexpr size_t kCopy = 7, kNop = 16;
    for (uint64_t seed : tqtest::fuzz_seeds(150)) {
        for (tqtest::SsaShape shape : tqtest::kSsaShapes) {
            const FlatIrFunction f = tqtest::random_ssa_function(seed, {shape});
            std::vector<std::vector<int64_t>> arg_sets;
            for (uint64_t k = 0; k < 3; ++k) arg_sets.push_back(tqtest::random_ssa_args(seed * 3 + k, f.params.size()));
            for (const NamedPass &p : kPasses) {
                SCOPED_TRACE(::testing::Message() << p.name << " on " << tqtest::ssa_shape_name(shape) << " seed "
                                                  << seed);
                FlatIrFunction g = f;
                p.run(g);
                expect_same_meaning(f, g, arg_sets);
                if (::testing::Test::HasFailure()) return;
                if (p.name == std::string("gvn")) replaced += count_ops(g, kCopy) - count_ops(f, kCopy);
                if (p.name == std::string("licm")) moved += count_ops(g, kNop) - count_ops(f, kNop);
                if (p.name == std::string("sccp")) deleted += f.blocks.size() - g.blocks.size();
            }
        }
    }
    // The run exercised every pass.
    EXPECT_GT(replaced, 0u);
    EXPECT_GT(moved, 0u);
    EXPECT_GT(deleted, 0u);
}

// A chain of 100 000 blocks, each adding to the previous one's value:
// nothing recurses per block.
TEST(SsaPasses, LongChain) {
    constexpr BlockId kBlocks = 100'000;
    std::vector<FlatBlock> blocks;
    blocks.reserve(kBlocks + 1);
    blocks.push_back(block(0, {cint(1, 1), jump(1, {1})}));
    ValueId next = 2;
    for (BlockId b = 1; b < kBlocks; ++b) {
        const ValueId p = next++, s = next++, t = next++;
        // s is recomputed as t: GVN replaces it; both read the block's parameter.
        blocks.push_back(block(b, {bin(s, Add, p, 0), bin(t, Add, p, 0), jump(b + 1, {t})}, {p}));
    }
    blocks.push_back(block(kBlocks, {ret(next)}, {next}));
    FlatIrFunction f = function(1, std::move(blocks));

    const DominatorTree t = DominatorTree::compute(f);
    ASSERT_EQ(t.order.size(), kBlocks + 1);
    EXPECT_EQ(t.idom.at(kBlocks), kBlocks - 1);
    EXPECT_TRUE(t.dominates(0, kBlocks));
    ASSERT_TRUE(verify_ssa(f));
    const int64_t args[] = {3};
    const SsaRun before = tqtest::ssa_run(f, args, 1'000'000);
    ASSERT_EQ(before.status, SsaRun::Ok);
    EXPECT_EQ(before.value, 1 + 3 * int64_t{kBlocks - 1});

    sccp_optimize(f);
    gvn_optimize_global(f);
    licm_optimize_ssa(f);
    EXPECT_EQ(f.blocks.size(), kBlocks + 1);
    EXPECT_EQ(f.blocks[7].instrs[1].op, IrOp(IrOp::Copy{f.blocks[7].instrs[0].dst.value()}));
    EXPECT_TRUE(verify_ssa(f));
    EXPECT_TRUE(tqtest::same_run(before, tqtest::ssa_run(f, args, 1'000'000)));
}

}  // namespace
