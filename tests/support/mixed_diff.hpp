// The differential check of one road on the mixed-class traces of
// mixed_gen.hpp, for the GoogleTest files (this header uses gtest).
//
//   tqtest::expect_mixed_agrees("full path", [](const MixedTrace &t) { return run_full(...); });
//
// The road answers as run_full() does (full_path_run.hpp): the result text,
// "DivisionByZero", or a text starting with "refused" / "Refused". A refusal
// is an outcome: the road must refuse exactly the traces the reference
// refuses. Traces the reference does not model are skipped. The test records
// how many traces ran ("mixed_traces", "mixed_mismatches") and prints one line;
// each of the first three mismatches prints the trace in trace_builder form
// with both answers. TQ_FUZZ_SEEDS / TQ_FUZZ_SEED_BASE set the seed range.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <string>

#include "support/full_path_run.hpp"
#include "support/mixed_gen.hpp"
#include "support/reference_eval.hpp"
#include "support/trace_build.hpp"
#include "support/trace_gen.hpp"

namespace tqtest {

// "refused", "DivisionByZero" or the result text.
inline std::string mixed_outcome(const std::string &text) {
    if (text.rfind("refused", 0) == 0 || text.rfind("Refused", 0) == 0) return "refused";
    if (text.find("DivisionByZero") != std::string::npos) return "DivisionByZero";
    return text;
}

struct MixedCount {
    size_t traces = 0, refused = 0, skipped = 0, mismatches = 0;
};

// The road's answer for a trace, or nothing to skip it (a road that does not
// take this trace at all, where taking none is its documented behaviour).
using MixedRoad = std::function<std::optional<std::string>(const MixedTrace &)>;

// The reference's answer in the same form: the outcome, or nothing when it
// does not model the trace (or stops at its step limit).
inline std::optional<std::string> mixed_reference(const MixedTrace &t) {
    const EvalResult r = reference_eval(t.code, t.args, ParamCount{t.param_count});
    if (r.status == EvalResult::NotModelled || r.status == EvalResult::StepLimit) return std::nullopt;
    if (r.status == EvalResult::Ok) return describe(r.value);
    if (r.status == EvalResult::DivisionByZero) return std::string("DivisionByZero");
    return std::string("refused");
}

struct MixedCheck {
    size_t ci_count = 4000;  // seeds without TQ_FUZZ_SEEDS
    MixedTraceOptions opts = {};
    // Adapts each trace before both sides run it (a road that takes its
    // parameter count from the trace: set param_count and args to match).
    std::function<void(MixedTrace &)> prepare = nullptr;
    // An I64 result may come back as I32 of the same number (rewrites that
    // carry a 32-bit value through a copy).
    bool allow_narrow = false;
};

inline bool mixed_same(const std::string &got, const std::string &want, bool allow_narrow) {
    if (tqtest::same_result(got, want)) return true;
    return allow_narrow && want.rfind("I64 ", 0) == 0 && got == "I32 " + want.substr(4);
}

inline MixedCount expect_mixed_agrees(const std::string &road, const MixedRoad &run, const MixedCheck &check = {}) {
    MixedCount n;
    for (uint64_t seed : fuzz_seeds(check.ci_count)) {
        MixedTrace t = random_mixed_trace(seed, check.opts);
        if (check.prepare) check.prepare(t);
        const std::optional<std::string> want = mixed_reference(t);
        if (!want) {
            ++n.skipped;
            continue;
        }
        const std::optional<std::string> got = run(t);
        if (!got) {
            ++n.skipped;
            continue;
        }
        ++n.traces;
        n.refused += *want == "refused";
        const std::string g = mixed_outcome(*got);
        if (mixed_same(g, *want, check.allow_narrow)) continue;
        if (n.mismatches++ < 3)
            ADD_FAILURE() << road << ", seed " << seed << ": got " << *got << ", want " << *want << "\n  "
                          << builder_form(t.code, t.param_count) << "\n" << format_trace(t.code);
    }
    ::testing::Test::RecordProperty("mixed_traces", static_cast<int>(n.traces));
    ::testing::Test::RecordProperty("mixed_mismatches", static_cast<int>(n.mismatches));
    std::printf("[mixed classes] %s: %zu traces (%zu refused, %zu skipped), %zu mismatches\n", road.c_str(),
                n.traces, n.refused, n.skipped, n.mismatches);
    EXPECT_EQ(n.mismatches, 0u) << road << ": " << n.mismatches << " of " << n.traces << " mixed traces differ";
    return n;
}

}  // namespace tqtest
