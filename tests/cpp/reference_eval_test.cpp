// Hand-computed expectations for the reference evaluator: every operation
// family and its edges, classes and result kinds, control flow, refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "support/instr_meaning.hpp"
#include "support/reference_eval.hpp"
#include "support/trace_build.hpp"
#include "support/mixed_gen.hpp"
#include "support/trace_gen.hpp"

namespace {
using namespace tqtest;
using namespace tqtest::ins;
using types::Value;
using Code = std::vector<types::Instr>;

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

uint64_t u(int64_t v) { return static_cast<uint64_t>(v); }
uint64_t dbits(double d) { uint64_t b; std::memcpy(&b, &d, 8); return b; }
uint32_t fbits(float f) { uint32_t b; std::memcpy(&b, &f, 4); return b; }

Value I64(int64_t v) { return Value::make_i64(v); }
Value I32(int32_t v) { return Value::make_i32(v); }
Value F64(double v) { return Value::make_f64(v); }

struct Case {
    const char *name;
    Code code;
    std::vector<uint64_t> args;
    EvalResult::Status status;
    Value want{};
};

void check(const Case &c) {
    SCOPED_TRACE(std::string(c.name) + "\n" + format_trace(c.code));
    EvalResult r = reference_eval(c.code, c.args);
    ASSERT_EQ(r.status, c.status) << describe(r);
    if (c.status == EvalResult::Ok) {
        EXPECT_TRUE(same_value(r.value, c.want)) << "got " << describe(r) << ", want " << describe(c.want);
    }
}

// ---- Integer binary operations ---------------------------------------------------

struct BinCase {
    uint8_t op;
    int64_t a, b;
    std::optional<int64_t> want;  // nothing: DivisionByZero
};

TEST(ReferenceEval, IntegerBinaryOperations) {
    const BinCase cases[] = {
        {0, kMax, 1, kMin}, {1, kMin, 1, kMax}, {2, kMax, 2, -2}, {2, -3, 4, -12},
        // division truncates; MIN / -1 = MIN; remainder takes the dividend's sign
        {3, -7, 2, -3}, {3, 7, -2, -3}, {3, kMin, -1, kMin}, {3, kMin, 1, kMin}, {3, 5, 0, std::nullopt},
        {4, -7, 2, -1}, {4, 7, -2, 1}, {4, kMin, -1, 0}, {4, kMin, 3, -2}, {4, 5, 0, std::nullopt},
        // code 20 rounds toward minus infinity
        {20, -7, 2, -4}, {20, 7, -2, -4}, {20, -8, 2, -4}, {20, 7, 2, 3}, {20, 0, -5, 0},
        {20, -1, kMax, -1}, {20, kMin, -1, kMin}, {20, kMin, 2, kMin / 2}, {20, 1, 0, std::nullopt},
        {5, 0b1100, 0b1010, 0b1000}, {6, 0b1100, 0b1010, 0b1110}, {7, 0b1100, 0b1010, 0b0110},
        // shift counts are taken modulo 64; Shr is arithmetic
        {8, 1, 63, kMin}, {8, 1, 64, 1}, {8, 1, 65, 2}, {8, 1, -1, kMin}, {8, 3, 128, 3},
        {9, -8, 1, -4}, {9, kMin, 63, -1}, {9, -8, 64, -8}, {9, 8, 65, 4}, {9, kMax, 62, 1},
        // signed comparisons
        {10, 5, 5, 1}, {11, 5, 5, 0}, {12, -1, 1, 1}, {12, kMin, kMax, 1}, {13, 3, 3, 1},
        {14, -1, 1, 0}, {15, kMax, kMin, 1},
        // And / Or are logical
        {16, 2, 1, 1}, {16, 2, 0, 0}, {16, kMin, -1, 1}, {17, 0, 0, 0}, {17, 0, -5, 1},
        {18, -1, 1, -1}, {18, kMin, kMax, kMin}, {19, kMin, kMax, kMax}, {19, -2, -3, -2},
    };
    for (const auto &c : cases) {
        // Comparisons and And/Or are the narrow writers: an I32 result.
        const bool narrow = c.op >= 10 && c.op <= 17;
        Case k{"binop", {bin(c.op, 2, 0, 1), ret(2)}, {u(c.a), u(c.b)},
               c.want ? EvalResult::Ok : EvalResult::DivisionByZero,
               narrow ? I32(static_cast<int32_t>(c.want.value_or(0))) : I64(c.want.value_or(0))};
        SCOPED_TRACE("op " + std::to_string(c.op) + " a " + std::to_string(c.a) + " b " + std::to_string(c.b));
        check(k);
    }
}

TEST(ReferenceEval, DivisionByZeroStopsTheRun) {
    // The run stops at the division: the store after it never happens.
    Code code = {li64(5, 1), bin(Op::Div, 2, 0, 1), li64(5, 2), ret(2)};
    uint64_t args[] = {10, 0};
    EvalResult r = reference_eval(code, args);
    ASSERT_EQ(r.status, EvalResult::DivisionByZero);
    EXPECT_EQ(r.slots[5], 1u);
    EXPECT_EQ(r.steps, 2u);
}

// ---- Unary operations --------------------------------------------------------------

TEST(ReferenceEval, UnaryOperations) {
    const float f2 = 2.0f;
    const Case cases[] = {
        {"neg wraps", {un(Un::Neg, 1, 0), ret(1)}, {u(kMin)}, EvalResult::Ok, I64(kMin)},
        {"neg", {un(Un::Neg, 1, 0), ret(1)}, {5}, EvalResult::Ok, I64(-5)},
        {"not 0", {un(Un::Not, 1, 0), ret(1)}, {0}, EvalResult::Ok, I32(1)},
        {"not is logical", {un(Un::Not, 1, 0), ret(1)}, {7}, EvalResult::Ok, I32(0)},
        {"not MIN", {un(Un::Not, 1, 0), ret(1)}, {u(kMin)}, EvalResult::Ok, I32(0)},
        {"bitnot", {un(Un::BitNot, 1, 0), ret(1)}, {0}, EvalResult::Ok, I64(-1)},
        {"abs MIN", {un(Un::Abs, 1, 0), ret(1)}, {u(kMin)}, EvalResult::Ok, I64(kMin)},
        {"abs", {un(Un::Abs, 1, 0), ret(1)}, {u(-5)}, EvalResult::Ok, I64(5)},
        {"relu negative", {un(Un::Relu, 1, 0), ret(1)}, {u(-3)}, EvalResult::Ok, I64(0)},
        {"relu positive", {un(Un::Relu, 1, 0), ret(1)}, {4}, EvalResult::Ok, I64(4)},
        // float functions of an integer convert to double and give F64
        {"exp of int", {un(Un::Exp, 1, 0), ret(1)}, {0}, EvalResult::Ok, F64(1.0)},
        {"sqrt of int", {un(Un::Sqrt, 1, 0), ret(1)}, {16}, EvalResult::Ok, F64(4.0)},
        {"log of int", {un(Un::Log, 1, 0), ret(1)}, {1}, EvalResult::Ok, F64(0.0)},
        {"sigmoid of int", {un(Un::Sigmoid, 1, 0), ret(1)}, {0}, EvalResult::Ok, F64(0.5)},
        {"sqrt of negative int", {un(Un::Sqrt, 1, 0), ret(1)}, {u(-4)}, EvalResult::Ok, F64(kNaN)},
        {"tanh of big int", {un(Un::Tanh, 1, 0), ret(1)}, {u(kMax)}, EvalResult::Ok, F64(1.0)},
        // float operands
        {"neg of 0.0", {lf64(1, 0.0), un(Un::Neg, 2, 1), ret(2)}, {}, EvalResult::Ok, F64(-0.0)},
        {"abs of -2.5", {lf64(1, -2.5), un(Un::Abs, 2, 1), ret(2)}, {}, EvalResult::Ok, F64(2.5)},
        {"relu of -0.0", {lf64(1, -0.0), un(Un::Relu, 2, 1), ret(2)}, {}, EvalResult::Ok, F64(0.0)},
        {"relu of NaN", {lf64(1, kNaN), un(Un::Relu, 2, 1), ret(2)}, {}, EvalResult::Ok, F64(kNaN)},
        {"relu of -inf", {lf64(1, -kInf), un(Un::Relu, 2, 1), ret(2)}, {}, EvalResult::Ok, F64(0.0)},
        {"sin F64", {lf64(1, 1.0), un(Un::Sin, 2, 1), ret(2)}, {}, EvalResult::Ok, F64(std::sin(1.0))},
        {"sigmoid F64", {lf64(1, -3.0), un(Un::Sigmoid, 2, 1), ret(2)}, {}, EvalResult::Ok,
         F64(1.0 / (1.0 + std::exp(3.0)))},
        // F32 functions compute in float; the F32 result is widened on return
        {"sqrt F32", {lf32(1, f2), un(Un::Sqrt, 2, 1), ret(2)}, {}, EvalResult::Ok,
         F64(static_cast<double>(sqrtf(f2)))},
        {"exp F32", {lf32(1, 0.3f), un(Un::Exp, 2, 1), ret(2)}, {}, EvalResult::Ok,
         F64(static_cast<double>(expf(0.3f)))},
        {"sigmoid F32", {lf32(1, 0.7f), un(Un::Sigmoid, 2, 1), ret(2)}, {}, EvalResult::Ok,
         F64(static_cast<double>(1.0f / (1.0f + expf(-0.7f))))},
    };
    for (const auto &c : cases) check(c);
}

// ---- Float binary operations -------------------------------------------------------

TEST(ReferenceEval, FloatBinaryOperations) {
    auto f64op = [](uint8_t op, double a, double b) {
        return Code{lf64(0, a), lf64(1, b), bin(op, 2, 0, 1), ret(2)};
    };
    const Case cases[] = {
        {"add", f64op(0, 1.5, 2.25), {}, EvalResult::Ok, F64(3.75)},
        {"sub", f64op(1, 1.0, 0.25), {}, EvalResult::Ok, F64(0.75)},
        {"mul", f64op(2, -1.5, 4.0), {}, EvalResult::Ok, F64(-6.0)},
        {"div by zero is IEEE", f64op(3, 1.0, 0.0), {}, EvalResult::Ok, F64(kInf)},
        {"0/0 is NaN", f64op(3, 0.0, 0.0), {}, EvalResult::Ok, F64(kNaN)},
        {"min", f64op(18, 1.0, -2.0), {}, EvalResult::Ok, F64(-2.0)},
        {"max", f64op(19, 1.0, -2.0), {}, EvalResult::Ok, F64(1.0)},
        {"min NaN first", f64op(18, kNaN, 1.0), {}, EvalResult::Ok, F64(kNaN)},
        {"min NaN second", f64op(18, 1.0, kNaN), {}, EvalResult::Ok, F64(kNaN)},
        {"max NaN second", f64op(19, -kInf, kNaN), {}, EvalResult::Ok, F64(kNaN)},
        {"min of equal zeros gives the second", f64op(18, -0.0, 0.0), {}, EvalResult::Ok, F64(0.0)},
        {"max of equal zeros gives the second", f64op(19, 0.0, -0.0), {}, EvalResult::Ok, F64(-0.0)},
        // ordered comparisons: NaN makes all false except Ne
        {"eq NaN", f64op(10, kNaN, kNaN), {}, EvalResult::Ok, I32(0)},
        {"ne NaN", f64op(11, kNaN, 1.0), {}, EvalResult::Ok, I32(1)},
        {"lt NaN", f64op(12, kNaN, 1.0), {}, EvalResult::Ok, I32(0)},
        {"le NaN", f64op(13, 1.0, kNaN), {}, EvalResult::Ok, I32(0)},
        {"gt NaN", f64op(14, kNaN, 1.0), {}, EvalResult::Ok, I32(0)},
        {"ge NaN", f64op(15, 1.0, kNaN), {}, EvalResult::Ok, I32(0)},
        {"lt", f64op(12, -1.0, 2.0), {}, EvalResult::Ok, I32(1)},
        {"eq signed zeros", f64op(10, 0.0, -0.0), {}, EvalResult::Ok, I32(1)},
        {"and of floats", f64op(16, 0.5, -0.0), {}, EvalResult::Ok, I32(0)},
        {"or with NaN", f64op(17, 0.0, kNaN), {}, EvalResult::Ok, I32(1)},
        // an integer operand with F64 is converted
        {"int + F64", {lf64(1, 0.5), bin(Op::Add, 2, 0, 1), ret(2)}, {3}, EvalResult::Ok, F64(3.5)},
        {"F64 < int", {lf64(1, 0.5), bin(Op::Lt, 2, 1, 0), ret(2)}, {1}, EvalResult::Ok, I32(1)},
        {"int MIN to double", {lf64(1, 0.0), bin(Op::Add, 2, 0, 1), ret(2)}, {u(kMin)}, EvalResult::Ok,
         F64(-9223372036854775808.0)},
        // F32 with F32 computes in float; F32 with F64 widens
        {"F32 add", {lf32(0, 1.1f), lf32(1, 2.2f), bin(Op::Add, 2, 0, 1), ret(2)}, {}, EvalResult::Ok,
         F64(static_cast<double>(1.1f + 2.2f))},
        {"F32 + F64", {lf32(0, 0.1f), lf64(1, 0.1), bin(Op::Add, 2, 0, 1), ret(2)}, {}, EvalResult::Ok,
         F64(static_cast<double>(0.1f) + 0.1)},
        {"F32 min NaN", {lf32(0, 1.0f), lf32(1, std::nanf("")), bin(Op::Min, 2, 0, 1), ret(2)}, {},
         EvalResult::Ok, F64(kNaN)},
    };
    for (const auto &c : cases) check(c);
}

TEST(ReferenceEval, F32CellsKeepTheHighHalfZero) {
    Code code = {lf32(0, -1.5f), lf32(1, 3.0f), bin(Op::Mul, 2, 0, 1), un(Un::Neg, 3, 2), mov(4, 3), ret(4)};
    EvalResult r = reference_eval(code, {});
    ASSERT_EQ(r.status, EvalResult::Ok) << describe(r);
    EXPECT_EQ(r.slots[0], fbits(-1.5f));
    EXPECT_EQ(r.slots[2], fbits(-4.5f));
    EXPECT_EQ(r.slots[3], fbits(4.5f));
    EXPECT_EQ(r.slots[4], fbits(4.5f));
    EXPECT_TRUE(same_value(r.value, F64(4.5)));
    EXPECT_EQ(r.word, dbits(4.5));  // returned widened
}

// ---- Classes and result kinds --------------------------------------------------------

TEST(ReferenceEval, SlotClasses) {
    using C = SlotClass;
    struct ClassCase {
        const char *name;
        Code code;
        size_t params;
        std::vector<C> want;
    };
    const Code acc = {lf64(1, 0.5), bin(Op::Add, 2, 2, 1), ret(2)};
    const Code acc32 = {lf32(1, 0.5f), li64(3, 3), li64(4, 1), bin(Op::Add, 2, 2, 1), bin(Op::Sub, 3, 3, 4),
                        jt(3, -3), ret(2)};
    const Code reused = {mov(5, 0), lf64(0, 2.0), lf64(1, 3.0), bin(Op::Mul, 2, 0, 1), ret(2)};
    const ClassCase cases[] = {
        {"copies carry the class",
         {lf32(0, 1.0f), store(1, 0), load(2, 1), op12(3, 2), un(Un::Exp, 4, 3), un(Un::Exp, 5, 6), ret(4)},
         7,
         {C::F32, C::F32, C::F32, C::F32, C::F32, C::F64, C::Integer}},
        {"mixed operands",
         {lf64(0, 1), lf32(1, 1), bin(Op::Add, 2, 0, 1), bin(Op::Add, 3, 1, 4), bin(Op::Lt, 5, 0, 0),
          bin(Op::Add, 6, 1, 1), ret(6)},
         7,
         {C::F64, C::F32, C::F64, C::F64, C::Integer, C::Integer, C::F32}},
        // a parameter (an integer writer) and a float writer reach the same read
        {"disagreeing writers", {jf(0, 1), lf64(0, 1.0), ret(0)}, 1, {C::Integer}},
        // the entry value of a slot that is not a parameter is no writer
        {"entry value of a non-parameter", {jf(0, 1), lf64(0, 1.0), ret(0)}, 0, {C::F64}},
        {"float accumulator without a load", acc, 0, {C::Integer, C::F64, C::F64}},
        {"the accumulator is a parameter", acc, 3, {C::Integer, C::F64, C::Integer}},
        {"F32 accumulator in a loop", acc32, 2, {C::Integer, C::F32, C::F32, C::Integer, C::Integer}},
        {"slot 0 read before its float load", reused, 0, {C::F64, C::F64, C::F64, C::Integer, C::Integer, C::F64}},
        {"parameter 0 read before its float load", reused, 1,
         {C::Integer, C::F64, C::F64, C::Integer, C::Integer, C::Integer}},
        {"read before any write, no writer", {ret(2), lf64(2, 1.0)}, 0, {C::Integer, C::Integer, C::Integer}},
        // the dead integer writer does not reach a read
        {"dead writer does not count", {li64(1, 1), lf64(1, 2.0), ret(1)}, 2, {C::Integer, C::F64}},
        // classes flow around the loop: nothing is reset at the head
        {"loop carried",
         {lf64(1, 1.0), li64(2, 3), li64(3, 1), bin(Op::Add, 1, 1, 1), bin(Op::Sub, 2, 2, 3), jt(2, -3), ret(1)},
         4,
         {C::Integer, C::F64, C::Integer, C::Integer}},
        {"never read takes its writers", {lf64(3, 1.0)}, 4, {C::Integer, C::Integer, C::Integer, C::F64}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto got = slot_classes(c.code, c.params);
        ASSERT_EQ(got.size(), c.want.size());
        for (size_t s = 0; s < got.size(); ++s)
            EXPECT_EQ(got[s], c.want[s]) << "slot " << s << " is " << slot_class_name(got[s]);
    }
}

// Classes settle in rounds, all slots at once: answers that do not depend on
// the order of the instructions or of the analysis (param_count 0).
TEST(ReferenceEval, ClassesSettleInRounds) {
    const int64_t half_bits = static_cast<int64_t>(dbits(0.5));
    const Case cases[] = {
        // Slot 1's writers disagree (F32 and integer): integer; Cos of an integer is F64.
        {"float and integer loads into one slot",
         {lf32(1, 0.5f), un(Un::Cos, 2, 1), li64(1, 3), mov(3, 1), ret(2)}, {}, EvalResult::Ok,
         F64(std::cos(static_cast<double>(fbits(0.5f))))},
        {"the integer load and its use first",
         {li64(1, 3), mov(3, 1), lf32(1, 0.5f), un(Un::Cos, 2, 1), ret(2)}, {}, EvalResult::Ok,
         F64(std::cos(static_cast<double>(fbits(0.5f))))},
        // Unknown until the switch to integer; then slot 0 is F64 (Sqrt), and so slot 2.
        {"float functions in a cycle", {bin(Op::Add, 2, 0, 1), un(Un::Sqrt, 0, 2), un(Un::Sin, 2, 0), ret(2)}, {},
         EvalResult::Ok, F64(0.0)},
        // Integer after the switch; Sigmoid (F64) and Max (integer) then disagree.
        {"a float function and an integer Max", {un(Un::Sigmoid, 1, 0), bin(Op::Max, 1, 1, 0), mov(0, 1), ret(0)}, {},
         EvalResult::Ok, I64(half_bits)},
        // An F32 operand with an unknown one gives F32: the accumulator is F32.
        {"F32 accumulator fed by itself", {lf32(1, 1.5f), bin(Op::Add, 2, 2, 1), bin(Op::Mul, 2, 2, 1), ret(2)}, {},
         EvalResult::Ok, F64(2.25)},
        // Round 1 leaves slot 3 unknown, so the first Max gives F32 (an F32 with an
        // unknown); round 2 makes it F64, the self-fed Max stays F32: they
        // disagree, and from then on slot 2 is integer.
        {"a class seen on the way", {li64(4, 2), un(Un::Sin, 3, 4), lf32(1, 1.5f), bin(Op::Max, 2, 3, 1),
                                      bin(Op::Max, 2, 2, 2), ret(2)}, {}, EvalResult::Ok,
         I64(static_cast<int64_t>(dbits(1.5)))},  // the F64 Max of sin(2) and 1.5, read as an integer
        // Slots 3 and 5 swap F64 and integer every round: after eight changes
        // each is integer. Slot 5 := int(bits of 2.0) / 1.5 in double, then
        // slot 3 := its bits / the parameter (2) in integers.
        {"classes that never settle are pinned to integer",
         {lf64(3, 2.0), lf32(8, 1.5f), mov(5, 3), bin(Op::Div, 5, 5, 8), bin(Op::Div, 3, 5, 0), ret(3)}, {2},
         EvalResult::Ok, I64(static_cast<int64_t>(dbits(static_cast<double>(static_cast<int64_t>(dbits(2.0))) / 1.5)) / 2)},
        // An integer-only kind is integer whatever its operands: Rem of a float is refused.
        {"integer-only kind of a float", {lf64(1, 2.5), bin(Op::Rem, 2, 1, 1), ret(2)}, {}, EvalResult::Refused},
    };
    for (const auto &c : cases) check(c);
}

// The classes do not depend on the order of independent instructions: swap
// neighbours that neither read nor write what the other writes, with no jump
// landing between them, in mixed-class traces.
TEST(ReferenceEval, ClassesIgnoreTheOrderOfIndependentInstructions) {
    size_t swaps = 0;
    for (uint64_t seed : fuzz_seeds(600)) {
        const MixedTrace t = random_mixed_trace(seed);
        const auto want = slot_classes(t.code, t.param_count);
        std::vector<char> target(t.code.size() + 1);
        for (size_t i = 0; i < t.code.size(); ++i)
            if (auto j = jump_target_of(t.code[i], i)) target[static_cast<size_t>(*j)] = 1;
        for (size_t i = 0; i + 1 < t.code.size(); ++i) {
            const SlotMeaning a = slot_meaning(t.code[i]), b = slot_meaning(t.code[i + 1]);
            auto touches = [](const SlotMeaning &m, std::optional<types::Slot> s) {
                if (!s) return false;
                return m.assigns == s || std::find(m.uses.begin(), m.uses.end(), *s) != m.uses.end();
            };
            const bool straight = a.control == SlotMeaning::Control::Next && b.control == SlotMeaning::Control::Next;
            if (!straight || target[i + 1] || touches(b, a.assigns) || touches(a, b.assigns)) continue;
            Code swapped = t.code;
            std::swap(swapped[i], swapped[i + 1]);
            ++swaps;
            ASSERT_EQ(slot_classes(swapped, t.param_count), want)
                << "seed " << seed << ", instructions " << i << " and " << i + 1 << " swapped\n"
                << builder_form(t.code, t.param_count);
        }
    }
    EXPECT_GT(swaps, 100u);
}

TEST(ReferenceEval, ResultKinds) {
    struct KindCase {
        const char *name;
        Code code;
        ResultKind want;
    };
    const KindCase cases[] = {
        {"empty", {}, ResultKind::I32},
        {"only ReturnVoid", {retv()}, ResultKind::I32},
        {"parameter is 64-bit", {ret(0)}, ResultKind::I64},
        {"never written is 64-bit", {ret(3)}, ResultKind::I64},
        {"LoadI32", {li32(1, -5), ret(1)}, ResultKind::I32},
        {"LoadI64", {li64(1, 5), ret(1)}, ResultKind::I64},
        {"LoadBool through copies", {lbool(1, true), mov(2, 1), store(3, 2), load(4, 3), ret(4)}, ResultKind::I32},
        {"LoadZero, comparison, And, Not",
         {lzero(1), bin(Op::Gt, 2, 0, 0), bin(Op::And, 3, 0, 0), un(Un::Not, 4, 0), jf(0, 1), ret(1), jf(0, 1),
          ret(2), jf(0, 1), ret(3), ret(4)},
         ResultKind::I32},
        {"arithmetic on narrow values is wide", {li32(1, 3), bin(Op::Add, 2, 1, 1), ret(2)}, ResultKind::I64},
        {"one wide writer reaches", {li64(1, 5), jf(0, 1), li32(1, 3), ret(1)}, ResultKind::I64},
        {"a later narrow writer hides the wide one", {li64(1, 5), li32(1, 3), ret(1)}, ResultKind::I32},
        {"narrow copy around a loop",
         {li32(1, 3), li64(2, 2), li64(3, 1), mov(4, 1), mov(1, 4), bin(Op::Sub, 2, 2, 3), jt(2, -4), ret(1)},
         ResultKind::I32},
        {"F64", {lf64(1, 2.0), ret(1)}, ResultKind::F64},
        {"F32 is read as F64", {lf32(1, 1.5f), ret(1)}, ResultKind::F64},
        {"F32 and F64 together", {lf32(1, 1.5f), lf64(2, 1.0), jf(0, 1), ret(1), ret(2)}, ResultKind::F64},
        {"float and integer mixed", {lf64(1, 1.0), jf(0, 1), ret(1), ret(0)}, ResultKind::Mixed},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.name) + "\n" + format_trace(c.code));
        EXPECT_EQ(result_kind(c.code, 1), c.want) << result_kind_name(result_kind(c.code, 1));
    }
}

