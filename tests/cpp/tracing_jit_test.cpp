// The tracing JIT's recorder and trace compiler: the rewrites on hand-written
// traces (what they do and the faults they must not commit), the parameter
// count, compilation at both tiers, and a differential run over seeded random
// traces where the recorded, propagated and compiled forms must all give the
// reference evaluator's result for the given list.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <thread>

#include "phase3_jit/memory/arena.hpp"
#include "phase3_jit/memory/arena_testing.hpp"
#include "phase3_jit/passes/passes.hpp"
#include "phase3_jit/translate.hpp"
#include "polyhedral/polyhedral.hpp"
#include "support/child_run.hpp"
#include "support/full_path_run.hpp"
#include "support/reference_eval.hpp"
#include "support/trace_build.hpp"
#include "support/trace_gen.hpp"
#include "support/mixed_diff.hpp"
#include "tracing_jit/tracing_jit.hpp"

namespace {

using namespace tqtest::ins;
using tracing_jit::Trace;
using tracing_jit::TraceCompiler;
using tracing_jit::TraceInstruction;
using tracing_jit::TraceRecorder;
using types::Instr;
using types::Value;
using Code = std::vector<Instr>;
using Args = std::vector<uint64_t>;

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Records `code` as one trace, with the plan its callers make.
Trace record(const Code &code, TraceRecorder &rec) {
    rec.start_recording(tracing_jit::plan_recording(code));
    for (size_t i = 0; i < code.size(); ++i) rec.record_instruction(code[i], 100 + i);
    const auto id = rec.finish_recording();
    EXPECT_TRUE(id.has_value());
    return rec.traces().at(*id);
}

Trace record(const Code &code) {
    TraceRecorder rec;
    return record(code, rec);
}

Code instrs_of(std::span<const TraceInstruction> t) {
    Code out;
    for (const TraceInstruction &ti : t) out.push_back(ti.instr);
    return out;
}

Code propagated(const Code &code) {
    Trace t;
    for (size_t i = 0; i < code.size(); ++i) t.instrs.push_back({code[i], i});
    return instrs_of(TraceCompiler::optimize_trace(t.instrs));
}

// A rewritten list agrees with the given one: same status and steps, and for
// a value the same kind and value, except that I64 may become I32 of the
// same number (a Move carrying a 32-bit value).
bool same_value_allowing_narrow(const Value &want, const Value &got) {
    if (tqtest::same_value(want, got)) return true;
    return want.tag == Value::Tag::I64 && got.tag == Value::Tag::I32 && want.i64 == got.i32;
}

std::string agreement(const tqtest::EvalResult &want, const tqtest::EvalResult &got) {
    using tqtest::EvalResult;
    const bool same = want.status == got.status && want.steps == got.steps &&
                      (want.status != EvalResult::Ok || same_value_allowing_narrow(want.value, got.value));
    if (same) return "";
    return "want " + tqtest::describe(want) + " in " + std::to_string(want.steps) + " steps, got " +
           tqtest::describe(got) + " in " + std::to_string(got.steps);
}

std::vector<Value> values_of(const Args &args) {
    std::vector<Value> vals;
    for (uint64_t a : args) vals.push_back(Value::make_i64(static_cast<int64_t>(a)));
    return vals;
}

// A run's outcome as the reference describes a result.
std::string describe_run(const tracing_jit::RunResult &r) {
    if (!r) return r.error().debug();
    return tqtest::describe(*r);
}

// The result of compiled code as the reference describes a result.
std::string run_compiled(const std::optional<tracing_jit::CompiledTrace> &c, const Args &args) {
    if (!c) return "not compiled";
    return describe_run(phase3_jit::execute(c->code, values_of(args)));
}

std::string run_compiled(const types::Result<tracing_jit::CompiledTrace, std::string> &c, const Args &args) {
    if (!c) return "not compiled";
    return describe_run(phase3_jit::execute(c->code, values_of(args)));
}

std::string want_text(const tqtest::EvalResult &r) {
    if (r.status == tqtest::EvalResult::DivisionByZero) return "DivisionByZero";
    return tqtest::describe(r);
}

// Compiled output against the reference result of the given list.
bool compiled_agrees(const tqtest::EvalResult &want, const std::string &got) {
    if (tqtest::same_result(want_text(want), got)) return true;
    if (want.status != tqtest::EvalResult::Ok || want.value.tag != Value::Tag::I64) return false;
    const auto narrow = static_cast<int32_t>(want.value.i64);
    return narrow == want.value.i64 && got == tqtest::describe(Value::make_i32(narrow));
}

// The given list compiled as compile_trace compiles it, without the rewrites.
std::string run_given(const Code &code, const Args &args) {
    std::vector<TraceInstruction> t;
    for (const Instr &i : code) t.push_back({i, 0});
    types::CompiledFn fn = phase3_jit::compile_ops("given", code);
    fn.param_count = TraceCompiler::compute_param_count(t);
    tracing_jit::CompiledTrace c;
    c.code = phase3_jit::translate_record(fn);
    if (c.code.failed()) return "not compiled";
    return run_compiled(std::optional<tracing_jit::CompiledTrace>(std::move(c)), args);
}

// The parameters of a list as the tracing JIT compiles it: its arguments
// fill the slots below param_count_of, and every other slot's entry value
// is no writer.
tqtest::ParamCount jit_params(const Code &code) { return {tracing_jit::param_count_of(code)}; }

bool translator_refuses(const Code &code) {
    types::CompiledFn fn = phase3_jit::compile_ops("t", code);
    fn.param_count = tracing_jit::param_count_of(code);
    return !phase3_jit::translate(fn);
}

// ---- vn_hash ----------------------------------------------------------------------

// Digests computed independently: CPython 3.11 hashes bytes with SipHash-1-3
// and a zero key under PYTHONHASHSEED=0, so
//   PYTHONHASHSEED=0 python3 -c 'print(hash(bytes.fromhex("000000000100")))'
// prints the digest of the message as a signed integer.
TEST(TracingJitHash, KeysAreSipHashOfTheMessage) {
    struct Case {
        Instr instr;
        int64_t python_hash;
    } cases[] = {
        {bin(Op::Add, 9, 0, 1), 4282803454556068027},     // 00 00 0000 0100
        {bin(Op::Lt, 9, 2, 3), -1538274502588185155},     // 00 0c 0200 0300
        {bin(Op::Mul, 9, 0x13, 0x12), -256662648996550825},  // operands as given
        {un(Un::Neg, 9, 3), -7924325246194715649},         // 01 00 0300
    };
    for (const Case &c : cases) {
        auto h = tracing_jit::vn_hash(c.instr);
        ASSERT_TRUE(h.has_value()) << tqtest::format_trace({c.instr});
        EXPECT_EQ(static_cast<int64_t>(*h), c.python_hash) << tqtest::format_trace({c.instr});
    }
    // The destination is not part of the key; other kinds have none.
    EXPECT_EQ(tracing_jit::vn_hash(bin(Op::Add, 1, 0, 1)), tracing_jit::vn_hash(bin(Op::Add, 7, 0, 1)));
    EXPECT_FALSE(tracing_jit::vn_hash(mov(1, 2)).has_value());
    EXPECT_FALSE(tracing_jit::vn_hash(li64(1, 2)).has_value());
}

// ---- Recorder: rewrites ----------------------------------------------------------

struct RewriteCase {
    const char *what;
    Code in;
    Code want;                      // the recorded list
    std::vector<Args> arg_sets = {{3, 4}};
};

std::vector<RewriteCase> recorder_cases() {
    const Instr::Call call{0, 0, 0, 0};
    return {
        {"x + 0", {li64(1, 0), bin(Op::Add, 2, 3, 1), ret(2)}, {li64(1, 0), mov(2, 3), ret(2)}},
        {"0 + x", {li64(1, 0), bin(Op::Add, 2, 1, 3), ret(2)}, {li64(1, 0), mov(2, 3), ret(2)}},
        {"both zero: the rhs rule first, nothing folded",
         {li64(1, 0), li64(2, 0), bin(Op::Add, 3, 1, 2), ret(3)}, {li64(1, 0), li64(2, 0), mov(3, 1), ret(3)}},
        {"x - 0", {li64(1, 0), bin(Op::Sub, 2, 3, 1), ret(2)}, {li64(1, 0), mov(2, 3), ret(2)}},
        {"0 - x kept", {li64(1, 0), bin(Op::Sub, 2, 1, 3), ret(2)}, {li64(1, 0), bin(Op::Sub, 2, 1, 3), ret(2)}},
        {"1 * 0: a rule for 1 first", {li64(1, 1), li64(2, 0), bin(Op::Mul, 3, 1, 2), ret(3)},
         {li64(1, 1), li64(2, 0), mov(3, 2), ret(3)}},
        {"x * 0", {li64(1, 0), bin(Op::Mul, 2, 3, 1), ret(2)}, {li64(1, 0), li64(2, 0), ret(2)}},
        {"x * 1 with LoadI32 and LoadBool constants",
         {li32(1, 1), lbool(4, true), bin(Op::Mul, 2, 3, 1), bin(Op::Mul, 5, 4, 0), ret(5)},
         {li32(1, 1), lbool(4, true), mov(2, 3), mov(5, 0), ret(5)}},
        {"x ^ x is then known 0", {bin(Op::BitXor, 3, 4, 4), bin(Op::Add, 5, 6, 3), ret(5)},
         {li64(3, 0), mov(5, 6), ret(5)}, {{0, 0, 0, 0, 9, 0, 5}}},
        {"x & x, x | x", {bin(Op::BitAnd, 3, 4, 4), bin(Op::BitOr, 2, 1, 1), bin(Op::Add, 5, 3, 2), ret(5)},
         {mov(3, 4), mov(2, 1), bin(Op::Add, 5, 3, 2), ret(5)}, {{0, 7, 0, 0, 9}}},
        {"div and rem by known 0 and 1 kept, and numbered",
         {li64(1, 0), li64(2, 1), bin(Op::Div, 3, 4, 2), bin(Op::Rem, 5, 4, 1), bin(Op::Div, 6, 4, 2), ret(6)},
         {li64(1, 0), li64(2, 1), bin(Op::Div, 3, 4, 2), bin(Op::Rem, 5, 4, 1), mov(6, 3), ret(6)},
         {{0, 0, 0, 0, 9}}},
        {"sub is not commutative", {bin(Op::Sub, 3, 1, 2), bin(Op::Sub, 4, 2, 1), ret(4)},
         {bin(Op::Sub, 3, 1, 2), bin(Op::Sub, 4, 2, 1), ret(4)}, {{0, 5, 8}}},
        {"add, min and max are", {bin(Op::Add, 3, 1, 2), bin(Op::Add, 4, 2, 1), bin(Op::Min, 5, 2, 1),
                                  bin(Op::Min, 6, 1, 2), bin(Op::Add, 0, 5, 6), ret(0)},
         {bin(Op::Add, 3, 1, 2), mov(4, 3), bin(Op::Min, 5, 2, 1), mov(6, 5), bin(Op::Add, 0, 5, 6), ret(0)},
         {{0, 5, 8}}},
        {"a jump empties the value numbers", {bin(Op::Add, 3, 1, 2), jf(0, 1), bin(Op::Add, 4, 1, 2), ret(4)},
         {bin(Op::Add, 3, 1, 2), jf(0, 1), bin(Op::Add, 4, 1, 2), ret(4)}, {{0, 5, 8}, {1, 5, 8}}},
        {"ReturnVoid does not", {bin(Op::Add, 3, 1, 2), retv(), bin(Op::Add, 4, 1, 2), ret(4)},
         {bin(Op::Add, 3, 1, 2), retv(), mov(4, 3), ret(4)}, {{0, 5, 8}}},
        {"the same expression into the same slot", {bin(Op::Add, 3, 1, 2), bin(Op::Add, 3, 1, 2), ret(3)},
         {bin(Op::Add, 3, 1, 2), bin(Op::Add, 3, 1, 2), ret(3)}, {{0, 5, 8}}},
        {"neg twice", {un(Un::Neg, 2, 1), un(Un::Neg, 3, 1), ret(3)}, {un(Un::Neg, 2, 1), mov(3, 2), ret(3)}},
        // Knowledge stays valid.
        {"self-overwriting expression enters no key (gives 21, not 11)",
         {bin(Op::Add, 0, 0, 1), bin(Op::Add, 2, 0, 1), ret(2)},
         {bin(Op::Add, 0, 0, 1), bin(Op::Add, 2, 0, 1), ret(2)}, {{1, 10}}},
        {"counted loop keeps counting",
         {li64(0, 0), li64(1, 5), li64(2, 1), bin(Op::Lt, 3, 0, 1), jf(3, 2), bin(Op::Add, 0, 0, 2), jmp(-4), ret(0)},
         {li64(0, 0), li64(1, 5), li64(2, 1), bin(Op::Lt, 3, 0, 1), jf(3, 2), bin(Op::Add, 0, 0, 2), jmp(-4), ret(0)}},
        {"a counter at 0 is no longer 0 at the loop head",
         {li64(0, 0), bin(Op::Add, 1, 0, 5), li64(2, 1), bin(Op::Add, 0, 0, 2), bin(Op::Lt, 3, 0, 4), jt(3, -4), ret(1)},
         {li64(0, 0), mov(1, 5), li64(2, 1), bin(Op::Add, 0, 0, 2), bin(Op::Lt, 3, 0, 4), jt(3, -4), ret(1)},
         {{0, 0, 0, 0, 4, 7}}},
        {"a constant overwritten by Move, UnOp, Load, Store, float load",
         {li64(1, 0), mov(1, 5), bin(Op::Add, 2, 3, 1), li64(1, 0), un(Un::Neg, 1, 5), bin(Op::Add, 2, 3, 1),
          li64(1, 0), load(1, 5), bin(Op::Add, 2, 3, 1), li64(1, 0), store(1, 5), bin(Op::Add, 2, 3, 1), ret(2)},
         {li64(1, 0), mov(1, 5), bin(Op::Add, 2, 3, 1), li64(1, 0), un(Un::Neg, 1, 5), bin(Op::Add, 2, 3, 1),
          li64(1, 0), load(1, 5), bin(Op::Add, 2, 3, 1), li64(1, 0), store(1, 5), bin(Op::Add, 2, 3, 1), ret(2)},
         {{0, 0, 0, 4, 0, 6}}},
        {"an operand or the holder overwritten",
         {bin(Op::Add, 3, 1, 2), li64(1, 7), bin(Op::Add, 4, 1, 2), bin(Op::Mul, 5, 1, 2), li64(5, 7),
          bin(Op::Mul, 6, 1, 2), bin(Op::Sub, 0, 4, 6), ret(0)},
         {bin(Op::Add, 3, 1, 2), li64(1, 7), bin(Op::Add, 4, 1, 2), bin(Op::Mul, 5, 1, 2), li64(5, 7),
          bin(Op::Mul, 6, 1, 2), bin(Op::Sub, 0, 4, 6), ret(0)},
         {{0, 5, 8}}},
        {"an operand overwritten by a Store", {bin(Op::Add, 3, 1, 2), store(1, 5), bin(Op::Add, 4, 1, 2), ret(4)},
         {bin(Op::Add, 3, 1, 2), store(1, 5), bin(Op::Add, 4, 1, 2), ret(4)}, {{0, 5, 8, 0, 0, 2}}},
        {"a constant before a jump target is forgotten there",
         {li64(1, 0), jf(0, 1), li64(1, 3), bin(Op::Add, 2, 4, 1), ret(2)},
         {li64(1, 0), jf(0, 1), li64(1, 3), bin(Op::Add, 2, 4, 1), ret(2)}, {{0, 0, 0, 0, 9}, {1, 0, 0, 0, 9}}},
        {"a 32-bit copy narrows the result, same number", {li32(1, -5), li64(2, 0), bin(Op::Add, 3, 1, 2), ret(3)},
         {li32(1, -5), li64(2, 0), mov(3, 1), ret(3)}},
        // Floats: no algebra, and no copy that would change a slot's class.
        {"-0.0 + 0 stays an addition", {lf64(1, -0.0), li64(2, 0), bin(Op::Add, 3, 1, 2), ret(3)},
         {lf64(1, -0.0), li64(2, 0), bin(Op::Add, 3, 1, 2), ret(3)}},
        {"inf * 0 stays a product", {lf64(1, kInf), li64(2, 0), bin(Op::Mul, 3, 1, 2), ret(3)},
         {lf64(1, kInf), li64(2, 0), bin(Op::Mul, 3, 1, 2), ret(3)}},
        {"x * 1 on a float", {lf32(1, 2.5f), li64(2, 1), bin(Op::Mul, 3, 1, 2), ret(3)},
         {lf32(1, 2.5f), li64(2, 1), bin(Op::Mul, 3, 1, 2), ret(3)}},
        {"float expressions are numbered", {lf64(1, 1.5), lf64(2, 2.25), bin(Op::Add, 3, 1, 2),
                                            bin(Op::Add, 4, 2, 1), un(Un::Sqrt, 5, 4), un(Un::Sqrt, 6, 3), ret(6)},
         {lf64(1, 1.5), lf64(2, 2.25), bin(Op::Add, 3, 1, 2), mov(4, 3), un(Un::Sqrt, 5, 4), un(Un::Sqrt, 6, 3), ret(6)}},
        // Float Min and Max give the second operand of an equal pair: +0 and -0
        // are not exchanged.
        {"float min keeps its operand order", {lf64(1, 0.0), lf64(2, -0.0), bin(Op::Min, 3, 1, 2), bin(Op::Min, 4, 2, 1), ret(4)},
         {lf64(1, 0.0), lf64(2, -0.0), bin(Op::Min, 3, 1, 2), bin(Op::Min, 4, 2, 1), ret(4)}},
        {"float max keeps its operand order", {lf64(1, -0.0), lf64(2, 0.0), bin(Op::Max, 3, 1, 2), bin(Op::Max, 4, 2, 1), ret(4)},
         {lf64(1, -0.0), lf64(2, 0.0), bin(Op::Max, 3, 1, 2), bin(Op::Max, 4, 2, 1), ret(4)}},
        {"a rewrite that would change a class is undone (s4 is an integer only through its read)",
         {li64(4, 0), bin(Op::Add, 3, 5, 4), lf64(4, 1.0), ret(4)}, {li64(4, 0), bin(Op::Add, 3, 5, 4), lf64(4, 1.0), ret(4)}},
        {"no copy from a holder of another class",
         {lf64(1, 1.0), lf64(2, 2.0), li64(3, 5), mov(6, 3), bin(Op::Add, 3, 1, 2), bin(Op::Add, 4, 1, 2), ret(4)},
         {lf64(1, 1.0), lf64(2, 2.0), li64(3, 5), mov(6, 3), bin(Op::Add, 3, 1, 2), bin(Op::Add, 4, 1, 2), ret(4)}},
        // Refusals stay refusals.
        {"bitwise operations on floats stay refused", {lf64(1, 2.0), bin(Op::BitXor, 2, 1, 1), ret(2)},
         {lf64(1, 2.0), bin(Op::BitXor, 2, 1, 1), ret(2)}},
        {"a list refused for a float operand is recorded as given",
         {un(Un::Sigmoid, 4, 3), un(Un::Sigmoid, 2, 3), un(Un::BitNot, 1, 2), ret(4)},
         {un(Un::Sigmoid, 4, 3), un(Un::Sigmoid, 2, 3), un(Un::BitNot, 1, 2), ret(4)}},
        {"a refused list is recorded as given", {li64(1, 0), bin(Op::Add, 2, 3, 1), call, ret(2)},
         {li64(1, 0), bin(Op::Add, 2, 3, 1), call, ret(2)}},
        {"a jump out of the list", {li64(1, 0), bin(Op::Add, 2, 3, 1), jmp(5), ret(2)},
         {li64(1, 0), bin(Op::Add, 2, 3, 1), jmp(5), ret(2)}},
    };
}

TEST(TraceRecorder, RewritesKeepTheMeaning) {
    for (const RewriteCase &c : recorder_cases()) {
        const Trace t = record(c.in);
        const Code got = instrs_of(t.instrs);
        EXPECT_EQ(tqtest::format_trace(got), tqtest::format_trace(c.want)) << c.what;
        for (size_t i = 0; i < t.instrs.size(); ++i) EXPECT_EQ(t.instrs[i].offset, 100 + i) << c.what;
        for (const Args &args : c.arg_sets) {
            const auto want = tqtest::reference_eval(c.in, args, 10'000);
            EXPECT_EQ(agreement(want, tqtest::reference_eval(got, args, 10'000)), "") << c.what;
            const Code prop = propagated(got);
            EXPECT_EQ(agreement(want, tqtest::reference_eval(prop, args, 10'000)), "") << c.what << " (propagated)";
        }
        // Whatever the translator refuses in the given list it refuses in the
        // recorded one, and the other way round.
        EXPECT_EQ(translator_refuses(c.in), !TraceCompiler::compile_trace(t).ok()) << c.what;
    }
}

TEST(TraceRecorder, SelfOverwriteGives21) {
    const Code code = {bin(Op::Add, 0, 0, 1), bin(Op::Add, 2, 0, 1), ret(2)};
    const auto r = tqtest::reference_eval(instrs_of(record(code).instrs), Args{1, 10});
    ASSERT_EQ(r.status, tqtest::EvalResult::Ok);
    EXPECT_EQ(r.value.i64, 21);
}

// With every digest forced to one value, only equal expressions merge.
// Slot 0 accumulates a float and slot 3, read and written nowhere, makes the
// list's parameter count 4: slot 0 is a parameter, its argument an integer
// writer, so slot 0 is an integer slot. Simplifying s4 := s3 * 0 would drop
// the read of slot 3 and with it the parameters, and slot 0 would become F64:
// the recording keeps the given list.
TEST(TraceRecorder, KeepsTheParameterCountThatDecidesAClass) {
    const Code code = {lf64(1, 0.5), bin(Op::Add, 0, 0, 1), li64(5, 0), bin(Op::Mul, 4, 3, 5), ret(0)};
    const Trace t = record(code);
    EXPECT_EQ(instrs_of(t.instrs), code);
    EXPECT_EQ(TraceCompiler::compute_param_count(t.instrs), 4u);
    const Args args{7, 0, 0, 9};
    const std::string want = tqtest::run_ref(code, args, 4);
    EXPECT_EQ(want, "I64 4620130267728707584");  // the double 7.5 left in an integer slot
    EXPECT_EQ(run_compiled(TraceCompiler::compile_trace(t), args), want);
    // Without the read of slot 3 the recorder may simplify.
    const Code no_params = {lf64(1, 0.5), bin(Op::Add, 0, 0, 1), li64(5, 0), bin(Op::Mul, 4, 6, 5), li64(6, 1), ret(0)};
    EXPECT_NE(instrs_of(record(no_params).instrs), no_params);
}

TEST(TraceRecorder, DigestCollisionsNeverMergeDifferentExpressions) {
    TraceRecorder rec([](std::span<const uint8_t>) -> uint64_t { return 42; });
    const Code in = {bin(Op::Add, 3, 1, 2), bin(Op::Sub, 4, 1, 2), bin(Op::Mul, 5, 1, 2), bin(Op::Add, 6, 2, 1),
                     bin(Op::Sub, 7, 2, 1), un(Un::Neg, 8, 1), un(Un::Neg, 9, 2), bin(Op::Sub, 0, 1, 2),
                     un(Un::Neg, 1, 2), ret(0)};
    const Code want = {bin(Op::Add, 3, 1, 2), bin(Op::Sub, 4, 1, 2), bin(Op::Mul, 5, 1, 2), mov(6, 3),
                       bin(Op::Sub, 7, 2, 1), un(Un::Neg, 8, 1), un(Un::Neg, 9, 2), mov(0, 4),
                       mov(1, 9), ret(0)};
    EXPECT_EQ(tqtest::format_trace(instrs_of(record(in, rec).instrs)), tqtest::format_trace(want));
}

TEST(TraceRecorder, Lifecycle) {
    TraceRecorder rec;
    // Before any recording nothing is kept.
    rec.record_instruction(li64(0, 1), 0);
    EXPECT_FALSE(rec.current().has_value());
    EXPECT_FALSE(rec.finish_recording().has_value());
    EXPECT_TRUE(rec.traces().empty());

    rec.start_recording();
    EXPECT_EQ(rec.finish_recording(), 0u);  // empty trace, id 0
    EXPECT_TRUE(rec.traces()[0].instrs.empty());

    // A recording that is started again is discarded; its id is used up.
    rec.start_recording();
    rec.record_instruction(li64(0, 1), 0);
    rec.start_recording();
    rec.record_instruction(ret(0), 7);
    EXPECT_EQ(rec.finish_recording(), 2u);
    ASSERT_EQ(rec.traces().size(), 2u);
    EXPECT_EQ(rec.traces()[1].id, 2u);
    ASSERT_EQ(rec.traces()[1].instrs.size(), 1u);
    EXPECT_EQ(rec.traces()[1].instrs[0].offset, 7u);
    EXPECT_TRUE(rec.traces()[1].guards.empty());

    // Without a plan nothing is rewritten; instructions past a plan's end
    // are recorded as given.
    rec.start_recording();
    for (const Instr &i : {li64(1, 0), bin(Op::Add, 2, 3, 1)}) rec.record_instruction(i, 0);
    rec.finish_recording();
    EXPECT_EQ(rec.traces().back().instrs[1].instr, bin(Op::Add, 2, 3, 1));
    rec.start_recording(tracing_jit::plan_recording(Code{li64(1, 0)}));
    for (const Instr &i : {li64(1, 0), bin(Op::Add, 2, 3, 1)}) rec.record_instruction(i, 0);
    rec.finish_recording();
    EXPECT_EQ(rec.traces().back().instrs[1].instr, bin(Op::Add, 2, 3, 1));
}

// ---- Propagation ------------------------------------------------------------------

TEST(TraceCompiler, PropagationFoldsOnlyWhatStaysTrue) {
    struct Case {
        const char *what;
        Code in, want;
        Args args = {3, 4};
    } cases[] = {
        {"2 + 3", {li64(1, 2), li64(2, 3), bin(Op::Add, 3, 1, 2), ret(3)}, {li64(1, 2), li64(2, 3), li64(3, 5), ret(3)}},
        {"max + 1 wraps", {li64(1, kMax), li64(2, 1), bin(Op::Add, 3, 1, 2), ret(3)},
         {li64(1, kMax), li64(2, 1), li64(3, kMin), ret(3)}},
        {"min - 1, min * -1 wrap", {li64(1, kMin), li64(2, 1), li64(4, -1), bin(Op::Sub, 3, 1, 2), bin(Op::Mul, 5, 1, 4), ret(5)},
         {li64(1, kMin), li64(2, 1), li64(4, -1), li64(3, kMax), li64(5, kMin), ret(5)}},
        {"lhs minus rhs", {li64(1, 7), li64(2, 2), bin(Op::Sub, 3, 2, 1), ret(3)}, {li64(1, 7), li64(2, 2), li64(3, -5), ret(3)}},
        {"bitwise, with a sign-extended LoadI32 and a folded value",
         {li32(1, -1), li64(2, 12), bin(Op::BitAnd, 3, 1, 2), bin(Op::BitOr, 4, 3, 2), bin(Op::BitXor, 5, 4, 1), ret(5)},
         {li32(1, -1), li64(2, 12), li64(3, 12), li64(4, 12), li64(5, -13), ret(5)}},
        {"div, rem, shifts, comparisons not folded; their dst then unknown",
         {li64(1, 6), li64(2, 0), bin(Op::Div, 3, 1, 2), bin(Op::Add, 4, 3, 1), ret(4)},
         {li64(1, 6), li64(2, 0), bin(Op::Div, 3, 1, 2), bin(Op::Add, 4, 3, 1), ret(4)}},
        {"LoadBool, moves and unary results are not constants",
         {lbool(1, true), li64(2, 3), mov(5, 2), un(Un::Neg, 6, 2), bin(Op::Add, 3, 1, 2), bin(Op::Add, 4, 5, 6), ret(4)},
         {lbool(1, true), li64(2, 3), mov(5, 2), un(Un::Neg, 6, 2), bin(Op::Add, 3, 1, 2), bin(Op::Add, 4, 5, 6), ret(4)}},
        {"a constant overwritten by Move, Store, float load",
         {li64(1, 2), li64(2, 3), mov(1, 0), bin(Op::Add, 3, 1, 2), li64(1, 2), store(1, 0), bin(Op::Add, 3, 1, 2),
          li64(1, 2), lf64(1, 1.0), bin(Op::Add, 3, 1, 2), ret(3)},
         {li64(1, 2), li64(2, 3), mov(1, 0), bin(Op::Add, 3, 1, 2), li64(1, 2), store(1, 0), bin(Op::Add, 3, 1, 2),
          li64(1, 2), lf64(1, 1.0), bin(Op::Add, 3, 1, 2), ret(3)}},
        {"counted loop: the counter is not folded",
         {li64(0, 0), li64(1, 5), li64(2, 1), bin(Op::Lt, 3, 0, 1), jf(3, 2), bin(Op::Add, 0, 0, 2), jmp(-4), ret(0)},
         {li64(0, 0), li64(1, 5), li64(2, 1), bin(Op::Lt, 3, 0, 1), jf(3, 2), bin(Op::Add, 0, 0, 2), jmp(-4), ret(0)}},
        {"a step inside the loop body is folded, the counter not",
         {li64(0, 0), li64(1, 3), bin(Op::Lt, 3, 0, 1), jf(3, 4), li64(4, 1), li64(5, 1), bin(Op::Add, 2, 4, 5),
          bin(Op::Add, 0, 0, 2), jmp(-7), ret(0)},
         {li64(0, 0), li64(1, 3), bin(Op::Lt, 3, 0, 1), jf(3, 4), li64(4, 1), li64(5, 1), li64(2, 2),
          bin(Op::Add, 0, 0, 2), jmp(-7), ret(0)}},
        {"code after ReturnVoid folds nothing carried over",
         {lf64(1, 1.0), lf64(2, 2.0), bin(Op::Add, 3, 1, 2), jt(0, 4), li64(1, 2), li64(2, 3), retv(),
          bin(Op::Add, 3, 1, 2), ret(3)},
         {lf64(1, 1.0), lf64(2, 2.0), bin(Op::Add, 3, 1, 2), jt(0, 4), li64(1, 2), li64(2, 3), retv(),
          bin(Op::Add, 3, 1, 2), ret(3)},
         {1}},
        {"no fold of a slot that is an integer only through this read",
         {li64(1, 2), li64(2, 3), bin(Op::Add, 3, 1, 2), lf64(1, 1.0), ret(1)},
         {li64(1, 2), li64(2, 3), bin(Op::Add, 3, 1, 2), lf64(1, 1.0), ret(1)}},
        {"a list refused for a float operand is copied",
         {lf64(0, 1.0), un(Un::BitNot, 4, 0), li64(1, 2), li64(2, 3), bin(Op::Add, 3, 1, 2), ret(3)},
         {lf64(0, 1.0), un(Un::BitNot, 4, 0), li64(1, 2), li64(2, 3), bin(Op::Add, 3, 1, 2), ret(3)}},
        {"a refused list is copied", {li64(1, 2), li64(2, 3), bin(Op::Add, 3, 1, 2), Instr::Op50{0, 0}, ret(3)},
         {li64(1, 2), li64(2, 3), bin(Op::Add, 3, 1, 2), Instr::Op50{0, 0}, ret(3)}},
    };
    for (const Case &c : cases) {
        const Code got = propagated(c.in);
        EXPECT_EQ(tqtest::format_trace(got), tqtest::format_trace(c.want)) << c.what;
        EXPECT_EQ(agreement(tqtest::reference_eval(c.in, c.args), tqtest::reference_eval(got, c.args)), "") << c.what;
    }
}

TEST(TraceCompiler, OptimizeTraceKeepsOffsets) {
    const std::vector<TraceInstruction> in = {{li64(1, 2), 40}, {li64(2, 3), 51}, {bin(Op::Add, 3, 1, 2), 62}, {ret(3), 70}};
    const auto out = TraceCompiler::optimize_trace(in);
    ASSERT_EQ(out.size(), 4u);
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(out[i].offset, in[i].offset);
    EXPECT_EQ(out[2].instr, li64(3, 5));
}

TEST(TraceCompiler, ParamCount) {
    const Instr::TensorBinOp tensor{9, 0, 8, 7, 10, {4}, {4}, {4}};
    const struct {
        Code code;
        uint16_t want;
    } cases[] = {
        {{bin(Op::Add, 2, 0, 1), ret(2)}, 2},
        {{ret(5)}, 6},
        {{li64(0, 1), ret(0)}, 0},
        {{bin(Op::Add, 1, 0, 7), li64(7, 1), ret(1)}, 1},  // written after it is read: no parameter
        {{load(1, 4), ret(1)}, 2},                         // Load writes nothing the count sees
        {{store(6, 4), jf(5, 0), tensor, ret(1)}, 2},      // neither do stores, jumps and tensors
        {{un(Un::Neg, 1, 3), mov(2, 1), ret(2)}, 4},
        {{}, 0},
    };
    for (const auto &c : cases) {
        std::vector<TraceInstruction> t;
        for (const Instr &i : c.code) t.push_back({i, 0});
        EXPECT_EQ(TraceCompiler::compute_param_count(t), c.want) << tqtest::format_trace(c.code);
        EXPECT_EQ(tracing_jit::param_count_of(c.code), c.want) << tqtest::format_trace(c.code);
    }
}

// ---- Compilation ------------------------------------------------------------------

TEST(TraceCompiler, CompilesAtBothTiers) {
    TraceRecorder rec;
    const Trace t = record({li64(1, 2), li64(2, 3), bin(Op::Add, 3, 1, 2), bin(Op::Add, 4, 3, 0), ret(4)}, rec);
    for (int tier = 1; tier <= 2; ++tier) {
        auto c = tier == 1 ? TraceCompiler::compile_trace(t) : TraceCompiler::compile_trace_tier2(t);
        ASSERT_TRUE(c.ok()) << "tier " << tier;
        EXPECT_EQ(c->trace_id, 0u);
        EXPECT_EQ(c->instruction_count, 5u);
        EXPECT_EQ(c->param_count, 1u);
        EXPECT_EQ(c->guard_count, 0u);
        EXPECT_EQ(run_compiled(c, {10}), "I64 15") << "tier " << tier;
    }
    // The trace is only read: compiling again gives the same.
    EXPECT_EQ(run_compiled(TraceCompiler::compile_trace(t), {1}), "I64 6");
}

TEST(TraceCompiler, FailsForEmptyAndRefusedTraces) {
    const Code refused[] = {
        {},
        {lf64(1, 2.0), bin(Op::BitXor, 2, 1, 1), ret(2)},  // bitwise on a float
        {lf64(1, 2.0), li64(2, 1), bin(Op::Shl, 3, 1, 2), ret(3)},
        {li64(1, 0), bin(Op::Add, 2, 3, 1), jmp(5), ret(2)},
        {lf64(1, 1.0), ret(1), li64(2, 0), ret(2)},  // float and integer returns
        {li64(1, 0), bin(Op::Add, 2, 3, 1), Instr::Call{0, 0, 0, 0}, ret(2)},
    };
    for (const Code &code : refused) {
        const Trace t = record(code);
        EXPECT_FALSE(TraceCompiler::compile_trace(t).ok()) << tqtest::format_trace(code);
        EXPECT_FALSE(TraceCompiler::compile_trace_tier2(t).ok()) << tqtest::format_trace(code);
    }
}

// Random traces with one reason to refuse them inserted (a jump below 0 or
// past the end, an operation with no float meaning on a float slot, mixed
// returns, MatMul, code 21): the recorder and propagation leave them as
// given, and no tier compiles them.
TEST(TraceCompiler, RefusedTracesAreRefusedAtEveryTier) {
    size_t refused = 0;
    for (uint64_t seed : tqtest::fuzz_seeds(150)) {
        tqtest::TraceGenOptions o = seed % 2 ? tqtest::param_traffic_options(seed) : tqtest::TraceGenOptions{};
        o.scop_loops = seed % 2 == 0;
        const Code in = tqtest::with_refusal(tqtest::random_trace(seed, o), seed, static_cast<int>(seed % 5));
        if (tqtest::translator_takes(in, tracing_jit::param_count_of(in))) continue;  // a float Return in a float trace
        ++refused;
        SCOPED_TRACE("seed " + std::to_string(seed) + "\n" + tqtest::format_trace(in));
        const Trace t = record(in);
        EXPECT_EQ(tqtest::trace_bytes(instrs_of(t.instrs)), tqtest::trace_bytes(in));
        EXPECT_EQ(tqtest::trace_bytes(instrs_of(TraceCompiler::optimize_trace(t.instrs))), tqtest::trace_bytes(in));
        EXPECT_FALSE(TraceCompiler::compile_trace(t).ok());
        EXPECT_FALSE(TraceCompiler::compile_trace_tier2(t).ok());
        EXPECT_FALSE(tracing_jit::compile_trace_global(t).has_value());
        if (HasFailure()) return;
    }
    EXPECT_GT(refused, 100u);
}

// The counter starts at 0 and grows by a constant step: stale knowledge
// would make the loop endless, so it runs with a time limit.
TEST(TraceCompiler, CountedLoopFromZeroReturnsFive) {
    const Code loop = {li64(0, 0), li64(1, 5), li64(2, 1), bin(Op::Lt, 3, 0, 1),
                       jf(3, 2),   bin(Op::Add, 0, 0, 2), jmp(-4), ret(0)};
    const tqtest::ChildOutcome child = tqtest::run_in_child(10, [&] {
        const Trace t = record(loop);
        const std::string one = run_compiled(TraceCompiler::compile_trace(t), {});
        const std::string two = run_compiled(TraceCompiler::compile_trace_tier2(t), {});
        std::printf("tier 1: %s, tier 2: %s\n", one.c_str(), two.c_str());
        return one == "I64 5" && two == "I64 5" ? 0 : 1;
    });
    EXPECT_TRUE(child.ok()) << child.describe();
}

// ---- Differential runs -------------------------------------------------------------

// Traces rich in what the rewrites look for: constants 0 and 1, the same slot
// twice, repeated expressions, destinations that are operands, floats of
// every edge (-0.0, infinities, NaN) sharing slots with integers, divisions by
// zero, and jumps that land anywhere (the reference's step limit bounds them).
Code rewrite_rich_trace(uint64_t seed, bool floats) {
    tqtest::SplitMix r(seed);
    const uint16_t nslots = 6;
    auto slot = [&] { return static_cast<types::Slot>(r.below(nslots)); };
    static const int64_t kInts[] = {0, 1, 0, 1, -1, 2, 7, kMin, kMax};
    static const double kFloats[] = {-0.0, 0.0, 1.0, kInf, -kInf, std::nan(""), 2.5};
    Code code;
    std::vector<Instr> exprs;
    const size_t len = 6 + r.below(26);
    while (code.size() < len) {
        const uint64_t k = r.below(100);
        if (k < 24) {
            const int64_t v = kInts[r.below(std::size(kInts))];
            const uint64_t w = r.below(6);
            code.push_back(w == 0 ? li32(slot(), static_cast<int32_t>(v)) : w == 1 ? lbool(slot(), v & 1) : li64(slot(), v));
        } else if (k < 32 && floats) {
            const double v = kFloats[r.below(std::size(kFloats))];
            code.push_back(r.chance(30) ? lf32(slot(), static_cast<float>(v)) : lf64(slot(), v));
        } else if (k < 62) {
            const uint8_t op = static_cast<uint8_t>(r.chance(70) ? std::array<uint8_t, 6>{0, 1, 2, 5, 6, 7}[r.below(6)]
                                                                 : r.below(21));
            const types::Slot a = slot(), b = r.chance(30) ? a : slot();
            const types::Slot d = r.chance(30) ? (r.chance(50) ? a : b) : slot();
            code.push_back(bin(op, d, a, b));
            exprs.push_back(code.back());
        } else if (k < 74 && !exprs.empty()) {
            Instr e = exprs[r.below(exprs.size())];
            if (auto *b = e.as<Instr::BinOp>()) {
                if (r.chance(50)) std::swap(b->lhs, b->rhs);
                b->dst = slot();
            } else if (auto *u = e.as<Instr::UnOp>()) {
                u->dst = slot();
            }
            code.push_back(e);
        } else if (k < 82) {
            const uint8_t op = static_cast<uint8_t>(floats ? r.below(12) : std::array<uint8_t, 5>{0, 1, 2, 3, 11}[r.below(5)]);
            code.push_back(un(static_cast<Un>(op), slot(), slot()));
            exprs.push_back(code.back());
        } else if (k < 90) {
            const uint64_t w = r.below(3);
            code.push_back(w == 0 ? mov(slot(), slot()) : w == 1 ? load(slot(), slot()) : store(slot(), slot()));
        } else {
            // A jump to anywhere in 0..n (n fixed at the end), or a return.
            const uint64_t w = r.below(5);
            if (w == 0) code.push_back(r.chance(50) ? ret(slot()) : retv());
            else code.push_back(w == 1 ? jmp(0) : w == 2 ? jf(slot(), 0) : jt(slot(), 0));
        }
    }
    code.push_back(ret(slot()));
    const int64_t n = static_cast<int64_t>(code.size());
    for (int64_t i = 0; i < n; ++i) {
        const int64_t target = static_cast<int64_t>(r.below(static_cast<uint64_t>(n + 1)));
        const auto off = static_cast<int32_t>(target - i - 1);
        if (auto *j = code[i].as<Instr::Jump>()) j->offset = off;
        if (auto *j = code[i].as<Instr::JumpIfFalse>()) j->offset = off;
        if (auto *j = code[i].as<Instr::JumpIfTrue>()) j->offset = off;
    }
    return code;
}




struct Source {
    const char *name;
    tqtest::TraceGenOptions opts = {};
    Code (*custom)(uint64_t seed) = nullptr;  // instead of random_trace with opts
    size_t args = 6;                            // arguments passed: values for slots 0..args-1
    Code make(uint64_t seed) const { return custom ? custom(seed) : tqtest::random_trace(seed, opts); }
};

tqtest::TraceGenOptions options(void (*set)(tqtest::TraceGenOptions &)) {
    tqtest::TraceGenOptions o;
    set(o);
    return o;
}

// Up to 12 parameters, moved, swapped and overwritten in any order, with
// floats mixed in; every parameter slot gets an argument.
Code parameter_traffic_trace(uint64_t seed) { return tqtest::random_trace(seed, tqtest::param_traffic_options(seed)); }

const Source kSources[] = {
    {"default"},
    {"pass shapes", options([](auto &o) { o.pass_shapes = true; })},
    {"integer only", options([](auto &o) { o.integer_only = o.pass_shapes = true; })},
    {"straight line", options([](auto &o) { o.allow_branches = o.allow_loops = false, o.pass_shapes = true; })},
    {"stencil vocabulary", options([](auto &o) { o.stencil_vocabulary = true; })},
    {"loop nests", options([](auto &o) { o.scop_loops = true; })},
    {"long loop nests", options([](auto &o) { o.scop_loops = o.scop_long_trips = true; })},
    {"jumpy", {}, [](uint64_t s) { return tqtest::random_jumpy_trace(s); }},
    {"rewrite rich", {}, [](uint64_t s) { return rewrite_rich_trace(s, false); }},
    {"rewrite rich with floats", {}, [](uint64_t s) { return rewrite_rich_trace(s, true); }},
    {"parameter traffic", {}, parameter_traffic_trace, 12},
};

constexpr uint64_t kStepLimit = 5000;

// Faults of other components that these traces can meet, told apart from
// faults of the rewrites so that a soak names them instead of failing here:
//   - the class analyses of the engine and of the reference evaluator join a
//     float function's class into its slot while the operand's class is still
//     rising (F32 to integer turns the result from F32 to F64, which joins to
//     integer), so their answers depend on the order they visit writers, and
//     can differ from each other on a list where a slot's writers disagree;
//   - the full path computes a result of its own on some such lists;
// A mismatch counts as a rewrite's fault unless one of these is seen on the
// same list.
bool class_analyses_disagree(const Code &code) {
    const uint16_t params = tracing_jit::param_count_of(code);
    const auto ref = tqtest::slot_classes(code, params);
    const auto eng = phase3_jit::analyze_slot_classes(code, params).classes;
    for (size_t s = 0; s < std::max(ref.size(), eng.size()); ++s) {
        const bool ref_int = s >= ref.size() || ref[s] == tqtest::SlotClass::Integer;
        const auto e = s < eng.size() ? eng[s] : phase3_jit::SlotClass::Int;
        if (ref_int ? e != phase3_jit::SlotClass::Int
                    : static_cast<int>(e) != (ref[s] == tqtest::SlotClass::F32 ? 1 : 2))
            return true;
    }
    return false;
}

// What compile_trace_tier2 hands the translator: the loop optimiser's
// instructions for the propagated list (the propagated list when it returns
// none).
Code tier2_list(const Code &prop) {
    std::vector<polyhedral::Guard> guards;
    Code out = polyhedral::optimize_trace_polyhedral_with_profile_and_guards(
                   prop, guards, polyhedral::kServerProfile.peak_gflops,
                   polyhedral::kServerProfile.mem_bandwidth_gb_per_sec)
                   .instrs;
    return out.empty() ? prop : out;
}

// The recorded and the propagated list give the reference's result for the
// given list, step for step, and so does the tier-2 list (its loops may run
// other steps); the rewrites must actually happen often.
TEST(TracingJitDifferential, RecordedAndPropagatedListsAgreeWithReference) {
    for (const Source &src : kSources) {
        size_t failures = 0, rewritten = 0, folded = 0, optimised = 0, analyses_differ = 0;
        for (uint64_t seed : tqtest::fuzz_seeds()) {
            const Code code = src.make(seed);
            const Code rec = instrs_of(record(code).instrs);
            const Code prop = propagated(rec);
            const Code tier2 = tier2_list(prop);
            rewritten += rec != code;
            folded += prop != rec;
            optimised += tier2 != prop;
            for (uint64_t k = 0; k < 3; ++k) {
                const Args args = tqtest::random_args(seed * 3 + k, src.args);
                // The recorder and propagation keep the parameter count.
                const tqtest::ParamCount params = jit_params(code);
                const auto want = tqtest::reference_eval(code, args, params, kStepLimit);
                std::string why = agreement(want, tqtest::reference_eval(rec, args, params, kStepLimit));
                if (why.empty()) why = agreement(want, tqtest::reference_eval(prop, args, params, kStepLimit));
                if (why.empty() && want.status != tqtest::EvalResult::StepLimit) {
                    const auto got = tqtest::reference_eval(tier2, args, params, 4 * kStepLimit);
                    if (got.status != want.status ||
                        (want.status == tqtest::EvalResult::Ok && !same_value_allowing_narrow(want.value, got.value)))
                        why = "tier 2: want " + tqtest::describe(want) + ", got " + tqtest::describe(got);
                }
                if (why.empty()) continue;
                if (class_analyses_disagree(code) || class_analyses_disagree(rec) || class_analyses_disagree(prop)) {
                    ++analyses_differ;
                    break;
                }
                if (failures++ < 3)
                    ADD_FAILURE() << src.name << " seed " << seed << ": " << why << "\ngiven:\n"
                                  << tqtest::format_trace(code) << "recorded:\n" << tqtest::format_trace(rec)
                                  << "propagated:\n" << tqtest::format_trace(prop) << "tier 2:\n"
                                  << tqtest::format_trace(tier2);
            }
        }
        EXPECT_EQ(failures, 0u) << src.name;
        if (analyses_differ)
            std::printf("%s: %zu lists where the class analyses differ (not a rewrite's fault)\n", src.name,
                        analyses_differ);
        if (std::string(src.name).rfind("rewrite rich", 0) == 0 || std::string(src.name) == "pass shapes") {
            EXPECT_GT(rewritten, tqtest::fuzz_seeds().size() / 4) << src.name << ": the recorder rewrote too little";
            EXPECT_GT(folded, tqtest::fuzz_seeds().size() / 10) << src.name << ": propagation folded too little";
        }
        if (std::string(src.name) == "long loop nests") {
            EXPECT_GT(optimised, tqtest::fuzz_seeds().size() / 10) << "the loop optimiser rewrote too little";
        }
    }
}

// Both tiers compile what the translator compiles of the given list, refuse
// what it refuses, and their code gives the reference's result. In a child
// process with a time limit: code that never ends fails instead of hanging.
TEST(TracingJitDifferential, CompiledTracesAgreeWithReference) {
    const auto seeds = tqtest::fuzz_seeds();
    const tqtest::ChildOutcome child = tqtest::run_in_child(static_cast<unsigned>(120 + seeds.size() / 10), [&] {
        int bad = 0;
        for (const Source &src : kSources) {
            size_t ran = 0, other_faults = 0;
            for (uint64_t seed : seeds) {
                const Code code = src.make(seed);
                const Trace t = record(code);
                const auto one = TraceCompiler::compile_trace(t), two = TraceCompiler::compile_trace_tier2(t);
                const bool refused = translator_refuses(code);
                if (one.ok() == refused || two.ok() == refused) {
                    if (bad++ < 5)
                        std::printf("%s seed %llu: translator %s, tier 1 %s, tier 2 %s\n%s", src.name,
                                    static_cast<unsigned long long>(seed), refused ? "refuses" : "compiles",
                                    one ? "compiles" : "fails", two ? "compiles" : "fails",
                                    tqtest::format_trace(code).c_str());
                    continue;
                }
                if (refused) continue;
                for (uint64_t k = 0; k < 2; ++k) {
                    const Args args = tqtest::random_args(seed * 7 + k, src.args);
                    const auto want = tqtest::reference_eval(code, args, jit_params(code), kStepLimit);
                    if (want.status == tqtest::EvalResult::StepLimit || want.status == tqtest::EvalResult::NotModelled)
                        continue;
                    ++ran;
                    for (const auto *c : {&one, &two}) {
                        const std::string got = run_compiled(*c, args);
                        if (compiled_agrees(want, got)) continue;
                        // The translator is wrong on the given list as well.
                        if (!compiled_agrees(want, run_given(code, args))) {
                            ++other_faults;
                            break;
                        }
                        if (bad++ < 5)
                            std::printf("%s seed %llu tier %d: got %s, want %s\n%s", src.name,
                                        static_cast<unsigned long long>(seed), c == &one ? 1 : 2, got.c_str(),
                                        want_text(want).c_str(), tqtest::format_trace(code).c_str());
                    }
                }
            }
            if (other_faults)
                std::printf("%s: %zu lists met a fault of the full path (not a rewrite's)\n", src.name, other_faults);
            if (ran < seeds.size()) {
                std::printf("%s: only %zu runs compared\n", src.name, ran);
                ++bad;
            }
        }
        return bad ? 1 : 0;
    });
    EXPECT_TRUE(child.ok()) << child.describe();
}

// ---- Tiers -------------------------------------------------------------------------

// A TracingJIT holding `code` as trace 0, compiled; thresholds lowered so that
// call 2 enters Optimized and call 3 Global.
struct TieredTrace {
    tracing_jit::TracingJIT jit;
    Trace trace;
    bool compiled = false;

    explicit TieredTrace(const Code &code, uint64_t tier2 = 2, uint64_t tier4 = 3) {
        jit.tier2_threshold = tier2;
        jit.tier4_threshold = tier4;
        trace = record(code, jit.recorder);
        compiled = jit.compile_and_cache(trace);
    }
    std::string call(const Args &args) {
        const auto r = jit.execute_trace(trace.id, values_of(args));
        return r ? describe_run(*r) : "no code";
    }
    tracing_jit::TraceTier tier() const { return jit.tiers.at(trace.id); }
    const phase3_jit::TranslatedFn &code() const { return jit.compiled.at(trace.id).code; }
};

// The code a call makes runs from the next call on; each tier is compiled once
// when the trace enters it, whatever the number of calls at that tier; ids
// without code count and retier.
TEST(TracingJitTiers, RunFirstThenCountRetierAndCompileOncePerTier) {
    using tracing_jit::TraceTier;
    // s2 = (s0 + s1) * 3: straight-line integers, so every tier has code.
    TieredTrace t({li64(3, 3), bin(Op::Add, 2, 0, 1), bin(Op::Mul, 2, 2, 3), ret(2)});
    ASSERT_TRUE(t.compiled);
    EXPECT_TRUE(t.jit.tiers.empty() && t.jit.hotness.empty());
    std::vector<uint64_t> placed;  // arena offset of the cached code after each call
    const TraceTier want[] = {TraceTier::Baseline, TraceTier::Optimized, TraceTier::Global, TraceTier::Global,
                              TraceTier::Global};
    for (uint64_t c = 1; c <= 5; ++c) {
        const uint64_t before = t.code().code.offset();
        EXPECT_EQ(t.call({c, 4}), tqtest::describe(Value::make_i64(static_cast<int64_t>((c + 4) * 3))));
        EXPECT_EQ(t.jit.hotness.at(0), c);
        EXPECT_EQ(t.tier(), want[c - 1]) << "call " << c;
        placed.push_back(t.code().code.offset());
        EXPECT_EQ(placed.back() != before, c == 2 || c == 3) << "call " << c << ": compiled when it should not";
    }
    EXPECT_EQ(t.jit.compiled.at(0).instruction_count, 4u);

    EXPECT_FALSE(t.jit.execute_trace(7, {}).has_value());
    EXPECT_FALSE(t.jit.execute_trace(7, {}).has_value());
    EXPECT_EQ(t.jit.hotness.at(7), 2u);
    EXPECT_EQ(t.jit.tiers.at(7), TraceTier::Optimized);
    EXPECT_FALSE(t.jit.compiled.contains(7));
}

// Long traces are refused before any compilation.
TEST(TracingJitTiers, LongTracesAreRefused) {
    for (size_t n : {256u, 257u, 513u}) {
        Code code(n - 1, nop());
        code.push_back(retv());
        TieredTrace t(code, 100, 1000);
        EXPECT_EQ(t.compiled, n <= 256) << n;
    }
}

// Code compiled on one thread is not run, counted or recompiled from another,
// before or after its thread ended.
TEST(TracingJitTiers, ForeignThreadGetsAnErrorAndChangesNothing) {
    for (bool ended : {false, true}) {
        std::unique_ptr<TieredTrace> t;
        std::atomic<bool> ready{false}, release{false};
        std::thread owner([&] {
            t = std::make_unique<TieredTrace>(Code{li64(1, 5), bin(Op::Add, 1, 1, 0), ret(1)});
            EXPECT_EQ(t->call({1}), tqtest::describe(Value::make_i64(6)));
            ready = true;
            while (!release) std::this_thread::yield();
        });
        while (!ready) std::this_thread::yield();
        if (ended) {
            release = true;
            owner.join();
        }
        for (int i = 0; i < 3; ++i) {
            const std::string got = t->call({1});
            EXPECT_NE(got.find("InvalidOperation"), std::string::npos) << got;
        }
        EXPECT_EQ(t->jit.hotness.at(0), 1u);
        EXPECT_EQ(t->tier(), tracing_jit::TraceTier::Baseline);
        if (!ended) {
            release = true;
            owner.join();
        }
    }
}

// Code in a mapping of its own runs on any thread, but only the thread that
// made the TracingJIT compiles for it: a tier-up seen on another thread waits
// for the owner's next call.
TEST(TracingJitTiers, OnlyTheOwnerThreadCompiles) {
    namespace at = phase3_jit::arena_testing;
    at::Config standalone = at::production_config();
    standalone.mode = at::Mode::Standalone;
    at::set_config(standalone);
    std::unique_ptr<TieredTrace> t;
    std::atomic<int> step{0};
    auto wait_for = [&](int s) {
        while (step != s) std::this_thread::yield();
    };
    std::thread owner([&] {
        t = std::make_unique<TieredTrace>(Code{li64(1, 5), bin(Op::Add, 1, 1, 0), ret(1)});
        step = 1;
        wait_for(2);
        EXPECT_EQ(t->call({4}), tqtest::describe(Value::make_i64(9)));
        step = 3;
    });
    wait_for(1);
    at::set_config(at::production_config());
    ASSERT_EQ(t->code().code.kind(), phase3_jit::ExecMem::Standalone);
    const uint64_t first = t->code().code_hash;  // Global code has other bytes
    for (uint64_t c = 1; c <= 3; ++c) EXPECT_EQ(t->call({c}), tqtest::describe(Value::make_i64(5 + int64_t(c))));
    EXPECT_EQ(t->tier(), tracing_jit::TraceTier::Global);
    EXPECT_EQ(t->code().code_hash, first) << "compiled on a thread that does not own the TracingJIT";
    step = 2;
    wait_for(3);
    owner.join();
    EXPECT_NE(t->code().code_hash, first) << "the owner did not compile the tier it entered";
    // That code lies in the owner's arena, gone with the owner.
    EXPECT_NE(t->call({7}).find("InvalidOperation"), std::string::npos);
}

// The Global tier compiles where the lifting is exact and declines the rest.
TEST(TracingJitTiers, GlobalTierCompilesOnlyExactLiftings) {
    struct Case {
        const char *name;
        Code code;
        Args args;
        bool global;
    };
    const Case cases[] = {
        {"sum of arguments", {bin(Op::Add, 2, 0, 1), ret(2)}, {40, 2}, true},
        {"32-bit result", {li32(3, -7), mov(2, 3), ret(2)}, {}, true},
        {"copies and a kept store", {load(4, 0), op12(5, 4), store(6, 5), bin(Op::Mul, 7, 6, 1), ret(7)}, {6, 7}, true},
        {"slot never written reads its argument", {lzero(1), bin(Op::Sub, 2, 3, 1), ret(2)}, {0, 0, 0, 9}, true},
        {"division by zero", {bin(Op::Div, 2, 0, 1), ret(2)}, {5, 0}, true},
        {"return void", {li64(0, 3), retv()}, {}, true},
        {"falls off the end", {li64(0, 3)}, {}, true},
        {"a branch", {li64(2, 1), jf(0, 1), li64(2, 2), ret(2)}, {0}, false},
        {"a float", {lf64(1, 1.5), ret(1)}, {}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Trace t = record(c.code);
        const auto g = tracing_jit::compile_trace_global(t);
        EXPECT_EQ(g.has_value(), c.global);
        if (!g) continue;
        EXPECT_EQ(g->trace_id, t.id);
        const auto want = tqtest::reference_eval(c.code, c.args);
        EXPECT_PRED2(compiled_agrees, want, run_compiled(g, c.args));
    }
}

// Every tier of a TracingJIT gives the reference's result for the given list:
// calls 1 to 4 run the Baseline, Baseline, Optimized and Global code. Global
// code must actually run for the straight-line integer traces.
TEST(TracingJitDifferential, EveryTierAgreesWithReference) {
    const Source sources[] = {
        {"default"},
        {"straight line", options([](auto &o) { o.allow_branches = o.allow_loops = false, o.pass_shapes = true; })},
        {"straight line integers",
         options([](auto &o) { o.allow_branches = o.allow_loops = false, o.integer_only = o.pass_shapes = true; })},
        {"loop nests", options([](auto &o) { o.scop_loops = true; })},
        {"parameter traffic", {}, parameter_traffic_trace, 12},
    };
    const auto seeds = tqtest::fuzz_seeds();
    const tqtest::ChildOutcome child = tqtest::run_in_child(static_cast<unsigned>(120 + seeds.size() / 10), [&] {
        int bad = 0;
        for (const Source &src : sources) {
            size_t global_runs = 0, other_faults = 0;
            for (uint64_t seed : seeds) {
                const Code code = src.make(seed);
                TieredTrace t(code);
                if (!t.compiled) continue;  // refused: the translator's own tests cover it
                const bool global = tracing_jit::compile_trace_global(t.trace).has_value();
                for (uint64_t call = 1; call <= 4; ++call) {
                    const Args args = tqtest::random_args(seed * 11 + call, src.args);
                    const auto want = tqtest::reference_eval(code, args, jit_params(code), kStepLimit);
                    const std::string got = t.call(args);
                    if (want.status == tqtest::EvalResult::StepLimit || want.status == tqtest::EvalResult::NotModelled)
                        continue;
                    global_runs += call == 4 && global;
                    if (compiled_agrees(want, got)) continue;
                    if (!compiled_agrees(want, run_given(code, args))) {
                        ++other_faults;  // the translator is wrong on the given list as well
                        break;
                    }
                    if (bad++ < 5)
                        std::printf("%s seed %llu call %llu: got %s, want %s\n%s", src.name,
                                    static_cast<unsigned long long>(seed), static_cast<unsigned long long>(call),
                                    got.c_str(), want_text(want).c_str(), tqtest::format_trace(code).c_str());
                }
            }
            if (other_faults)
                std::printf("%s: %zu lists met a fault of the full path (not a tier's)\n", src.name, other_faults);
            if (std::string(src.name) == "straight line integers" && global_runs < seeds.size() / 2) {
                std::printf("%s: Global code ran for only %zu of %zu traces\n", src.name, global_runs, seeds.size());
                ++bad;
            }
        }
        return bad ? 1 : 0;
    });
    EXPECT_TRUE(child.ok()) << child.describe();
}

// ---- Mixed classes -----------------------------------------------------------------

// Mixed-class traces (slots whose writers disagree) with the parameter count
// the tracing JIT takes from the list: the recorded, propagated and tier-2
// lists mean what the given list means, and the compiled code of every tier
// gives the reference's answer (a refused list is refused by every tier). The
// compiled runs are in a child process with a time limit.
void as_the_jit_takes_it(tqtest::MixedTrace &t) {
    t.param_count = tracing_jit::param_count_of(t.code);
    t.args = tqtest::random_args(t.code.size() * 131 + t.args.size(), t.param_count);
}

TEST(TracingJitDifferential, MixedClassListsAgreeWithReference) {
    tqtest::MixedCheck check;
    check.prepare = as_the_jit_takes_it;
    check.allow_narrow = true;
    auto with = [](const tqtest::MixedTrace &t, Code code) {
        tqtest::MixedTrace out = t;
        out.code = std::move(code);
        return tqtest::mixed_reference(out).value_or("not modelled");
    };
    tqtest::expect_mixed_agrees("tracing JIT recorded list", [&](const tqtest::MixedTrace &t) -> std::optional<std::string> {
        return with(t, instrs_of(record(t.code).instrs));
    }, check);
    tqtest::expect_mixed_agrees("tracing JIT propagated list", [&](const tqtest::MixedTrace &t) -> std::optional<std::string> {
        return with(t, propagated(instrs_of(record(t.code).instrs)));
    }, check);
    tqtest::expect_mixed_agrees("tracing JIT tier-2 list", [&](const tqtest::MixedTrace &t) -> std::optional<std::string> {
        return with(t, tier2_list(propagated(instrs_of(record(t.code).instrs))));
    }, check);
}

TEST(TracingJitDifferential, MixedClassCodeOfEveryTierAgreesWithReference) {
    const tqtest::ChildOutcome child = tqtest::run_in_child(120 + static_cast<unsigned>(tqtest::fuzz_seeds(400).size() / 20), [] {
        tqtest::MixedCheck check;
        check.prepare = as_the_jit_takes_it;
        check.allow_narrow = true;
        for (int tier : {1, 2}) {
            tqtest::expect_mixed_agrees("tracing JIT tier " + std::to_string(tier) + " compile",
                                        [&](const tqtest::MixedTrace &t) -> std::optional<std::string> {
                                            const Trace tr = record(t.code);
                                            const auto c = tier == 1 ? TraceCompiler::compile_trace(tr)
                                                                     : TraceCompiler::compile_trace_tier2(tr);
                                            return c ? run_compiled(c, t.args) : "refused";
                                        },
                                        check);
        }
        const char *const names[] = {"Baseline", "Baseline again", "Optimized", "Global"};
        for (uint64_t call = 1; call <= 4; ++call) {
            tqtest::expect_mixed_agrees(std::string("TracingJIT call ") + std::to_string(call) + " (" +
                                            names[call - 1] + ")",
                                        [&](const tqtest::MixedTrace &t) -> std::optional<std::string> {
                                            TieredTrace tt(t.code);
                                            if (!tt.compiled) return std::string("refused");
                                            std::string got;
                                            for (uint64_t k = 1; k <= call; ++k) got = tt.call(t.args);
                                            return got;
                                        },
                                        check);
        }
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
    EXPECT_TRUE(child.ok()) << child.describe();
}

}  // namespace
