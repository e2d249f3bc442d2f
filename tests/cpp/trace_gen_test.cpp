// The generator's promises over the seed set of this run: every trace is
// admitted, modelled by the evaluator and finishes inside the step limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>
#include <set>

#include "support/mixed_gen.hpp"
#include "support/reference_eval.hpp"
#include "support/trace_build.hpp"
#include "support/trace_gen.hpp"

namespace {
using namespace tqtest;

struct GenConfig {
    const char *name;
    TraceGenOptions opts;
};

TraceGenOptions make(bool fl, bool br, bool lo, bool dv, bool stencil, bool int_only, size_t len,
                     uint16_t params, uint16_t slots) {
    TraceGenOptions o;
    o.allow_float = fl; o.allow_branches = br; o.allow_loops = lo; o.allow_div = dv;
    o.stencil_vocabulary = stencil; o.integer_only = int_only;
    o.max_len = len; o.param_count = params; o.slot_count = slots;
    return o;
}

const GenConfig kConfigs[] = {
    {"everything", make(true, true, true, true, false, false, 40, 2, 10)},
    {"straight_line", make(true, false, false, true, false, false, 30, 3, 8)},
    {"integer_only", make(false, true, true, true, false, true, 40, 2, 8)},
    {"stencil", make(false, true, true, true, true, false, 40, 2, 8)},
    {"no_params_few_slots", make(true, true, true, false, false, false, 60, 0, 3)},
    {"long", make(true, true, true, true, false, false, 200, 4, 16)},
    {"pass_shapes", [] {
         auto o = make(true, true, true, true, false, false, 60, 3, 12);
         o.pass_shapes = true;
         return o;
     }()},
    {"pass_shapes_integer", [] {
         auto o = make(false, true, true, true, false, true, 60, 2, 6);
         o.pass_shapes = true;
         return o;
     }()},
    {"scop_loops", [] {
         auto o = make(true, true, true, true, false, false, 60, 2, 10);
         o.scop_loops = true;
         return o;
     }()},
    {"scop_loops_only", [] {
         auto o = make(false, false, false, false, false, true, 40, 2, 6);
         o.scop_loops = true;
         return o;
     }()},
    {"scop_long_trips", [] {
         auto o = make(true, true, true, true, false, false, 60, 2, 10);
         o.scop_loops = o.scop_long_trips = true;
         return o;
     }()},
};

TEST(TraceGen, TracesAreAdmittedModelledAndFinish) {
    for (const auto &cfg : kConfigs) {
        for (uint64_t seed : fuzz_seeds()) {
            auto code = random_trace(seed, cfg.opts);
            SCOPED_TRACE(std::string(cfg.name) + " seed " + std::to_string(seed) + "\n" + format_trace(code));
            const size_t params = cfg.opts.param_count;
            ASSERT_FALSE(refusal_reason(code, params)) << *refusal_reason(code, params);
            ASSERT_FALSE(unmodelled_reason(code, params)) << *unmodelled_reason(code, params);
            auto args = random_args(seed, params);
            auto r = reference_eval(code, args);
            ASSERT_TRUE(r.status == EvalResult::Ok || r.status == EvalResult::DivisionByZero) << describe(r);
            EXPECT_LT(r.steps, 100'000u);
        }
    }
}

// The parameter-traffic shape keeps the same promises and reaches what it is
// for: every parameter count 0..12, copies between two parameter slots in both
// directions, one as the very first instruction, float slots in traces that
// return an integer, float slots that are not parameters read before anything
// writes them (accumulators without a load), and parameter slots of a float
// class (dead on entry, reused).
TEST(TraceGen, ParameterTrafficKeepsPromisesAndCoversItsShape) {
    std::set<uint16_t> counts;
    size_t down = 0, up = 0, first = 0, float_in_int = 0, read_first = 0, float_params = 0;
    for (uint64_t seed : fuzz_seeds(400)) {
        const TraceGenOptions o = param_traffic_options(seed);
        auto code = random_trace(seed, o);
        SCOPED_TRACE("seed " + std::to_string(seed) + "\n" + format_trace(code));
        ASSERT_FALSE(refusal_reason(code, o.param_count)) << *refusal_reason(code, o.param_count);
        ASSERT_FALSE(unmodelled_reason(code, o.param_count)) << *unmodelled_reason(code, o.param_count);
        auto r = reference_eval(code, random_args(seed, o.param_count));
        ASSERT_TRUE(r.status == EvalResult::Ok || r.status == EvalResult::DivisionByZero) << describe(r);
        EXPECT_LT(r.steps, 100'000u);
        counts.insert(o.param_count);
        for (size_t i = 0; i < code.size(); ++i) {
            const auto *m = code[i].as<types::Instr::Move>();
            if (!m || m->dst >= o.param_count || m->src >= o.param_count || m->dst == m->src) continue;
            (m->dst < m->src ? down : up) += 1;
            first += i == 0;
        }
        const auto classes = slot_classes(code, o.param_count);
        const bool has_float = std::any_of(classes.begin(), classes.end(), [](SlotClass c) { return c != SlotClass::Integer; });
        float_in_int += has_float && result_kind(code, o.param_count) != ResultKind::F64;
        // The first instruction that names a float slot reads it.
        std::vector<char> named(classes.size(), 0);
        for (const auto &ins : code) {
            const auto *b = ins.as<types::Instr::BinOp>();
            if (b && b->dst == b->lhs && !named[b->dst] && b->dst >= o.param_count &&
                classes[b->dst] != SlotClass::Integer) {
                ++read_first;
                break;
            }
            types::for_each_counted_slot(ins, [&](types::Slot s) { named[s] = 1; });
        }
        for (size_t s = 0; s < std::min<size_t>(o.param_count, classes.size()); ++s)
            float_params += classes[s] != SlotClass::Integer;
    }
    EXPECT_EQ(counts.size(), 13u);
    EXPECT_GT(down, 20u);
    EXPECT_GT(up, 20u);
    EXPECT_GT(first, 5u);
    EXPECT_GT(float_in_int, 50u);
    EXPECT_GT(read_first, 25u);
    EXPECT_GT(float_params, 40u);
}

TEST(TraceGen, JumpyTracesAreAdmittedAndModelled) {
    size_t ended = 0, backward = 0;
    for (uint64_t seed : fuzz_seeds()) {
        auto code = random_jumpy_trace(seed);
        SCOPED_TRACE("seed " + std::to_string(seed) + "\n" + format_trace(code));
        ASSERT_FALSE(refusal_reason(code, 5)) << *refusal_reason(code, 5);
        ASSERT_FALSE(unmodelled_reason(code, 5)) << *unmodelled_reason(code, 5);
        for (size_t i = 0; i < code.size(); ++i) {
            const types::Instr &ins = code[i];
            int32_t off = 1;
            if (auto *j = ins.as<types::Instr::Jump>()) off = j->offset;
            if (auto *j = ins.as<types::Instr::JumpIfTrue>()) off = j->offset;
            if (auto *j = ins.as<types::Instr::JumpIfFalse>()) off = j->offset;
            backward += off < 0;
        }
        ended += reference_eval(code, random_args(seed, 5), 3000).status != EvalResult::StepLimit;
    }
    // Enough of them loop, and enough of them end, to compare anything.
    EXPECT_GT(backward * 4, fuzz_seeds().size());
    EXPECT_GT(ended * 2, fuzz_seeds().size());
}

TEST(TraceGen, SameSeedSameTrace) {
    for (uint64_t seed : {1ull, 2ull, 99ull}) {
        EXPECT_EQ(format_trace(random_trace(seed)), format_trace(random_trace(seed)));
        EXPECT_EQ(random_args(seed, 4), random_args(seed, 4));
    }
    EXPECT_NE(format_trace(random_trace(1)), format_trace(random_trace(2)));
}

TEST(TraceGen, CoversTheFeaturesItPromises) {
    // Over the seed set, the default options produce every outcome a
    // differential test needs to see.
    size_t loops = 0, branches = 0, div_by_zero = 0, f32 = 0, consts_divided = 0;
    std::map<types::Value::Tag, size_t> kinds;
    for (uint64_t seed : fuzz_seeds()) {
        auto code = random_trace(seed);
        bool loop = false, branch = false;
        for (size_t i = 0; i < code.size(); ++i) {
            if (auto *j = code[i].as<types::Instr::JumpIfTrue>(); j && j->offset < 0) loop = true;
            if (code[i].is<types::Instr::JumpIfFalse>() || code[i].is<types::Instr::Jump>()) branch = true;
            if (code[i].is<types::Instr::LoadF32>()) ++f32;
            if (auto *b = code[i].as<types::Instr::BinOp>(); b && (b->op == 3 || b->op == 4 || b->op == 20) && i > 0)
                if (auto *l = code[i - 1].as<types::Instr::LoadI64>(); l && l->dst == b->rhs) ++consts_divided;
        }
        loops += loop;
        branches += branch;
        auto r = reference_eval(code, random_args(seed, 2));
        if (r.status == EvalResult::DivisionByZero) ++div_by_zero;
        if (r.status == EvalResult::Ok) ++kinds[r.value.tag];
    }
    EXPECT_GT(loops, 0u);
    EXPECT_GT(branches, 0u);
    EXPECT_GT(div_by_zero, 0u);
    EXPECT_GT(f32, 0u);
    EXPECT_GT(consts_divided, 0u);
    EXPECT_GT(kinds[types::Value::Tag::I32], 0u);
    EXPECT_GT(kinds[types::Value::Tag::I64], 0u);
    EXPECT_GT(kinds[types::Value::Tag::F64], 0u);
}

TEST(TraceGen, RestrictedVocabularies) {
    TraceGenOptions stencil;
    stencil.stencil_vocabulary = true;
    TraceGenOptions ints;
    ints.integer_only = true;
    TraceGenOptions plain;
    plain.allow_branches = plain.allow_loops = plain.allow_div = false;
    for (uint64_t seed : fuzz_seeds()) {
        for (const auto &ins : random_trace(seed, stencil)) {
            // The kinds and codes the stencil table covers.
            const size_t k = ins.kind();
            EXPECT_TRUE(k == types::kLoadI64 || k == types::kLoadI32 || k == types::kLoadBool ||
                        k == types::kLoadZero || k == types::kBinOp || k == types::kUnOp || k == types::kMove ||
                        k == types::kStore || k == types::kLoad || k == types::kJump || k == types::kJumpIfFalse ||
                        k == types::kJumpIfTrue || k == types::kReturn || k == types::kReturnVoid ||
                        k == types::kNop)
                << types::instr_kind_name(k);
            if (auto *b = ins.as<types::Instr::BinOp>()) {
                EXPECT_TRUE(b->op <= 10 || b->op == 12) << int{b->op};
            }
            if (auto *u = ins.as<types::Instr::UnOp>()) {
                EXPECT_LE(u->op, 1);
            }
        }
        auto code = random_trace(seed, ints);
        for (SlotClass c : slot_classes(code, ints.param_count)) EXPECT_EQ(c, SlotClass::Integer);
        auto straight = random_trace(seed, plain);
        auto cls = slot_classes(straight, plain.param_count);
        for (const auto &ins : straight) {
            EXPECT_FALSE(ins.is<types::Instr::Jump>() || ins.is<types::Instr::JumpIfFalse>() ||
                         ins.is<types::Instr::JumpIfTrue>());
            // No integer division (float division cannot trap and stays).
            if (auto *b = ins.as<types::Instr::BinOp>();
                b && cls[b->lhs] == SlotClass::Integer && cls[b->rhs] == SlotClass::Integer) {
                EXPECT_TRUE(b->op != 3 && b->op != 4 && b->op != 20);
            }
        }
    }
}

TEST(TraceGen, SaltedTracesAreRefused) {
    TraceGenOptions o;
    o.salt_refused = true;
    for (uint64_t seed : fuzz_seeds()) {
        auto code = random_trace(seed, o);
        EXPECT_TRUE(refusal_reason(code, o.param_count)) << format_trace(code);
        EXPECT_EQ(reference_eval(code, random_args(seed, 2)).status, EvalResult::Refused);
    }
}

TEST(TraceGen, ArgumentsAreEdgeHeavy) {
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    std::set<int64_t> seen;
    for (uint64_t seed = 0; seed < 100; ++seed)
        for (uint64_t a : random_args(seed, 4)) seen.insert(static_cast<int64_t>(a));
    for (int64_t v : {int64_t{0}, int64_t{1}, int64_t{-1}, kMin, kMax}) EXPECT_TRUE(seen.count(v)) << v;
    EXPECT_EQ(random_args(5, 0).size(), 0u);
}

}  // namespace

// Mixed-class traces: every one ends in a few hundred steps; between them they
// give every outcome (float and integer results, refusals, zero divisors), and
// slots whose writers give different classes are common.
TEST(TraceGen, MixedTracesEndAndMixClasses) {
    std::map<std::string, size_t> outcomes;
    size_t mixed_slots = 0, max_steps = 0, unmodelled = 0;
    const auto seeds = fuzz_seeds(2000);
    for (uint64_t seed : seeds) {
        const MixedTrace t = random_mixed_trace(seed);
        ASSERT_EQ(t.args.size(), t.param_count);
        const auto why = refusal_reason(t.code, t.param_count);
        ASSERT_TRUE(!why || why->find("jump target") == std::string::npos) << builder_form(t.code, t.param_count);
        const EvalResult r = reference_eval(t.code, t.args, ParamCount{t.param_count}, 2000);
        ASSERT_NE(r.status, EvalResult::StepLimit) << builder_form(t.code, t.param_count);
        max_steps = std::max<size_t>(max_steps, r.steps);
        unmodelled += r.status == EvalResult::NotModelled;
        outcomes[r.status == EvalResult::Ok ? types::value_tag_name(r.value.tag) : status_name(r.status)]++;
        // A slot written both by a float-making writer and an integer-making one.
        std::map<types::Slot, unsigned> kinds;
        for (const auto &ins : t.code) {
            if (auto *x = ins.as<types::Instr::LoadF64>()) kinds[x->dst] |= 1;
            if (auto *x = ins.as<types::Instr::LoadF32>()) kinds[x->dst] |= 1;
            if (auto *x = ins.as<types::Instr::UnOp>(); x && x->op >= 4 && x->op <= 10) kinds[x->dst] |= 1;
            if (auto *x = ins.as<types::Instr::LoadI64>()) kinds[x->dst] |= 2;
            if (auto *x = ins.as<types::Instr::BinOp>(); x && x->op >= 4 && x->op <= 17) kinds[x->dst] |= 2;
        }
        mixed_slots += std::any_of(kinds.begin(), kinds.end(), [](auto &k) { return k.second == 3; });
    }
    for (const char *o : {"F64", "I64", "I32", "Refused", "DivisionByZero"})
        EXPECT_GT(outcomes[o], 0u) << o;
    EXPECT_GT(mixed_slots * 5, seeds.size()) << "float and integer writers of one slot";
    EXPECT_LT(unmodelled * 10, seeds.size());
    std::printf("mixed traces: max %zu steps; %zu with float and integer writers of one slot; %zu not modelled\n",
                max_steps, mixed_slots, unmodelled);
    for (auto &[k, v] : outcomes) std::printf("  %s: %zu\n", k.c_str(), v);
}
