// The kernel planner's face in tarquel_engine: discover_fusions ((name,
// shape, dtype) triples in, the fusion report's text out) and tier4_plan (the
// body both frames share, with this module's docstring).
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "binding/binding.hpp"
#include "frame_common/tier4_plan_call.hpp"
#include "fusion_engine/fusion.hpp"
#include "lib/engine_frame.hpp"

namespace engine_frame {

namespace {

constexpr binding::Signature discover_fusions_sig{"discover_fusions", {"ops"}};

std::string discover_fusions(binding::Args &a) {
    auto items = a.get<std::vector<std::tuple<std::string, std::vector<int64_t>, std::string>>>(0);
    std::vector<fusion_engine::FusionOp> ops;
    ops.reserve(items.size());
    for (auto &[name, shape, dtype] : items)
        ops.push_back(fusion_engine::make_fusion_op(name, std::move(shape), dtype));
    return fusion_engine::discover_fusions_json(ops);
}

}  // namespace

PyMethodDef discover_fusions_def = binding::function<discover_fusions_sig, discover_fusions>(
    "discover_fusions(ops)\n--\n\nDiscover fusion boundaries for a list of operations");

PyMethodDef tier4_plan_def = binding::function<tier4_plan_call::sig, tier4_plan_call::run>(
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
