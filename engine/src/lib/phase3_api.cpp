// The baseline translator's Python face: Phase3JitKernel, Phase3CompiledKernel,
// phase3_compile / phase3_execute / phase3_compile_and_run and the two
// benchmark functions. Each body converts its arguments, calls the engine
// (compile_ops, translate, execute) and converts the outcome back.
#include "lib/phase3_api.hpp"

#include <array>
#include <cstdio>
#include <span>
#include <string_view>
#include <vector>

#include "frame_common/bench_runs.hpp"
#include "frame_common/result_convert.hpp"
#include "lib/engine_frame.hpp"
#include "phase3_jit/translate.hpp"

namespace engine_frame {

namespace {

using binding::Args;
using phase3_jit::TranslatedFn;
using types::Instr;
using types::Value;

// ---- Operator table ----------------------------------------------------------

struct OperatorName {
    std::string_view name;
    uint8_t code;  // types::BinOpKind
};
constexpr std::array<OperatorName, 10> kOperators{{
    {"add", 0}, {"sub", 1}, {"mul", 2}, {"div", 3}, {"rem", 4},
    {"bitand", 5}, {"bitor", 6}, {"bitxor", 7}, {"shl", 8}, {"shr", 9},
}};

const OperatorName *find_operator(std::string_view name) {
    for (const OperatorName &o : kOperators)
        if (o.name == name) return &o;
    return nullptr;
}

// slot 0 := slot 0 <op> slot 1; return slot 0.
TranslatedFn translate_operator(const OperatorName &o) {
    std::vector<Instr> code{Instr::BinOp{0, o.code, 0, 1}, Instr::Return{0}};
    types::CompiledFn fn = phase3_jit::compile_ops(std::string(o.name), std::move(code));
    fn.param_count = 2;
    return phase3_jit::translate_record(fn);
}

// ---- Traces ------------------------------------------------------------------

TranslatedFn translate_trace(std::vector<Instr> instrs, uint16_t param_count, const char *failure) {
    types::CompiledFn fn = phase3_jit::compile_ops("phase3_kernel", std::move(instrs));
    fn.param_count = param_count;
    auto t = phase3_jit::translate(fn);
    if (!t) throw binding::runtime_error(failure, t.error().reason);
    return std::move(*t);
}

}  // namespace

// ---- Running -----------------------------------------------------------------

std::vector<Value> int_values(const std::vector<int64_t> &args) {
    std::vector<Value> v;
    v.reserve(args.size());
    for (int64_t a : args) v.push_back(Value::make_i64(a));
    return v;
}

Value run(const TranslatedFn &fn, std::span<const Value> args) {
    auto r = phase3_jit::execute(fn, args);
    if (!r) result_convert::raise_execution_error(r.error());
    return *r;
}

void check_iters(uint64_t iters) {
    if (iters == 0) throw binding::value_error("iters must be at least 1");
}

namespace {

// Seconds of the timed runs, after 100 warm-up runs that also seal the code
// on its first run; Ctrl-C stops them (bench_runs.hpp).
double timed_runs(const TranslatedFn &fn, std::span<const Value> args, uint64_t iters) {
    return bench_runs::time_calls(bench_runs::kWarmupRuns, iters, [&] { run(fn, args); });
}

double seconds_per_call(const TranslatedFn &fn, std::span<const Value> args, uint64_t iters) {
    check_iters(iters);
    return timed_runs(fn, args, iters) / static_cast<double>(iters);
}

std::string ns_text(double seconds, uint64_t iters) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f", seconds * 1e9 / static_cast<double>(iters));
    return buf;
}

}  // namespace

// ---- Code inspection -----------------------------------------------------------

std::span<const uint8_t> code_of(const TranslatedFn &fn) {
    auto r = phase3_jit::code_bytes(fn);
    if (!r) throw binding::runtime_error("Cannot read the kernel's code: " + r.error().debug());
    return *r;
}

bool intact(const TranslatedFn &fn) {
    std::span<const uint8_t> code = code_of(fn);
    if (code.empty()) return true;
    return phase3_jit::fnv1a64(code.data(), code.size()) == fn.code_hash;
}

std::string dump(const TranslatedFn &fn) {
    std::span<const uint8_t> code = code_of(fn);
    if (code.empty()) return "empty";
    static constexpr char kHex[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < code.size() && i < 64; i++) {
        if (i) s += ' ';
        s += kHex[code[i] >> 4];
        s += kHex[code[i] & 15];
    }
    return s;
}

