// Pattern programs: each one, translated and run through execute on cells
// holding its inputs, leaves the pattern's result in cell 0 (hand cases, and
// seeded operand values against the reference evaluator's buffer model); the
// run on a caller's operands takes them in the pattern's order.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "phase3_jit/patterns.hpp"
#include "phase3_jit/translate.hpp"
#include "support/reference_eval.hpp"
#include "support/trace_gen.hpp"

namespace {

using namespace phase3_jit;
using types::BinOpKind;
using types::Value;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

struct Program {
    Pattern pattern;
    BinOpKind op;
};

// Every program there is: fma, matmul, and each operation of the other two.
std::vector<Program> all_programs() {
    std::vector<Program> out = {{Pattern::Fma, BinOpKind::Add}, {Pattern::Matmul, BinOpKind::Add}};
    for (const char *name : {"add", "sub", "mul", "div", "min", "max"})
        for (Pattern p : {Pattern::Elementwise, Pattern::Reduction})
            if (auto op = pattern_op(p, name)) out.push_back({p, *op});
    return out;
}

std::string label(const Program &p) {
    return std::string(pattern_name(p.pattern)) + "/" + std::to_string(static_cast<int>(p.op));
}

uint64_t addr(const double *p) { return reinterpret_cast<uintptr_t>(p); }

uint64_t bits(double d) {
    uint64_t u;
    std::memcpy(&u, &d, 8);
    return u;
}

// The same value, NaNs of any payload alike (payloads are no part of a result).
bool same(double a, double b) { return (std::isnan(a) && std::isnan(b)) || bits(a) == bits(b); }

// Runs the translated program with slot i holding the address of cells[i];
// cell 0 afterwards.
double run_on_cells(const TranslatedFn &fn, std::vector<double> cells) {
    std::vector<Value> args;
    for (const double &c : cells) args.push_back(Value::make_i64(static_cast<int64_t>(addr(&c))));
    auto r = execute(fn, args);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().debug());
    return cells[0];
}

// The reference evaluator's cell 0 for the same program and inputs.
double reference_on_cells(const std::vector<types::Instr> &code, std::vector<double> cells) {
    tqtest::BufferModel model;
    std::vector<uint64_t> args;
    for (const double &c : cells) {
        model.add(&c, 8);
        args.push_back(addr(&c));
    }
    const tqtest::EvalResult r = tqtest::reference_eval(code, args, 1000, &model);
    EXPECT_EQ(r.status, tqtest::EvalResult::Ok) << r.why;
    double d;
    std::memcpy(&d, model.bytes(&cells[0]).data(), 8);
    return d;
}

TEST(PatternPrograms, HandCases) {
    struct Case {
        Pattern pattern;
        BinOpKind op;
        std::vector<double> inputs;  // program order
        double want;
    };
    const Case cases[] = {
        {Pattern::Fma, BinOpKind::Add, {2, 3, 4}, 10},        // a * b + c
        {Pattern::Fma, BinOpKind::Add, {1 + 0x1p-30, 1 + 0x1p-30, -(1 + 0x1p-29)}, 0},  // the product rounds (no fusing)
        {Pattern::Matmul, BinOpKind::Add, {2, 3, 4}, 10},     // C + A * B
        {Pattern::Matmul, BinOpKind::Add, {0.5, -4, 1}, -1},
        {Pattern::Elementwise, BinOpKind::Sub, {1.5, 2.0}, -0.5},
        {Pattern::Elementwise, BinOpKind::Div, {1, 0}, kInf},  // float division: no error
        {Pattern::Elementwise, BinOpKind::Div, {-7, 2}, -3.5},
        {Pattern::Elementwise, BinOpKind::Mul, {-0.0, 5}, -0.0},
        {Pattern::Reduction, BinOpKind::Add, {0.25, 0.5}, 0.75},
        // min and max: the second operand when either is NaN or both are equal
        {Pattern::Elementwise, BinOpKind::Min, {3, -1}, -1},
        {Pattern::Elementwise, BinOpKind::Min, {kNaN, 2}, 2},
        {Pattern::Elementwise, BinOpKind::Min, {2, kNaN}, kNaN},
        {Pattern::Reduction, BinOpKind::Max, {kNaN, 2}, 2},
        {Pattern::Reduction, BinOpKind::Max, {2, kNaN}, kNaN},
        {Pattern::Reduction, BinOpKind::Max, {0.0, -0.0}, -0.0},
        {Pattern::Reduction, BinOpKind::Min, {-0.0, 0.0}, 0.0},
    };
    for (const Case &c : cases) {
        PatternProgram prog = pattern_program(c.pattern, c.op);
        ASSERT_EQ(prog.param_count, c.inputs.size());
        TranslatedFn fn = translate_record(compile_ops("t", prog.code));
        ASSERT_FALSE(fn.failed()) << label({c.pattern, c.op});
        const double got = run_on_cells(fn, c.inputs);
        EXPECT_TRUE(same(got, c.want)) << label({c.pattern, c.op}) << ": got " << got << ", want " << c.want;
        EXPECT_TRUE(same(reference_on_cells(prog.code, c.inputs), c.want)) << label({c.pattern, c.op});
    }
}

