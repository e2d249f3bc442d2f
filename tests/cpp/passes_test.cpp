// The rewriting passes: their patterns on hand-written traces, the faults they
// must not commit, and a differential run over seeded random traces where
// each pass alone and the whole pipeline must leave the reference evaluator's
// result unchanged.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <string_view>
#include <functional>
#include <limits>

#include "phase3_jit/passes/passes.hpp"
#include "support/reference_eval.hpp"
#include "support/trace_build.hpp"
#include "support/trace_gen.hpp"
#include "support/full_path_run.hpp"
#include "support/mixed_diff.hpp"
#include "support/mixed_gen.hpp"

namespace {

using namespace tqtest;
using namespace tqtest::ins;
using types::Instr;
using Code = std::vector<Instr>;
using Pass = std::function<void(Code &)>;

// The passes on a plain list, as values (each pass also has a working-list form).
namespace on_list {
void (*const hoist_loop_invariants)(Code &) = phase3_jit::hoist_loop_invariants;
void (*const unroll_small_loops)(Code &) = phase3_jit::unroll_small_loops;
void (*const eliminate_common_subexpressions)(Code &) = phase3_jit::eliminate_common_subexpressions;
void (*const reduce_constant_operations)(Code &) = phase3_jit::reduce_constant_operations;
void (*const schedule_instructions)(Code &) = phase3_jit::schedule_instructions;
void (*const forward_moves)(Code &) = phase3_jit::forward_moves;
}  // namespace on_list

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

struct NamedPass {
    const char *name;
    Pass run;
};

const NamedPass kPasses[] = {
    {"hoist", [](Code &c) { phase3_jit::hoist_loop_invariants(c); }},
    {"cse", [](Code &c) { phase3_jit::eliminate_common_subexpressions(c); }},
    {"strength", [](Code &c) { phase3_jit::reduce_induction_multiplies(c); }},
    {"constant_ops", [](Code &c) { phase3_jit::reduce_constant_operations(c); }},
    {"unroll", [](Code &c) { phase3_jit::unroll_small_loops(c); }},
    {"schedule", [](Code &c) { phase3_jit::schedule_instructions(c); }},
    {"forward", [](Code &c) { phase3_jit::forward_moves(c); }},
    {"dead", [](Code &c) { phase3_jit::eliminate_dead_definitions(c); }},
    {"pipeline", [](Code &c) { phase3_jit::run_passes(c); }},
};

// Listings compare instructions (and show a readable diff).
std::string T(const Instr &i) { return format_trace({i}); }
std::string T(const Code &c) { return format_trace(c); }

std::vector<uint64_t> u64s(std::initializer_list<int64_t> v) {
    std::vector<uint64_t> out;
    for (int64_t x : v) out.push_back(static_cast<uint64_t>(x));
    return out;
}

// Checks that `pass` keeps the result of `code` for every argument vector;
// returns whether it changed the list.
bool expect_same_meaning(const Code &code, const Pass &pass, const char *name,
                         const std::vector<std::vector<uint64_t>> &arg_sets) {
    Code after = code;
    pass(after);
    for (const auto &args : arg_sets) {
        const auto want = reference_eval(code, args);
        const auto got = reference_eval(after, args);
        EXPECT_TRUE(same_result(want, got))
            << name << ": " << describe(want) << " became " << describe(got) << "\nbefore:\n"
            << format_trace(code) << "after:\n"
            << format_trace(after);
        if (!same_result(want, got)) break;
    }
    return format_trace(after) != format_trace(code);
}

// ---- Slot rules ------------------------------------------------------------------

TEST(SlotRules, TensorDstIsAReadAddressNotAWrite) {
    const Instr tbin = Instr::TensorBinOp{7, 0, 1, 2, 10, {4}, {4}, {4}};
    const Instr tred = Instr::TensorReduce{7, 0, 1, 0, 10, {4}};
    const Instr tmm = Instr::TensorMatMul{7, 1, 2, 2, 2, 2, 10, 0, 0};
    for (const Instr &ins : {tbin, tred, tmm}) {
        EXPECT_FALSE(phase3_jit::written_slot(ins)) << format_trace({ins});
        EXPECT_TRUE(phase3_jit::read_slots(ins).contains(7)) << format_trace({ins});
    }
    const Instr tile = Instr::TileOp{2, 1, 2, 0};
    EXPECT_TRUE(phase3_jit::read_slots(tile).contains(0));
    EXPECT_TRUE(phase3_jit::read_slots(tile).contains(1));
    EXPECT_EQ(phase3_jit::written_slot(store(3, 4)), types::Slot{3});
    EXPECT_TRUE(phase3_jit::read_slots(store(3, 4)).contains(4));
    EXPECT_FALSE(phase3_jit::read_slots(store(3, 4)).contains(3));
}

// ---- Hoisting --------------------------------------------------------------------

// Counted loop over s0 iterations (s0 >= 1 on entry): body given by the caller,
// s9 counts down. Returns slot `result`.
Code counted_loop(std::vector<Instr> before, std::vector<Instr> body, types::Slot result) {
    Code c = std::move(before);
    c.push_back(li64(8, 1));
    c.push_back(mov(9, 0));
    const auto head = c.size();
    for (auto &i : body) c.push_back(i);
    c.push_back(bin(Op::Sub, 9, 9, 8));
    c.push_back(jt(9, static_cast<int32_t>(head) - static_cast<int32_t>(c.size()) - 1));
    c.push_back(ret(result));
    return c;
}

TEST(Hoist, TwoInvariantOperationsMoveInOrder) {
    // s3 = s1 + s2; s4 = s3 * s1 are invariant; s5 accumulates.
    Code code = counted_loop({li64(5, 0)},
                             {bin(Op::Add, 3, 1, 2), bin(Op::Mul, 4, 3, 1), bin(Op::Add, 5, 5, 4)}, 5);
    Code after = code;
    phase3_jit::hoist_loop_invariants(after);
    ASSERT_EQ(after.size(), code.size() + 2);
    EXPECT_EQ(T(after[3]), T(bin(Op::Add, 3, 1, 2)));
    EXPECT_EQ(T(after[4]), T(bin(Op::Mul, 4, 3, 1)));
    EXPECT_EQ(T(after[5]), T(nop()));
    EXPECT_EQ(T(after[6]), T(nop()));
    // The back edge still reaches the old head (the first Nop).
    EXPECT_EQ(T(after[9]), T(jt(9, -5)));
    expect_same_meaning(code, on_list::hoist_loop_invariants, "hoist",
                        {u64s({3, 4, 5}), u64s({1, kMax, 2})});
}

TEST(Hoist, ConstantsLoadedInTheBodyMoveWithTheirReader) {
    // LoadI64 s6 = 7; s7 = s1 + s6; s5 += s7: the load moves first.
    Code code = counted_loop({li64(5, 0), li64(6, 100)},
                             {li64(6, 7), bin(Op::Add, 7, 1, 6), bin(Op::Add, 5, 5, 7)}, 5);
    Code after = code;
    phase3_jit::hoist_loop_invariants(after);
    EXPECT_EQ(T(after[4]), T(li64(6, 7)));
    EXPECT_EQ(T(after[5]), T(bin(Op::Add, 7, 1, 6)));
    expect_same_meaning(code, on_list::hoist_loop_invariants, "hoist", {u64s({3, 10})});
}

TEST(Hoist, UnsafeCandidatesStay) {
    struct Case {
        const char *what;
        Code code;
    };
    const Case cases[] = {
        // Division guarded by a zero test: hoisting would divide by zero.
        {"guarded division",
         counted_loop({li64(5, 0)}, {jf(2, 1), bin(Op::Div, 3, 1, 2), bin(Op::Add, 5, 5, 3)}, 5)},
        // s3 is read (loop-carried) before the invariant write.
        {"read before write",
         counted_loop({li64(5, 0), li64(3, 0)}, {bin(Op::Add, 5, 5, 3), bin(Op::Add, 3, 1, 2)}, 5)},
        // s3 written twice in the body.
        {"written twice",
         counted_loop({li64(5, 0)},
                      {bin(Op::Add, 3, 1, 2), bin(Op::Add, 5, 5, 3), bin(Op::Mul, 3, 1, 1)}, 5)},
        // An operand written in the body.
        {"variant operand",
         counted_loop({li64(5, 0)}, {bin(Op::Add, 1, 1, 8), bin(Op::Add, 3, 1, 2), bin(Op::Add, 5, 5, 3)},
                      5)},
        // Behind an exit test: on the last iteration it must not run.
        {"after an exit",
         counted_loop({li64(5, 0), li64(3, 11)}, {jf(9, 2), bin(Op::Add, 3, 1, 2), nop()}, 3)},
    };
    for (const auto &c : cases) {
        Code after = c.code;
        phase3_jit::hoist_loop_invariants(after);
        EXPECT_EQ(T(after), T(c.code)) << c.what << "\n" << format_trace(after);
        expect_same_meaning(c.code, on_list::hoist_loop_invariants, c.what,
                            {u64s({2, 5, 0}), u64s({1, 5, 3})});
    }
}

TEST(Hoist, TrapStaysBehindAnEarlierEffect) {
    // The first iteration's tensor write happens before a zero divisor stops
    // the run; a division hoisted into the preheader would stop it first.
    const Instr write = Instr::TensorBinOp{2, 0, 0, 1, 10, {4}, {4}, {4}};
    for (uint8_t op : {uint8_t{3}, uint8_t{4}, uint8_t{20}}) {
        const Code code = counted_loop({}, {write, bin(op, 7, 3, 4)}, 7);
        Code after = code;
        phase3_jit::hoist_loop_invariants(after);
        EXPECT_EQ(T(after), T(code)) << "code " << int{op};
    }
    // A division before the write, and an operation that cannot trap after
    // it, still move.
    for (const Code &code : {counted_loop({}, {bin(Op::Div, 7, 3, 4), write}, 7),
                             counted_loop({}, {write, bin(Op::Add, 7, 3, 4)}, 7)}) {
        Code after = code;
        phase3_jit::hoist_loop_invariants(after);
        EXPECT_EQ(after.size(), code.size() + 1) << T(code);
    }
}

TEST(Hoist, JumpsCrossingThePreheaderKeepTheirTargets) {
    // A forward jump over the loop and a jump from outside to the head.
    Code code = {
        li64(5, 0),  li64(8, 1), mov(9, 0),
        jf(2, 3),                // 3: s2 == 0 skips to the loop head through the preheader
        li64(5, 1000),           // 4
        jmp(0),                  // 5
        jmp(0),                  // 6
        bin(Op::Add, 3, 1, 1),   // 7: head, invariant
        bin(Op::Add, 5, 5, 3),   // 8
        bin(Op::Sub, 9, 9, 8),   // 9
        jt(9, -4),               // 10
        jf(1, 1),                // 11
        ret(5),                  // 12
        ret(3),                  // 13
    };
    Code after = code;
    phase3_jit::hoist_loop_invariants(after);
    ASSERT_EQ(after.size(), code.size() + 1);
    EXPECT_EQ(T(after[7]), T(bin(Op::Add, 3, 1, 1)));
    expect_same_meaning(code, on_list::hoist_loop_invariants, "hoist",
                        {u64s({2, 4, 0}), u64s({2, 0, 1}), u64s({1, 4, 1}), u64s({3, 4, 9})});
}

TEST(Hoist, LoopEnteredInTheMiddleIsLeftAlone) {
    Code code = {li64(8, 1),  mov(9, 0), li64(5, 0), jmp(1),
                 bin(Op::Add, 3, 1, 2),  // 4: head
                 bin(Op::Add, 5, 5, 9),  // 5: entered here first
                 bin(Op::Sub, 9, 9, 8), jt(9, -4), ret(3)};
    Code after = code;
    phase3_jit::hoist_loop_invariants(after);
    EXPECT_EQ(T(after), T(code));
}

// ---- Strength reduction ---------------------------------------------------------

// while (i < n) { acc += i * x; i += step; } with an unconditional back edge
// (i > n for a negative step); x is loaded before the loop or in the body.
Code while_product_loop(int64_t init, int64_t step, bool x_in_body, int64_t x_value) {
    Code c = {li64(2, init), li64(3, 0)};  // s0 = n, s1 = x, s2 = i, s3 = acc
    if (!x_in_body) c.push_back(li64(1, x_value));
    const int32_t body = x_in_body ? 6 : 5;  // instructions after the exit test
    c.push_back(bin(step > 0 ? Op::Lt : Op::Gt, 4, 2, 0));  // head
    c.push_back(jf(4, body));
    if (x_in_body) c.push_back(li64(1, x_value));
    c.push_back(bin(Op::Mul, 5, 2, 1));
    c.push_back(bin(Op::Add, 3, 3, 5));
    c.push_back(li64(6, step));
    c.push_back(bin(Op::Add, 2, 2, 6));
    c.push_back(jmp(-(body + 2)));
    c.push_back(ret(3));
    return c;
}

TEST(StrengthReduction, RunningProductIsExactForEveryStep) {
    for (bool in_body : {false, true}) {
        for (int64_t step : {1, 3, -2, 7}) {
            for (int64_t x : {int64_t{5}, int64_t{-9}, kMax, kMin}) {
                const Code code = while_product_loop(step > 0 ? -5 : 40, step, in_body, x);
                Code after = code;
                phase3_jit::reduce_induction_multiplies(after);
                for (const Instr &i : after) {
                    const auto *b = i.as<Instr::BinOp>();
                    EXPECT_FALSE(b && b->op == 2 && b->dst == 5) << format_trace(after);
                }
                const auto ns = step > 0 ? u64s({20, -100, 37}) : u64s({-10, 100, 3});
                std::vector<std::vector<uint64_t>> args;
                for (uint64_t n : ns) args.push_back({n, 0});
                expect_same_meaning(code, [](Code &c) { phase3_jit::reduce_induction_multiplies(c); },
                                    "strength", args);
            }
        }
    }
}

TEST(StrengthReduction, FreshSlotsRespectTheLimit) {
    Code code = while_product_loop(0, 2, false, 3);
    const auto count = types::slot_count_32(code);
    Code limited = code;
    phase3_jit::reduce_induction_multiplies(limited, count + 1);
    EXPECT_EQ(T(limited), T(code));
    Code roomy = code;
    phase3_jit::reduce_induction_multiplies(roomy, count + 2);
    EXPECT_EQ(types::slot_count_32(roomy), count + 2);
    Code piped = code;
    const uint32_t needed = phase3_jit::run_passes(piped);
    EXPECT_EQ(needed, types::slot_count_32(piped));
    EXPECT_GE(needed, count);
}

TEST(StrengthReduction, FloatOperandIsLeftAlone) {
    Code code = while_product_loop(0, 2, false, 3);
    code[2] = lf64(1, 2.5);
    Code after = code;
    phase3_jit::reduce_induction_multiplies(after);
    EXPECT_EQ(T(after), T(code));
}

TEST(ScalarEvolution, ClassifiesConstantsRecurrencesAndDerivedValues) {
    using Tag = phase3_jit::ScevValue::Tag;
    // The product comes before the update: the third walk classifies it while
    // s5 is still an add recurrence.
    Code code = {li64(1, 4), li64(2, 6), bin(Op::Add, 3, 1, 2), bin(Op::Sub, 4, 1, 2),
                 bin(Op::Mul, 7, 5, 1), li64(6, 2), bin(Op::Add, 5, 5, 6),
                 li64(9, 1), bin(Op::Add, 8, 8, 9)};
    auto se = phase3_jit::ScalarEvolution::analyze(code, 0, code.size());
    ASSERT_TRUE(se.induction);
    EXPECT_EQ(*se.induction, 5);
    EXPECT_EQ(se.step, 2);
    EXPECT_EQ(se.find(3)->tag, Tag::Constant);
    EXPECT_EQ(se.find(3)->value, 10);
    EXPECT_EQ(se.find(4)->tag, Tag::Unknown);  // Sub is not folded
    EXPECT_EQ(se.find(7)->tag, Tag::Derived);
    EXPECT_EQ(se.find(5)->tag, Tag::Derived);  // its step slot is a known constant
    auto empty = phase3_jit::ScalarEvolution::analyze(code, 3, 3);
    EXPECT_TRUE(empty.values.empty());
    EXPECT_EQ(empty.step, 1);
    EXPECT_FALSE(empty.induction);
}

// ---- Unrolling --------------------------------------------------------------------

TEST(Unroll, DoWhileLoopRunsAsOftenAsBefore) {
    // do { s3 += s1; s9 -= 1 } while (s9): with s0 == 1 the body runs once.
    Code code = {li64(8, 1), mov(9, 0), li64(3, 0), bin(Op::Add, 3, 3, 1), bin(Op::Sub, 9, 9, 8),
                 jt(9, -3), ret(3)};
    Code after = code;
    phase3_jit::unroll_small_loops(after);
    ASSERT_EQ(after.size(), code.size() + 9);
    EXPECT_EQ(T(after[5]), T(jf(9, 9)));   // copy 0 leaves to the exit
    EXPECT_EQ(T(after[14]), T(jt(9, -3))); // copy 3 loops on itself
    for (int64_t n : {1, 2, 3, 4, 5, 9}) {
        auto r = reference_eval(after, u64s({n, 10}));
        EXPECT_EQ(r.value.i64, 10 * n) << format_trace(after);
    }
    expect_same_meaning(code, on_list::unroll_small_loops, "unroll", {u64s({7, 3})});
}

TEST(Unroll, SpanLimitsAndTermination) {
    auto loop_of = [](int span) {
        Code c = {li64(8, 1), mov(9, 0)};
        for (int i = 0; i < span - 1; ++i) c.push_back(bin(Op::Add, 3, 3, 1));
        c.push_back(bin(Op::Sub, 9, 9, 8));
        c.push_back(jt(9, -(span + 1)));
        c.push_back(ret(3));
        return c;
    };
    Code nine = loop_of(9), two = loop_of(1), eight = loop_of(8);
    Code a = nine;
    phase3_jit::unroll_small_loops(a);
    EXPECT_EQ(T(a), T(nine));
    for (Code *c : {&two, &eight}) {
        Code b = *c;
        phase3_jit::unroll_small_loops(b);
        EXPECT_EQ(b.size(), c->size() + 3 * (c->size() - 3)) << format_trace(b);
        expect_same_meaning(*c, on_list::unroll_small_loops, "unroll", {u64s({1, 2}), u64s({6, 3})});
    }
}

TEST(Unroll, ExitsAndOuterJumpsKeepTheirTargets) {
    // while-style loop with an early exit and an unconditional back edge,
    // inside an outer loop.
    Code code = {
        li64(8, 1), li64(7, 2), li64(3, 0),
        mov(9, 0),              // 3: outer head
        bin(Op::Lt, 4, 8, 9),   // 4: inner head: 1 < s9
        jf(4, 3),               // 5: exit to 9
        bin(Op::Add, 3, 3, 9),  // 6
        bin(Op::Sub, 9, 9, 8),  // 7
        jmp(-5),                // 8: back edge
        bin(Op::Sub, 7, 7, 8),  // 9
        jt(7, -8),              // 10: outer back edge to 3
        ret(3),
    };
    expect_same_meaning(code, on_list::unroll_small_loops, "unroll",
                        {u64s({0, 0}), u64s({1, 0}), u64s({5, 0}), u64s({12, 0})});
}

// Unrolling and strength reduction add instructions only while the list stays
// within the growth limit and holds no instruction of long code (helper calls,
// tensor instructions), so code that fitted the emitter's buffer still fits.
TEST(Growth, PassesThatAddInstructionsStayWithinTheLimit) {
    auto padded = [](Code c, size_t to) {
        Code out(to > c.size() ? to - c.size() : 0, nop());
        out.insert(out.end(), c.begin(), c.end());
        return out;
    };
    const Code small_loop = {li64(8, 1), mov(9, 0), li64(3, 0), bin(Op::Add, 3, 3, 1), bin(Op::Sub, 9, 9, 8),
                             jt(9, -3), ret(3)};
    const Code product_loop = while_product_loop(0, 2, false, 3);
    const Code tensor_loop = {li64(8, 1), mov(9, 0), li64(7, 4096),
                              Instr::TensorBinOp{7, 0, 7, 7, 10, {4}, {4}, {4}},
                              bin(Op::Sub, 9, 9, 8), jt(9, -3), ret(8)};
    struct Case {
        const char *what;
        Code code;
        Pass pass;
        bool grows;
    };
    const Pass unroll = on_list::unroll_small_loops;
    const Pass strength = [](Code &c) { phase3_jit::reduce_induction_multiplies(c); };
    const size_t limit = phase3_jit::kGrowLimit;
    const Case cases[] = {
        {"unroll, short list", small_loop, unroll, true},
        {"unroll, grown list just within the limit", padded(small_loop, limit - 9), unroll, true},
        {"unroll, grown list one past the limit", padded(small_loop, limit - 8), unroll, false},
        {"unroll, loop with a tensor instruction", tensor_loop, unroll, false},
        {"unroll, a math helper call after the loop",
         [&] { Code c = small_loop; c.insert(c.end() - 1, un(Un::Exp, 4, 3)); return c; }(), unroll, false},
        {"unroll, Sqrt after the loop",
         [&] { Code c = small_loop; c.insert(c.end() - 1, un(Un::Sqrt, 4, 3)); return c; }(), unroll, false},
        {"unroll, Neg after the loop",
         [&] { Code c = small_loop; c.insert(c.end() - 1, un(Un::Neg, 4, 3)); return c; }(), unroll, true},
        {"strength, short list", product_loop, strength, true},
        {"strength, grown list one past the limit", padded(product_loop, limit - 3), strength, false},
        {"strength, a math helper call before the loop",
         [&] { Code c = product_loop; c.insert(c.begin(), un(Un::Tanh, 7, 0)); return c; }(), strength, false},
    };
    for (const Case &c : cases) {
        Code after = c.code;
        c.pass(after);
        EXPECT_EQ(after.size() > c.code.size(), c.grows) << c.what;
        EXPECT_LE(after.size(), std::max(c.code.size(), limit)) << c.what;
    }
}

// ---- Common subexpressions --------------------------------------------------------

TEST(Cse, Table) {
    struct Case {
        const char *what;
        Code code;
        std::vector<size_t> moved;  // indices that became Moves
    };
    const Case cases[] = {
        {"commutative operands exchanged",
         {bin(Op::Add, 2, 0, 1), bin(Op::Add, 3, 1, 0), ret(3)}, {1}},
        {"Sub is not commutative", {bin(Op::Sub, 2, 0, 1), bin(Op::Sub, 3, 1, 0), ret(3)}, {}},
        {"operand written between",
         {bin(Op::Add, 2, 0, 1), li64(0, 4), bin(Op::Add, 3, 0, 1), ret(3)}, {}},
        {"jump between",
         {bin(Op::Add, 2, 0, 1), jmp(0), bin(Op::Add, 3, 0, 1), ret(3)}, {}},
        {"self-update enters nothing",
         {bin(Op::Add, 0, 0, 1), bin(Op::Add, 3, 0, 1), ret(3)}, {}},
        {"result slot written again",  // s2 = a+b; s2 = a*b; s3 = a+b
         {bin(Op::Add, 2, 0, 1), bin(Op::Mul, 2, 0, 1), bin(Op::Add, 3, 0, 1), ret(3)}, {}},
        {"same float operation", {lf64(4, 1.5), bin(Op::Mul, 2, 4, 4), bin(Op::Mul, 3, 4, 4), ret(3)}, {2}},
        {"float operands not exchanged",
         {lf64(4, 1.5), lf64(5, 2.0), bin(Op::Add, 2, 4, 5), bin(Op::Add, 3, 5, 4), ret(3)}, {}},
        {"holding slot of another class",  // the integer sum never reaches a read of s2
         {bin(Op::Add, 2, 0, 1), bin(Op::Add, 3, 0, 1), lf64(2, 1.0), bin(Op::Add, 4, 2, 2), ret(3)},
         {}},
    };
    for (const auto &c : cases) {
        Code after = c.code;
        phase3_jit::eliminate_common_subexpressions(after);
        for (size_t i = 0; i < after.size(); ++i) {
            const bool want = std::find(c.moved.begin(), c.moved.end(), i) != c.moved.end();
            EXPECT_EQ(after[i].is<Instr::Move>() && !c.code[i].is<Instr::Move>(), want)
                << c.what << " at " << i << "\n" << format_trace(after);
        }
        expect_same_meaning(c.code, on_list::eliminate_common_subexpressions, c.what,
                            {u64s({3, 4}), u64s({kMin, -1})});
    }
}

TEST(Cse, JumpTargetEmptiesTheTable) {
    Code code = {bin(Op::Add, 2, 0, 1), jf(0, 1), li64(1, 9), bin(Op::Add, 3, 0, 1), ret(3)};
    Code after = code;
    phase3_jit::eliminate_common_subexpressions(after);
    EXPECT_EQ(T(after), T(code));
}

// ---- Constant operations ----------------------------------------------------------

TEST(ConstantOps, PowerOfTwoMultiplicationsBecomeShifts) {
    struct Case {
        int64_t c;
        bool shifted;
    };
    const Case cases[] = {{8, true}, {1, true}, {int64_t{1} << 62, true}, {0, false}, {-4, false},
                          {6, false}, {kMin, false}};
    for (const auto &c : cases) {
        Code code = {li64(2, c.c), bin(Op::Mul, 3, 0, 2), ret(3)};
        Code after = code;
        phase3_jit::reduce_constant_operations(after);
        if (c.shifted) {
            EXPECT_EQ(T(after[1]), T(bin(Op::Shl, 3, 0, 2))) << c.c;
            EXPECT_EQ(T(after[0]), T(li64(2, std::countr_zero(static_cast<uint64_t>(c.c)))));
        } else {
            EXPECT_EQ(T(after), T(code)) << c.c;
        }
        expect_same_meaning(code, on_list::reduce_constant_operations, "constant_ops",
                            {u64s({3, 0}), u64s({kMin, 0}), u64s({kMax, 0}), u64s({-5, 0})});
    }
}

TEST(ConstantOps, ConstantStillReadOrJumpedToStays) {
    const Code cases[] = {
        {li64(2, 8), bin(Op::Mul, 3, 0, 2), bin(Op::Add, 3, 3, 2), ret(3)},  // s2 read again
        {li64(2, 8), jf(0, 1), li64(2, 4), bin(Op::Mul, 3, 0, 2), ret(3)},   // Mul is a target
        {li64(2, 8), bin(Op::Mul, 3, 2, 2), ret(3)},                         // c * c
        {lf64(0, 1.5), li64(2, 8), bin(Op::Mul, 3, 0, 2), ret(3)},           // float product
        {li64(2, 4), bin(Op::Div, 3, 0, 2), ret(3)},                         // divisions stay
    };
    for (const auto &code : cases) {
        Code after = code;
        phase3_jit::reduce_constant_operations(after);
        EXPECT_EQ(T(after), T(code)) << format_trace(after);
    }
    Code own = {li64(2, 8), bin(Op::Mul, 2, 0, 2), ret(2)};  // the product overwrites the constant
    phase3_jit::reduce_constant_operations(own);
    EXPECT_EQ(T(own[1]), T(bin(Op::Shl, 2, 0, 2)));
}

// ---- Scheduling -------------------------------------------------------------------

TEST(Schedule, OrderAndHazards) {
    // Two instructions are not scheduled; independent constants come out reversed.
    Code two = {li64(1, 1), li64(2, 2)};
    phase3_jit::schedule_instructions(two);
    EXPECT_EQ(T(two), T((Code{li64(1, 1), li64(2, 2)})));
    Code three = {li64(1, 1), li64(2, 2), li64(3, 3)};
    phase3_jit::schedule_instructions(three);
    EXPECT_EQ(T(three), T((Code{li64(3, 3), li64(2, 2), li64(1, 1)})));

    // Write after read and write after write keep their order; the jump stays.
    Code hazards = {un(Un::BitNot, 0, 0), jmp(0), ret(0)};
    Code after = hazards;
    phase3_jit::schedule_instructions(after);
    EXPECT_EQ(T(after), T(hazards));
    const Code war = {mov(2, 0), li64(0, 5), bin(Op::Add, 3, 2, 0), li64(0, 7), bin(Op::Mul, 3, 3, 0),
                      ret(3)};
    expect_same_meaning(war, on_list::schedule_instructions, "schedule", {u64s({11, 2})});
}

TEST(Schedule, SummingLoopKeepsItsResult) {
    // acc = 0; i = 0; do { acc += i; i += 1 } while (i < n); the loop of a
    // benchmark that sums 0..n-1.
    Code code = {li64(1, 0), li64(2, 0), li64(3, 1),
                 bin(Op::Add, 1, 1, 2), bin(Op::Add, 2, 2, 3), bin(Op::Lt, 4, 2, 0), jt(4, -4),
                 ret(1)};
    Code after = code;
    phase3_jit::schedule_instructions(after);
    EXPECT_EQ(reference_eval(after, u64s({100})).value.i64, 4950);
    Code all = code;
    phase3_jit::run_passes(all);
    EXPECT_EQ(reference_eval(all, u64s({100})).value.i64, 4950) << format_trace(all);
}

// ---- Move forwarding --------------------------------------------------------------

TEST(ForwardMoves, Rules) {
    struct Case {
        const char *what;
        Code code;
        Code want;
    };
    const Case cases[] = {
        {"jump with offset 0", {jmp(0), ret(0)}, {ret(0)}},
        {"move then load", {mov(2, 0), load(3, 2), ret(3)}, {mov(2, 0), load(3, 0), ret(3)}},
        {"load then store back", {load(2, 0), store(0, 2), ret(0)}, {load(2, 0), ret(0)}},
        {"store then load", {store(2, 0), load(3, 2), ret(3)}, {store(2, 0), mov(3, 0), ret(3)}},
        {"constant then move", {li64(2, 5), mov(3, 2), ret(3)}, {li64(3, 5), ret(3)}},
        {"move chain", {mov(2, 0), mov(3, 2), ret(3)}, {mov(2, 0), mov(3, 0), ret(3)}},
        {"fold", {li64(2, 7), li64(3, 5), bin(Op::Sub, 4, 2, 3), ret(4)}, {li64(4, 2), ret(4)}},
        {"fold comparison keeps 32-bit kind",
         {li64(2, 7), li64(3, 5), bin(Op::Lt, 4, 2, 3), ret(4)}, {li32(4, 0), ret(4)}},
        {"commutative fold with exchanged loads",
         {li64(3, 5), li64(2, 7), bin(Op::Mul, 4, 2, 3), ret(4)}, {li64(4, 35), ret(4)}},
        {"division by zero is not folded",
         {li64(2, 7), li64(3, 0), bin(Op::Div, 4, 2, 3), ret(4)},
         {li64(2, 7), li64(3, 0), bin(Op::Div, 4, 2, 3), ret(4)}},
        {"constant still read", {li64(2, 5), mov(3, 2), bin(Op::Add, 3, 3, 2), ret(3)},
         {li64(2, 5), mov(3, 2), bin(Op::Add, 3, 3, 2), ret(3)}},
        {"multiply-add is not fused",
         {bin(Op::Mul, 2, 0, 1), bin(Op::Add, 3, 2, 0), ret(3)},
         {bin(Op::Mul, 2, 0, 1), bin(Op::Add, 3, 2, 0), ret(3)}},
        {"copy of a slot of another class",  // s2 is integer (two writers), s5 F64
         {bin(Op::Add, 4, 2, 2), lf64(5, 2.5), mov(2, 5), load(3, 2), ret(3)},
         {bin(Op::Add, 4, 2, 2), lf64(5, 2.5), mov(2, 5), load(3, 2), ret(3)}},
    };
    for (const auto &c : cases) {
        Code after = c.code;
        phase3_jit::forward_moves(after);
        EXPECT_EQ(T(after), T(c.want)) << c.what << "\n" << format_trace(after);
        expect_same_meaning(c.code, on_list::forward_moves, c.what,
                            {u64s({3, 4}), u64s({kMin, -1})});
    }
}

TEST(ForwardMoves, RemovalsRenumberJumpsAndRespectTargets) {
    Code code = {
        jf(0, 4),               // 0 -> 5
        jmp(0),                 // 1: dropped
        li64(2, 7),             // 2
        li64(3, 5),             // 3
        bin(Op::Add, 4, 2, 3),  // 4: folded
        ret(4),                 // 5
        jmp(-7),                // 6 -> 0 (unreachable, keeps its target)
    };
    Code after = code;
    phase3_jit::forward_moves(after);
    EXPECT_EQ(T(after), T((Code{jf(0, 1), li64(4, 12), ret(4), jmp(-4)}))) << format_trace(after);
    expect_same_meaning(code, on_list::forward_moves, "forward", {u64s({0}), u64s({1})});

    // A jump lands on the Move: the constant may not reach it.
    Code entered = {li64(3, 9), jt(0, 1), li64(2, 5), mov(3, 2), ret(3)};
    Code after2 = entered;
    phase3_jit::forward_moves(after2);
    expect_same_meaning(entered, on_list::forward_moves, "forward", {u64s({0}), u64s({1})});
    EXPECT_EQ(T(after2), T(entered));
}

// ---- Dead definitions ----------------------------------------------------------------

TEST(DeadDefinitions, Table) {
    Code code = {store(5, 0),           // never read: Nop
                 li64(6, 1),            // only a Return of another slot follows: Nop
                 li64(7, 4096),         // buffer address read by the tensor op: kept
                 bin(Op::Div, 8, 0, 1), // may stop the run: kept
                 Instr::TensorBinOp{7, 0, 2, 3, 10, {4}, {4}, {4}},
                 ret(0)};
    Code after = code;
    phase3_jit::eliminate_dead_definitions(after);
    EXPECT_EQ(T(after[0]), T(nop()));
    EXPECT_EQ(T(after[1]), T(nop()));
    EXPECT_EQ(T(after[2]), T(code[2]));
    EXPECT_EQ(T(after[3]), T(code[3]));
    EXPECT_EQ(after.size(), code.size());

    Code chain = {li64(1, 2), mov(2, 1)};  // s1 is read, s2 is not
    phase3_jit::eliminate_dead_definitions(chain);
    EXPECT_EQ(T(chain), T((Code{li64(1, 2), nop()})));
    Code no_reads = {li64(1, 2), lf64(2, 1.0), store(3, 4)};
    phase3_jit::eliminate_dead_definitions(no_reads);
    EXPECT_EQ(T(no_reads), T((Code{nop(), nop(), nop()})));
}

// ---- Lists the passes leave alone -----------------------------------------------------

TEST(Passes, UntreatableListsPassUnchanged) {
    const Code cases[] = {
        {li64(1, 2), jmp(-5), ret(1)},                             // target below 0
        {li64(1, 2), jf(1, 5), ret(1)},                            // target past n
        {li64(1, 2), li64(1, 2), Instr::Call{3, 0, 1, 1}, ret(1)}, // refused kind
        {li64(65535, 2), mov(1, 65535), mov(2, 1), ret(2)},        // slot 65535
    };
    for (const auto &code : cases) {
        for (const auto &p : kPasses) {
            Code after = code;
            p.run(after);
            EXPECT_EQ(T(after), T(code)) << p.name << "\n" << format_trace(code);
        }
    }
}

// ---- Differential runs ----------------------------------------------------------------

struct GenConfig {
    const char *name;
    TraceGenOptions opts;
};

TraceGenOptions gen(bool fl, bool br, bool lo, bool int_only, size_t len, uint16_t params,
                    uint16_t slots) {
    TraceGenOptions o;
    o.allow_float = fl; o.allow_branches = br; o.allow_loops = lo;
    o.integer_only = int_only; o.max_len = len; o.param_count = params; o.slot_count = slots;
    return o;
}

const GenConfig kGenConfigs[] = {
    {"everything", gen(true, true, true, false, 40, 2, 10)},
    {"straight_line", gen(true, false, false, false, 30, 3, 8)},
    {"integer_loops", gen(false, true, true, true, 40, 2, 6)},
    {"few_slots", gen(true, true, true, false, 60, 1, 3)},
};

// Loops of the shapes the loop passes look for, which the general generator
// rarely builds: a counted loop with an unconditional back edge (or a
// do-while loop with a conditional one), an induction
// variable with an arbitrary step, products of it, multiplications by
// constants, repeated operations, occasional guarded instructions and
// divisions. Integer slots only: 0, 1 parameters; 2 induction; 3 accumulator;
// 4..9 scratch; 10 counter; 11 one; 12 step constant.
Code loop_shape_trace(uint64_t seed) {
    SplitMix r(seed);
    const int64_t edge[] = {0, 1, -1, 2, 3, 7, 8, 64, -8, int64_t{1} << 40, kMax, kMin};
    auto any_const = [&] { return r.chance(60) ? edge[r.below(std::size(edge))] : int64_t(r.next()); };
    auto pow2 = [&] { return int64_t{1} << r.below(63); };
    auto slot = [&] { return static_cast<types::Slot>(r.below(10)); };
    const types::Slot scratch_lo = 4;
    auto scratch = [&] { return static_cast<types::Slot>(scratch_lo + r.below(6)); };
    const Op ops[] = {Op::Add, Op::Sub, Op::Mul, Op::BitXor, Op::Lt, Op::Eq, Op::Div, Op::Min};

    Code c;
    c.push_back(li64(2, any_const()));
    c.push_back(li64(3, 0));
    for (types::Slot s = scratch_lo; s < 10; ++s) c.push_back(li64(s, any_const()));
    const bool do_while = r.chance(40);
    c.push_back(li64(10, static_cast<int64_t>(r.below(6)) + (do_while ? 1 : 0)));
    c.push_back(li64(11, 1));
    const size_t head = c.size();
    if (!do_while) c.push_back(jf(10, 0));  // exit offset patched below
    std::vector<Instr> body;
    const size_t len = 3 + r.below(9);
    const size_t update_at = r.below(len + 1);
    for (size_t k = 0; k <= len; ++k) {
        if (k == update_at) {
            body.push_back(li64(12, any_const()));
            body.push_back(bin(Op::Add, 2, 2, 12));
            continue;
        }
        switch (r.below(7)) {
        case 0: body.push_back(bin(Op::Mul, scratch(), r.chance(50) ? 2 : slot(), r.chance(50) ? 2 : slot())); break;
        case 1: {  // product by a constant, maybe a power of two, maybe in the body
            const types::Slot k2 = scratch();
            body.push_back(li64(k2, r.chance(70) ? pow2() : any_const()));
            body.push_back(r.chance(50) ? bin(Op::Mul, scratch(), slot(), k2) : bin(Op::Mul, scratch(), k2, slot()));
            break;
        }
        case 2: {  // the same operation twice, maybe with operands exchanged
            const Op op = ops[r.below(std::size(ops))];
            const types::Slot a = slot(), b = slot();
            body.push_back(bin(op, scratch(), a, b));
            body.push_back(r.chance(50) ? bin(op, scratch(), b, a) : bin(op, scratch(), a, b));
            break;
        }
        case 3: body.push_back(bin(Op::Add, 3, 3, slot())); break;
        case 4: body.push_back(r.chance(50) ? mov(scratch(), slot()) : bin(ops[r.below(std::size(ops))], scratch(), slot(), slot())); break;
        case 5: {  // a guarded instruction
            const types::Slot g = slot();
            body.push_back(jf(g, 1));
            body.push_back(bin(r.chance(50) ? Op::Div : Op::Add, scratch(), slot(), g));
            break;
        }
        default: body.push_back(r.chance(50) ? store(scratch(), slot()) : load(scratch(), slot())); break;
        }
    }
    for (auto &i : body) c.push_back(i);
    c.push_back(bin(Op::Sub, 10, 10, 11));
    const int32_t back = static_cast<int32_t>(head) - static_cast<int32_t>(c.size()) - 1;
    if (do_while) {
        c.push_back(jt(10, back));
    } else {
        c.push_back(jmp(back));
        c[head] = jf(10, static_cast<int32_t>(c.size() - head - 1));
    }
    c.push_back(bin(Op::Add, 3, 3, slot()));
    c.push_back(ret(r.chance(80) ? 3 : slot()));
    return c;
}

TEST(PassesDifferential, LoopShapesKeepTheirResult) {
    constexpr size_t kPassCount = std::size(kPasses);
    size_t changed[kPassCount] = {};
    size_t traces = 0;
    for (uint64_t seed : fuzz_seeds(1500)) {
        const Code code = loop_shape_trace(seed);
        SCOPED_TRACE("loop shape seed " + std::to_string(seed));
        std::vector<std::vector<uint64_t>> arg_sets;
        for (uint64_t k = 0; k < 3; ++k) arg_sets.push_back(random_args(seed * 5 + k, 2));
        for (size_t p = 0; p < kPassCount; ++p)
            changed[p] += expect_same_meaning(code, kPasses[p].run, kPasses[p].name, arg_sets);
        if (HasFailure()) return;
        ++traces;
    }
    // Every pass must find work here, or this run proves nothing about it.
    for (size_t p = 0; p < kPassCount; ++p)
        EXPECT_GT(changed[p], 0u) << kPasses[p].name << " rewrote none of " << traces << " traces";
}

// The generator's pass shapes: every pass must find work in them, and each
// pass alone and the pipeline keep the result.
TEST(PassesDifferential, GeneratedPassShapesKeepTheirResult) {
    TraceGenOptions ints = gen(false, true, true, true, 60, 3, 12);
    TraceGenOptions all = gen(true, true, true, false, 60, 2, 12);
    ints.pass_shapes = all.pass_shapes = true;
    constexpr size_t kPassCount = std::size(kPasses);
    size_t changed[kPassCount] = {};
    size_t traces = 0;
    for (const TraceGenOptions &opts : {ints, all}) {
        for (uint64_t seed : fuzz_seeds(600)) {
            const Code code = random_trace(seed, opts);
            SCOPED_TRACE("pass shapes seed " + std::to_string(seed));
            std::vector<std::vector<uint64_t>> arg_sets;
            for (uint64_t k = 0; k < 3; ++k) arg_sets.push_back(random_args(seed * 3 + k, opts.param_count));
            for (size_t p = 0; p < kPassCount; ++p)
                changed[p] += expect_same_meaning(code, kPasses[p].run, kPasses[p].name, arg_sets);
            if (HasFailure()) return;
            ++traces;
        }
    }
    for (size_t p = 0; p < kPassCount; ++p)
        EXPECT_GT(changed[p] * 50, traces) << kPasses[p].name << " rewrote " << changed[p] << " of " << traces;
}

// Mixed-class traces: each pass and the pipeline keep the reference's answer
// (a refused trace stays refused).
TEST(PassesDifferential, MixedClassTracesKeepTheirResult) {
    for (const auto &p : kPasses) {
        size_t changed = 0;
        expect_mixed_agrees(std::string("pass ") + p.name, [&](const MixedTrace &t) -> std::optional<std::string> {
            MixedTrace after = t;
            p.run(after.code);
            changed += after.code != t.code;
            return mixed_reference(after).value_or("not modelled");
        });
        std::printf("[mixed classes] pass %s rewrote %zu traces\n", p.name, changed);
    }
}

// Jumps into loops, backward jumps from anywhere, jumps onto themselves:
// every pass keeps the result of every run that ends.
TEST(PassesDifferential, UnstructuredJumpsKeepTheResult) {
    for (uint64_t seed : fuzz_seeds(3000)) {
        const Code code = random_jumpy_trace(seed);
        SCOPED_TRACE("jumpy seed " + std::to_string(seed));
        for (const auto &p : kPasses) {
            Code after = code;
            p.run(after);
            for (uint64_t k = 0; k < 3; ++k) {
                const auto args = random_args(seed * 3 + k, 5);
                const auto want = reference_eval(code, args, 3000);
                if (want.status == EvalResult::StepLimit) break;
                const auto got = reference_eval(after, args, 30000);
                ASSERT_TRUE(same_result(want, got))
                    << p.name << ": " << describe(want) << " became " << describe(got) << "\nbefore:\n"
                    << format_trace(code) << "after:\n" << format_trace(after);
            }
        }
    }
}

TEST(PassesDifferential, EachPassAndThePipelineKeepTheResult) {
    size_t traces = 0;
    constexpr size_t kPassCount = std::size(kPasses);
    size_t changed[kPassCount] = {};
    for (const auto &cfg : kGenConfigs) {
        for (uint64_t seed : fuzz_seeds(800)) {
            const Code code = random_trace(seed, cfg.opts);
            SCOPED_TRACE(std::string(cfg.name) + " seed " + std::to_string(seed));
            std::vector<std::vector<uint64_t>> arg_sets;
            for (uint64_t k = 0; k < 3; ++k)
                arg_sets.push_back(random_args(seed * 7 + k, cfg.opts.param_count));
            for (size_t p = 0; p < kPassCount; ++p)
                changed[p] += expect_same_meaning(code, kPasses[p].run, kPasses[p].name, arg_sets);
            if (HasFailure()) return;
            ++traces;
        }
    }
    EXPECT_GE(traces, 3200u);
    // Strength reduction looks for unconditional back edges and constant
    // operations for a power of two loaded right before a product, which these
    // traces (almost) never have: the loop shapes above cover both.
    for (size_t p = 0; p < kPassCount; ++p) {
        if (std::string_view(kPasses[p].name) != "strength" &&
            std::string_view(kPasses[p].name) != "constant_ops") {
            EXPECT_GT(changed[p], 0u) << kPasses[p].name << " rewrote none of " << traces << " traces";
        }
    }
}

// The working list keeps its analyses across the edits that keep what they
// describe: after each pass, the liveness, the slot classes and the float
// slots it still holds are those of the rewritten list worked out afresh.
TEST(WorkingList, KeptAnalysesMatchFreshOnes) {
    using phase3_jit::WorkingList;
    size_t kept = 0;
    for (const auto &cfg : kGenConfigs) {
        for (uint64_t seed : fuzz_seeds(300)) {
            TraceGenOptions o = cfg.opts;
            o.pass_shapes = true;
            WorkingList list(random_trace(seed, o));
            if (!list.workable() || !list.liveness_affordable()) continue;
            SCOPED_TRACE(std::string(cfg.name) + " seed " + std::to_string(seed));
            const auto check = [&](const char *after) {
                WorkingList fresh(list.code());
                const auto &a = list.classes(), &b = fresh.classes();
                const auto &la = list.liveness(), &lb = fresh.liveness();
                for (size_t s = 0; s < fresh.slot_bound(); ++s) {
                    const auto slot = static_cast<types::Slot>(s);
                    ASSERT_EQ(a.of(slot), b.of(slot)) << after << ": class of s" << s;
                    ASSERT_EQ(la.live_at_entry(slot), lb.live_at_entry(slot)) << after << ": s" << s << " at entry";
                    for (size_t i = 0; i < list.size(); ++i)
                        ASSERT_EQ(la.live_out(list.uses(), i, slot), lb.live_out(fresh.uses(), i, slot))
                            << after << ": s" << s << " after " << i;
                }
                ASSERT_EQ(list.maybe_float(), fresh.maybe_float()) << after;
                ++kept;
            };
            (void)list.classes(), (void)list.liveness(), (void)list.maybe_float();
            phase3_jit::eliminate_common_subexpressions(list);
            check("cse");
            phase3_jit::schedule_instructions(list);
            check("schedule");
        }
    }
    EXPECT_GT(kept, 1000u);
}

}  // namespace

