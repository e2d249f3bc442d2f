// tarquel_engine.tier4_plan: (opcode, operands) pairs in, the tier-4 schedule's
// JSON text out.
#include "lib/tier4_plan.hpp"

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "binding/binding.hpp"
#include "lib/engine_frame.hpp"
#include "phase3_jit/tier4/tier4.hpp"

namespace engine_frame {

std::string tier4_plan(binding::Args &a) {
    auto items = a.get<std::vector<std::tuple<uint8_t, std::vector<int64_t>>>>(0);
    std::vector<phase3_jit::Tier4Op> ops;
    ops.reserve(items.size());
    for (auto &[opcode, operands] : items) ops.push_back({opcode, std::move(operands)});
    return phase3_jit::tier4_plan_json(ops);
}

PyMethodDef tier4_plan_def = binding::function<tier4_plan_sig, tier4_plan>(
    TQ_TIER4_PLAN_DOC_HEAD
    "\n"
    "\n"
    "The schedule is a JSON string containing:\n"
    "  - \"steps\": list of {node_id, tier, op_desc} execution steps\n"
    "  - \"fusion_applied\": whether fusion reduced the DAG\n"
    "  - \"fused_node_count\": number of nodes after fusion\n"
    "  - \"estimated_cost\": total estimated execution cost\n"
    "  - \"peak_memory_bytes\": estimated peak memory usage\n"
    "  - \"buffer_plan\": slot-to-buffer mapping and lifetime info");

}  // namespace engine_frame