TEST(ReferenceEval, ResultValuesByKind) {
    const Case cases[] = {
        {"empty trace returns I32 0", {}, {}, EvalResult::Ok, I32(0)},
        {"ReturnVoid in an F64 function", {lf64(1, 2.0), jf(0, 1), ret(1), retv()}, {0}, EvalResult::Ok, F64(0.0)},
        {"end of an F64 function", {lf64(1, 2.0), jf(0, 1), ret(1)}, {0}, EvalResult::Ok, F64(0.0)},
        {"end of an I64 function", {jf(0, 1), ret(0)}, {0}, EvalResult::Ok, I64(0)},
        {"64-bit value is not truncated", {ret(0)}, {u(kMin + 5)}, EvalResult::Ok, I64(kMin + 5)},
        {"LoadI32 sign-extends", {li32(1, -1), ret(1)}, {}, EvalResult::Ok, I32(-1)},
        {"F32 widened", {lf32(1, 0.1f), ret(1)}, {}, EvalResult::Ok, F64(static_cast<double>(0.1f))},
        {"param overwritten by a float", {lf64(0, 2.5), ret(0)}, {9}, EvalResult::Ok, F64(2.5)},
        // the slot is integer (its writers disagree): the double's bits come back as an integer
        {"disagreeing writers read as integer", {lf64(1, 2.0), jf(0, 1), li64(1, 7), ret(1)}, {0}, EvalResult::Ok,
         I64(static_cast<int64_t>(dbits(2.0)))},
        {"mixed returns are refused", {lf64(1, 1.0), jf(0, 1), ret(1), ret(0)}, {1}, EvalResult::Refused},
    };
    for (const auto &c : cases) check(c);
}