namespace {

// The classes two lists give every slot that reachable code of either reads
// (below the first list's slot count), under parameter counts 0 to 2: the
// comparison the full path makes after its passes. Empty when equal.
std::string moved_classes(std::span<const phase3_jit::SlotUse> before, std::span<const phase3_jit::SlotUse> after) {
    for (uint32_t params = 0; params <= 2; ++params) {
        const auto a = phase3_jit::analyze_slot_classes(before, params);
        const auto b = phase3_jit::analyze_slot_classes(after, params);
        for (size_t s = 0; s < a.classes.size(); ++s) {
            const auto slot = static_cast<types::Slot>(s);
            if ((a.is_read(slot) || b.is_read(slot)) && a.class_of(slot) != b.class_of(slot))
                return "s" + std::to_string(s) + " with " + std::to_string(params) + " parameters";
        }
    }
    return {};
}

}  // namespace

// Where the working list says its edits could not have moved a class, none
// moved: over every generator's traces, mixed classes included, after the
// whole pipeline. The criterion must also let most integer-only edits of
// lists with floats go without the comparison.
TEST(WorkingList, EditsThatCannotMoveAClassMoveNone) {
    size_t skipped = 0, compared = 0;
    auto check = [&](const Code &code, const std::string &what) {
        const auto as_made = phase3_jit::slot_uses(code);
        phase3_jit::WorkingList list(code, as_made);
        phase3_jit::run_passes(list, phase3_jit::PassOptions{});
        if (list.rewrites() == 0 || list.maybe_float().empty()) return;
        if (phase3_jit::edits_may_move_classes(as_made, list)) {
            ++compared;
            return;
        }
        ++skipped;
        const std::string moved = moved_classes(as_made, list.uses());
        ASSERT_TRUE(moved.empty()) << what << ": the class of " << moved << " moved\nbefore:\n"
                                   << T(code) << "after:\n" << T(list.code());
    };
    for (const auto &cfg : kGenConfigs)
        for (uint64_t seed : fuzz_seeds(600)) {
            TraceGenOptions o = cfg.opts;
            o.pass_shapes = seed % 2 == 0;
            check(random_trace(seed, o), std::string(cfg.name) + " seed " + std::to_string(seed));
            if (HasFailure()) return;
        }
    for (uint64_t seed : fuzz_seeds(2000)) {
        check(random_mixed_trace(seed).code, "mixed seed " + std::to_string(seed));
        if (HasFailure()) return;
    }
    std::printf("[edits and classes] %zu rewritten lists with floats went without the comparison, %zu with it\n",
                skipped, compared);
    EXPECT_GT(skipped, 100u);
}

