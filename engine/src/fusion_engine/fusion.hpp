// The fusion-boundary finder: which runs of consecutive tensor operations
// should become one kernel.
//
//   operations ─▶ windows of 2..8 ─▶ first matching pattern ─▶ savings, factor,
//   confidence ─▶ score ─▶ greedy non-overlapping choice ─▶ totals ─▶ report text
//
// It compiles and runs nothing, keeps nothing between calls and has no
// failure: unknown names and element types only match fewer patterns.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace fusion_engine {

// Element types; any text but the listed exact spellings is Fp32.
enum class FusionDtype : uint8_t { Fp32 = 0, Fp16 = 1, Bf16 = 2, Fp8 = 3, Int8 = 4, Int4 = 5 };

// Operation codes, grouped in tens by class (matmul, binary, activation,
// norm, softmax, layout, reduce, unary, collective).
enum class FusionOpKind : uint8_t {
    Matmul = 0, BatchMatmul = 1,
    Add = 10, Mul = 11, Sub = 12, Div = 13,
    Relu = 20, Gelu = 21, Sigmoid = 22, Tanh = 23, Silu = 24,
    LayerNorm = 30, RmsNorm = 31,
    Softmax = 40,
    Transpose = 50, Reshape = 51, Broadcast = 52,
    Reduce = 60,
    Exp = 70, Sqrt = 71, Reciprocal = 72, Neg = 73,
    AllReduce = 80, AllGather = 81,
    Unknown = 255,
};

enum class FusionPattern : uint8_t {
    MatMulBiasReLU = 0,
    AttentionBlock = 1,
    NormResidualActivation = 2,
    OptimizerStepFusion = 3,
    BackwardPassChain = 4,
    CommunicationComputeOverlap = 5,
    PersistentKernel = 6,
    ElementwiseChain = 7,
    ReductionFusion = 8,
    HorizontalElementwise = 9,  // no window yields it
};

const char *pattern_name(FusionPattern p);
bool needs_polyhedral_validation(FusionPattern p);

struct FusionOp {
    std::vector<int64_t> shape;  // its length is the rank
    // Elements (1 for an empty shape) times the element size, wrapping on
    // 64-bit overflow; a negative dimension gives a negative size.
    int64_t bytes = 0;
    bool marked = false;  // lowers confidence; false for operations from Python
    FusionDtype dtype = FusionDtype::Fp32;
    FusionOpKind op = FusionOpKind::Unknown;
};

// An operation from its name and dtype text (exact, case-sensitive).
FusionOp make_fusion_op(std::string_view name, std::vector<int64_t> shape, std::string_view dtype);

struct FusionBoundary {
    std::vector<uint64_t> op_indices;  // consecutive, ascending
    int64_t memory_traffic_savings_bytes = 0;  // never negative
    double compute_savings_factor = 1.0;
    double confidence = 0.0;  // in [0, 1]
    FusionPattern pattern = FusionPattern::ElementwiseChain;
};

struct FusionDecision {
    std::vector<FusionBoundary> boundaries;  // chosen, highest score first
    double total_estimated_speedup = 1.0;    // product of the chosen scores
    int64_t total_hbm_traffic_reduction = 0; // wrapping sum of their savings
    bool requires_polyhedral_validation = false;
};

FusionDecision find_boundaries(std::span<const FusionOp> ops);

// The report: line-based JSON with a final newline; the speedup with three
// decimals (Infinity once the product overflows), factor and confidence with
// two.
std::string fusion_report_json(const FusionDecision &decision);

// The text of tarquel_engine.discover_fusions.
std::string discover_fusions_json(std::span<const FusionOp> ops);

}  // namespace fusion_engine