// ---- Control flow ---------------------------------------------------------------------

TEST(ReferenceEval, ControlFlow) {
    // sum = 0; one = 1; while (n) { sum += n; n -= one; } return sum
    const Code sum = {li64(1, 0), li64(2, 1), jf(0, 3), bin(Op::Add, 1, 1, 0), bin(Op::Sub, 0, 0, 2), jt(0, -3),
                      ret(1)};
    const Case cases[] = {
        {"counted loop", sum, {10}, EvalResult::Ok, I64(55)},
        {"loop skipped", sum, {0}, EvalResult::Ok, I64(0)},
        {"jump to n returns 0", {jmp(2), li64(0, 5), ret(0)}, {9}, EvalResult::Ok, I64(0)},
        {"conditional jump to n", {jt(0, 1), ret(0)}, {9}, EvalResult::Ok, I64(0)},
        {"jump offset 0 is the next instruction", {jmp(0), ret(0)}, {9}, EvalResult::Ok, I64(9)},
        {"JumpIfFalse not taken", {jf(0, 1), li64(0, 4), ret(0)}, {1}, EvalResult::Ok, I64(4)},
        {"JumpIfFalse taken", {jf(0, 1), li64(0, 4), ret(0)}, {0}, EvalResult::Ok, I64(0)},
        {"JumpIfTrue tests all 64 bits", {jt(0, 1), li64(0, 4), ret(0)}, {u(kMin)}, EvalResult::Ok, I64(kMin)},
        {"return ends the run", {ret(0), li64(0, 4)}, {3}, EvalResult::Ok, I64(3)},
        {"args beyond the named slots", {ret(0)}, {1, 2, 3, 4}, EvalResult::Ok, I64(1)},
        {"target n+1 refused", {jmp(3), ret(0)}, {}, EvalResult::Refused},
        {"target -1 refused", {jmp(-2), ret(0)}, {}, EvalResult::Refused},
        {"unreachable bad jump refused", {retv(), jt(0, 5)}, {}, EvalResult::Refused},
    };
    for (const auto &c : cases) check(c);
}

