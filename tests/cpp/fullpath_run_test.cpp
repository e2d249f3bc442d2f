// Full path, emitted code run end to end: seeded random traces against the
// reference evaluator, named regression cases, and a bounded fuzz of the wire
// reader followed by compile and run in a child process.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <limits>

#include "phase3_jit/full_path/full_path.hpp"
#include "phase3_jit/passes/passes.hpp"
#include "phase3_jit/translate.hpp"
#include "support/child_run.hpp"
#include "support/full_path_run.hpp"
#include "support/reference_eval.hpp"
#include "support/trace_build.hpp"
#include "support/trace_gen.hpp"
#include "support/mixed_diff.hpp"

namespace {

using namespace phase3_jit;
using namespace tqtest::ins;
using types::Instr;
using types::Value;
using Code = std::vector<Instr>;

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

uint64_t u64(int64_t v) { return static_cast<uint64_t>(v); }

using tqtest::run_full;
using tqtest::run_ref;
using tqtest::run_translated;
bool same(const std::string &a, const std::string &b) { return tqtest::same_result(a, b); }

// ---- Differential runs -------------------------------------------------------

struct Shape {
    const char *name;
    tqtest::TraceGenOptions opts;
};

std::vector<Shape> shapes() {
    auto base = [] {
        tqtest::TraceGenOptions o;
        o.allow_float = o.allow_branches = o.allow_loops = false;
        o.integer_only = true;
        return o;
    };
    std::vector<Shape> s;
    s.push_back({"straight-line integer", base()});
    auto br = base();
    br.allow_branches = true;
    s.push_back({"branches", br});
    auto lp = base();
    lp.allow_branches = lp.allow_loops = true;
    s.push_back({"loops", lp});
    tqtest::TraceGenOptions fl;
    fl.allow_div = true;
    s.push_back({"floats, branches and loops", fl});
    auto many = lp;
    many.slot_count = 40;
    many.param_count = 6;
    many.max_len = 120;
    s.push_back({"many live slots (spilling)", many});
    auto many_fl = fl;
    many_fl.slot_count = 36;
    many_fl.param_count = 4;
    many_fl.max_len = 100;
    s.push_back({"many float and integer slots", many_fl});
    // The forms the rewriting passes rewrite: invariant operations in loops,
    // repeated operations, products by powers of two and of induction
    // variables, short loops, copy chains, dead definitions, constant pairs.
    auto pass_int = lp;
    pass_int.pass_shapes = pass_int.allow_div = true;
    pass_int.max_len = 60;
    pass_int.slot_count = 12;
    pass_int.param_count = 3;
    s.push_back({"pass shapes, integer", pass_int});
    auto pass_all = fl;
    pass_all.pass_shapes = true;
    pass_all.max_len = 60;
    pass_all.slot_count = 12;
    s.push_back({"pass shapes, floats", pass_all});
    return s;
}

TEST(FullPathRun, AgreesWithReferenceOnRandomTraces) {
    for (const Shape &shape : shapes()) {
        size_t failures = 0;
        for (uint64_t seed : tqtest::fuzz_seeds()) {
            Code code = tqtest::random_trace(seed, shape.opts);
            auto args = tqtest::random_args(seed ^ 0x9e3779b97f4a7c15ull, shape.opts.param_count);
            const std::string want = run_ref(code, args);
            const std::string got = run_full(code, args, seed % 2 ? shape.opts.param_count : 0);
            if (!same(got, want) && failures++ < 3)
                ADD_FAILURE() << shape.name << ", seed " << seed << ": got " << got << ", want " << want << "\n"
                              << tqtest::format_trace(code);
        }
        EXPECT_EQ(failures, 0u) << shape.name;
    }
}

// Slots whose writers disagree (float and integer loads, float functions and
// integer-only kinds into the same few slots, short loops): the classes and so
// the result are the reference's, a refusal included.
TEST(FullPathRun, MixedClassesAgreeWithReference) {
    tqtest::expect_mixed_agrees("full path", [](const tqtest::MixedTrace &t) -> std::optional<std::string> {
        return run_full(t.code, t.args, t.param_count);
    });
}

// Parameter traffic: param_count 0..12 with an argument in every parameter
// slot, copies and operations that read and overwrite parameter slots in any
// order, any statement first; on the full path with the declared count and
// with none, and through the translator's entry (the stencil road takes the
// traces of its vocabulary).
TEST(FullPathRun, ParameterTrafficAgreesWithReference) {
    size_t failures = 0, stencil = 0;
    for (uint64_t seed : tqtest::fuzz_seeds(1500)) {
        const tqtest::TraceGenOptions o = tqtest::param_traffic_options(seed);
        const Code code = tqtest::random_trace(seed, o);
        const auto args = tqtest::random_args(seed * 7 + 3, o.param_count);
        const std::string want = run_ref(code, args);
        stencil += o.stencil_vocabulary;
        const std::string got[] = {run_full(code, args, o.param_count), run_full(code, args, 0),
                                   run_translated(code, args, o.param_count)};
        for (size_t k = 0; k < std::size(got); ++k)
            if (!same(got[k], want) && failures++ < 3)
                ADD_FAILURE() << "seed " << seed << ", road " << k << " (params " << o.param_count << "): got "
                              << got[k] << ", want " << want << "\n" << tqtest::format_trace(code);
    }
    EXPECT_EQ(failures, 0u);
    EXPECT_GT(stencil, 0u);
}

// ---- Fusion-rich traces ------------------------------------------------------
//
// Integer traces built from the shapes pair fusion and constant folding look
// for: a constant feeding an operation or a branch, an operation feeding an
// operation, a copy, a branch or the Return, a multiply by a known constant
// feeding an add, two known operands; plus jumps that land on the second
// instruction of such a pair, forward branches over a block, early returns,
// and one counted loop. Slots 0..7 (0 and 1 are parameters); a loop counts
// down in slot 8 by the 1 in slot 9, which the body never writes.
class FusionTraceGen {
public:
    explicit FusionTraceGen(uint64_t seed) : rng_(seed) {}

