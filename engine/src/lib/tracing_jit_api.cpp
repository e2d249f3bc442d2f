// The tracing JIT's Python face: TracingJitKernel (one recorded trace in a
// TracingJIT of its own, moving up the tiers as it runs) and the one-shot
// tracing_jit_compile_and_run.
//
// Arguments are converted in full before the object is touched, so no Python
// code runs while a call works on the object. Results go through the frame's
// shared conversions: no failure comes back as a plausible number. A refused
// trace keeps its error text and carries the reason as a note, as the phase-3
// compile functions do: the instruction and why, or a trace's length beyond
// what TracingJitKernel compiles.
#include <string>
#include <vector>

#include "frame_common/bench_runs.hpp"
#include "frame_common/result_convert.hpp"
#include "lib/engine_frame.hpp"
#include "lib/phase3_api.hpp"
#include "tracing_jit/tracing_jit.hpp"

namespace engine_frame {

namespace {

using binding::Args;
using tracing_jit::CompiledTrace;
using tracing_jit::TracingJIT;
using tracing_jit::TraceTier;
using types::Instr;
using types::Value;

// ---- Decoding and recording -------------------------------------------------------

struct Record {
    Instr instr;
    uint64_t offset;  // byte offset of its record
};

// Reads every record of the wire bytes. `guard_consumed` adds the check that a
// read consumed at least one byte.
std::vector<Record> decode(const std::vector<uint8_t> &bytes, bool guard_consumed) {
    if (bytes.empty()) throw binding::value_error("No instructions provided");
    std::vector<Record> out;
    size_t at = 0;
    while (at < bytes.size()) {
        auto r = types::deserialize_instr(bytes.data() + at, bytes.size() - at);
        if (!r) throw binding::value_error("Failed to deserialize instruction at offset " + std::to_string(at));
        if (guard_consumed && r->second == 0)
            throw binding::value_error("Deserializer returned consumed=0 at offset " + std::to_string(at) +
                                       " \u2014 infinite loop guard");
        out.push_back({std::move(r->first), at});
        at += r->second;
    }
    return out;
}

// Records the list as one trace, each instruction with the offset `offset_of`
// gives it; the trace's id.
template <class OffsetOf>
uint32_t record(tracing_jit::TraceRecorder &rec, const std::vector<Record> &records, OffsetOf offset_of) {
    std::vector<Instr> list;
    list.reserve(records.size());
    for (const Record &r : records) list.push_back(r.instr);
    rec.start_recording(tracing_jit::plan_recording(list));
    for (size_t i = 0; i < list.size(); ++i) rec.record_instruction(list[i], offset_of(records[i], i));
    std::optional<uint32_t> id = rec.finish_recording();
    if (!id) throw binding::runtime_error("Failed to record trace");
    return *id;
}

// The integer a Python caller gets from a run: conversion of the value, or
// the run's error raised.
int64_t int_result(const tracing_jit::RunResult &r) {
    if (!r) result_convert::raise_execution_error(r.error());
    return result_convert::as_int(*r);
}

// ======================================================================
// TracingJitKernel(serialized_instrs)
// ======================================================================

struct TracingJitKernel {
    TracingJIT jit;
    std::string name;
    uint32_t trace_id = 0;

