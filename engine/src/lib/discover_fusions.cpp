// tarquel_engine.discover_fusions: (name, shape, dtype) triples in, the fusion
// report's text out.
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "binding/binding.hpp"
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

}  // namespace engine_frame
