// The Python classes of the baseline translator's face in tarquel_engine.
// Phase3CompiledKernel is also what the SSA road's compile returns.
#pragma once

#include <cstdint>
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

}  // namespace engine_frame
