// Phase-3 functions of _tarquel_core: compile wire traces into the kernel
// registry and run, time, check, measure, dump and clear kernels by id.
//
// Every function converts all of its arguments before it touches the
// registry, so no Python code runs while the registry lock is held.
#include <algorithm>
#include <chrono>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "binding/binding.hpp"
#include "frame_common/bench_runs.hpp"
#include "frame_common/raw_address.hpp"
#include "frame_common/result_convert.hpp"
#include "lib/core_compile.hpp"
#include "lib/core_functions.hpp"
#include "lib/core_registry.hpp"
#include "lib/core_serializer.hpp"
#include "phase3_jit/exec.hpp"
#include "phase3_jit/translate.hpp"

namespace tarquel_core::args {

// Run arguments as engine values, converted straight from the Python
// sequence (the common short lists stay on the stack). Returned by value from
// the conversion, so the inline array is copied once.
class ValueArgs {
public:
    void push(types::Value v) {
        if (n_ < kInline && heap_.empty()) {
            inline_[n_++] = v;
            return;
        }
        if (heap_.empty()) heap_.assign(inline_.begin(), inline_.begin() + n_);
        heap_.push_back(v);
        ++n_;
    }
    std::span<const types::Value> span() const {
        return heap_.empty() ? std::span<const types::Value>(inline_.data(), n_) : std::span<const types::Value>(heap_);
    }

private:
    static constexpr size_t kInline = 16;
    std::array<types::Value, kInline> inline_;
    std::vector<types::Value> heap_;
    size_t n_ = 0;
};

// The list-of-i64 and list-of-f64 argument kinds, as values.
struct IntArgs : ValueArgs {};
struct F64Args : ValueArgs {};

}  // namespace tarquel_core::args

namespace binding {
template <>
struct Convert<tarquel_core::args::IntArgs> {
    static tarquel_core::args::IntArgs from(PyObject *o) {
        tarquel_core::args::IntArgs out;
        detail::SequenceItems items(o);
        for (Py_ssize_t i = 0; i < items.size(); i++)
            out.push(types::Value::make_i64(Convert<int64_t>::from(items.item(i).get())));
        return out;
    }
};
template <>
struct Convert<tarquel_core::args::F64Args> {
    static tarquel_core::args::F64Args from(PyObject *o) {
        tarquel_core::args::F64Args out;
        detail::SequenceItems items(o);
        for (Py_ssize_t i = 0; i < items.size(); i++)
            out.push(types::Value::make_f64(Convert<double>::from(items.item(i).get())));
        return out;
    }
};
}  // namespace binding

