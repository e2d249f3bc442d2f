// The flat SSA form, its dominator tree and its well-formedness check.
// The tree is checked on hand-built graphs (children compared as sets, since
// sibling order is left open) and, on generated functions, against dominance
// computed by brute force: a dominates b when b cannot be reached from the
// entry without passing a.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <unordered_set>

#include "phase3_jit/ssa/ssa.hpp"
#include "support/ssa_build.hpp"
#include "support/ssa_gen.hpp"
#include "support/trace_gen.hpp"

namespace {

using namespace phase3_jit;
using namespace tqtest::ssa;
using tqtest::format_ssa;

// ---- The form ---------------------------------------------------------------

TEST(SsaForm, OperandLists) {
    struct Case {
        const char *what;
        IrOp op;
        std::vector<ValueId> want;
    };
    const Case cases[] = {
        {"call without arguments", IrOp::Call{"f", {}}, {}},
        {"call", IrOp::CallAlt{"g", {4, 2, 4}}, {4, 2, 4}},
        {"constant", IrOp::ConstInt{IrType::i64(), 5}, {}},
        {"float constant", IrOp::ConstFloat{IrType::Float{32}, 0x3f800000}, {}},
        {"return with a value", IrOp::Return{7}, {}},
        {"jump arguments", IrOp::Jump{{1, 2}, 3}, {}},
        {"branch", IrOp::Branch{{1}, {2}, 3, 4, 5}, {}},
        {"phi", IrOp::Phi{{{0, 1}, {2, 3}}}, {}},
        {"store", IrOp::Store{8, 9}, {8, 9}},
        {"load", IrOp::Load{IrType::i64(), 6}, {6}},
        {"binop", IrOp::BinOp{3, 1, 2}, {3, 1}},
        {"immediate is no operand", IrOp::ExtBinaryImm{0xdeadbeef, 5, 6}, {5, 6}},
        {"typed unary", IrOp::ExtTypedUnaryB{IrType::Bool{}, 11}, {11}},
        {"named list is no operand", IrOp::ExtNamed{"n", {1, 2, 3}}, {}},
    };
    for (const Case &c : cases) EXPECT_EQ(instr_operand_values(c.op), c.want) << c.what;
}

TEST(SsaForm, SuccessorsComeFromTheLastInstruction) {
    struct Case {
        const char *what;
        FlatBlock b;
        std::vector<BlockId> want;
    };
    const Case cases[] = {
        {"empty block", block(0, {}), {}},
        {"jump", block(0, {cint(1, 1), jump(4)}), {4}},
        {"branch", block(0, {branch(0, 3, 5)}), {3, 5}},
        {"branch to one block twice", block(0, {branch(0, 3, 3)}), {3, 3}},
        {"a jump before a return", block(0, {jump(4), ret(0)}), {}},
        {"a jump before a constant", block(0, {jump(4), cint(1, 1)}), {}},
    };
    for (const Case &c : cases) EXPECT_EQ(c.b.succs(), c.want) << c.what;
}

TEST(SsaForm, CopiesAreIndependentTrees) {
    IrType original = IrType::Tensor{{2, 3}, IrType(IrType::Ptr{IrType(IrType::Int{32, false})})};
    auto copy = std::make_unique<IrType>(original);
    ASSERT_EQ(*copy, original);
    // Change the copy deep inside, then release it: the original is untouched.
    auto *ptr = copy->as<IrType::Tensor>()->elem->as<IrType::Ptr>();
    ptr->pointee = IrType(IrType::Float{64});
    EXPECT_NE(*copy, original);
    copy.reset();
    const auto *t = original.as<IrType::Tensor>();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->shape, (std::vector<uint64_t>{2, 3}));
    const auto *p = t->elem->as<IrType::Ptr>();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(*p->pointee, IrType(IrType::Int{32, false}));

    // Functions copy deeply too (the block layout pass rebuilds from copies).
    FlatIrFunction f = function(1, {block(0, {def(1, IrOp::Call{"callee", {0}}), ret(1)})});
    FlatIrFunction g = f;
    g.blocks[0].instrs[0].op.as<IrOp::Call>()->callee = "other";
    g.blocks[0].instrs[0].op.as<IrOp::Call>()->args.push_back(0);
    EXPECT_EQ(f.blocks[0].instrs[0].op, (IrOp{IrOp::Call{"callee", {0}}}));
}

// ---- Dominator tree ---------------------------------------------------------

using IdomMap = std::map<BlockId, std::optional<BlockId>>;

IdomMap idoms(const DominatorTree &t) { return IdomMap(t.idom.begin(), t.idom.end()); }
std::set<BlockId> as_set(const std::vector<BlockId> &v) { return {v.begin(), v.end()}; }

