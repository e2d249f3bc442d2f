// The tier4_plan body (see tier4_plan_call.hpp).
#include "frame_common/tier4_plan_call.hpp"

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "phase3_jit/tier4/tier4.hpp"

namespace tier4_plan_call {

std::string run(binding::Args &a) {
    auto items = a.get<std::vector<std::tuple<uint8_t, std::vector<int64_t>>>>(0);
    std::vector<phase3_jit::Tier4Op> ops;
    ops.reserve(items.size());
    for (auto &[opcode, operands] : items) ops.push_back({opcode, std::move(operands)});
    return phase3_jit::tier4_plan_json(ops);
}

}  // namespace tier4_plan_call