TEST(ReferenceEval, StepLimitStopsAnInfiniteLoop) {
    EvalResult r = reference_eval({nop(), jmp(-2)}, {}, 1000);
    EXPECT_EQ(r.status, EvalResult::StepLimit);
    EXPECT_EQ(r.steps, 1000u);
    // exactly at the limit still finishes
    EvalResult ok = reference_eval({nop(), nop(), retv()}, {}, 3);
    EXPECT_EQ(ok.status, EvalResult::Ok);
}

// ---- Refusals and what the evaluator does not model -----------------------------------

TEST(ReferenceEval, Refusals) {
    using types::Instr;
    const std::pair<const char *, Code> refused[] = {
        {"slot 65535", {lzero(0xFFFF), retv()}},
        {"slot 65535 read", {ret(0xFFFF)}},
        {"code 21", {bin(21, 0, 0, 0)}},
        {"MatMul", {Instr::MatMul{0, 1, 2}}},
        {"Call", {Instr::Call{0, 0, 1, 1}}},
        {"Op33", {Instr::Op33{}}},
        {"Op72", {Instr::Op72{0, 1}}},
        {"Op90", {Instr::Op90{0, 1, 2}}},
        {"jump past n", {jf(0, 2)}},
        {"mixed results", {lf64(1, 1), ret(1), ret(0)}},
        // operations without a float meaning on a float slot
        {"Rem of a float", {lf64(1, 1.0), bin(Op::Rem, 2, 1, 0), ret(2)}},
        {"floor division of a float", {lf64(1, 1.0), bin(20, 2, 0, 1), ret(2)}},
        {"Shl of a float", {lf32(1, 1.0f), bin(Op::Shl, 2, 1, 0), ret(2)}},
        {"BitXor of a float", {lf64(1, 1.0), bin(Op::BitXor, 2, 1, 1), ret(2)}},
        {"Not of a float", {lf64(1, 1.0), un(Un::Not, 2, 1), ret(2)}},
    };
    for (const auto &[name, code] : refused) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(refusal_reason(code, 0));
        EXPECT_EQ(reference_eval(code, {}).status, EvalResult::Refused);
    }
    const std::pair<const char *, Code> admitted[] = {
        {"slot 65534", {lzero(0xFFFE), retv()}},
        {"floor division", {bin(20, 0, 0, 1), ret(0)}},
        {"Op12 and Nop", {op12(1, 0, 3), nop(), ret(1)}},
        {"jump to n", {jmp(0)}},
    };
    for (const auto &[name, code] : admitted) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(refusal_reason(code, 2));
        EXPECT_NE(reference_eval(code, std::vector<uint64_t>{1, 1}).status, EvalResult::Refused);
    }
}

