// The test oracle of the SSA form (ssa_interp) and its generator (ssa_gen):
// named cases for the meaning the interpreter gives, and the generator's
// promises over a seed set.
#include <gtest/gtest.h>

#include <limits>
#include <unordered_set>

#include "phase3_jit/ssa/ssa.hpp"
#include "support/ssa_build.hpp"
#include "support/ssa_gen.hpp"
#include "support/ssa_interp.hpp"
#include "support/trace_gen.hpp"

namespace {

using namespace phase3_jit;
using namespace tqtest::ssa;
using tqtest::SsaRun;

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// A one-block function computing `op` on its two parameters.
FlatIrFunction binary(uint8_t op) { return function(2, {block(0, {bin(2, op, 0, 1), ret(2)})}); }

TEST(SsaInterp, IntegerOperations) {
    struct Case {
        uint8_t op;
        int64_t a, b;
        SsaRun::Status status;
        int64_t want;
    };
    const Case cases[] = {
        {0, std::numeric_limits<int64_t>::max(), 1, SsaRun::Ok, kMin},  // wraps, no narrowing
        {2, int64_t{1} << 40, 3, SsaRun::Ok, int64_t{3} << 40},
        {3, kMin, -1, SsaRun::Ok, kMin},
        {4, kMin, -1, SsaRun::Ok, 0},
        {3, 5, 0, SsaRun::DivisionByZero, 0},
        {4, 5, 0, SsaRun::DivisionByZero, 0},
        {20, 5, 0, SsaRun::DivisionByZero, 0},
        {20, -7, 2, SsaRun::Ok, -4},  // floor division
        {3, -7, 2, SsaRun::Ok, -3},
        {9, -8, 65, SsaRun::Ok, -4},  // arithmetic, count mod 64
        {8, 1, 64, SsaRun::Ok, 1},
        {16, 2, 3, SsaRun::Ok, 1},    // logical and
        {12, -1, 0, SsaRun::Ok, 1},   // signed
        {18, -1, 1, SsaRun::Ok, -1},
        {21, 1, 1, SsaRun::Unsupported, 0},
    };
    for (const Case &c : cases) {
        const int64_t args[] = {c.a, c.b};
        const SsaRun r = tqtest::ssa_run(binary(c.op), args);
        EXPECT_EQ(r.status, c.status) << "op " << int(c.op) << ": " << tqtest::describe(r);
        if (c.status == SsaRun::Ok) {
            EXPECT_EQ(r.value, c.want) << "op " << int(c.op);
        }
    }
    const int64_t m[] = {kMin};
    for (auto [op, want] : {std::pair{Un::Neg, kMin}, {Un::Abs, kMin}, {Un::Not, 0}, {Un::Relu, 0}, {Un::BitNot, ~kMin}}) {
        const SsaRun r = tqtest::ssa_run(function(1, {block(0, {un(1, op, 0), ret(1)})}), m);
        EXPECT_EQ(r.value, want) << "unop " << int(op);
    }
}

TEST(SsaInterp, ControlFlow) {
    struct Case {
        const char *what;
        FlatIrFunction f;
        int64_t arg;
        SsaRun::Status status;
        int64_t want;
    };
    const Case cases[] = {
        // Arguments are all read before any parameter is bound: a swap.
        {"parallel block arguments",
         function(1, {block(0, {cint(1, 3), jump(1, {0, 1})}), block(1, {bin(4, Op::Sub, 2, 3), ret(4)}, {2, 3})}),
         10, SsaRun::Ok, 7},
        {"phi takes the input of the block it came from",
         function(1, {block(0, {cint(1, 11), cint(2, 22), branch(0, 1, 2)}), block(1, {jump(3)}),
                      block(2, {jump(3)}), block(3, {phi(3, {{1, 1}, {2, 2}}), ret(3)})}),
         0, SsaRun::Ok, 22},
        {"branch to one block with two argument lists",
         function(1, {block(0, {cint(1, 5), cint(2, 6), branch(0, 1, 1, {1}, {2})}), block(1, {ret(3)}, {3})}),
         1, SsaRun::Ok, 5},
        {"a block without a transfer at its end returns 0",
         function(1, {block(0, {jump(1)}), block(1, {cint(1, 9)})}), 4, SsaRun::Ok, 0},
        {"an early return ends the run", function(1, {block(0, {ret(0), jump(0)})}), 4, SsaRun::Ok, 4},
        {"the first block carrying an id runs",
         function(0, {block(0, {jump(1)}), block(1, {cint(1, 1), ret(1)}), block(1, {cint(2, 2), ret(2)})}),
         0, SsaRun::Ok, 1},
        {"loop",
         function(1, {block(0, {cint(1, 0), jump(1, {1, 1})}),
                      block(1, {bin(4, Op::Lt, 2, 0), branch(4, 2, 3)}, {2, 3}),
                      block(2, {cint(5, 1), bin(6, Op::Add, 2, 5), bin(7, Op::Add, 3, 2), jump(1, {6, 7})}),
                      block(3, {ret(3)})}),
         5, SsaRun::Ok, 10},
        {"endless loop", function(0, {block(0, {jump(0)})}), 0, SsaRun::StepLimit, 0},
        {"undefined value", function(0, {block(0, {ret(7)})}), 0, SsaRun::Undefined, 0},
        {"jump to no block", function(0, {block(0, {jump(7)})}), 0, SsaRun::Undefined, 0},
    };
    for (const Case &c : cases) {
        const int64_t args[] = {c.arg};
        const SsaRun r = tqtest::ssa_run(c.f, args, 10'000);
        EXPECT_EQ(r.status, c.status) << c.what << ": " << tqtest::describe(r);
        if (c.status == SsaRun::Ok) {
            EXPECT_EQ(r.value, c.want) << c.what;
        }
    }
}

// Every generated function is well-formed and runs to a result (or a
// division by zero) well inside the step limit, and each shape really has
// the blocks it promises.
TEST(SsaGen, PromisesHold) {
    for (uint64_t seed : tqtest::fuzz_seeds(100)) {
        for (tqtest::SsaShape shape : tqtest::kSsaShapes) {
            const FlatIrFunction f = tqtest::random_ssa_function(seed, {shape});
            SCOPED_TRACE(::testing::Message() << tqtest::ssa_shape_name(shape) << " seed " << seed << "\n"
                                              << tqtest::format_ssa(f));
            const SsaVerdict v = verify_ssa(f);
            ASSERT_TRUE(v) << ssa_fault_message(v.fault) << " at b" << v.block << " #" << v.instr;
            const DominatorTree t = DominatorTree::compute(f);
            if (shape != tqtest::SsaShape::Straight) {
                EXPECT_GE(t.order.size(), 2u);
            }
            if (shape == tqtest::SsaShape::Unreachable) {
                EXPECT_LT(t.order.size(), f.blocks.size());
            }
            if (shape == tqtest::SsaShape::DuplicateIds) {
                std::unordered_set<BlockId> ids;
                for (const FlatBlock &b : f.blocks) ids.insert(b.id);
                EXPECT_LT(ids.size(), f.blocks.size());
            }
            for (int k = 0; k < 3; ++k) {
                const auto args = tqtest::random_ssa_args(seed * 7 + k, f.params.size());
                const SsaRun r = tqtest::ssa_run(f, args, 100'000);
                EXPECT_TRUE(r.status == SsaRun::Ok || r.status == SsaRun::DivisionByZero) << tqtest::describe(r);
            }
        }
    }
}

}  // namespace
