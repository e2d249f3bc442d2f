// The SSA road end to end: the lifting of traces, the pass driver's own
// passes (value numbering, block layout), the fallback lowering, and runs of
// whatever the road compiles against the reference evaluator (traces) and
// the SSA interpreter (functions).
#include <gtest/gtest.h>

#include <bit>
#include <limits>

#include "phase3_jit/exec.hpp"
#include "phase3_jit/ssa/ssa.hpp"
#include "support/full_path_run.hpp"
#include "support/reference_eval.hpp"
#include "support/ssa_build.hpp"
#include "support/ssa_gen.hpp"
#include "support/ssa_interp.hpp"
#include "support/trace_gen.hpp"
#include "support/mixed_diff.hpp"

namespace {

using namespace phase3_jit;
using namespace tqtest::ssa;
using tqtest::format_ssa;
using tqtest::SsaRun;
using types::Instr;
using Trace = std::vector<Instr>;

std::string listing(const Trace &code) {
    std::string s;
    for (const Instr &i : code) s += std::string(types::instr_kind_name(i.kind())) + "; ";
    return s;
}

// ---- Differential: traces through the SSA road ------------------------------

struct Shape {
    const char *name;
    tqtest::TraceGenOptions opts;
    bool straight_integer;  // every trace lifts and the emitter compiles it
};

std::vector<Shape> trace_shapes() {
    auto straight = [] {
        tqtest::TraceGenOptions o;
        o.allow_float = o.allow_branches = o.allow_loops = false;
        o.integer_only = true;
        return o;
    };
    std::vector<Shape> s;
    s.push_back({"straight-line integer", straight(), true});
    auto o = straight();
    o.pass_shapes = true;
    o.max_len = 120;
    o.slot_count = 24;
    s.push_back({"straight-line, pass shapes, long", o, true});
    o = straight();
    o.allow_div = false;
    o.param_count = 6;
    o.slot_count = 12;
    s.push_back({"straight-line, no division, six parameters", o, true});
    o = tqtest::TraceGenOptions{};
    o.allow_float = o.allow_loops = false;
    s.push_back({"branches", o, false});
    o = tqtest::TraceGenOptions{};
    o.allow_float = false;
    s.push_back({"counted loops", o, false});
    s.push_back({"floats, branches and loops", tqtest::TraceGenOptions{}, false});
    o = tqtest::TraceGenOptions{};
    o.pass_shapes = true;
    s.push_back({"everything with pass shapes", o, false});
    return s;
}

TEST(SsaRoadRun, RandomTracesAgreeWithReference) {
    for (const Shape &shape : trace_shapes()) {
        const uint64_t emitted0 = ssa_road_count(SsaRoad::Emitter);
        size_t traces = 0;
        for (uint64_t seed : tqtest::fuzz_seeds()) {
            const Trace code = tqtest::random_trace(seed, shape.opts);
            for (uint64_t k = 0; k < 2; ++k) {
                const std::vector<uint64_t> args = tqtest::random_args(seed * 3 + k, shape.opts.param_count);
                const std::string want = tqtest::run_ref(code, args);
                const std::string got =
                    tqtest::run_full(code, args, shape.opts.param_count, tqtest::Road::Ssa);
                ASSERT_TRUE(tqtest::same_result(want, got))
                    << shape.name << ", seed " << seed << ": reference " << want << ", SSA road " << got << "\n"
                    << listing(code);
            }
            ++traces;
        }
        // Two compiles per trace; straight-line integer traces all take the emitter.
        if (shape.straight_integer) {
            EXPECT_EQ(ssa_road_count(SsaRoad::Emitter) - emitted0, 2 * traces) << shape.name;
        }
    }
}

// Up to 12 parameters moved, swapped and overwritten in any order, floats
// mixed into most traces: the SSA road, or the baseline it hands a trace to,
// gives the reference's result with the declared parameter count.
TEST(SsaRoadRun, ParameterTrafficAgreesWithReference) {
    for (uint64_t seed : tqtest::fuzz_seeds()) {
        const tqtest::TraceGenOptions o = tqtest::param_traffic_options(seed);
        const Trace code = tqtest::random_trace(seed, o);
        const std::vector<uint64_t> args = tqtest::random_args(seed * 7 + 3, o.param_count);
        const std::string want = tqtest::run_ref(code, args);
        const std::string got = tqtest::run_full(code, args, o.param_count, tqtest::Road::Ssa);
        ASSERT_TRUE(tqtest::same_result(want, got))
            << "seed " << seed << " (params " << o.param_count << "): reference " << want << ", SSA road " << got
            << "\n" << listing(code);
    }
}

// The SSA road refuses what the translator refuses, no more, no less: random
// traces (straight-line integer ones, which it lifts, among them) with one
// reason to refuse them inserted, and without.
TEST(SsaRoadRun, RefusesWhatTheTranslatorRefuses) {
    size_t refused = 0;
    for (uint64_t seed : tqtest::fuzz_seeds(100)) {
        tqtest::TraceGenOptions o = tqtest::param_traffic_options(seed);
        if (seed % 3 == 0) o.allow_branches = o.allow_loops = o.allow_float = false, o.integer_only = true;
        Trace in = tqtest::random_trace(seed, o);
        if (seed % 4 != 0) in = tqtest::with_refusal(std::move(in), seed);
        for (uint16_t p : {uint16_t{0}, o.param_count}) {
            const bool takes = tqtest::translator_takes(in, p);
            refused += !takes;
            EXPECT_EQ(static_cast<bool>(compile_trace_ssa(in, p)), takes) << "seed " << seed << ": " << listing(in);
        }
    }
    EXPECT_GT(refused, 100u);
}

TEST(SsaRoadRun, NamedCases) {
    const int64_t big = (int64_t{1} << 40) + 5;
    const std::vector<std::pair<const char *, Trace>> cases = {
        {"LoadZero after a load", {Instr::LoadI64{0, 5}, Instr::LoadZero{0}, Instr::Return{0}}},
        {"Load, Store, Op12 copy", {Instr::LoadI64{1, 6}, Instr::Load{2, 1}, Instr::Store{3, 2}, Instr::Op12{4, 2, 3},
                                    Instr::BinOp{5, 2, 4, 0}, Instr::Return{5}}},
        {"unwritten slot above the parameters", {Instr::BinOp{0, 0, 0, 3}, Instr::Return{0}}},
        {"only a Nop", {Instr::Nop{}}},
        {"ReturnVoid", {Instr::LoadI64{0, 3}, Instr::ReturnVoid{}}},
        {"code after Return", {Instr::LoadI64{0, 3}, Instr::Return{0}, Instr::LoadI64{0, 4}, Instr::Return{0}}},
        {"division by zero", {Instr::LoadZero{1}, Instr::BinOp{2, 3, 0, 1}, Instr::Return{2}}},
        {"64-bit constant", {Instr::LoadI64{0, big}, Instr::Return{0}}},
        {"narrow result", {Instr::BinOp{2, 12, 0, 1}, Instr::Move{3, 2}, Instr::Return{3}}},
        {"parameter returned as is", {Instr::Return{1}}},
    };
    const std::vector<uint64_t> args = {7, uint64_t{1} << 33, 3, 11};
    for (const auto &[what, code] : cases)
        EXPECT_EQ(tqtest::run_full(code, args, 1, tqtest::Road::Ssa), tqtest::run_ref(code, args)) << what;
}

// A trace that does not lift still compiles, through the baseline translator.
TEST(SsaRoadRun, UnliftedTracesTakeTheBaseline) {
    const uint64_t before = ssa_road_count(SsaRoad::Baseline);
    const Trace loop = {Instr::LoadI64{1, 0}, Instr::LoadI64{2, 1},          Instr::BinOp{1, 0, 1, 0},
                        Instr::BinOp{0, 1, 0, 2}, Instr::JumpIfTrue{0, -3}, Instr::Return{1}};
    const std::vector<uint64_t> args = {4};
    EXPECT_EQ(tqtest::run_full(loop, args, 1, tqtest::Road::Ssa), tqtest::run_ref(loop, args));
    EXPECT_EQ(ssa_road_count(SsaRoad::Baseline) - before, 1u);
}

// A lifted trace that neither the emitter nor the lowering takes (its code
// outgrows the emitter's buffer, and its lowered list would need a slot per
// value) is compiled from the instructions as given, as the road's own
// fallback does for a trace that does not lift.
TEST(SsaRoadRun, LongTraceNoSsaRoadTakesRunsThroughTheBaseline) {
    Trace code(65502, Instr::BinOp{1, 0, 1, 0});
    code.push_back(Instr::Return{1});
    ASSERT_TRUE(lift_trace(code));
    const uint64_t before = ssa_road_count(SsaRoad::Baseline);
    const std::vector<uint64_t> args = {3};
    // (The reference evaluator's flow analysis is quadratic: the sum is known.)
    const std::string want = tqtest::describe(types::Value::make_i64(3 * 65502));
    EXPECT_EQ(tqtest::run_full(code, args, 1, tqtest::Road::Ssa), want);
    EXPECT_EQ(ssa_road_count(SsaRoad::Baseline) - before, 1u);
    EXPECT_EQ(tqtest::run_translated(code, args, 1), want);
}

// The fallback on every straight-line trace: the emitter is made to fail, the
// lifted function is lowered and compiled by the baseline translator.
void fail_emit(TranslatedFn &out, FlatIrFunction &) { out = TranslatedFn::failure(); }

std::string run_record(const TranslatedFn &t, std::span<const uint64_t> args) {
    if (t.failed()) return "refused";
    std::vector<types::Value> vals;
    for (uint64_t a : args) vals.push_back(types::Value::make_i64(static_cast<int64_t>(a)));
    auto r = execute(t, vals);
    return r ? tqtest::describe(*r) : r.error().debug();
}

TEST(SsaRoadRun, ForcedFallbackAgreesWithReference) {
    const uint64_t fallback0 = ssa_road_count(SsaRoad::Fallback);
    size_t traces = 0;
    for (const Shape &shape : trace_shapes()) {
        if (!shape.straight_integer) continue;
        for (uint64_t seed : tqtest::fuzz_seeds(100)) {
            const Trace code = tqtest::random_trace(seed, shape.opts);
            std::optional<FlatIrFunction> f = lift_trace(code);
            ASSERT_TRUE(f) << listing(code);
            const TranslatedFn t = translate_from_ir(*f, fail_emit);
            ++traces;
            const std::vector<uint64_t> args = tqtest::random_args(seed, shape.opts.param_count);
            const std::string want = tqtest::run_ref(code, args), got = run_record(t, args);
            ASSERT_TRUE(tqtest::same_result(want, got))
                << shape.name << ", seed " << seed << ": reference " << want << ", fallback " << got << "\n"
                << listing(code) << "\n" << format_ssa(*f);
        }
    }
    EXPECT_EQ(ssa_road_count(SsaRoad::Fallback) - fallback0, traces);
}

// Mixed-class traces on the SSA road (lifted, or the baseline where the trace
// does not lift), and through the fallback lowering of every trace that lifts.
TEST(SsaRoadRun, MixedClassesAgreeWithReference) {
    tqtest::expect_mixed_agrees("SSA road", [](const tqtest::MixedTrace &t) -> std::optional<std::string> {
        return tqtest::run_full(t.code, t.args, t.param_count, tqtest::Road::Ssa);
    });
    // Only straight integer code lifts: the forced fallback sees those.
    tqtest::MixedCheck straight;
    straight.opts.loops = straight.opts.branches = false;
    tqtest::expect_mixed_agrees(
        "SSA fallback lowering (traces that lift)",
        [](const tqtest::MixedTrace &t) -> std::optional<std::string> {
            std::optional<FlatIrFunction> f = lift_trace(t.code);
            if (!f) return std::nullopt;
            return run_record(translate_from_ir(*f, fail_emit), t.args);
        },
        straight);
}

// The fallback reads its result as the function's result type says.
TEST(SsaRoadRun, ForcedFallbackTakesTheResultTypeWidth) {
    struct Case {
        uint32_t bits;
        uint8_t returns_i32;
    };
    for (Case c : {Case{32, 1}, Case{64, 0}}) {
        FlatIrFunction f = function(1, {block(0, {bin(1, Op::Lt, 0, 0), ret(1)})});
        f.ret_type = IrType::Int{c.bits, true};
        const TranslatedFn t = translate_from_ir(f, fail_emit);
        ASSERT_FALSE(t.failed());
        EXPECT_EQ(t.returns_i32, c.returns_i32) << c.bits;
        EXPECT_EQ(run_record(t, std::vector<uint64_t>{5}), c.bits == 32 ? "I32 0" : "I64 0");
    }
    // The probe of 2**40 + 5 through the fallback keeps all 64 bits.
    FlatIrFunction f = function(0, {block(0, {cint(0, (int64_t{1} << 40) + 5), ret(0)})});
    EXPECT_EQ(run_record(translate_from_ir(f, fail_emit), {}), "I64 1099511627781");
}

// ---- Differential: functions through the driver -----------------------------

std::string run_function(const FlatIrFunction &f, std::span<const int64_t> args, SsaEmitFn emit,
                         bool *compiled = nullptr) {
    FlatIrFunction g = f;
    const TranslatedFn t = translate_from_ir(g, emit);
    if (compiled) *compiled = !t.failed();
    if (t.failed()) return "refused";
    std::vector<uint64_t> cells(args.begin(), args.end());
    return run_record(t, cells);
}

std::string run_interp(const FlatIrFunction &f, std::span<const int64_t> args) {
    const SsaRun r = tqtest::ssa_run(f, args);
    if (r.status == SsaRun::DivisionByZero) return "DivisionByZero";
    if (r.status != SsaRun::Ok) return tqtest::describe(r);
    return "I64 " + std::to_string(r.value);
}

// The emitter lowers phis and splits live ranges, then fails: the fallback
// lowers the function as the emitter left it (and as the driver's passes
// left it before that).
void fail_after_emitter(TranslatedFn &out, FlatIrFunction &f) {
    (void)compile_ssa(f, 16);
    out = TranslatedFn::failure();
}

TEST(SsaRoadRun, TestRunsVerifyTheFormAfterEveryPass) {
    // The driver checks between its passes where TQ_SSA_CHECKS=1 is set, as
    // the test runs do (CMakeLists.txt, tests/python/conftest.py): every
    // differential test of the road runs with the checks.
    EXPECT_TRUE(ssa_pass_checks());
}

TEST(SsaRoadRun, RandomFunctionsAgreeWithInterpreter) {
    size_t lowered = 0, lowered_multi_block = 0, refused = 0;
    for (tqtest::SsaShape shape : tqtest::kSsaShapes) {
        for (uint64_t seed : tqtest::fuzz_seeds(60)) {
            tqtest::SsaGenOptions o;
            o.shape = shape;
            o.carried_kinds = false;
            o.ops_per_block = 4 + seed % 30;
            const FlatIrFunction f = tqtest::random_ssa_function(seed, o);
            const std::vector<int64_t> args = tqtest::random_ssa_args(seed, f.params.size());
            const std::string want = run_interp(f, args);
            bool compiled = false;
            const std::string driven = run_function(f, args, translate_ssa, &compiled);
            if (compiled) {
                ASSERT_EQ(want, driven) << tqtest::ssa_shape_name(shape) << ", seed " << seed << "\n"
                                        << format_ssa(f);
            }
            const std::string fallback = run_function(f, args, fail_after_emitter, &compiled);
            if (!compiled) {
                ++refused;  // block arguments: the lowering has no form for them
                continue;
            }
            ++lowered;
            lowered_multi_block += f.blocks.size() > 1;
            ASSERT_EQ(want, fallback) << tqtest::ssa_shape_name(shape) << ", seed " << seed << " (fallback)\n"
                                      << format_ssa(f);
        }
    }
    // Straight functions always lower; phis lowered by the emitter let some
    // others through, block arguments keep the rest out.
    EXPECT_GT(lowered, 60u);
    EXPECT_GT(lowered_multi_block, 10u);
    EXPECT_GT(refused, 0u);
}

// ---- Lifting ----------------------------------------------------------------

TEST(SsaLift, NumbersSlotsFromParameters) {
    struct Case {
        const char *what;
        Trace code;
        FlatIrFunction want;
    };
    auto with_type = [](FlatIrFunction f, uint32_t bits) {
        f.ret_type = IrType::Int{bits, true};
        return f;
    };
    auto c32 = [](ValueId d, int64_t v) { return def(d, IrOp::ConstInt{IrType::Int{32, true}, v}); };
    const std::vector<Case> cases = {
        {"constant returned", {Instr::LoadI64{0, 5}, Instr::Return{0}},
         function(0, {block(0, {cint(0, 5), ret(0)})})},
        {"slot 5 names its last value", {Instr::LoadI64{5, 7}, Instr::Return{5}},
         function(0, {block(0, {cint(0, 7), ret(0)})})},
        {"two parameters", {Instr::BinOp{2, 0, 0, 1}, Instr::Return{2}},
         function(2, {block(0, {bin(2, Op::Add, 0, 1), ret(2)})})},
        {"destination also an operand", {Instr::BinOp{0, 0, 0, 1}, Instr::Return{0}},
         function(2, {block(0, {bin(2, Op::Add, 0, 1), ret(2)})})},
        {"LoadI32 -1", {Instr::LoadI32{0, -1}, Instr::Return{0}},
         with_type(function(0, {block(0, {c32(0, -1), ret(0)})}), 32)},
        {"LoadZero, LoadBool", {Instr::LoadZero{0}, Instr::LoadBool{1, true}, Instr::BinOp{2, 16, 0, 1}, Instr::Return{2}},
         with_type(function(0, {block(0, {c32(0, 0), cbool(1, 1), bin(2, Op::And, 0, 1), ret(2)})}), 32)},
        {"Move, Op12, Load, Store copy", {Instr::Move{1, 0}, Instr::Op12{2, 3, 1}, Instr::Load{3, 2}, Instr::Store{4, 3},
                                          Instr::Return{4}},
         function(1, {block(0, {copy(1, 0), copy(2, 1), copy(3, 2), copy(4, 3), ret(4)})})},
        {"read of a slot written later", {Instr::UnOp{1, 0, 3}, Instr::LoadI64{3, 9}, Instr::Return{1}},
         function(4, {block(0, {un(4, Un::Neg, 3), cint(5, 9), ret(4)})})},
        {"Nop and ReturnVoid", {Instr::Nop{}, Instr::ReturnVoid{}},
         with_type(function(0, {block(0, {nop(), ret()})}), 32)},
        {"Relu lifts", {Instr::UnOp{1, 11, 0}, Instr::Return{1}}, function(1, {block(0, {un(1, Un::Relu, 0), ret(1)})})},
    };
    for (const Case &c : cases) {
        std::optional<FlatIrFunction> f = lift_trace(c.code);
        ASSERT_TRUE(f) << c.what;
        FlatIrFunction want = c.want;
        want.name = "phase3_ssa_kernel";
        want.next_value = static_cast<uint32_t>(want.params.size() + c.code.size());
        EXPECT_EQ(*f, want) << c.what << "\ngot\n" << format_ssa(*f) << "want\n" << format_ssa(want);
        EXPECT_TRUE(verify_ssa(*f)) << c.what;
    }
}

TEST(SsaLift, LeavesTracesWithoutAFaithfulForm) {
    const std::vector<std::pair<const char *, Trace>> cases = {
        {"LoadF64", {Instr::LoadF64{0, 1.5}, Instr::Return{0}}},
        {"LoadF32", {Instr::LoadF32{0, 1.5f}, Instr::Return{0}}},
        {"Jump (a loop body would run once)", {Instr::Jump{0}, Instr::ReturnVoid{}}},
        {"JumpIfFalse", {Instr::JumpIfFalse{0, 0}, Instr::ReturnVoid{}}},
        {"JumpIfTrue", {Instr::JumpIfTrue{0, 0}, Instr::ReturnVoid{}}},
        {"Exp", {Instr::UnOp{1, 4, 0}, Instr::Return{1}}},
        {"Sigmoid", {Instr::UnOp{1, 10, 0}, Instr::Return{1}}},
        {"BinOp 21", {Instr::BinOp{2, 21, 0, 1}, Instr::Return{2}}},
        {"MatMul", {Instr::MatMul{2, 0, 1}, Instr::ReturnVoid{}}},
        {"TileOp", {Instr::TileOp{0, 0, 1, 2}, Instr::ReturnVoid{}}},
        {"Call", {Instr::Call{0, 0, 1, 0}, Instr::Return{0}}},
        {"carried-only kind", {Instr::Op61{1}, Instr::ReturnVoid{}}},
        {"tensor", {Instr::TensorBinOp{0, 0, 1, 2, 3, {4}, {4}, {4}}, Instr::ReturnVoid{}}},
        {"slot 65503", {Instr::LoadI64{65503, 1}, Instr::Return{65503}}},
        {"slot 65535 read", {Instr::Return{65535}}},
    };
    for (const auto &[what, code] : cases) EXPECT_FALSE(lift_trace(code)) << what;
    // The highest slot that still lifts.
    EXPECT_TRUE(lift_trace(Trace{Instr::LoadI64{65502, 1}, Instr::Return{65502}}));
}

// ---- Fallback lowering ------------------------------------------------------

types::CompiledFn lowered(const FlatIrFunction &f) {
    auto r = flat_ir_to_compiled_fn(f);
    EXPECT_TRUE(r) << (r ? "" : lowering_refusal_message(r.error())) << "\n" << format_ssa(f);
    return r ? *r : types::CompiledFn{};
}

TEST(SsaLowering, LiftedFunctionDropsUnreadConstants) {
    // Slots by first appearance: parameters 0, 1; then v3 (2), v2 (3), v4 (4),
    // v5 (5). The bool load is read by nothing.
    const FlatIrFunction f = function(2, {block(0, {cint(3, 7), bin(2, Op::Mul, 1, 0), cbool(4, 1),
                                                   bin(5, Op::Add, 2, 3), nop(), ret(5)})});
    const types::CompiledFn fn = lowered(f);
    const Trace want = {Instr::LoadI64{2, 7}, Instr::BinOp{3, 2, 1, 0}, Instr::BinOp{5, 0, 3, 2}, Instr::Nop{},
                        Instr::Return{5}};
    EXPECT_EQ(fn.code, want) << listing(fn.code);
    EXPECT_EQ(fn.num_regs, 6);
    EXPECT_EQ(fn.param_count, 2);
    EXPECT_EQ(fn.name, f.name);

    // Nothing read: every integer, bool and zero load goes, a float load stays.
    const FlatIrFunction g = function(0, {block(0, {cint(0, 1), cbool(1, 0), def(2, IrOp::ConstZero{}),
                                                   def(3, IrOp::ConstFloat{IrType::Float{64}, 0x3ff0000000000000}),
                                                   ret()})});
    EXPECT_EQ(lowered(g).code, (Trace{Instr::LoadF64{3, 1.0}, Instr::ReturnVoid{}}));
}

TEST(SsaLowering, ConstantWidths) {
    struct Case {
        uint32_t bits;
        int64_t value;
        Instr want;
    };
    const int64_t p20 = int64_t{1} << 20, p40 = int64_t{1} << 40;
    for (const Case &c : {Case{16, p20, Instr::LoadI32{0, 1 << 20}}, Case{64, p40, Instr::LoadI64{0, p40}},
                          Case{32, p40, Instr::LoadI32{0, 0}}, Case{8, -1, Instr::LoadI32{0, -1}},
                          Case{24, 5, Instr::LoadI64{0, 5}}}) {
        const FlatIrFunction f = function(0, {block(0, {def(0, IrOp::ConstInt{IrType::Int{c.bits, true}, c.value}), ret(0)})});
        EXPECT_EQ(lowered(f).code, (Trace{c.want, Instr::Return{0}})) << c.bits;
    }
}

TEST(SsaLowering, JumpsAndBlockOrder) {
    // A jump to block 0 leads back to index 0 after the dropped load.
    const FlatIrFunction loop = function(0, {block(0, {cint(0, 1), nop(), jump(0)})});
    EXPECT_EQ(lowered(loop).code, (Trace{Instr::Nop{}, Instr::Jump{-2}}));

    // Branch to the next block: only JumpIfFalse; otherwise also a Jump.
    // Block 9 is unreached and lowered last; block 3 has no transfer and is
    // not last, so it returns 0 instead of running on into block 9.
    const FlatIrFunction f = function(1, 0, {block(9, {ret(0)}), block(0, {branch(0, 1, 2)}),
                                             block(2, {cint(1, 3), ret(1)}), block(1, {branch(0, 3, 2)}),
                                             block(3, {nop()})});
    // Order 0, 1, 3, 2, then 9.
    const Trace want = {
        Instr::JumpIfFalse{0, 3},                // 0  b0: else b2 (4); b1 follows
        Instr::JumpIfFalse{0, 2},                // 1  b1: else b2 (4); b3 follows
        Instr::Nop{}, Instr::ReturnVoid{},       // 2  b3
        Instr::LoadI64{1, 3}, Instr::Return{1},  // 4  b2
        Instr::Return{0},                        // 6  b9
    };
    EXPECT_EQ(lowered(f).code, want) << listing(lowered(f).code);

    // A then-block that does not follow gets its own Jump.
    const FlatIrFunction g = function(1, {block(0, {jump(1)}), block(1, {branch(0, 1, 2)}), block(2, {ret(0)})});
    EXPECT_EQ(lowered(g).code,
              (Trace{Instr::Jump{0}, Instr::JumpIfFalse{0, 1}, Instr::Jump{-2}, Instr::Return{0}}));
}

TEST(SsaLowering, CallArgumentsAndNames) {
    // x (v10) has slot 3; y (v30) has none; the call's destination takes 6,
    // so the counter stands at 7 when the arguments are copied.
    FlatIrFunction f = function(3, {block(0, {cint(10, 5), cint(11, 1), cint(12, 2),
                                             def(20, IrOp::Call{"f", {10, 30}}), def(21, IrOp::CallAlt{"g", {}}),
                                             def(22, IrOp::Call{"f", {}}), ret(20)})});
    const types::CompiledFn fn = lowered(f);
    const Trace want = {Instr::LoadI64{3, 5}, Instr::Move{7, 3}, Instr::Move{9, 8}, Instr::Call{6, 0, 7, 2},
                        Instr::Call{10, 1, 11, 0}, Instr::Call{11, 0, 12, 0}, Instr::Return{6}};
    EXPECT_EQ(fn.code, want) << listing(fn.code);
    EXPECT_EQ(fn.callee_names, (std::vector<std::string>{"f", "g"}));

    std::vector<std::string> table;
    std::unordered_map<std::string, size_t> index;
    EXPECT_EQ(intern_name("a", table, index), 0u);
    EXPECT_EQ(intern_name("b", table, index), 1u);
    EXPECT_EQ(intern_name("a", table, index), 0u);
    EXPECT_EQ(table, (std::vector<std::string>{"a", "b"}));
}

TEST(SsaLowering, SplitPairIsNothingAndCopiesStay) {
    FlatInstr store = effect(IrOp::Store{50, 2});
    store.hint_b = store.no_cse = 1;
    FlatInstr reload = def(2, IrOp::Load{IrType::i64(), 50});
    reload.hint_b = reload.no_cse = 2;
    const FlatIrFunction f = function(1, {block(0, {un(2, Un::Neg, 0), store, reload, copy(3, 2), ret(3)})});
    EXPECT_EQ(lowered(f).code, (Trace{Instr::UnOp{1, 0, 0}, Instr::Move{2, 1}, Instr::Return{2}}));
}

TEST(SsaLowering, RefusesWhatHasNoFaithfulList) {
    FlatInstr plain_store = effect(IrOp::Store{0, 0});
    const std::vector<std::tuple<const char *, FlatIrFunction, LoweringRefusal>> cases = {
        {"jump arguments", function(1, {block(0, {jump(1, {0})}), block(1, {ret(2)}, {2})}),
         LoweringRefusal::BlockArguments},
        {"branch arguments", function(1, {block(0, {branch(0, 1, 1, {0}, {0})}), block(1, {ret(2)}, {2})}),
         LoweringRefusal::BlockArguments},
        {"phi", function(1, {block(0, {jump(1)}), block(1, {phi(2, {{0, 0}}), ret(2)})}), LoweringRefusal::Phi},
        {"target naming no block", function(0, {block(0, {jump(7)})}), LoweringRefusal::MissingTarget},
        {"Ext kind", function(1, {block(0, {def(1, IrOp::ExtUnaryA{0}), ret(1)})}), LoweringRefusal::NoMeaning},
        {"plain Store", function(1, {block(0, {plain_store, ret()})}), LoweringRefusal::NoMeaning},
        {"plain Load", function(1, {block(0, {def(1, IrOp::Load{IrType::i64(), 0}), ret(1)})}),
         LoweringRefusal::NoMeaning},
        {"BinOp without destination", function(1, {block(0, {effect(IrOp::BinOp{0, 0, 0}), ret()})}),
         LoweringRefusal::MissingDestination},
    };
    for (const auto &[what, f, why] : cases) {
        auto r = flat_ir_to_compiled_fn(f);
        ASSERT_FALSE(r) << what;
        EXPECT_EQ(r.error(), why) << what << ": " << lowering_refusal_message(r.error());
    }
    // 65503 slots lower; one more is refused.
    for (uint32_t n : {65503u, 65504u}) {
        FlatIrFunction f = function(n - 1, {block(0, {bin(n - 1, Op::Add, 0, 1), ret(n - 1)})});
        EXPECT_EQ(flat_ir_to_compiled_fn(f).ok(), n == 65503u) << n;
    }
}

// ---- Value numbering ----------------------------------------------------------

TEST(SsaValueNumbering, MergesRepeatsWithinABlock) {
    FlatIrFunction f = function(2, {block(0, {bin(2, Op::Add, 0, 1), bin(3, Op::Add, 0, 1), bin(4, Op::Mul, 3, 3),
                                             un(5, Un::Neg, 3), copy(6, 3), ret(3)})});
    number_values(f);
    const FlatIrFunction want = function(2, {block(0, {bin(2, Op::Add, 0, 1), copy(3, 2), bin(4, Op::Mul, 2, 2),
                                                       un(5, Un::Neg, 2), copy(6, 2), ret(3)})});
    EXPECT_EQ(f, want) << format_ssa(f);  // Return keeps the replaced id (the Copy defines it)
}

TEST(SsaValueNumbering, KeepsDifferentValuesApart) {
    struct Case {
        const char *what;
        std::vector<FlatInstr> instrs;
    };
    const std::vector<Case> cases = {
        {"operand order", {bin(2, Op::Add, 0, 1), bin(3, Op::Add, 1, 0)}},
        {"Neg and Not", {un(2, Un::Neg, 0), un(3, Un::Not, 0)}},
        {"BinOp and UnOp", {bin(2, Op::Sub, 0, 0), un(3, Un::Neg, 0)}},
        {"equal constants", {cint(2, 4), cint(3, 4)}},
    };
    for (const Case &c : cases) {
        std::vector<FlatInstr> instrs = c.instrs;
        instrs.push_back(ret(3));
        FlatIrFunction f = function(2, {block(0, instrs)});
        const FlatIrFunction before = f;
        number_values(f);
        EXPECT_EQ(f, before) << c.what << "\n" << format_ssa(f);
    }
}

TEST(SsaValueNumbering, NoCseAndBlockLocalKeys) {
    // no_cse: neither entered nor replaced, operands still rewritten.
    FlatIrFunction f = function(2, {block(0, {bin(2, Op::Add, 0, 1), bin(3, Op::Add, 0, 1),
                                             no_cse(bin(4, Op::Add, 0, 1)), no_cse(bin(5, Op::Mul, 3, 3)),
                                             bin(6, Op::Mul, 2, 2), ret(6)})});
    number_values(f);
    const FlatIrFunction want =
        function(2, {block(0, {bin(2, Op::Add, 0, 1), copy(3, 2), no_cse(bin(4, Op::Add, 0, 1)),
                               no_cse(bin(5, Op::Mul, 2, 2)), bin(6, Op::Mul, 2, 2), ret(6)})});
    EXPECT_EQ(f, want) << format_ssa(f);

    // The same expression in a dominated block is another block's key table.
    FlatIrFunction g = function(2, {block(0, {bin(2, Op::Add, 0, 1), jump(1)}),
                                    block(1, {bin(3, Op::Add, 0, 1), ret(3)})});
    const FlatIrFunction before = g;
    number_values(g);
    EXPECT_EQ(g, before) << format_ssa(g);
}

TEST(SsaValueNumbering, DigestHitsAreConfirmed) {
    FlatIrFunction f = function(2, {block(0, {bin(2, Op::Add, 0, 1), bin(3, Op::Sub, 0, 1), bin(4, Op::Add, 0, 1),
                                             ret(4)})});
    // Every key collides: only the real repeat is merged.
    number_values(f, [](std::span<const uint8_t>) -> uint64_t { return 7; });
    EXPECT_TRUE(f.blocks[0].instrs[1].op.is<IrOp::BinOp>());
    EXPECT_EQ(f.blocks[0].instrs[2].op, IrOp(IrOp::Copy{2}));
    // A key of 0 leaves everything alone.
    FlatIrFunction g = function(2, {block(0, {bin(2, Op::Add, 0, 1), bin(3, Op::Add, 0, 1), ret(3)})});
    const FlatIrFunction before = g;
    number_values(g, [](std::span<const uint8_t>) -> uint64_t { return 0; });
    EXPECT_EQ(g, before);
}

// ---- Block layout -------------------------------------------------------------

std::vector<BlockId> ids(const FlatIrFunction &f) {
    std::vector<BlockId> v;
    for (const FlatBlock &b : f.blocks) v.push_back(b.id);
    return v;
}

TEST(SsaLayout, ChainsHeaviestEdges) {
    // Weights (0,2) 10, (0,1) 3, (1,2) 5: chains (0,2), (1,2); walk 0, 2, 1.
    FlatIrFunction f = function(1, {block(0, {branch(0, 2, 1)}), block(1, {jump(2)}), block(2, {ret(0)})});
    layout_blocks(f);
    EXPECT_EQ(ids(f), (std::vector<BlockId>{0, 2, 1}));

    // One block: unchanged. Untouched blocks follow the reached ones in
    // their earlier order.
    FlatIrFunction one = function(0, {block(4, {ret()})});
    layout_blocks(one);
    EXPECT_EQ(ids(one), (std::vector<BlockId>{4}));
    FlatIrFunction g = function(1, 5, {block(8, {ret(0)}), block(7, {ret(0)}), block(5, {jump(6)}),
                                       block(6, {ret(0)})});
    layout_blocks(g);
    EXPECT_EQ(ids(g), (std::vector<BlockId>{5, 6, 8, 7}));

    // A back jump outweighs the branch into the loop; equal then/else ends at 3.
    FlatIrFunction h = function(1, {block(0, {jump(1)}), block(2, {ret(0)}), block(1, {branch(0, 2, 2)}),
                                    block(3, {jump(1)})});
    layout_blocks(h);
    EXPECT_EQ(ids(h), (std::vector<BlockId>{0, 1, 3, 2}));
}

TEST(SsaLayout, DuplicateIdKeepsTheRunningBlockFirst) {
    // Two blocks carry id 1; the first runs. Layout must not move the second
    // in front of it.
    FlatIrFunction f = function(1, {block(0, {jump(1)}), block(1, {ret(0)}), block(1, {cint(1, 9), ret(1)})});
    layout_blocks(f);
    ASSERT_EQ(f.blocks.size(), 3u);
    EXPECT_EQ(f.blocks[1].instrs.size(), 1u) << format_ssa(f);
    EXPECT_EQ(run_function(f, std::vector<int64_t>{4}, translate_ssa), "I64 4");
    EXPECT_EQ(run_function(f, std::vector<int64_t>{4}, fail_emit), "I64 4");
}

}  // namespace
