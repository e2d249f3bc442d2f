// Operation and element-type names, matched exactly and case-sensitively.
#include <array>
#include <string_view>

#include "fusion_engine/fusion.hpp"

namespace fusion_engine {

namespace {

using K = FusionOpKind;

struct OpName {
    std::string_view name;
    FusionOpKind op;
};
constexpr OpName kOpNames[] = {
    {"matmul", K::Matmul},       {"batch_matmul", K::BatchMatmul},
    {"add", K::Add},             {"mul", K::Mul},
    {"sub", K::Sub},             {"div", K::Div},
    {"relu", K::Relu},           {"gelu", K::Gelu},
    {"sigmoid", K::Sigmoid},     {"tanh", K::Tanh},
    {"silu", K::Silu},           {"layernorm", K::LayerNorm},
    {"rmsnorm", K::RmsNorm},     {"softmax", K::Softmax},
    {"transpose", K::Transpose}, {"reshape", K::Reshape},
    {"broadcast", K::Broadcast}, {"reduce", K::Reduce},
    {"reduce_sum", K::Reduce},   {"exp", K::Exp},
    {"sqrt", K::Sqrt},           {"reciprocal", K::Reciprocal},
    {"neg", K::Neg},             {"all_reduce", K::AllReduce},
    {"all_gather", K::AllGather},
};

struct DtypeName {
    std::string_view lower, upper;  // the only accepted spellings
    FusionDtype dtype;
    uint64_t element_bytes;
};
// Fp32 is the fallback for every other text, "fp32" included. Int4 counts a
// whole byte per element.
constexpr DtypeName kDtypes[] = {
    {"fp16", "FP16", FusionDtype::Fp16, 2}, {"bf16", "BF16", FusionDtype::Bf16, 2},
    {"fp8", "FP8", FusionDtype::Fp8, 1},    {"int8", "INT8", FusionDtype::Int8, 1},
    {"int4", "INT4", FusionDtype::Int4, 1},
};
constexpr uint64_t kFp32Bytes = 4;

}  // namespace

FusionOp make_fusion_op(std::string_view name, std::vector<int64_t> shape, std::string_view dtype) {
    FusionOp op;
    for (const OpName &n : kOpNames)
        if (n.name == name) op.op = n.op;
    uint64_t element_bytes = kFp32Bytes;
    for (const DtypeName &d : kDtypes)
        if (dtype == d.lower || dtype == d.upper) op.dtype = d.dtype, element_bytes = d.element_bytes;
    uint64_t elements = 1;  // unsigned: the product wraps instead of overflowing
    for (int64_t dim : shape) elements *= static_cast<uint64_t>(dim);
    op.bytes = static_cast<int64_t>(elements * element_bytes);
    op.shape = std::move(shape);
    return op;
}

}  // namespace fusion_engine