namespace tarquel_core {

namespace {

using args::F64Args;
using args::IntArgs;
using binding::Args;
using binding::Dict;
using phase3_jit::TranslatedFn;
using types::Value;

// ======================================================================
// Shared steps
// ======================================================================

// Execution failures (a zero divisor, code bound to another thread) and
// result conversion follow the rules both module frames share.
[[noreturn]] void raise_runtime(const types::RuntimeError &e) { result_convert::raise_execution_error(e); }

template <class T>
T value_or_raise(types::Result<T, types::RuntimeError> r) {
    if (!r) raise_runtime(r.error());
    return std::move(r.value());
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    const auto dt = std::chrono::steady_clock::now() - t0;
    return dt.count() < 0 ? 0.0 : std::chrono::duration<double>(dt).count();
}

struct Compiled {
    Registered kernel;
    uint64_t instr_count;
};

// Wire bytes -> instructions -> translated record -> registry.
Compiled compile_and_register(const std::vector<uint8_t> &bytes, uint16_t param_count) {
    auto read = deserialize_stream(bytes.data(), bytes.size());
    if (auto *text = std::get_if<std::string>(&read)) throw binding::value_error(*text);
    auto &instrs = std::get<std::vector<types::Instr>>(read);
    const uint64_t instr_count = instrs.size();

    types::CompiledFn fn = phase3_jit::compile_ops("p3_kernel", std::move(instrs));
    fn.param_count = param_count;
    auto translated = phase3_jit::translate(fn);
    if (!translated) throw binding::runtime_error("phase3_jit translate failed", translated.error().reason);
    return {register_kernel(std::move(*translated)), instr_count};
}

int64_t result_as_int(const Value &v) { return result_convert::as_int(v); }
double result_as_f64(const Value &v) { return result_convert::as_float(v); }

Value run_registered(uint64_t id, std::span<const Value> values) {
    return p3_kernels().with_kernel(
        id, [&](const TranslatedFn &fn) { return value_or_raise(phase3_jit::execute(fn, values)); },
        KernelUse::SlotArguments);
}

// The raw-address checks of the array functions: n_elements words of 8 bytes
// in the output and in each input the loop reads (the first param_count).
void check_arrays(const std::vector<uint64_t> &input_ptrs, uint64_t output_ptr, uint64_t n_elements,
                  uint16_t param_count) {
    // Addresses are trusted; only what can be stated plainly is refused.
    const raw_address::Extent extent("n_elements", n_elements, 8);
    if (auto why = extent.size_refusal()) throw binding::value_error(*why);
    for (size_t j = 0; j < std::min<size_t>(param_count, input_ptrs.size()); ++j)
        if (auto why = extent.buffer_refusal("input_ptrs[" + std::to_string(j) + "]", input_ptrs[j]))
            throw binding::value_error(*why);
    if (auto why = extent.buffer_refusal("output_ptr", output_ptr)) throw binding::value_error(*why);
}

// The array functions' element loop (phase3_jit::run_over_arrays) over the
// first param_count inputs: the record is held (not the lock) while it runs.
// Returns the loop's seconds.
double run_arrays(uint64_t id, const std::vector<uint64_t> &input_ptrs, uint64_t output_ptr, uint64_t n_elements,
                  uint16_t param_count) {
    // Resolve under the lock, with the same thread check and sealing as execute.
    KernelPtr kernel;
    uint64_t (*entry)(uint64_t *) = nullptr;
    p3_kernels().with_shared(
        id,
        [&](const KernelEntry &k) {
            entry = value_or_raise(phase3_jit::prepare_call(*k.fn));
            kernel = k.fn;
        },
        KernelUse::SlotArguments);

    if (input_ptrs.size() < param_count)
        throw binding::value_error("Expected " + std::to_string(param_count) + " input pointers, got " +
                                   std::to_string(input_ptrs.size()));
    check_arrays(input_ptrs, output_ptr, n_elements, param_count);

    const auto t0 = std::chrono::steady_clock::now();
    if (phase3_jit::run_over_arrays(entry, kernel->slot_count, {input_ptrs.data(), param_count}, output_ptr,
                                    n_elements) != phase3_jit::kErrNone) {
        types::RuntimeError e;
        e.kind = types::RuntimeError::Kind::DivisionByZero;
        raise_runtime(e);
    }
    return seconds_since(t0);
}

// ======================================================================
// The functions
// ======================================================================

constexpr binding::Signature compile_sig{"phase3_compile", {"trace_bytes", "param_count"}, 1};
Dict phase3_compile(Args &a) {
    const auto bytes = a.get<std::vector<uint8_t>>(0);
    const auto param_count = a.get<uint16_t>(1, uint16_t{0});
    const Compiled c = compile_and_register(bytes, param_count);
    return compile_dict(c.kernel, param_count, c.instr_count, "phase3_jit");
}

void clear_kernels() { p3_kernels().clear(); }

constexpr binding::Signature execute_int_sig{"phase3_execute_int", {"kernel_id", "args"}};
int64_t phase3_execute_int(Args &a) {
    const auto id = a.get<uint64_t>(0);
    const auto values = a.get<IntArgs>(1);
    return result_as_int(run_registered(id, values.span()));
}

constexpr binding::Signature execute_f64_sig{"phase3_execute_f64", {"kernel_id", "args"}};
double phase3_execute_f64(Args &a) {
    const auto id = a.get<uint64_t>(0);
    const auto values = a.get<F64Args>(1);
    return result_as_f64(run_registered(id, values.span()));
}

constexpr binding::Signature bench_sig{"phase3_bench_int", {"kernel_id", "args", "iters"}};
double phase3_bench_int(Args &a) {
    const auto id = a.get<uint64_t>(0);
    const auto values = a.get<IntArgs>(1);
    const auto iters = a.get<uint64_t>(2);
    if (iters == 0) throw binding::value_error("iters must be at least 1: no time per iteration exists for 0 runs");
    // The lock is held through each stretch of runs and released whenever the
    // loop stops to let signal handlers run; a handler may clear the registry,
    // so every stretch looks the id up again and runs only the record the
    // benchmark started with (kept alive by `held`).
    KernelPtr held;
    const double elapsed = bench_runs::time_calls_in_sessions(bench_runs::kWarmupRuns, iters, [&](auto &&stretch) {
        return p3_kernels().with_shared(
            id,
            [&](const KernelEntry &k) {
                if (!held) held = k.fn;
                if (k.fn != held) throw binding::value_error("Invalid kernel_id: " + std::to_string(id));
                return stretch([&] { value_or_raise(phase3_jit::execute(*held, values.span())); });
            },
            KernelUse::SlotArguments);
    });
    return elapsed / static_cast<double>(iters);
}

constexpr binding::Signature run_int_sig{"phase3_run_int", {"trace_bytes", "args", "param_count"}};
int64_t phase3_run_int(Args &a) {
    const auto bytes = a.get<std::vector<uint8_t>>(0);
    const auto values = a.get<IntArgs>(1);
    const auto param_count = a.get<uint16_t>(2);
    const Compiled c = compile_and_register(bytes, param_count);
    return result_as_int(run_registered(c.kernel.id, values.span()));
}

constexpr binding::Signature verify_sig{"phase3_verify", {"kernel_id"}};
bool phase3_verify(Args &a) {
    const auto id = a.get<uint64_t>(0);
    return p3_kernels().with_kernel(id, [](const TranslatedFn &fn) {
        return value_or_raise(phase3_jit::code_intact(fn));
    });
}

constexpr binding::Signature code_size_sig{"phase3_code_size", {"kernel_id"}};
uint64_t phase3_code_size(Args &a) {
    const auto id = a.get<uint64_t>(0);
    return p3_kernels().with_kernel(id, [](const TranslatedFn &fn) { return fn.code.size(); });
}

constexpr binding::Signature dump_sig{"phase3_dump_code", {"kernel_id", "max_bytes"}, 1};
std::string phase3_dump_code(Args &a) {
    const auto id = a.get<uint64_t>(0);
    const auto max_bytes = a.get<uint64_t>(1, uint64_t{64});
    return p3_kernels().with_kernel(id, [&](const TranslatedFn &fn) {
        const auto bytes = value_or_raise(phase3_jit::code_bytes(fn));
        const size_t n = std::min<uint64_t>(max_bytes, bytes.size());
        if (n == 0) return std::string("empty");
        static constexpr char kHex[] = "0123456789abcdef";
        std::string text;
        text.reserve(3 * n - 1);
        for (size_t i = 0; i < n; ++i) {
            if (i) text += ' ';
            text += kHex[bytes[i] >> 4];
            text += kHex[bytes[i] & 15];
        }
        return text;
    });
}

constexpr binding::Signature arrays_sig{
    "phase3_execute_arrays", {"kernel_id", "input_ptrs", "output_ptr", "n_elements", "param_count"}};
double phase3_execute_arrays(Args &a) {
    const auto id = a.get<uint64_t>(0);
    const auto input_ptrs = a.get<std::vector<uint64_t>>(1);
    const auto output_ptr = a.get<uint64_t>(2);
    const auto n_elements = a.get<uint64_t>(3);
    const auto param_count = a.get<uint16_t>(4);
    return run_arrays(id, input_ptrs, output_ptr, n_elements, param_count);
}

constexpr binding::Signature trace_sig{
    "trace_jit_execute", {"trace_bytes", "input_ptrs", "output_ptr", "n_elements", "param_count"}};
Dict trace_jit_execute(Args &a) {
    const auto bytes = a.get<std::vector<uint8_t>>(0);
    const auto input_ptrs = a.get<std::vector<uint64_t>>(1);
    const auto output_ptr = a.get<uint64_t>(2);
    const auto n_elements = a.get<uint64_t>(3);
    const auto param_count = a.get<uint16_t>(4);
    // Sizes and addresses are refused before anything is compiled.
    check_arrays(input_ptrs, output_ptr, n_elements, param_count);
    const Compiled c = compile_and_register(bytes, param_count);
    const double seconds = run_arrays(c.kernel.id, input_ptrs, output_ptr, n_elements, param_count);
    Dict d = Dict::make();
    d.set("success", true);
    d.set("kernel_id", c.kernel.id);
    d.set("exec_time_seconds", seconds);
    d.set("n_elements", n_elements);
    return d;
}

}  // namespace

// ======================================================================
// Shared with the other compile functions (core_compile.hpp)
// ======================================================================

Registered register_kernel(TranslatedFn fn, std::optional<phase3_jit::Pattern> pattern) {
    const uint64_t code_size = fn.code.size();
    const uint16_t slot_count = fn.slot_count;
    const uint64_t id = p3_kernels().add(std::move(fn), pattern);
    return {id, code_size, slot_count};
}

void set_kernel_entries(Dict &d, const Registered &k) {
    d.set("kernel_id", k.id);
    d.set("code_size", k.code_size);
    d.set("slot_count", k.slot_count);
}

Dict compile_dict(const Registered &k, uint16_t param_count, uint64_t instr_count, const char *backend) {
    Dict d = Dict::make();
    set_kernel_entries(d, k);
    d.set("param_count", param_count);
    d.set("instr_count", instr_count);
    d.set("backend", backend);
    d.set("success", true);
    return d;
}

// ======================================================================
// Records
// ======================================================================

namespace records {

PyMethodDef phase3_compile = binding::function<compile_sig, tarquel_core::phase3_compile>(
    "phase3_compile(trace_bytes, param_count=0)\n--\n\n"
    "Compile an instruction trace via phase3_jit and return a kernel ID.\n"
    "The trace is given as serialized bytes (same format as serialize_instructions).\n"
    "`param_count` specifies how many of the first slots are function parameters.");

PyMethodDef clear_kernels = binding::function_noargs<tarquel_core::clear_kernels>(
    "clear_kernels",
    "clear_kernels()\n--\n\n"
    "Clear all cached phase3 JIT kernels, freeing their executable memory.\n"
    "Call this to prevent unbounded memory growth when compiling many kernels.");

PyMethodDef phase3_execute_int = binding::function<execute_int_sig, tarquel_core::phase3_execute_int>(
    "phase3_execute_int(kernel_id, args)\n--\n\n"
    "Execute a phase3-compiled kernel with integer arguments.\nReturns the result as an i64.");

PyMethodDef phase3_execute_f64 = binding::function<execute_f64_sig, tarquel_core::phase3_execute_f64>(
    "phase3_execute_f64(kernel_id, args)\n--\n\n"
    "Execute a phase3-compiled kernel with f64 arguments.\nReturns the result as an f64.");

PyMethodDef phase3_bench_int = binding::function<bench_sig, tarquel_core::phase3_bench_int>(
    "phase3_bench_int(kernel_id, args, iters)\n--\n\n"
    "Benchmark a phase3-compiled kernel with integer arguments.\nReturns seconds per iteration.");

PyMethodDef phase3_run_int = binding::function<run_int_sig, tarquel_core::phase3_run_int>(
    "phase3_run_int(trace_bytes, args, param_count)\n--\n\n"
    "Compile and run an instruction trace in one step via phase3_jit (integer args).");

PyMethodDef phase3_verify = binding::function<verify_sig, tarquel_core::phase3_verify>(
    "phase3_verify(kernel_id)\n--\n\nVerify integrity of a phase3-compiled kernel's machine code.");

PyMethodDef phase3_code_size = binding::function<code_size_sig, tarquel_core::phase3_code_size>(
    "phase3_code_size(kernel_id)\n--\n\nGet the code size of a phase3-compiled kernel.");

PyMethodDef phase3_dump_code = binding::function<dump_sig, tarquel_core::phase3_dump_code>(
    "phase3_dump_code(kernel_id, max_bytes=64)\n--\n\n"
    "Dump the first N bytes of a phase3-compiled kernel as hex string.");

PyMethodDef phase3_execute_arrays = binding::function<arrays_sig, tarquel_core::phase3_execute_arrays>(
    "phase3_execute_arrays(kernel_id, input_ptrs, output_ptr, n_elements, param_count)\n--\n\n"
    "Execute a phase3-compiled kernel over entire arrays, with the element loop\n"
    "inside the library instead of the interpreter:\n"
    "  for i in range(n_elements):\n"
    "      slots[j] = input_j[i] for each parameter j\n"
    "      execute\n"
    "      output[i] = result\n\n"
    "Parameters:\n"
    "  kernel_id: ID from phase3_compile\n"
    "  input_ptrs: list of usize pointers to contiguous f64 input arrays\n"
    "  output_ptr: usize pointer to contiguous f64 output array\n"
    "  n_elements: number of elements to process\n"
    "  param_count: how many of the first slots are function parameters");

PyMethodDef trace_jit_execute = binding::function<trace_sig, tarquel_core::trace_jit_execute>(
    "trace_jit_execute(trace_bytes, input_ptrs, output_ptr, n_elements, param_count)\n--\n\n"
    "Compile and execute a trace over arrays in one step (end-to-end JIT path).\n\n"
    "This function wires the entire JIT pipeline:\n"
    "  Python trace \u2192 serialize \u2192 phase3_jit compile \u2192 native x86-64 \u2192 execute loop\n\n"
    "Parameters:\n"
    "  trace_bytes: serialized instruction trace\n"
    "  input_ptrs: list of usize pointers to contiguous f64 input arrays\n"
    "  output_ptr: usize pointer to contiguous f64 output array\n"
    "  n_elements: number of elements to process\n"
    "  param_count: how many of the first slots are function parameters\n\n"
    "Returns: dict with kernel_id, exec_time_seconds, success");

}  // namespace records

}  // namespace tarquel_core