    Code build() {
        Code code;
        for (uint16_t s = 2; s < kSlots; ++s) code.push_back(li64(s, konst()));
        bool looped = false;
        while (code.size() < 40) {
            if (!looped && rng_.chance(15)) {
                looped = true;
                Code body;
                for (int k = 1 + static_cast<int>(rng_.below(3)); k > 0; --k) block(body);
                code.push_back(li64(kCounter, 1 + static_cast<int64_t>(rng_.below(4))));
                code.push_back(li64(kOne, 1));
                code.insert(code.end(), body.begin(), body.end());
                code.push_back(bin(Op::Sub, kCounter, kCounter, kOne));
                code.push_back(jt(kCounter, -static_cast<int32_t>(body.size()) - 2));
            } else {
                block(code);
            }
        }
        switch (rng_.below(3)) {
        case 0: code.push_back(ret(slot())); break;
        case 1: code.push_back(retv()); break;
        default: break;  // falls off the end
        }
        return code;
    }

private:
    static constexpr uint16_t kSlots = 8, kCounter = 8, kOne = 9;

    uint16_t slot() { return static_cast<uint16_t>(rng_.below(kSlots)); }
    uint8_t op() { return static_cast<uint8_t>(rng_.below(21)); }
    int64_t konst() {
        static constexpr int64_t kValues[] = {0, 1, -1, 2, 3, 4, 5, 7, 8, 16, -8, 100, INT32_MAX, INT32_MIN,
                                              int64_t{INT32_MAX} + 1, int64_t{INT32_MIN} - 1, int64_t{1} << 40,
                                              kMin, std::numeric_limits<int64_t>::max()};
        return kValues[rng_.below(std::size(kValues))];
    }
    Instr const_load(uint16_t d) {
        const int64_t v = konst();
        switch (rng_.below(6)) {
        case 0: return li32(d, static_cast<int32_t>(v));
        case 1: return lbool(d, v & 1);
        case 2: return lzero(d);
        default: return li64(d, v);
        }
    }
    // An operation reading t as its left, right or both operands.
    Instr reading(uint8_t code, uint16_t e, uint16_t t) {
        const uint16_t o = slot();
        switch (rng_.below(5)) {
        case 0: case 1: return bin(code, e, t, o);
        case 2: case 3: return bin(code, e, o, t);
        default: return bin(code, e, t, t);
        }
    }
    Instr cond_jump(uint16_t c, int32_t off) { return rng_.chance(50) ? jt(c, off) : jf(c, off); }
    // A read of t soon after, so its value must survive the pair.
    void maybe_read(Code &code, uint16_t t) {
        if (rng_.chance(30)) code.push_back(bin(op(), slot(), t, slot()));
    }