TEST(PatternPrograms, AgreeWithReferenceOnSeededValues) {
    const double specials[] = {0.0, -0.0, 1.0, -1.0, 0.5, 3.0, kNaN, kInf, -kInf, 1e-310, 1.7976931348623157e308};
    size_t failures = 0;
    for (const Program &p : all_programs()) {
        PatternProgram prog = pattern_program(p.pattern, p.op);
        TranslatedFn fn = translate_record(compile_ops("t", prog.code));
        ASSERT_FALSE(fn.failed()) << label(p);
        for (uint64_t seed : tqtest::fuzz_seeds(50)) {
            tqtest::SplitMix rng(seed * 0x9E3779B97F4A7C15ull + static_cast<uint64_t>(p.op));
            std::vector<double> cells(prog.param_count);
            for (double &c : cells) {
                if (rng.chance(40)) {
                    c = specials[rng.below(std::size(specials))];
                } else {
                    c = static_cast<double>(static_cast<int64_t>(rng.below(2001)) - 1000) / 8.0;
                }
            }
            const double got = run_on_cells(fn, cells), want = reference_on_cells(prog.code, cells);
            if (!same(got, want) && failures++ < 3)
                ADD_FAILURE() << label(p) << " seed " << seed << ": got " << got << ", want " << want;
        }
    }
    EXPECT_EQ(failures, 0u);
}

TEST(PatternPrograms, RunTakesTheCallersOperandsInThePatternsOrder) {
    // Operands as the caller lists them, result operand first.
    struct Case {
        Pattern pattern;
        BinOpKind op;
        std::vector<double> operands;
        double want;
    };
    const Case cases[] = {
        {Pattern::Fma, BinOpKind::Add, {100, 2, 3, 4}, 10},         // [dst, a, b, c]: a * b + c
        {Pattern::Matmul, BinOpKind::Add, {4, 2, 3}, 10},           // [C, A, B]: C + A * B
        {Pattern::Elementwise, BinOpKind::Sub, {100, 5, 2}, 3},     // [dst, a, b]: a - b
        {Pattern::Reduction, BinOpKind::Max, {1, 7}, 7},            // [dst, src]: dst max src
        {Pattern::Reduction, BinOpKind::Add, {1, 7, 1000}, 8},      // extra operands unread
    };
    for (const Case &c : cases) {
        PatternProgram prog = pattern_program(c.pattern, c.op);
        TranslatedFn fn = translate_record(compile_ops("t", prog.code));
        auto r = run_pattern(fn, c.pattern, c.operands);
        ASSERT_TRUE(r.ok()) << r.error().debug();
        EXPECT_EQ(*r, c.want) << label({c.pattern, c.op});
    }
    EXPECT_EQ(pattern_operand_count(Pattern::Fma), 4u);
    EXPECT_EQ(pattern_operand_count(Pattern::Matmul), 3u);
    EXPECT_EQ(pattern_operand_count(Pattern::Elementwise), 3u);
    EXPECT_EQ(pattern_operand_count(Pattern::Reduction), 2u);
}

}  // namespace
