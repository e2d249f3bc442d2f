// tarquel_engine.phase3_compile_ssa: a wire trace through the SSA road
// (phase3_jit::compile_trace_ssa), returned as a Phase3CompiledKernel.
#include <optional>
#include <vector>

#include "lib/engine_frame.hpp"
#include "lib/phase3_api.hpp"
#include "phase3_jit/ssa/ssa_road.hpp"

namespace engine_frame {

namespace {

constexpr binding::Signature compile_ssa_sig{"phase3_compile_ssa", {"serialized_instrs", "param_count"}, 1};
binding::Ref phase3_compile_ssa(binding::Args &a) {
    std::vector<uint8_t> bytes = a.get<std::vector<uint8_t>>(0);
    const uint16_t param_count = a.get<std::optional<uint16_t>>(1).value_or(0);
    std::vector<types::Instr> instrs = decode_trace(bytes);
    const uint64_t count = instrs.size();
    auto fn = phase3_jit::compile_trace_ssa(std::move(instrs), param_count);
    if (!fn) throw binding::runtime_error("Failed to compile via SSA path", std::move(fn.error().reason));
    return make_compiled_kernel(Phase3CompiledKernel{std::move(*fn), "phase3_ssa_kernel", count, param_count});
}

}  // namespace

PyMethodDef phase3_compile_ssa_def = binding::function<compile_ssa_sig, phase3_compile_ssa>(
    "phase3_compile_ssa(serialized_instrs, param_count=None)\n--\n\n"
    "Compile instructions via the SSA path of the phase3 JIT.\n"
    "This uses FlatIrFunction + translate_from_ir which applies\n"
    "parallel-move phi destruction and SSA-aware register allocation.");

}  // namespace engine_frame