    // A pair (two instructions) of one of the fusion shapes.
    void pair(Code &code) {
        const uint16_t t = slot();
        switch (rng_.below(4)) {
        case 0: code.push_back(const_load(t)); code.push_back(reading(op(), slot(), t)); break;
        case 1: code.push_back(bin(op(), t, slot(), slot())); code.push_back(reading(op(), slot(), t)); break;
        case 2: {
            code.push_back(bin(op(), t, slot(), slot()));
            const uint16_t d = slot();
            switch (rng_.below(4)) {
            case 0: code.push_back(store(d, t)); break;
            case 1: code.push_back(mov(d, t)); break;
            case 2: code.push_back(load(d, t)); break;
            default: code.push_back(op12(d, t)); break;
            }
            break;
        }
        default: {  // two known operands
            const uint16_t a = slot(), b = slot();
            code.push_back(li64(a, konst()));
            code.push_back(li64(b, konst()));
            code.push_back(bin(op(), t, a, b));
            break;
        }
        }
        maybe_read(code, t);
    }

    void multiply_add(Code &code, bool jump_onto_add) {
        static constexpr int64_t kFactors[] = {0, 1, 2, 3, 4, 8, 16, -1, -4, INT32_MIN, int64_t{1} << 31};
        const uint16_t k = slot(), t = slot(), m = slot(), o = slot();
        if (jump_onto_add) code.push_back(cond_jump(slot(), 3));
        code.push_back(li64(k, kFactors[rng_.below(std::size(kFactors))]));
        code.push_back(nop());
        code.push_back(rng_.chance(50) ? bin(Op::Mul, t, m, k) : bin(Op::Mul, t, k, m));
        code.push_back(rng_.chance(50) ? bin(Op::Add, slot(), t, o) : bin(Op::Add, slot(), o, t));
        maybe_read(code, t);
    }

    void block(Code &code) {
        switch (rng_.below(7)) {
        case 0: case 1: pair(code); break;
        case 2: multiply_add(code, rng_.chance(25)); break;
        case 3: {  // an operation (or a constant) deciding a branch over the next pair
            const uint16_t t = slot();
            const uint8_t code_op = rng_.chance(50) ? static_cast<uint8_t>(10 + rng_.below(6)) : op();
            if (rng_.chance(40)) code.push_back(const_load(t));
            else code.push_back(bin(code_op, t, slot(), slot()));
            Code next;
            pair(next);
            code.push_back(cond_jump(t, static_cast<int32_t>(next.size())));
            code.insert(code.end(), next.begin(), next.end());
            maybe_read(code, t);
            break;
        }
        case 4: {  // a jump landing on the second instruction of a pair
            Code next;
            pair(next);
            code.push_back(cond_jump(slot(), 1));
            code.insert(code.end(), next.begin(), next.end());
            break;
        }
        case 5: {  // an early return of an operation's result
            const uint16_t t = slot();
            code.push_back(cond_jump(slot(), 2));
            code.push_back(bin(op(), t, slot(), slot()));
            code.push_back(ret(t));
            break;
        }
        default: code.push_back(bin(op(), slot(), slot(), slot())); break;
        }
    }

