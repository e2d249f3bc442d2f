// The Python classes of the baseline translator's face in tarquel_engine.
// Phase3CompiledKernel is also what the SSA road's compile returns.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "binding/binding.hpp"
#include "phase3_jit/exec.hpp"

namespace engine_frame {

// A one-operation integer kernel built from an operator name.
struct Phase3JitKernel {
    phase3_jit::TranslatedFn fn;
    std::string op;
};

// A kernel compiled from a trace in the wire format.
struct Phase3CompiledKernel {
    phase3_jit::TranslatedFn fn;
    std::string name;
    uint64_t instr_count;  // instructions decoded from the trace
    uint16_t param_count;
};

// The instructions of a wire trace. ValueError "No instructions provided" for
// no bytes, "Failed to deserialize instruction at offset {}" for a record that
// cannot be read.
std::vector<types::Instr> decode_trace(const std::vector<uint8_t> &bytes);

// A new Python Phase3CompiledKernel.
binding::Ref make_compiled_kernel(Phase3CompiledKernel k);

// ---- Shared by the frame's kernel classes ----------------------------------------

std::vector<types::Value> int_values(const std::vector<int64_t> &args);

// The integer argument list `a[i]` as engine values. A list or tuple of a few
// plain ints converts straight into an inline array; anything else (longer or
// other sequences, int subclasses, objects with __index__, numbers outside 64
// bits) takes the general conversion, with its errors.
class IntArgValues {
public:
    IntArgValues(const binding::Args &a, size_t i) {
        if (fill_inline(a.raw(i))) return;
        heap_ = int_values(a.get<std::vector<int64_t>>(i));
        view_ = heap_;
    }
    IntArgValues(const IntArgValues &) = delete;
    IntArgValues &operator=(const IntArgValues &) = delete;
    std::span<const types::Value> values() const { return view_; }

private:
    static constexpr Py_ssize_t kInline = 8;

    bool fill_inline(PyObject *o) {
        if (!o || !(PyList_CheckExact(o) || PyTuple_CheckExact(o))) return false;
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(o);
        if (n > kInline) return false;
        PyObject **items = PySequence_Fast_ITEMS(o);
        for (Py_ssize_t k = 0; k < n; k++) {
            // Reading an exact int runs no Python code, so the items stay put.
            if (!PyLong_CheckExact(items[k])) return false;
            int overflow = 0;
            const long long v = PyLong_AsLongLongAndOverflow(items[k], &overflow);
            if (overflow || (v == -1 && PyErr_Occurred())) {
                PyErr_Clear();
                return false;
            }
            inline_[k] = types::Value::make_i64(v);
        }
        view_ = std::span<const types::Value>(inline_, static_cast<size_t>(n));
        return true;
    }

    types::Value inline_[kInline];
    std::vector<types::Value> heap_;
    std::span<const types::Value> view_;
};


// The run's value; an execution error raises RuntimeError.
types::Value run(const phase3_jit::TranslatedFn &fn, std::span<const types::Value> args);

// ValueError "iters must be at least 1" for 0.
void check_iters(uint64_t iters);

// The placed code bytes; RuntimeError "Cannot read the kernel's code: {error}"
// on a thread that cannot read them.
std::span<const uint8_t> code_of(const phase3_jit::TranslatedFn &fn);
// The bytes still hash to the hash taken when they were placed (true for no
// bytes).
bool intact(const phase3_jit::TranslatedFn &fn);
// The first 64 bytes as lowercase hex pairs joined by spaces; "empty" for none.
std::string dump(const phase3_jit::TranslatedFn &fn);

}  // namespace engine_frame