// t := t * 2 (t's entry value is zero, so t stays unknown until the rounds'
// second phase) becomes t := t << 1 (an integer from the first round). No
// slot the edit names may hold a float, yet f's writers x + t, y and f * f
// then agree on F64 where they disagreed before (x + t was F32 while t was
// unknown, and f * f kept the disagreement): an edit of an operand of a
// float writer can move a class, and the full path compiles the list as given.
TEST(WorkingList, AnIntegerEditThatFeedsAFloatWriterMayMoveAClass) {
    const Code code = {lf32(1, 0.5f),          // x
                       lf64(2, 2.0),           // y
                       li64(5, 2),             // c
                       bin(Op::Mul, 4, 4, 5),  // t := t * c
                       bin(Op::Add, 3, 1, 4),  // f := x + t
                       jf(0, 1),
                       mov(3, 2),              // f := y
                       bin(Op::Mul, 3, 3, 3),  // f := f * f
                       ret(3)};
    const auto as_made = phase3_jit::slot_uses(code);
    phase3_jit::WorkingList list(code, as_made);
    phase3_jit::run_passes(list, phase3_jit::PassOptions{});
    ASSERT_EQ(T(list[3]), T(bin(Op::Shl, 4, 4, 5))) << T(list.code());
    EXPECT_FALSE(moved_classes(as_made, list.uses()).empty()) << "the example no longer moves a class";
    EXPECT_TRUE(phase3_jit::edits_may_move_classes(as_made, list));
    for (uint64_t p : {0, 1}) {
        const std::vector<uint64_t> args = {p};
        EXPECT_EQ(run_full(code, args, 1), run_ref(code, args, 1)) << "argument " << p;
    }
}
