// Slot classes on every road. The entry value of a slot: a parameter's entry
// value is an integer writer where it reaches a use; any other slot starts as
// all-zero bits, which is no writer and takes no part in the class vote (a
// float accumulator needs no initial load). And classes that settle in
// rounds, whatever the order of the instructions: slots whose writers
// disagree, operands still unknown, classes that keep changing. Named traces,
// each with the parameter count it is compiled with, run on the translator's
// entry (stencil road, else full path), the full path, the SSA road, the
// tracing JIT's tiers and the optimiser's outputs, against the result each
// should give.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>

#include "phase3_jit/exec.hpp"
#include "phase3_jit/slot_classes.hpp"
#include "polyhedral/internal.hpp"
#include "support/full_path_run.hpp"
#include "support/reference_eval.hpp"
#include "support/trace_build.hpp"
#include "tracing_jit/tracing_jit.hpp"

namespace {

using namespace tqtest::ins;
using types::Instr;
using Code = std::vector<Instr>;
using Args = std::vector<uint64_t>;

struct Case {
    const char *what;
    Code code;
    uint16_t params;
    Args args;
    std::string want;
};

const std::vector<Case> &cases() {
    static const std::vector<Case> table = [] {
        const uint64_t five = std::bit_cast<uint64_t>(5.0);
        // s5 := s0 reads slot 0 before the float load overwrites it.
        const Code overwrite = {mov(5, 0), lf64(0, 2.0), lf64(1, 3.0), bin(Op::Mul, 2, 0, 1), ret(2)};
        Code overwrite_read_only = overwrite;  // slot 4 read, written nowhere
        overwrite_read_only.insert(overwrite_read_only.begin(), mov(6, 4));
        const Code acc = {lf64(1, 0.5), bin(Op::Add, 2, 2, 1), ret(2)};
        const Code loads_first = {lf64(0, 2.0), lf64(1, 3.0), bin(Op::Mul, 2, 0, 1), ret(2)};
        return std::vector<Case>{
            // The optimiser's pack instruction would read slot 0 at the entry.
            {"a float trace that loads parameter 0 first", loads_first, 1, {five}, "F64 6"},
            {"a float trace that loads slot 0 first", loads_first, 0, {}, "F64 6"},
            {"a float accumulator needs no initial load", acc, 0, {}, "F64 0.5"},
            {"an accumulator that is a parameter is an integer", acc, 3, {0, 0, 0}, "I64 4602678819172646912"},
            {"slot 0 read before its float load, no parameter", overwrite, 0, {}, "F64 6"},
            {"parameter 0 read before its float load", overwrite, 1, {five}, "F64 1.3835058055282164e+19"},
            {"parameter 0 of five read before its float load", overwrite_read_only, 5, {five, 0, 0, 0, 7},
             "F64 1.3835058055282164e+19"},
            {"F32 accumulator in a counted loop",
             {lf32(1, 0.5f), li64(3, 3), li64(4, 1), bin(Op::Add, 2, 2, 1), bin(Op::Sub, 3, 3, 4), jt(3, -3), ret(2)},
             0, {}, "F64 1.5"},
            {"F64 accumulator of a helper's results in a loop",
             {lf64(1, 0.0), li64(3, 2), li64(4, 1), un(Un::Exp, 5, 1), bin(Op::Add, 2, 2, 5), bin(Op::Sub, 3, 3, 4),
              jt(3, -4), ret(2)},
             0, {}, "F64 2"},
            {"accumulator skipped by a branch returns +0.0",
             {lf64(1, 1.5), jf(0, 1), bin(Op::Add, 2, 2, 1), ret(2)}, 1, {0}, "F64 0"},
        };
    }();
    return table;
}

// How classes settle (parameter count 0 unless given).
const std::vector<Case> &settling_cases() {
    static const std::vector<Case> table = [] {
        auto f64 = [](double x) { return tqtest::describe(types::Value::make_f64(x)); };
        auto i64 = [](int64_t x) { return tqtest::describe(types::Value::make_i64(x)); };
        auto bits = [](double x) { return std::bit_cast<int64_t>(x); };
        // The bits of 0.5f read as an integer: slot 1's writers disagree.
        const double cos_of_bits = std::cos(static_cast<double>(std::bit_cast<uint32_t>(0.5f)));
        return std::vector<Case>{
            {"float and integer loads into one slot", {lf32(1, 0.5f), un(Un::Cos, 2, 1), li64(1, 3), mov(3, 1), ret(2)},
             0, {}, f64(cos_of_bits)},
            {"the integer load and its use first", {li64(1, 3), mov(3, 1), lf32(1, 0.5f), un(Un::Cos, 2, 1), ret(2)},
             0, {}, f64(cos_of_bits)},
            // Unknown until the switch to integer; then Sqrt makes slot 0 F64, and slot 2 follows.
            {"float functions in a cycle", {bin(Op::Add, 2, 0, 1), un(Un::Sqrt, 0, 2), un(Un::Sin, 2, 0), ret(2)}, 0,
             {}, f64(0.0)},
            // Integer after the switch; Sigmoid (F64) and Max (integer) then disagree.
            {"a float function and an integer Max", {un(Un::Sigmoid, 1, 0), bin(Op::Max, 1, 1, 0), mov(0, 1), ret(0)},
             0, {}, i64(bits(0.5))},
            // An F32 operand with an unknown one gives F32.
            {"an F32 accumulator fed by itself", {lf32(1, 1.5f), bin(Op::Add, 2, 2, 1), bin(Op::Mul, 2, 2, 1), ret(2)},
             0, {}, f64(2.25)},
            // The first Max is F32 while slot 3 is unknown, then F64; the
            // self-fed Max stays F32 a round longer: they disagree, and slot
            // 2 is an integer from then on.
            {"a class seen on the way",
             {li64(4, 2), un(Un::Sin, 3, 4), lf32(1, 1.5f), bin(Op::Max, 2, 3, 1), bin(Op::Max, 2, 2, 2), ret(2)}, 0,
             {}, i64(bits(1.5))},
            // Code after the Return jumps back to it: its F64 load is a writer
            // of the returned slot (reads by that code are no uses, but the
            // Return is one), and the passes must not settle it elsewhere.
            {"a float load after the Return that jumps back to it",
             {lf32(4, 1.5f), li64(0, 3), ret(4), lf64(4, 2.5), jt(3, -3)}, 0, {},
             i64(std::bit_cast<uint32_t>(1.5f))},
            // Slots 3 and 5 swap F64 and integer every round until each has
            // changed eight times: then both are integers.
            {"classes that never settle are pinned to integer",
             {lf64(3, 2.0), lf32(8, 1.5f), mov(5, 3), bin(Op::Div, 5, 5, 8), bin(Op::Div, 3, 5, 0), ret(3)}, 1, {2},
             i64(bits(static_cast<double>(bits(2.0)) / 1.5) / 2)},
        };
    }();
    return table;
}

std::vector<Case> all_cases() {
    std::vector<Case> all = cases();
    all.insert(all.end(), settling_cases().begin(), settling_cases().end());
    return all;
}

std::string run(const phase3_jit::TranslatedFn &fn, const Args &args) {
    std::vector<types::Value> vals;
    for (uint64_t a : args) vals.push_back(types::Value::make_i64(static_cast<int64_t>(a)));
    auto r = phase3_jit::execute(fn, vals);
    if (!r) return r.error().debug();
    return tqtest::describe(*r);
}

TEST(EntryValues, ReferenceAndClassAnalysisAgree) {
    for (const Case &c : cases()) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(tqtest::run_ref(c.code, c.args, c.params), c.want);
        const auto ref = tqtest::slot_classes(c.code, c.params);
        const auto eng = phase3_jit::analyze_slot_classes(c.code, c.params).classes;
        ASSERT_EQ(ref.size(), eng.size());
        for (size_t s = 0; s < ref.size(); ++s)
            EXPECT_EQ(static_cast<int>(eng[s]), static_cast<int>(ref[s])) << "slot " << s;
    }
}