namespace {

// ======================================================================
// Phase3JitKernel(op, _n)
// ======================================================================

constexpr binding::Signature jit_new_sig{"__new__", {"op", "_n"}, 2, "Phase3JitKernel"};
Phase3JitKernel jit_new(Args &a) {
    std::string op = a.get<std::string>(0);
    (void)a.get<uint64_t>(1);  // converted, then ignored
    const OperatorName *o = find_operator(op);
    if (!o)
        throw binding::value_error("Unsupported op: " + op +
                                   ". Supported: add, sub, mul, div, rem, bitand, bitor, bitxor, shl, shr");
    TranslatedFn fn = translate_operator(*o);
    if (fn.failed()) throw binding::runtime_error("Failed to translate to native code");
    return Phase3JitKernel{std::move(fn), std::move(op)};
}

constexpr binding::Signature jit_execute_int_sig{"execute_int", {"a", "b"}, 2, "Phase3JitKernel"};
int64_t jit_execute_int(Phase3JitKernel &k, Args &a) {
    const Value args[2] = {Value::make_i64(a.get<int64_t>(0)), Value::make_i64(a.get<int64_t>(1))};
    return result_convert::as_int(run(k.fn, args));
}

constexpr binding::Signature jit_benchmark_int_sig{"benchmark_int", {"a", "b", "iters"}, 3, "Phase3JitKernel"};
double jit_benchmark_int(Phase3JitKernel &k, Args &a) {
    const Value args[2] = {Value::make_i64(a.get<int64_t>(0)), Value::make_i64(a.get<int64_t>(1))};
    return seconds_per_call(k.fn, args, a.get<uint64_t>(2));
}

uint64_t jit_code_size(Phase3JitKernel &k) { return k.fn.code.size(); }
std::string jit_dump_code(Phase3JitKernel &k) { return dump(k.fn); }
bool jit_verify_integrity(Phase3JitKernel &k) { return intact(k.fn); }
std::string jit_op_name(Phase3JitKernel &k) { return k.op; }

PyMethodDef jit_methods[] = {
    binding::method<Phase3JitKernel, jit_execute_int_sig, jit_execute_int>("execute_int($self, a, b)\n--\n\n"),
    binding::method<Phase3JitKernel, jit_benchmark_int_sig, jit_benchmark_int>(
        "benchmark_int($self, a, b, iters)\n--\n\n"),
    binding::method_noargs<Phase3JitKernel, jit_code_size>("code_size", "code_size($self)\n--\n\n"),
    binding::method_noargs<Phase3JitKernel, jit_dump_code>("dump_code", "dump_code($self)\n--\n\n"),
    binding::method_noargs<Phase3JitKernel, jit_verify_integrity>("verify_integrity",
                                                                  "verify_integrity($self)\n--\n\n"),
    binding::method_noargs<Phase3JitKernel, jit_op_name>("op_name", "op_name($self)\n--\n\n"),
    {},
};

binding::Class<Phase3JitKernel> jit_kernel_cls{
    "tarquel_engine.Phase3JitKernel",
    "Phase3JitKernel(op, _n)\n--\n\nJIT-compiled kernel using the phase3 JIT backend",
    jit_methods,
    binding::constructor<Phase3JitKernel, jit_new_sig, jit_new>,
};

// ======================================================================
// Phase3CompiledKernel (made by phase3_compile)
// ======================================================================

int64_t execute_ints(const Phase3CompiledKernel &k, const Args &a, size_t i) {
    IntArgValues v(a, i);
    return result_convert::as_int(run(k.fn, v.values()));
}

constexpr binding::Signature ck_execute_int_sig{"execute_int", {"args"}, 1, "Phase3CompiledKernel"};
int64_t ck_execute_int(Phase3CompiledKernel &k, Args &a) { return execute_ints(k, a, 0); }

constexpr binding::Signature ck_execute_float_sig{"execute_float", {"args"}, 1, "Phase3CompiledKernel"};
double ck_execute_float(Phase3CompiledKernel &k, Args &a) {
    std::vector<double> args = a.get<std::vector<double>>(0);
    std::vector<Value> v;
    v.reserve(args.size());
    for (double x : args) v.push_back(Value::make_f64(x));
    return result_convert::as_float(run(k.fn, v));
}

constexpr binding::Signature ck_benchmark_sig{"benchmark", {"args", "iters"}, 2, "Phase3CompiledKernel"};
double ck_benchmark(Phase3CompiledKernel &k, Args &a) {
    std::vector<Value> v = int_values(a.get<std::vector<int64_t>>(0));
    return seconds_per_call(k.fn, v, a.get<uint64_t>(1));
}

uint64_t ck_code_size(Phase3CompiledKernel &k) { return k.fn.code.size(); }
bool ck_verify_integrity(Phase3CompiledKernel &k) { return intact(k.fn); }
std::string ck_dump_code(Phase3CompiledKernel &k) { return dump(k.fn); }
std::string ck_name(Phase3CompiledKernel &k) { return k.name; }
uint64_t ck_param_count(Phase3CompiledKernel &k) { return k.param_count; }
uint64_t ck_instr_count(Phase3CompiledKernel &k) { return k.instr_count; }

PyMethodDef compiled_methods[] = {
    binding::method<Phase3CompiledKernel, ck_execute_int_sig, ck_execute_int>(
        "execute_int($self, args)\n--\n\nExecute the compiled kernel with integer arguments"),
    binding::method<Phase3CompiledKernel, ck_execute_float_sig, ck_execute_float>(
        "execute_float($self, args)\n--\n\nExecute the compiled kernel with float arguments"),
    binding::method<Phase3CompiledKernel, ck_benchmark_sig, ck_benchmark>(
        "benchmark($self, args, iters)\n--\n\nBenchmark the compiled kernel"),
    binding::method_noargs<Phase3CompiledKernel, ck_code_size>("code_size",
                                                               "code_size($self)\n--\n\nGet the code size in bytes"),
    binding::method_noargs<Phase3CompiledKernel, ck_verify_integrity>(
        "verify_integrity", "verify_integrity($self)\n--\n\nVerify code integrity via FNV-1a checksum"),
    binding::method_noargs<Phase3CompiledKernel, ck_dump_code>(
        "dump_code", "dump_code($self)\n--\n\nDump the first bytes of generated machine code as hex"),
    binding::method_noargs<Phase3CompiledKernel, ck_name>("name", "name($self)\n--\n\nGet the kernel name"),
    binding::method_noargs<Phase3CompiledKernel, ck_param_count>("param_count",
                                                                 "param_count($self)\n--\n\nNumber of parameters"),
    binding::method_noargs<Phase3CompiledKernel, ck_instr_count>(
        "instr_count", "instr_count($self)\n--\n\nNumber of instructions compiled"),
    {},
};

binding::Class<Phase3CompiledKernel> compiled_kernel_cls{
    "tarquel_engine.Phase3CompiledKernel",
    "A compiled Phase3 JIT kernel that can be executed multiple times.\n"
    "Created by `phase3_compile()`, executed by `phase3_execute()`.",
    compiled_methods,
};

// ======================================================================
// Functions
// ======================================================================

constexpr binding::Signature compile_sig{"phase3_compile", {"serialized_instrs", "param_count"}, 1};
binding::Ref phase3_compile(Args &a) {
    std::vector<uint8_t> bytes = a.get<std::vector<uint8_t>>(0);
    uint16_t param_count = a.get<std::optional<uint16_t>>(1).value_or(0);
    std::vector<Instr> instrs = decode_trace(bytes);
    uint64_t count = instrs.size();
    TranslatedFn fn = translate_trace(std::move(instrs), param_count,
                                      "Failed to translate to native code via phase3_jit");
    return make_compiled_kernel(Phase3CompiledKernel{std::move(fn), "phase3_kernel", count, param_count});
}

constexpr binding::Signature execute_sig{"phase3_execute", {"kernel", "args"}};
int64_t phase3_execute(Args &a) {
    Phase3CompiledKernel *k = a.get<Phase3CompiledKernel *>(0);
    return execute_ints(*k, a, 1);
}

constexpr binding::Signature compile_and_run_sig{
    "phase3_compile_and_run", {"serialized_instrs", "args", "param_count"}, 2};
std::string phase3_compile_and_run(Args &a) {
    std::vector<uint8_t> bytes = a.get<std::vector<uint8_t>>(0);
    std::vector<int64_t> args = a.get<std::vector<int64_t>>(1);
    uint16_t param_count = a.get<std::optional<uint16_t>>(2).value_or(0);
    std::vector<Instr> instrs = decode_trace(bytes);
    uint64_t count = instrs.size();
    TranslatedFn fn = translate_trace(std::move(instrs), param_count, "Failed to translate to native code");
    std::vector<Value> v = int_values(args);
    Value result = run(fn, v);
    bool ok = intact(fn);
    return "{\"result\": " + result_convert::json_number(result) + ", \"result_type\": \"" +
           types::value_tag_name(result.tag) + "\", \"code_size\": " + std::to_string(fn.code.size()) +
           ", \"instr_count\": " + std::to_string(count) + ", \"param_count\": " + std::to_string(param_count) +
           ", \"integrity\": " + (ok ? "true" : "false") + "}";
}

constexpr binding::Signature bench_int_sig{"jit_bench_int", {"op", "a", "b", "iters"}};
std::string jit_bench_int(Args &a) {
    std::string op = a.get<std::string>(0);
    int64_t x = a.get<int64_t>(1);
    int64_t y = a.get<int64_t>(2);
    uint64_t iters = a.get<uint64_t>(3);
    const OperatorName *o = find_operator(op);
    if (!o) throw binding::value_error("Unknown op: " + op);
    check_iters(iters);
    TranslatedFn fn = translate_operator(*o);
    if (fn.failed()) throw binding::runtime_error("Translation failed");
    const Value args[2] = {Value::make_i64(x), Value::make_i64(y)};
    double seconds = timed_runs(fn, args, iters);
    int64_t result = result_convert::as_int(run(fn, args));
    return "op=" + op + " a=" + std::to_string(x) + " b=" + std::to_string(y) + " result=" + std::to_string(result) +
           " code_size=" + std::to_string(fn.code.size()) + " iters=" + std::to_string(iters) +
           " time=" + ns_text(seconds, iters) + "ns/iter";
}

constexpr binding::Signature bench_loop_sig{"jit_bench_loop", {"n", "iters"}};
std::string jit_bench_loop(Args &a) {
    int64_t n = a.get<int64_t>(0);
    uint64_t iters = a.get<uint64_t>(1);
    check_iters(iters);
    if (n <= 0)
        return "loop_sum n=" + std::to_string(n) + " result=0 expected=0 correct=true iters=" + std::to_string(iters) +
               " time=0ns/iter";
    // Straight-line sum of 0..m-1, at most 50 terms whatever n is.
    int64_t m = n < 50 ? n : 50;
    std::vector<Instr> code{Instr::LoadI64{0, 0}};
    for (int64_t i = 0; i < m; i++) {
        code.push_back(Instr::LoadI64{1, i});
        code.push_back(Instr::BinOp{0, 0, 0, 1});
    }
    code.push_back(Instr::Return{0});
    TranslatedFn fn = phase3_jit::translate_record(phase3_jit::compile_ops("loop_sum", std::move(code)));
    if (fn.failed()) throw binding::runtime_error("Translation failed");
    phase3_jit::finalize_arena();
    double seconds = timed_runs(fn, {}, iters);
    int64_t result = result_convert::as_int(run(fn, {}));
    int64_t expected = m * (m - 1) / 2;
    return "loop_sum n=" + std::to_string(n) + " result=" + std::to_string(result) +
           " expected=" + std::to_string(expected) + " correct=" + (result == expected ? "true" : "false") +
           " code_size=" + std::to_string(fn.code.size()) + " iters=" + std::to_string(iters) +
           " time=" + ns_text(seconds, iters) + "ns/iter";
}

}  // namespace