TEST(ReferenceEval, NotModelled) {
    using types::Instr;
    const std::pair<const char *, Code> cases[] = {
        {"TileOp", {Instr::TileOp{2, 1, 2, 0}}},
        {"TensorBinOp", {Instr::TensorBinOp{0, 0, 1, 2, 10, {4}, {4}, {4}}}},
        {"TensorReduce", {Instr::TensorReduce{0, 0, 1, 0, 10, {4}}}},
        {"TensorMatMul", {Instr::TensorMatMul{0, 1, 2, 2, 2, 2, 10, 0, 0}}},
        {"jump on a float", {lf64(1, 1.0), jt(1, 0), retv()}},
    };
    for (const auto &[name, code] : cases) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(refusal_reason(code, 1));
        EXPECT_TRUE(unmodelled_reason(code, 1));
        EXPECT_EQ(reference_eval(code, std::vector<uint64_t>{1}).status, EvalResult::NotModelled);
    }
}

TEST(ReferenceEval, SameResultTreatsNaNsAlike) {
    EvalResult a, b;
    a.value = F64(kNaN);
    b.value = F64(-kNaN);
    EXPECT_TRUE(same_result(a, b));
    b.value = F64(0.0);
    a.value = F64(-0.0);
    EXPECT_FALSE(same_result(a, b));
    a.value = I64(0);
    EXPECT_FALSE(same_result(a, b));  // kind differs
    a.status = EvalResult::DivisionByZero;
    b.status = EvalResult::DivisionByZero;
    EXPECT_TRUE(same_result(a, b));
}

}  // namespace
