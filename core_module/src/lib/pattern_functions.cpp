// Pattern kernels of _tarquel_core: jit_compile turns a named pattern into a
// registry kernel, jit_execute runs a registry kernel once on the first
// element of each of a list of Python arrays and writes the result back into
// the first array.
//
// jit_execute looks the kernel up first (an unknown id is refused before any
// Python callback), then makes every callback (each arrays[i].__getitem__(0)
// and its float conversion), runs the kernel and writes arrays[0][0]. The
// record is held, not the lock, from the lookup to the end of the run: a
// callback that clears the registry and compiles more cannot free or reuse
// the held code (a held record pins its code in the arena).
#include <span>
#include <string>
#include <vector>

#include "binding/binding.hpp"
#include "frame_common/host_queries.hpp"
#include "frame_common/result_convert.hpp"
#include "lib/core_compile.hpp"
#include "lib/core_functions.hpp"
#include "lib/core_registry.hpp"
#include "phase3_jit/patterns.hpp"
#include "phase3_jit/translate.hpp"

namespace tarquel_core {

namespace {

using binding::Args;
using binding::Dict;
using binding::Ref;
using phase3_jit::Pattern;

// ======================================================================
// jit_compile
// ======================================================================

constexpr binding::Signature jit_compile_sig{"jit_compile", {"pattern_type", "shape_info", "target"}, 2};
Dict jit_compile(Args &a) {
    const auto pattern_type = a.get<std::string>(0);
    const auto shape_info = a.get<Dict>(1);
    a.get<std::string>(2, "server");  // must be a str; every target compiles the same program

    Dict d = Dict::make();
    d.set("simd_level", host_queries::detect_isa_name());
    d.set("pattern", pattern_type);
    d.set("backend", "phase3_jit");
    const auto pattern = phase3_jit::find_pattern(pattern_type);
    if (!pattern) {
        d.set("success", false);
        d.set("error", "Unknown pattern type: " + pattern_type);
        return d;
    }

    types::BinOpKind op = types::BinOpKind::Add;
    switch (*pattern) {
    case Pattern::Fma: d.set("n_elements", shape_info.required<uint64_t>("n")); break;
    case Pattern::Matmul:
        for (const char *key : {"M", "N", "K"}) d.set(key, shape_info.required<uint64_t>(key));
        d.set("estimated_gflops", 0.0);
        break;
    case Pattern::Reduction:
    case Pattern::Elementwise: {
        const auto op_name = shape_info.required<std::string>("op");
        const auto n = shape_info.required<uint64_t>("n");
        const auto found = phase3_jit::pattern_op(*pattern, op_name);
        if (!found)
            throw binding::value_error(std::string("Unsupported ") + phase3_jit::pattern_name(*pattern) +
                                       " op: " + op_name);
        op = *found;
        d.set("n_elements", n);
        break;
    }
    }

    phase3_jit::PatternProgram program = phase3_jit::pattern_program(*pattern, op);
    types::CompiledFn fn = phase3_jit::compile_ops("jit_pattern_kernel", std::move(program.code));
    fn.param_count = program.param_count;
    auto translated = phase3_jit::translate(fn);
    if (!translated) throw binding::runtime_error("phase3_jit translate failed", translated.error().reason);
    set_kernel_entries(d, register_kernel(std::move(*translated), *pattern));
    d.set("param_count", program.param_count);
    d.set("success", true);
    return d;
}

// ======================================================================
// jit_execute
// ======================================================================

// obj.__getitem__(0) as a double. A type with an item slot (lists, numpy
// arrays) is indexed through it: the slot is what its __getitem__ calls, and
// far cheaper for numpy arrays. Any other object has its attribute
// __getitem__ looked up and called, so one without it raises AttributeError.
double first_element(PyObject *obj) {
    PySequenceMethods *sq = Py_TYPE(obj)->tp_as_sequence;
    Ref item;
    if (sq && sq->sq_item) {
        item = binding::check(PySequence_GetItem(obj, 0));
    } else {
        const Ref method = binding::check(PyObject_GetAttrString(obj, "__getitem__"));
        const Ref zero = binding::to_py(int64_t{0});
        item = binding::check(PyObject_CallOneArg(method.get(), zero.get()));
    }
    return binding::Convert<double>::from(item.get());
}

// obj.__setitem__(0, value), the same way.
void set_first_element(PyObject *obj, double value) {
    const Ref v = binding::to_py(value);
    PySequenceMethods *sq = Py_TYPE(obj)->tp_as_sequence;
    if (sq && sq->sq_ass_item) {
        if (PySequence_SetItem(obj, 0, v.get()) < 0) binding::throw_error_set();
        return;
    }
    const Ref method = binding::check(PyObject_GetAttrString(obj, "__setitem__"));
    const Ref zero = binding::to_py(int64_t{0});
    PyObject *call_args[] = {zero.get(), v.get()};
    (void)binding::check(PyObject_Vectorcall(method.get(), call_args, 2, nullptr));
}

// A trace kernel: slot i holds operand i's f64 bits; the result is converted
// by its kind (an integer result by value, never read as a double's bits).
types::Result<double, types::RuntimeError> run_trace_kernel(const phase3_jit::TranslatedFn &fn,
                                                            std::span<const double> operands) {
    std::vector<types::Value> values;
    values.reserve(operands.size());
    for (double x : operands) values.push_back(types::Value::make_f64(x));
    auto r = phase3_jit::execute(fn, values);
    if (!r) return types::err(std::move(r.error()));
    return result_convert::as_float(*r);
}

constexpr binding::Signature jit_execute_sig{"jit_execute", {"kernel_id", "arrays"}};
Ref jit_execute(Args &a) {
    const auto id = a.get<uint64_t>(0);
    const auto arrays = a.get<std::vector<Ref>>(1);
    // The id first; the copy holds the record until the run ends.
    const KernelEntry kernel = p3_kernels().with_shared(id, [](const KernelEntry &e) { return e; });
    if (arrays.empty()) throw binding::value_error("arrays is empty: the result is written to arrays[0]");

    std::vector<double> operands;
    operands.reserve(arrays.size());
    for (const Ref &obj : arrays) operands.push_back(first_element(obj.get()));

    if (kernel.pattern) {
        const size_t needed = phase3_jit::pattern_operand_count(*kernel.pattern);
        if (operands.size() < needed)
            throw binding::value_error("the " + std::string(phase3_jit::pattern_name(*kernel.pattern)) +
                                       " pattern reads " + std::to_string(needed) + " arrays, got " +
                                       std::to_string(operands.size()));
    }
    const auto result = kernel.pattern ? phase3_jit::run_pattern(*kernel.fn, *kernel.pattern, operands)
                                       : run_trace_kernel(*kernel.fn, operands);
    if (!result) result_convert::raise_execution_error(result.error());

    set_first_element(arrays[0].get(), *result);
    return arrays[0];
}

}  // namespace

// ======================================================================
// Records
// ======================================================================

namespace records {

PyMethodDef jit_compile = binding::function<jit_compile_sig, tarquel_core::jit_compile>(
    "jit_compile(pattern_type, shape_info, target=\"server\")\n--\n\n"
    "JIT-compile a computation pattern into native x86-64 machine code via phase3_jit.\n"
    "Returns a kernel_id that can be used with jit_execute().");

PyMethodDef jit_execute = binding::function<jit_execute_sig, tarquel_core::jit_execute>(
    "jit_execute(kernel_id, arrays)\n--\n\n"
    "Execute a JIT-compiled kernel with the given arrays via phase3_jit.\n"
    "Returns the result as a NumPy array.\n\n"
    "arrays: list of numpy arrays. For elementwise: [dst, a, b].\n"
    "For matmul: [C, A, B]. For FMA: [dst, a, b, c]. For reduction: [dst, src].\n"
    "All arrays must be contiguous float64.\n\n"
    "Note: This function extracts the first element from each array as f64,\n"
    "executes via phase3_jit, and writes the scalar result back to the first\n"
    "element of the output array. For full array processing, prefer\n"
    "phase3_compile + phase3_execute_int/phase3_execute_f64.");

}  // namespace records

}  // namespace tarquel_core
