// _tarquel_core.phase3_compile_ssa: a wire trace through the SSA road
// (phase3_jit::compile_trace_ssa) into the kernel registry.
#include <string>
#include <variant>
#include <vector>

#include "binding/binding.hpp"
#include "lib/core_compile.hpp"
#include "lib/core_functions.hpp"
#include "lib/core_serializer.hpp"
#include "phase3_jit/ssa/ssa_road.hpp"

namespace tarquel_core {

namespace {

constexpr binding::Signature compile_ssa_sig{"phase3_compile_ssa", {"trace_bytes", "param_count"}, 1};
binding::Dict phase3_compile_ssa(binding::Args &a) {
    const auto bytes = a.get<std::vector<uint8_t>>(0);
    const auto param_count = a.get<uint16_t>(1, uint16_t{0});
    auto read = deserialize_stream(bytes.data(), bytes.size());
    if (auto *text = std::get_if<std::string>(&read)) throw binding::value_error(*text);
    auto &instrs = std::get<std::vector<types::Instr>>(read);
    if (instrs.empty()) {
        binding::Dict d = binding::Dict::make();
        d.set("success", false);
        d.set("error", "No instructions provided");
        return d;
    }
    const uint64_t instr_count = instrs.size();
    auto fn = phase3_jit::compile_trace_ssa(std::move(instrs), param_count);
    if (!fn) throw binding::runtime_error("phase3_jit SSA compilation failed", std::move(fn.error().reason));
    return compile_dict(register_kernel(std::move(*fn)), param_count, instr_count, "phase3_jit_ssa");
}

}  // namespace

namespace records {

PyMethodDef phase3_compile_ssa = binding::function<compile_ssa_sig, tarquel_core::phase3_compile_ssa>(
    "phase3_compile_ssa(trace_bytes, param_count=0)\n--\n\n"
    "Compile an instruction trace via the SSA path of phase3_jit.\n"
    "This uses FlatIrFunction + translate_from_ir which applies\n"
    "parallel-move phi destruction, dominance-based register allocation,\n"
    "and SSA-aware register coalescing \u2014 producing higher-quality native code\n"
    "than the standard bytecode path.\n\n"
    "Returns a dict with kernel_id and metadata, same as phase3_compile.");

}  // namespace records

}  // namespace tarquel_core