    tqtest::SplitMix rng_;
};

TEST(FullPathRun, FusionShapesAgreeWithReference) {
    size_t failures = 0, fused_traces = 0;
    for (uint64_t seed : tqtest::fuzz_seeds()) {
        Code code = FusionTraceGen(seed).build();
        auto args = tqtest::random_args(seed ^ 0x5bd1e995ull, 2);
        const std::string want = run_ref(code, args);
        const std::string got = run_full(code, args, seed % 2 ? 2 : 0);
        if (want.rfind("refused", 0) != 0) ++fused_traces;
        if (got != want && failures++ < 3)
            ADD_FAILURE() << "seed " << seed << ": got " << got << ", want " << want << "\n"
                          << tqtest::format_trace(code);
    }
    EXPECT_EQ(failures, 0u);
    EXPECT_EQ(fused_traces, tqtest::fuzz_seeds().size()) << "every generated trace is admitted";
}

// Traces whose jumps land anywhere (into loops, backward from anywhere): the
// rewritten and compiled code agrees with the reference on every run that the
// reference finishes. Run in a child process with an alarm, so a compiled
// loop that never ends fails the test instead of hanging it.
TEST(FullPathRun, UnstructuredJumpsAgreeWithReference) {
    const auto seeds = tqtest::fuzz_seeds(3000);
    const tqtest::ChildOutcome child = tqtest::run_in_child(static_cast<unsigned>(60 + seeds.size() / 50), [&] {
        int bad = 0;
        for (uint64_t seed : seeds) {
            const Code code = tqtest::random_jumpy_trace(seed);
            for (uint64_t k = 0; k < 2; ++k) {
                const auto args = tqtest::random_args(seed * 2 + k, 5);
                if (tqtest::reference_eval(code, args, 3000).status == tqtest::EvalResult::StepLimit) break;
                const std::string want = run_ref(code, args), got = run_full(code, args);
                if (got != want && bad++ < 3)
                    std::printf("seed %llu: got %s, want %s\n%s", static_cast<unsigned long long>(seed),
                                got.c_str(), want.c_str(), tqtest::format_trace(code).c_str());
            }
        }
        return bad ? 1 : 0;
    });
    EXPECT_TRUE(child.ok()) << "child " << child.describe();
}

// ---- Named cases ---------------------------------------------------------------

TEST(FullPathRun, NamedCases) {
    struct Case {
        const char *what;
        Code code;
        std::vector<uint64_t> args;
        std::string want;
        uint16_t param_count = 0;
    };
    auto u = [](int64_t v) { return static_cast<uint64_t>(v); };
    // do { s3 += s1; s0 -= 1 } while (s0)
    const Code do_while = {li64(8, 1), li64(3, 0), bin(Op::Add, 3, 3, 1), bin(Op::Sub, 0, 0, 8), jt(0, -3), ret(3)};
    const std::vector<Case> cases = {
        // Two live-in slots must not share a register, and both are loaded
        // although param_count is 0: p0 + 2 * p1.
        {"live-in slots keep their own registers",
         {un(Un::BitNot, 3, 3), bin(Op::Add, 2, 1, 1), bin(Op::Add, 0, 0, 2), ret(0)}, {1, 10}, "I64 21"},
        // s1 is written on the fall-through path only: the jumping path reads its argument.
        {"value written on one branch only",
         {jt(0, 1), li64(1, 5), bin(Op::Add, 2, 1, 1), ret(2)}, {1, 7}, "I64 14"},
        {"... and the other branch", {jt(0, 1), li64(1, 5), bin(Op::Add, 2, 1, 1), ret(2)}, {0, 7}, "I64 10"},
        {"falling off the end returns 0", {li64(0, 5)}, {}, "I32 0"},
        {"jump to n returns 0", {li64(0, 5), jmp(1), ret(0)}, {}, "I32 0"},
        {"division by zero", {bin(Op::Div, 2, 0, 1), ret(2)}, {5, 0}, "DivisionByZero"},
        {"floor division by zero", {bin(uint8_t{20}, 2, 0, 1), ret(2)}, {5, 0}, "DivisionByZero"},
        {"MIN / -1", {bin(Op::Div, 2, 0, 1), ret(2)}, {u(kMin), u(-1)}, "I64 " + std::to_string(kMin)},
        {"MIN rem -1", {bin(Op::Rem, 2, 0, 1), ret(2)}, {u(kMin), u(-1)}, "I64 0"},
        {"floor division rounds down", {bin(uint8_t{20}, 2, 0, 1), ret(2)}, {u(-7), 2}, "I64 -4"},
        {"Shr is arithmetic", {li64(1, 33), bin(Op::Shr, 2, 0, 1), ret(2)}, {u(-16)}, "I64 -1"},
        {"Min is signed", {bin(Op::Min, 2, 0, 1), ret(2)}, {u(-1), 5}, "I64 -1"},
        {"And is logical", {bin(Op::And, 2, 0, 1), ret(2)}, {1, 2}, "I32 1"},
        {"integer Not is logical", {un(Un::Not, 1, 0), ret(1)}, {1}, "I32 0"},
        {"integer Relu", {un(Un::Relu, 1, 0), ret(1)}, {u(-5)}, "I64 0"},
        {"Abs of MIN", {un(Un::Abs, 1, 0), ret(1)}, {u(kMin)}, "I64 " + std::to_string(kMin)},
        {"exp of an integer is F64", {li64(0, 0), un(Un::Exp, 1, 0), ret(1)}, {}, "F64 1"},
        {"float Sigmoid(0) is 0.5", {lf64(0, 0.0), un(Un::Sigmoid, 1, 0), ret(1)}, {}, "F64 0.5"},
        {"float Relu(-1) is 0", {lf64(0, -1.0), un(Un::Relu, 1, 0), ret(1)}, {}, "F64 0"},
        {"F32 negation flips the float's sign", {lf32(0, 1.5f), un(Un::Neg, 1, 0), ret(1)}, {}, "F64 -1.5"},
        {"F32 Sigmoid in single precision", {lf32(0, 0.0f), un(Un::Sigmoid, 1, 0), ret(1)}, {}, "F64 0.5"},
        {"float NaN comparison", {lf64(0, std::nan("")), bin(Op::Lt, 1, 0, 0), ret(1)}, {}, "I32 0"},
        // A slot whose writers disagree (F64 and F32, or an integer and F64)
        // is an integer: a dead definition that reads it keeps it one, so the
        // passes must not drop that read (it would compute with another class).
        {"a dead definition keeps a disagreeing slot an integer",
         {lf64(0, 1.5), bin(Op::Add, 1, 0, 0), lf32(0, 2.5f), bin(Op::Add, 2, 0, 0), li64(1, 0), ret(2)}, {},
         "I64 2151677952"},
        // s1 is a declared parameter that is never read, so it may share its
        // register with s2: the prologue must leave s2's value there.
        {"a copy into a parameter that is not read", {bin(Op::Min, 3, 0, 0), mov(1, 2), ret(1)}, {100, 101, 102},
         "I64 102", 3},
        {"... also when its class would become F64",
         {bin(Op::Ge, 1, 5, 4), lf64(4, 1.0), li64(1, 0), ret(4)}, {}, "I64 4607182418800017408", 6},
        // Slot 4 is no parameter here: its entry value, read first, is no
        // writer, and the F64 load gives it its class.
        {"a slot read before its float load",
         {bin(Op::Ge, 1, 5, 4), lf64(4, 1.0), li64(1, 0), ret(4)}, {}, "F64 1"},
        // Rewritten by the passes: a do-while loop of fewer than four trips is
        // unrolled and must still run exactly its trips; a guarded division
        // stays behind its guard when the rest is hoisted; a division whose
        // result nothing reads still stops the run.
        {"unrolled do-while, 1 trip", do_while,
         {1, 10}, "I64 10"},
        {"unrolled do-while, 3 trips", do_while,
         {3, 10}, "I64 30"},
        {"unrolled do-while, 6 trips", do_while,
         {6, 10}, "I64 60"},
        {"guarded division in a loop",
         {li64(3, 0), li64(8, 1), jf(1, 1), bin(Op::Div, 4, 2, 1), bin(Op::Add, 5, 2, 2), bin(Op::Add, 3, 3, 5),
          bin(Op::Sub, 0, 0, 8), jt(0, -7), ret(3)},
         {2, 0, 7}, "I64 28"},
        {"unread division by zero", {bin(Op::Div, 5, 0, 1), ret(0)}, {3, 0}, "DivisionByZero"},
        {"float accumulator carried around a loop with a helper call",
         {lf64(0, 0.0), lf64(1, 0.0), li64(2, 3), li64(3, 1), un(Un::Exp, 4, 1), bin(Op::Add, 0, 0, 4),
          bin(Op::Sub, 2, 2, 3), jt(2, -4), ret(0)},
         {}, "F64 3"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(run_full(c.code, c.args, c.param_count), c.want) << c.what;
        EXPECT_EQ(run_ref(c.code, c.args, c.param_count), c.want) << "reference disagrees: " << c.what;
    }
}

// A copy between argument slots on the full path reads the source's entry
// value, whatever the declared parameter count: every Move d := s with
// d != s in 0..7 after a Max (which keeps the trace off the stencil road),
// for parameter counts 0..8, and the float-constant forms first seen.
TEST(FullPathRun, CopiesBetweenParameterSlots) {
    const std::vector<uint64_t> args = {10, 11, 12, 13, 14, 15, 16, 17};
    size_t wrong = 0;
    for (uint16_t params = 0; params <= 8; ++params)
        for (uint16_t d = 0; d < 8; ++d)
            for (uint16_t s = 0; s < 8; ++s) {
                if (d == s) continue;
                const Code code = {bin(Op::Max, 9, 0, 1), mov(d, s), ret(d)};
                const std::string got = run_full(code, args, params);
                if (got != "I64 " + std::to_string(10 + s) && wrong++ < 5)
                    ADD_FAILURE() << "params " << params << ", s" << d << " := s" << s << ": got " << got;
            }
    EXPECT_EQ(wrong, 0u);
    struct Case {
        const char *what;
        Code code;
        std::vector<uint64_t> args;
        uint16_t params;
    };
    const std::vector<Case> cases = {
        {"float constant, then s5 := s7", {lf64(15, 1e10), mov(5, 7), ret(5)}, args, 8},
        {"float constant, then s0 := s1", {lf64(3, 1.0), mov(0, 1), ret(0)}, {5, 9, 0}, 3},
        {"copy upwards, then the source overwritten", {lf64(9, 1.0), mov(6, 2), li64(2, 0), bin(Op::Add, 3, 6, 2), ret(3)}, args, 8},
        {"swap through a third slot", {lf64(9, 1.0), mov(8, 1), mov(1, 4), mov(4, 8), bin(Op::Sub, 0, 1, 4), ret(0)}, args, 8},
    };
    for (const Case &c : cases) {
        const std::string want = run_ref(c.code, c.args);
        EXPECT_EQ(run_full(c.code, c.args, c.params), want) << c.what;
        EXPECT_EQ(run_full(c.code, c.args, 0), want) << c.what << " (no declared parameters)";
    }
}

// Pair fusion and folding: values the fused code must still write, jumps
// into a pair, and division by a known divisor.
TEST(FullPathRun, FusionNamedCases) {
    struct Case {
        const char *what;
        Code code;
        std::vector<uint64_t> args;
        std::string want;
    };
    auto u = [](int64_t v) { return static_cast<uint64_t>(v); };
    const std::vector<Case> cases = {
        {"constant used twice by the next operation", {li64(1, 5), bin(Op::Add, 2, 1, 1), ret(2)}, {}, "I64 10"},
        {"first result read again after the pair",
         {bin(Op::Mul, 2, 0, 1), bin(Op::Add, 3, 2, 0), bin(Op::Add, 4, 3, 2), ret(4)}, {3, 4}, "I64 27"},
        {"absorbed constant read again after the pair",
         {li64(1, 5), bin(Op::Sub, 2, 0, 1), bin(Op::Mul, 3, 2, 1), ret(3)}, {7}, "I64 10"},
        {"multiply-add product read again",
         {li64(1, 8), nop(), bin(Op::Mul, 2, 0, 1), bin(Op::Add, 3, 2, 0), bin(Op::Sub, 4, 3, 2), ret(4)}, {6},
         "I64 6"},
        {"jump onto the second of a pair, taken", {jt(0, 1), li64(1, 5), bin(Op::Add, 2, 0, 1), ret(2)}, {1, 7},
         "I64 8"},
        {"jump onto the second of a pair, not taken", {jt(0, 1), li64(1, 5), bin(Op::Add, 2, 0, 1), ret(2)}, {0, 7},
         "I64 5"},
        {"constant branch taken, its constant read at the target", {lbool(3, true), jt(3, 1), li64(3, 9), ret(3)},
         {}, "I64 1"},
        {"compare-and-branch, the comparison read at the target",
         {bin(Op::Ge, 2, 0, 1), jt(2, 1), ret(0), ret(2)}, {5, 3}, "I64 1"},
        {"... and on the fall-through path", {bin(Op::Ge, 2, 0, 1), jt(2, 1), ret(0), ret(2)}, {3, 5}, "I64 3"},
        {"fused loop back edge",
         {li64(0, 0), li64(1, 5), li64(2, 1), bin(Op::Add, 0, 0, 1), bin(Op::Sub, 1, 1, 2), jt(1, -3), ret(0)}, {},
         "I64 15"},
        {"division by a known zero", {li64(1, 0), bin(Op::Div, 2, 0, 1), ret(2)}, {7}, "DivisionByZero"},
        {"remainder by a known zero", {li64(1, 0), bin(Op::Rem, 2, 0, 1), ret(2)}, {7}, "DivisionByZero"},
        {"floor division by a known zero", {li32(1, 0), bin(uint8_t{20}, 2, 0, 1), ret(2)}, {7}, "DivisionByZero"},
        {"two known operands, zero divisor", {li64(0, 7), li64(1, 0), bin(Op::Div, 2, 0, 1), ret(2)}, {},
         "DivisionByZero"},
        {"MIN / a known -1", {li64(1, -1), bin(Op::Div, 2, 0, 1), ret(2)}, {u(kMin)}, "I64 " + std::to_string(kMin)},
        {"MIN rem a known -1", {li64(1, -1), bin(Op::Rem, 2, 0, 1), ret(2)}, {u(kMin)}, "I64 0"},
        {"known constant as the dividend", {li64(1, 100), bin(Op::Div, 2, 1, 0), ret(2)}, {u(-7)}, "I64 -14"},
        {"folded MIN / -1", {li64(0, kMin), li64(1, -1), bin(Op::Div, 2, 0, 1), ret(2)}, {},
         "I64 " + std::to_string(kMin)},
        {"folded comparison", {li64(0, -1), li64(1, 0), bin(Op::Lt, 2, 0, 1), ret(2)}, {}, "I32 1"},
        {"Shr by a known count is arithmetic", {li64(1, 33), bin(Op::Shr, 2, 0, 1), ret(2)}, {u(-16)}, "I64 -1"},
        {"Max then its result stored", {bin(Op::Max, 2, 0, 1), store(3, 2), ret(3)}, {u(-1), 5}, "I64 5"},
        {"logical Or feeding a branch", {bin(Op::Or, 2, 0, 1), jf(2, 1), ret(0), ret(1)}, {0, 0}, "I64 0"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(run_full(c.code, c.args), c.want) << c.what;
        EXPECT_EQ(run_ref(c.code, c.args), c.want) << "reference disagrees: " << c.what;
    }
}

// Traces the rewriting passes grow or give fresh slots: each must compile on
// the full path and agree with the reference evaluator for every argument set.
TEST(FullPathRun, TracesThePassesGrowOrWidenStillRun) {
    // `count` small counted loops of nine instructions one after another: four
    // copies of each would no longer fit the code buffer.
    auto small_loops = [](int count) {
        Code c;
        for (int k = 0; k < count; ++k) {
            c.push_back(li64(9, 3));
            c.push_back(li64(8, 1));
            for (uint16_t a = 0; a < 6; ++a) c.push_back(bin(Op::Add, 3, 3, a % 2));
            c.push_back(bin(Op::Sub, 9, 9, 8));
            c.push_back(jt(9, -8));
        }
        c.push_back(ret(3));
        return c;
    };
    // while (i < n) { acc += i * x_k for k < count; i += 3 }, where the x_k
    // live in slots 300 and up: every product keeps a running value in two
    // fresh slots above them, more than the 32 spare cells of a slot array.
    auto products = [](int count) {
        Code c = {li64(2, -4), li64(3, 0)};
        for (int k = 0; k < count; ++k) c.push_back(li64(static_cast<uint16_t>(300 + k), 5 - 7 * k));
        const size_t head = c.size();
        c.push_back(bin(Op::Lt, 4, 2, 0));
        c.push_back(jf(4, 0));
        for (int k = 0; k < count; ++k) {
            c.push_back(bin(Op::Mul, 5, 2, static_cast<uint16_t>(300 + k)));
            c.push_back(bin(Op::Add, 3, 3, 5));
        }
        c.push_back(li64(6, 3));
        c.push_back(bin(Op::Add, 2, 2, 6));
        c.push_back(jmp(static_cast<int32_t>(head) - static_cast<int32_t>(c.size()) - 1));
        c[head + 1] = jf(4, static_cast<int32_t>(c.size() - head - 2));
        c.push_back(ret(3));
        return c;
    };
    struct Case {
        const char *what;
        Code code;
        std::vector<std::vector<uint64_t>> args;
    };
    const Case cases[] = {
        {"400 small loops (4001 instructions)", small_loops(400), {{1, 2}, {u64(-5), 7}}},
        {"800 small loops (8001 instructions)", small_loops(800), {{1, 2}}},
        {"24 induction products over slots 300..323", products(24),
         {{0, 0}, {20, 0}, {u64(-100), 0}, {1000, 0}}},
    };
    for (const Case &c : cases) {
        const types::CompiledFn fn = compile_ops("t", c.code);
        auto r = compile_full_path(fn);
        ASSERT_TRUE(r) << c.what << ": " << full_path_refusal_text(r.error());
        Code rewritten = c.code;
        const uint32_t named = run_passes(rewritten);
        EXPECT_GE(r->slot_count, named) << c.what;
        for (const auto &args : c.args)
            EXPECT_EQ(run_full(c.code, args), run_ref(c.code, args)) << c.what;
    }
}

// Every integer operation of two constants loaded right before it (the shape
// constant folding and the immediate forms take) computes what the reference
// evaluator computes: Shr arithmetic, Min/Max signed, And/Or logical, no fold
// of a division by zero, MIN / -1.
TEST(FullPathRun, OperationsOfTwoConstants) {
    const int64_t values[] = {0, 1, -1, 2, 7, -7, 63, 64, 65, -64, int64_t{1} << 32, kMin, kMin + 1,
                              std::numeric_limits<int64_t>::max()};
    size_t failures = 0;
    for (uint8_t op = 0; op <= 20; ++op) {
        for (int64_t a : values) {
            for (int64_t b : values) {
                const Code code = {li64(1, a), li64(2, b), bin(op, 3, 1, 2), ret(3)};
                const std::string got = run_full(code, {}), want = run_ref(code, {});
                if (got != want && failures++ < 5)
                    ADD_FAILURE() << "op " << int{op} << " of " << a << ", " << b << ": got " << got << ", want "
                                  << want;
            }
        }
    }
    EXPECT_EQ(failures, 0u);
}

// Slots held in caller-saved registers survive helper calls, whatever their
// class: twelve integer and twelve float slots live across three calls.
TEST(FullPathRun, HelperCallsKeepLiveRegisters) {
    Code code;
    for (uint16_t s = 0; s < 12; ++s) code.push_back(li64(s, s + 1));
    for (uint16_t s = 12; s < 24; ++s) code.push_back(lf64(s, s * 0.5));
    code.push_back(lf64(24, 1.0));
    for (int k = 0; k < 3; ++k) code.push_back(un(Un::Log, 25, 24));
    code.push_back(li64(26, 0));
    code.push_back(lf64(27, 0.0));
    for (uint16_t s = 0; s < 12; ++s) code.push_back(bin(Op::Add, 26, 26, s));
    for (uint16_t s = 12; s < 24; ++s) code.push_back(bin(Op::Add, 27, 27, s));
    code.push_back(bin(Op::Add, 27, 27, 25));
    code.push_back(un(Un::Neg, 28, 26));
    code.push_back(bin(Op::Sub, 27, 27, 28));  // int converted to double: 78 + 12*... 
    code.push_back(ret(27));
    EXPECT_EQ(run_full(code, {}), run_ref(code, {}));
}

// ---- Fuzz of the wire reader, compile and run ------------------------------------

TEST(FullPathRun, WireFuzzNeverCrashes) {
    tqtest::SplitMix rng(0xF0221);
    const int rounds = 200;
    tqtest::TraceGenOptions opts;
    opts.allow_loops = false;  // flipped bytes make enough loops of their own
    for (int round = 0; round < rounds; ++round) {
        // Valid records from the generator, then a few bytes flipped.
        Code code = tqtest::random_trace(rng.next(), opts);
        std::vector<uint8_t> bytes = tqtest::trace_bytes(code);
        for (int k = 0; k < 3 && !bytes.empty(); ++k)
            bytes[rng.below(bytes.size())] ^= static_cast<uint8_t>(1u << rng.below(8));
        types::StreamResult s = types::deserialize_stream(bytes.data(), bytes.size());
        // A decoded loop may never end: running out of time is not a crash.
        const tqtest::ChildOutcome child = tqtest::run_in_child(1, [&] {
            TranslatedFn t = translate_full(compile_ops("fuzz", s.instrs));
            // Tensor instructions trust the buffer addresses in their slots:
            // compile them, but running them on arbitrary cells is no test.
            const bool buffers = std::any_of(s.instrs.begin(), s.instrs.end(), [](const Instr &ins) {
                return ins.is<Instr::TensorBinOp>() || ins.is<Instr::TensorReduce>() ||
                       ins.is<Instr::TensorMatMul>();
            });
            if (!t.failed() && !buffers) {
                std::vector<Value> args(4, Value::make_i64(3));
                (void)execute(t, args);
            }
            return 0;
        });
        const bool ok = child.ok() || child.signal == SIGALRM;
        ASSERT_TRUE(ok) << "round " << round << ": " << child.describe() << "\n" << tqtest::format_trace(s.instrs);
    }
}

}  // namespace