    const CompiledTrace *cached() const {
        auto it = jit.compiled.find(trace_id);
        return it == jit.compiled.end() ? nullptr : &it->second;
    }
    // One call of the trace, as execute_int makes it.
    int64_t call(std::span<const Value> args) {
        std::optional<tracing_jit::RunResult> r = jit.execute_trace(trace_id, args);
        if (!r) throw binding::runtime_error("No compiled code for " + name);
        return int_result(*r);
    }
};

constexpr binding::Signature new_sig{"__new__", {"serialized_instrs"}, 1, "TracingJitKernel"};
TracingJitKernel tjk_new(Args &a) {
    std::vector<Record> records = decode(a.get<std::vector<uint8_t>>(0), false);
    TracingJitKernel k;
    const uint32_t id = record(k.jit.recorder, records, [](const Record &r, size_t) { return r.offset; });
    const tracing_jit::Trace &trace = k.jit.recorder.traces()[id];
    std::string refusal;
    if (!k.jit.compile_and_cache(trace, &refusal)) {
        const uint64_t n = trace.instrs.size();
        throw binding::runtime_error("Failed to compile and cache trace via phase3_jit",
                                     n > k.jit.max_trace_length
                                         ? "the trace has " + std::to_string(n) +
                                               " instructions; TracingJitKernel compiles at most " +
                                               std::to_string(k.jit.max_trace_length)
                                         : refusal);
    }
    k.name = "trace_" + std::to_string(id);
    k.trace_id = id;
    return k;
}

constexpr binding::Signature execute_int_sig{"execute_int", {"args"}, 1, "TracingJitKernel"};
int64_t tjk_execute_int(TracingJitKernel &k, Args &a) {
    IntArgValues v(a, 0);
    return k.call(v.values());
}

constexpr binding::Signature benchmark_sig{"benchmark", {"args", "iters"}, 2, "TracingJitKernel"};
double tjk_benchmark(TracingJitKernel &k, Args &a) {
    IntArgValues v(a, 0);
    const uint64_t iters = a.get<uint64_t>(1);
    check_iters(iters);
    // Every call counts towards the trace's hotness: an interrupted benchmark
    // counts the calls it made.
    const double elapsed = bench_runs::time_calls(bench_runs::kWarmupRuns, iters, [&] { k.call(v.values()); });
    return elapsed / static_cast<double>(iters);
}

uint64_t tjk_code_size(TracingJitKernel &k) {
    const CompiledTrace *c = k.cached();
    return c ? c->code.code.size() : 0;
}

bool tjk_verify_integrity(TracingJitKernel &k) {
    const CompiledTrace *c = k.cached();
    return c && intact(c->code);
}

std::string tjk_name(TracingJitKernel &k) { return k.name; }

uint64_t tjk_guard_count(TracingJitKernel &k) {
    const CompiledTrace *c = k.cached();
    return c ? c->guard_count : 0;
}

uint64_t tjk_instruction_count(TracingJitKernel &k) {
    const CompiledTrace *c = k.cached();
    return c ? c->instruction_count : 0;
}

std::string tjk_dump_code(TracingJitKernel &k) {
    const CompiledTrace *c = k.cached();
    return c ? dump(c->code) : "not_found";
}

std::string tjk_trace_tier(TracingJitKernel &k) {
    auto it = k.jit.tiers.find(k.trace_id);
    const auto tier = it == k.jit.tiers.end() ? TraceTier::Baseline : it->second;
    switch (tier) {
    case TraceTier::Baseline: return "Tier1-Baseline";
    case TraceTier::Optimized: return "Tier2-Optimized";
    default: return "Tier4-Global";
    }
}

uint64_t tjk_trace_hotness(TracingJitKernel &k) {
    auto it = k.jit.hotness.find(k.trace_id);
    return it == k.jit.hotness.end() ? 0 : it->second;
}

PyMethodDef tjk_methods[] = {
    binding::method<TracingJitKernel, execute_int_sig, tjk_execute_int>(
        "execute_int($self, args)\n--\n\nExecute the compiled trace with integer arguments"),
    binding::method<TracingJitKernel, benchmark_sig, tjk_benchmark>(
        "benchmark($self, args, iters)\n--\n\nBenchmark the compiled trace"),
    binding::method_noargs<TracingJitKernel, tjk_code_size>("code_size",
                                                            "code_size($self)\n--\n\nGet the code size in bytes"),
    binding::method_noargs<TracingJitKernel, tjk_verify_integrity>(
        "verify_integrity", "verify_integrity($self)\n--\n\nVerify code integrity"),
    binding::method_noargs<TracingJitKernel, tjk_name>("name", "name($self)\n--\n\nGet the trace name"),
    binding::method_noargs<TracingJitKernel, tjk_guard_count>("guard_count",
                                                              "guard_count($self)\n--\n\nNumber of guards"),
    binding::method_noargs<TracingJitKernel, tjk_instruction_count>(
        "instruction_count", "instruction_count($self)\n--\n\nNumber of instructions"),
    binding::method_noargs<TracingJitKernel, tjk_dump_code>(
        "dump_code", "dump_code($self)\n--\n\nDump the first bytes of generated machine code as hex"),
    binding::method_noargs<TracingJitKernel, tjk_trace_tier>(
        "trace_tier", "trace_tier($self)\n--\n\nGet the current tier for the compiled trace."),
    binding::method_noargs<TracingJitKernel, tjk_trace_hotness>(
        "trace_hotness", "trace_hotness($self)\n--\n\nGet the hotness counter for the trace."),
    {},
};

binding::Class<TracingJitKernel> tracing_jit_kernel_cls{
    "tarquel_engine.TracingJitKernel",
    "TracingJitKernel(serialized_instrs)\n--\n\nA compiled trace from the tracing JIT, compiled via phase3_jit",
    tjk_methods,
    binding::constructor<TracingJitKernel, new_sig, tjk_new>,
};

// ======================================================================
// tracing_jit_compile_and_run(serialized_instrs, args)
// ======================================================================

constexpr binding::Signature compile_and_run_sig{"tracing_jit_compile_and_run", {"serialized_instrs", "args"}};
std::string tracing_jit_compile_and_run(Args &a) {
    std::vector<uint8_t> bytes = a.get<std::vector<uint8_t>>(0);
    std::vector<Value> args = int_values(a.get<std::vector<int64_t>>(1));
    std::vector<Record> records = decode(bytes, true);
    tracing_jit::TraceRecorder rec;
    const uint32_t id = record(rec, records, [](const Record &, size_t i) { return uint64_t{i}; });
    auto k = tracing_jit::TraceCompiler::compile_trace(rec.traces()[id]);
    if (!k) throw binding::runtime_error("Failed to compile trace", k.error());
    const int64_t result = int_result(phase3_jit::execute(k->code, args));
    return "trace_id=" + std::to_string(id) + " result=" + std::to_string(result) +
           " code_size=" + std::to_string(k->code.code.size()) + " guards=" + std::to_string(k->guard_count) +
           " instrs=" + std::to_string(k->instruction_count);
}

}  // namespace

void add_tracing_jit_kernel(binding::ModuleBuilder &m) { m.add_class(tracing_jit_kernel_cls); }

PyMethodDef tracing_jit_compile_and_run_def = binding::function<compile_and_run_sig, tracing_jit_compile_and_run>(
    "tracing_jit_compile_and_run(serialized_instrs, args)\n--\n\n"
    "Compile and run a sequence of serialized instructions via the tracing JIT");

}  // namespace engine_frame