// The tree's own invariants: order is a preorder of idom (each block after
// its immediate dominator, each subtree contiguous), order_index matches,
// children are exactly the inverted idom.
void expect_consistent(const DominatorTree &t) {
    ASSERT_EQ(t.order.size(), t.idom.size());
    ASSERT_EQ(t.order.size(), t.order_index.size());
    ASSERT_EQ(t.order.size(), t.subtree_end.size());
    for (uint32_t i = 0; i < t.order.size(); ++i) {
        EXPECT_EQ(t.order_index.at(t.order[i]), i);
        const auto &d = t.idom.at(t.order[i]);
        if (i == 0) {
            EXPECT_FALSE(d);
            continue;
        }
        ASSERT_TRUE(d);
        const uint32_t pd = t.order_index.at(*d);
        EXPECT_LT(pd, i);
        EXPECT_LE(t.subtree_end[i], t.subtree_end[pd]);
        const auto &kids = t.children.at(*d);
        EXPECT_NE(std::find(kids.begin(), kids.end(), t.order[i]), kids.end());
    }
    size_t nkids = 0;
    for (const auto &[p, kids] : t.children) nkids += kids.size();
    EXPECT_EQ(nkids + (t.order.empty() ? 0 : 1), t.order.size());
}

TEST(DominatorTree, Shapes) {
    struct Case {
        const char *what;
        FlatIrFunction f;
        IdomMap want;
        std::map<BlockId, std::set<BlockId>> children;
    };
    const Case cases[] = {
        {"self-jumping entry", function(0, {block(0, {jump(0)})}), {{0, std::nullopt}}, {}},
        {"entry names no block", function(0, 7, {block(1, {ret()})}), {{7, std::nullopt}}, {}},
        {"chain", function(1, {block(0, {jump(1)}), block(1, {jump(2)}), block(2, {ret(0)})}),
         {{0, std::nullopt}, {1, 0}, {2, 1}}, {{0, {1}}, {1, {2}}}},
        {"diamond",
         function(1, {block(0, {branch(0, 1, 2)}), block(1, {jump(3)}), block(2, {jump(3)}), block(3, {ret(0)})}),
         {{0, std::nullopt}, {1, 0}, {2, 0}, {3, 0}}, {{0, {1, 2, 3}}}},
        {"loop with exit",
         function(1, {block(0, {jump(1)}), block(1, {branch(0, 2, 3)}), block(2, {jump(1)}), block(3, {ret(0)})}),
         {{0, std::nullopt}, {1, 0}, {2, 1}, {3, 1}}, {{0, {1}}, {1, {2, 3}}}},
        {"an unreachable block jumping in is in no field",
         function(1, {block(0, {jump(1)}), block(1, {ret(0)}), block(9, {jump(1)})}),
         {{0, std::nullopt}, {1, 0}}, {{0, {1}}}},
        {"a target that names no block is a leaf",
         function(1, {block(0, {branch(0, 1, 8)}), block(1, {ret(0)})}),
         {{0, std::nullopt}, {1, 0}, {8, 0}}, {{0, {1, 8}}}},
        {"a branch to one block twice",
         function(1, {block(0, {branch(0, 1, 1)}), block(1, {ret(0)})}),
         {{0, std::nullopt}, {1, 0}}, {{0, {1}}}},
        // Block 1 is carried twice: the search follows the later one (to 2),
        // while the earlier one's edge to 3 still counts as a predecessor, so
        // 3's immediate dominator is 1, not 2.
        {"duplicate ids",
         function(0, {block(0, {jump(1)}), block(1, {jump(3)}), block(1, {jump(2)}), block(2, {jump(3)}),
                      block(3, {ret()})}),
         {{0, std::nullopt}, {1, 0}, {2, 1}, {3, 1}}, {{0, {1}}, {1, {2, 3}}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const DominatorTree t = DominatorTree::compute(c.f);
        EXPECT_EQ(idoms(t), c.want);
        std::map<BlockId, std::set<BlockId>> kids;
        for (const auto &[p, k] : t.children) kids[p] = as_set(k);
        EXPECT_EQ(kids, c.children);
        expect_consistent(t);
    }
}

// Ids reachable from the entry without passing `removed` (none: all).
std::unordered_set<BlockId> reach(const FlatIrFunction &f, std::optional<BlockId> removed) {
    std::unordered_map<BlockId, size_t> last;
    for (size_t i = 0; i < f.blocks.size(); ++i) last[f.blocks[i].id] = i;
    std::unordered_set<BlockId> seen;
    if (removed == f.entry) return seen;
    std::vector<BlockId> work{f.entry};
    seen.insert(f.entry);
    while (!work.empty()) {
        const BlockId b = work.back();
        work.pop_back();
        auto it = last.find(b);
        if (it == last.end()) continue;
        for (BlockId s : f.blocks[it->second].succs())
            if (s != removed && seen.insert(s).second) work.push_back(s);
    }
    return seen;
}

TEST(DominatorTree, AgreesWithBruteForceOnGeneratedFunctions) {
    for (uint64_t seed : tqtest::fuzz_seeds(40)) {
        for (tqtest::SsaShape shape : tqtest::kSsaShapes) {
            const FlatIrFunction f = tqtest::random_ssa_function(seed, {shape, 2, 4});
            SCOPED_TRACE(::testing::Message() << tqtest::ssa_shape_name(shape) << " seed " << seed << "\n"
                                              << format_ssa(f));
            const DominatorTree t = DominatorTree::compute(f);
            expect_consistent(t);
            const auto all = reach(f, std::nullopt);
            EXPECT_EQ(as_set(t.order), std::set<BlockId>(all.begin(), all.end()));
            for (BlockId a : all) {
                const auto without_a = reach(f, a);
                for (BlockId b : all) {
                    const bool dom = a == b || !without_a.count(b);
                    ASSERT_EQ(t.dominates(a, b), dom) << "b" << a << " over b" << b;
                }
            }
        }
    }
}

// ---- verify_ssa -------------------------------------------------------------

TEST(VerifySsa, Faults) {
    constexpr auto Add = Op::Add;
    struct Case {
        const char *what;
        FlatIrFunction f;
        SsaFault want;
    };
    const Case cases[] = {
        {"diamond with a block parameter join",
         function(2, {block(0, {bin(2, Add, 0, 1), branch(2, 1, 2)}), block(1, {bin(3, Add, 2, 0), jump(3, {3})}),
                      block(2, {jump(3, {2})}), block(3, {bin(5, Add, 4, 2), ret(5)}, {4})}),
         SsaFault::None},
        {"loop-carried phi",
         function(1, {block(0, {cint(1, 0), jump(1)}), block(1, {phi(2, {{0, 1}, {2, 3}}), branch(2, 2, 3)}),
                      block(2, {cint(4, 1), bin(3, Op::Sub, 2, 4), jump(1)}), block(3, {ret(2)})}),
         SsaFault::None},
        {"uses in an unreachable block are not checked",
         function(1, {block(0, {ret(0)}), block(5, {bin(1, Add, 77, 78), jump(0)})}), SsaFault::None},
        {"entry names no block", function(0, 3, {block(0, {ret()})}), SsaFault::MissingEntry},
        {"jump to no block", function(0, {block(0, {jump(9)})}), SsaFault::MissingTarget},
        {"branch to no block in an unreachable block",
         function(1, {block(0, {ret(0)}), block(1, {branch(0, 0, 9)})}), SsaFault::MissingTarget},
        {"jump before the end", function(0, {block(0, {jump(1), ret()}), block(1, {ret()})}),
         SsaFault::TransferNotLast},
        {"duplicates ending differently",
         function(1, {block(0, {branch(0, 1, 2)}), block(1, {ret(0)}), block(2, {ret(0)}), block(1, {jump(2)})}),
         SsaFault::DuplicateSuccessors},
        {"result differs from dst",
         [] {
             FlatIrFunction f = function(0, {block(0, {cint(1, 5), ret(1)})});
             f.blocks[0].instrs[0].result = 2;
             return f;
         }(),
         SsaFault::ResultNotDst},
        {"parameter redefined", function(1, {block(0, {cint(0, 5), ret(0)})}), SsaFault::Redefined},
        {"block parameter redefined",
         function(0, {block(0, {cint(1, 5), jump(1, {1})}), block(1, {ret(1)}, {1})}), SsaFault::Redefined},
        {"use before definition", function(0, {block(0, {bin(1, Add, 2, 2), cint(2, 1), ret(1)})}),
         SsaFault::UseNotDominated},
        {"undefined value returned", function(0, {block(0, {ret(42)})}), SsaFault::UseNotDominated},
        {"branch condition from a later block",
         function(0, {block(0, {jump(1)}), block(1, {branch(3, 2, 2)}), block(2, {cint(3, 0), ret(3)})}),
         SsaFault::UseNotDominated},
        {"jump argument from a sibling arm",
         function(1, {block(0, {branch(0, 1, 2)}), block(1, {cint(1, 1), jump(3, {1})}),
                      block(2, {cint(2, 2), jump(3, {1})}), block(3, {ret(4)}, {4})}),
         SsaFault::UseNotDominated},
        {"join reads an arm's value",
         function(1, {block(0, {branch(0, 1, 2)}), block(1, {cint(1, 1), jump(3)}), block(2, {jump(3)}),
                      block(3, {ret(1)})}),
         SsaFault::UseNotDominated},
        {"phi input defined in the other arm",
         function(1, {block(0, {branch(0, 1, 2)}), block(1, {jump(3)}), block(2, {cint(2, 2), jump(3)}),
                      block(3, {phi(3, {{1, 2}, {2, 2}}), ret(3)})}),
         SsaFault::PhiInputNotAvailable},
        // The second block 1 never runs: what it defines dominates nothing.
        {"use of a value defined in a shadowed duplicate",
         function(0, {block(0, {jump(1)}), block(1, {jump(2)}), block(1, {cint(5, 5), jump(2)}),
                      block(2, {ret(5)})}),
         SsaFault::UseNotDominated},
    };
    for (const Case &c : cases) {
        const SsaVerdict v = verify_ssa(c.f);
        EXPECT_EQ(v.fault, c.want) << c.what << ": got \"" << ssa_fault_message(v.fault) << "\" at b" << v.block
                                   << " #" << v.instr << "\n"
                                   << format_ssa(c.f);
    }
}

}  // namespace
