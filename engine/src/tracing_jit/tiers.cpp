// The tiered trace cache: first compilation, runs, hotness and tier-ups.
//
// execute_trace, in this order: run the cached code; count the call; retier
// by the new count; when the trace has just entered a tier above Baseline and
// is recorded here, compile it at that tier (once per tier; the rules are in
// tracing_jit.hpp). Hotness and tiers never go down.
#include <cstdio>

#include "phase3_jit/exec.hpp"
#include "tracing_jit/tracing_jit.hpp"

namespace tracing_jit {

namespace {

// Traces from here up to this length still get the second line of the
// long-trace message.
constexpr uint64_t kExtendedTraceLength = 512;

// The calling thread's identity while it lives: destroyed when the thread
// ends, so a weak reference to it tells the owner apart from a later thread.
const std::shared_ptr<const char> &thread_token() {
    thread_local const std::shared_ptr<const char> token = std::make_shared<const char>('\0');
    return token;
}

}  // namespace

TracingJIT::TracingJIT() : owner_(thread_token()) {}

bool TracingJIT::on_owner_thread() const {
    const std::shared_ptr<const char> owner = owner_.lock();
    return owner && owner == thread_token();
}

bool TracingJIT::compile_and_cache(const Trace &trace, std::string *refusal) {
    const uint64_t n = trace.instrs.size();
    if (n > max_trace_length) {
        std::fprintf(stderr, "[JIT-TRACE] Trace %u too long (%llu > %llu), skipping compilation\n", trace.id,
                     static_cast<unsigned long long>(n), static_cast<unsigned long long>(max_trace_length));
        if (n <= kExtendedTraceLength)
            std::fprintf(stderr, "[JIT-TRACE] Trace %u qualifies for ML extended trace length (%llu)\n", trace.id,
                         static_cast<unsigned long long>(kExtendedTraceLength));
        return false;
    }
    auto k = TraceCompiler::compile_trace(trace);
    if (!k) {
        if (refusal) *refusal = std::move(k.error());
        return false;
    }
    const uint32_t id = k->trace_id;
    compiled.insert_or_assign(id, std::move(*k));
    return true;
}

void TracingJIT::enter_tier(uint32_t id, TraceTier tier) {
    TraceTier &tried = compiled_for_.try_emplace(id, TraceTier::Baseline).first->second;
    if (tried >= tier || !on_owner_thread()) return;
    tried = tier;
    if (id >= recorder.traces().size()) return;  // counted and retiered, never compiled
    const Trace &trace = recorder.traces()[id];
    if (tier == TraceTier::Optimized) {
        if (auto k = TraceCompiler::compile_trace_tier2(trace)) compiled.insert_or_assign(id, std::move(*k));
    } else if (auto k = compile_trace_global(trace)) {
        compiled.insert_or_assign(id, std::move(*k));
    }
}

std::optional<RunResult> TracingJIT::execute_trace(uint32_t id, std::span<const types::Value> args) {
    std::optional<RunResult> r;
    if (auto it = compiled.find(id); it != compiled.end()) {
        r.emplace(phase3_jit::execute(it->second.code, args));
        // Code this thread cannot run: report it and leave everything as it was.
        if (!*r && !it->second.code.code.runnable_here()) return r;
    }
    const uint64_t c = ++hotness[id];
    const TraceTier t = c >= tier4_threshold   ? TraceTier::Global
                        : c >= tier2_threshold ? TraceTier::Optimized
                                               : TraceTier::Baseline;
    TraceTier &current = tiers.try_emplace(id, TraceTier::Baseline).first->second;
    current = t;
    if (t != TraceTier::Baseline) enter_tier(id, t);
    return r;
}

}  // namespace tracing_jit
