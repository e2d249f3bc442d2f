// The generator's promises over the seed set of this run: every trace is
// admitted, modelled by the evaluator and finishes inside the step limit.
#include <gtest/gtest.h>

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
};

TEST(TraceGen, TracesAreAdmittedModelledAndFinish) {
    for (const auto &cfg : kConfigs) {
        for (uint64_t seed : fuzz_seeds()) {
            auto code = random_trace(seed, cfg.opts);
            SCOPED_TRACE(std::string(cfg.name) + " seed " + std::to_string(seed) + "\n" + format_trace(code));
            ASSERT_FALSE(refusal_reason(code)) << *refusal_reason(code);
            ASSERT_FALSE(unmodelled_reason(code)) << *unmodelled_reason(code);
            auto args = random_args(seed, cfg.opts.param_count);
            auto r = reference_eval(code, args);
            ASSERT_TRUE(r.status == EvalResult::Ok || r.status == EvalResult::DivisionByZero) << describe(r);
            EXPECT_LT(r.steps, 100'000u);
        }
    }
}

}  // namespace
