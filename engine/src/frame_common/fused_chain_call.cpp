// The fused-chain functions' conversion body (see fused_chain_call.hpp).
#include "frame_common/fused_chain_call.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "frame_common/raw_address.hpp"
#include "x86_emitter/fused_chain.hpp"

namespace fused_chain_call {

namespace {

using x86_emitter::FusedReduce;
using x86_emitter::FusedStep;
using StepTuple = std::tuple<uint8_t, uint8_t, uint16_t, uint8_t, uint16_t>;

void refuse(const std::optional<std::string> &why) {
    if (why) throw binding::value_error(*why);
}

// What the call will touch, checked before anything runs. With n = 0 or no
// steps the chain touches nothing, and nothing is refused.
void check_buffers(const std::vector<FusedStep> &ops, const std::vector<uint64_t> &inputs, uint64_t n,
                   uint8_t reduce_op, uint64_t dst, uint64_t elem_size) {
    if (n == 0 || ops.empty()) return;
    const raw_address::Extent extent("n", n, elem_size);
    refuse(extent.size_refusal());
    const std::vector<bool> read = x86_emitter::fused_inputs_read(ops, inputs.size());
    for (size_t i = 0; i < inputs.size(); ++i)
        if (read[i]) refuse(extent.buffer_refusal("input_ptrs[" + std::to_string(i) + "]", inputs[i]));
    if (reduce_op == static_cast<uint8_t>(FusedReduce::Store)) refuse(extent.buffer_refusal("dst_ptr", dst));
}

template <class T>
double run(binding::Args &a) {
    const auto tuples = a.get<std::vector<StepTuple>>(0);
    auto inputs = a.get<std::vector<uint64_t>>(1);
    auto constants = a.get<std::vector<T>>(2);
    const auto n = a.get<uint64_t>(3);
    const auto reduce_op = a.get<uint8_t>(4);
    const auto dst = a.get<uint64_t>(5);

    std::vector<FusedStep> ops;
    ops.reserve(tuples.size());
    for (const auto &[op, lhs_src, lhs_idx, rhs_src, rhs_idx] : tuples)
        ops.push_back({op, lhs_src, lhs_idx, rhs_src, rhs_idx});
    check_buffers(ops, inputs, n, reduce_op, dst, sizeof(T));
    if constexpr (sizeof(T) == 4)
        return x86_emitter::simd_fused_elementwise_f32(std::move(ops), std::move(inputs), std::move(constants), n,
                                                       reduce_op, dst);
    else
        return x86_emitter::simd_fused_elementwise_f64(std::move(ops), std::move(inputs), std::move(constants), n,
                                                       reduce_op, dst);
}

}  // namespace

double run_f32(binding::Args &a) { return run<float>(a); }
double run_f64(binding::Args &a) { return run<double>(a); }

}  // namespace fused_chain_call
