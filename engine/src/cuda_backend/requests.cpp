// What the GPU faces of the Python modules accept by name, and what their
// execution requests answer: there is no device, so a request with work to
// do fails and one without work succeeds. No request reads or writes the
// memory behind the addresses it is given.
#include <string_view>

#include "cuda_backend/cuda_backend.hpp"

namespace cuda_backend {

namespace {

struct OpName {
    std::string_view name;
    uint8_t code;  // types::BinOpKind
};
constexpr OpName kElementwiseOps[] = {{"add", 0}, {"sub", 1}, {"mul", 2}, {"div", 3}, {"min", 18}, {"max", 19}};
constexpr OpName kReductionOps[] = {{"add", 0}, {"min", 18}, {"max", 19}};

template <std::size_t N>
std::optional<uint8_t> find(const OpName (&table)[N], std::string_view name) {
    for (const OpName &o : table)
        if (o.name == name) return o.code;
    return std::nullopt;
}

// Display text per error kind, in the order of CudaError::Kind; all but the
// first are followed by the payload.
constexpr std::string_view kErrorTexts[] = {
    "CUDA feature not enabled. Rebuild with --features cuda",
    "No CUDA GPU found: ",
    "CUDA driver error: ",
    "PTX compilation error: ",
    "Invalid parameter: ",
    "GPU out of memory: ",
    "Kernel execution error: ",
};
static_assert(std::size(kErrorTexts) == static_cast<std::size_t>(CudaError::Kind::KernelExecution) + 1);

}  // namespace

std::string CudaError::display() const {
    std::string text(kErrorTexts[static_cast<std::size_t>(kind)]);
    if (kind != Kind::FeatureDisabled) text += payload;
    return text;
}

std::optional<uint8_t> elementwise_op_code(std::string_view name) { return find(kElementwiseOps, name); }
std::optional<uint8_t> reduction_op_code(std::string_view name) { return find(kReductionOps, name); }

int64_t matmul_status(int64_t m, int64_t n) { return m == 0 || n == 0 ? 0 : -1; }

int64_t elementwise_status(int64_t n, std::string_view op) {
    if (n == 0) return 0;
    return elementwise_op_code(op) ? -1 : -2;
}

int64_t stencil_status(int64_t rows, int64_t cols) { return rows > 2 && cols > 2 ? -1 : 0; }

}  // namespace cuda_backend