std::vector<Instr> decode_trace(const std::vector<uint8_t> &bytes) {
    if (bytes.empty()) throw binding::value_error("No instructions provided");
    types::StreamResult s = types::deserialize_stream(bytes.data(), bytes.size());
    if (s.error_pos)
        throw binding::value_error("Failed to deserialize instruction at offset " + std::to_string(*s.error_pos));
    return std::move(s.instrs);
}

binding::Ref make_compiled_kernel(Phase3CompiledKernel k) { return binding::make_instance(std::move(k)); }

void add_phase3_jit_kernel(binding::ModuleBuilder &m) { m.add_class(jit_kernel_cls); }
void add_phase3_compiled_kernel(binding::ModuleBuilder &m) { m.add_class(compiled_kernel_cls); }

PyMethodDef jit_bench_int_def = binding::function<bench_int_sig, jit_bench_int>(
    "jit_bench_int(op, a, b, iters)\n--\n\nJIT compile a simple integer operation and benchmark it");
PyMethodDef jit_bench_loop_def = binding::function<bench_loop_sig, jit_bench_loop>(
    "jit_bench_loop(n, iters)\n--\n\nJIT compile a loop kernel (e.g., sum 0..N) and benchmark");
PyMethodDef phase3_compile_def = binding::function<compile_sig, phase3_compile>(
    "phase3_compile(serialized_instrs, param_count=None)\n--\n\n"
    "Compile a sequence of serialized instructions via the phase3 JIT backend.\n"
    "Returns a Phase3CompiledKernel that can be executed multiple times.\n\n"
    "This is the direct path to the phase3_jit compiler (iced-x86 code generation),\n"
    "bypassing the tracing JIT layer. Use this for maximum control over compilation.");
PyMethodDef phase3_execute_def = binding::function<execute_sig, phase3_execute>(
    "phase3_execute(kernel, args)\n--\n\n"
    "Execute a previously compiled Phase3 JIT kernel with integer arguments.\n"
    "Returns the result as an i64.");
PyMethodDef phase3_compile_and_run_def = binding::function<compile_and_run_sig, phase3_compile_and_run>(
    "phase3_compile_and_run(serialized_instrs, args, param_count=None)\n--\n\n"
    "Compile and run a sequence of serialized instructions via the phase3 JIT\n"
    "backend in one step. Returns a JSON string with the result and metadata.\n\n"
    "This is the convenience function that combines phase3_compile + phase3_execute.");

}  // namespace engine_frame