TEST(EntryValues, TranslatorFullPathAndSsaRoad) {
    for (const Case &c : all_cases()) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(tqtest::run_translated(c.code, c.args, c.params), c.want);
        EXPECT_EQ(tqtest::run_full(c.code, c.args, c.params), c.want);
        EXPECT_EQ(tqtest::run_full(c.code, c.args, c.params, tqtest::Road::Ssa), c.want);
    }
}

// The tracing JIT compiles a trace with the parameters its list reads
// (param_count_of): the cases whose count is that one.
TEST(EntryValues, TracingJitTiers) {
    size_t ran = 0;
    for (const Case &c : all_cases()) {
        if (tracing_jit::param_count_of(c.code) != c.params) continue;
        SCOPED_TRACE(c.what);
        tracing_jit::TraceRecorder rec;
        rec.start_recording(tracing_jit::plan_recording(c.code));
        for (size_t i = 0; i < c.code.size(); ++i) rec.record_instruction(c.code[i], i);
        const tracing_jit::Trace &t = rec.traces().at(*rec.finish_recording());
        auto code_of = [](auto r) -> std::optional<tracing_jit::CompiledTrace> {
            if (!r) return std::nullopt;
            return std::move(*r);
        };
        std::optional<tracing_jit::CompiledTrace> tiers[] = {code_of(tracing_jit::TraceCompiler::compile_trace(t)),
                                                             code_of(tracing_jit::TraceCompiler::compile_trace_tier2(t)),
                                                             tracing_jit::compile_trace_global(t)};
        for (const auto &compiled : tiers) {
            if (!compiled) continue;  // the Global tier takes no floats
            EXPECT_EQ(run(compiled->code, c.args), c.want);
            ++ran;
        }
    }
    EXPECT_GE(ran, 10u);
}

// Whatever the optimiser puts around the trace (here the pack instruction in
// front, which reads slot 0) leaves its meaning under the parameter count it
// is compiled with.
TEST(EntryValues, OptimiserOutputs) {
    using namespace polyhedral;
    for (const Case &c : all_cases()) {
        SCOPED_TRACE(c.what);
        for (ElementPrecision p : {ElementPrecision::Int8, ElementPrecision::Bf16, ElementPrecision::Fp16}) {
            FrontEndOptions o;
            o.mixed_precision = o.ad = true;
            o.precision = p;
            for (FrontEnd v : {FrontEnd::CGeneral, FrontEnd::CSpecialized, FrontEnd::Core, FrontEnd::CoreSpecialized}) {
                const Code out = run_front_end(c.code, o, v).instrs;
                EXPECT_EQ(tqtest::run_full(out, c.args, c.params), c.want) << tqtest::format_trace(out);
            }
        }
    }
}

}  // namespace
