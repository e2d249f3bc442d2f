// The fusion-boundary finder: which pattern a window gets (the test order
// decides between patterns that both hold), savings, and the confidence
// bonuses that the Python face cannot reach.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fusion_engine/fusion.hpp"
#include "fusion_engine/patterns.hpp"

namespace {

using namespace fusion_engine;
using P = FusionPattern;

// "name" or "name/rank" (dimensions of 4), fp32.
std::vector<FusionOp> window(std::initializer_list<std::string> specs) {
    std::vector<FusionOp> w;
    for (const std::string &s : specs) {
        const size_t slash = s.find('/');
        const size_t rank = slash == std::string::npos ? 2 : std::stoul(s.substr(slash + 1));
        w.push_back(make_fusion_op(s.substr(0, slash), std::vector<int64_t>(rank, 4), "fp32"));
    }
    return w;
}

TEST(FusionPatterns, FirstMatchingTestNamesTheWindow) {
    struct Case {
        std::vector<FusionOp> ops;
        std::optional<P> pattern;
    } cases[] = {
        // Ranks decide between BackwardPassChain and PersistentKernel.
        {window({"add", "add", "add", "add"}), P::BackwardPassChain},
        {window({"add/1", "add/2", "add/1", "add/2"}), P::PersistentKernel},
        {window({"add/1", "add/2", "add/2", "add/1"}), P::ElementwiseChain},
        {window({"matmul", "matmul", "matmul", "matmul"}), P::PersistentKernel},
        {window({"transpose", "reshape", "transpose", "reshape", "transpose", "reshape"}), P::PersistentKernel},
        {window({"add", "mul", "add"}), P::OptimizerStepFusion},
        {window({"add", "add", "add"}), P::BackwardPassChain},
        {window({"sub", "sub", "sub"}), P::ElementwiseChain},
        {window({"add/1", "add/2"}), P::ElementwiseChain},
        {window({"matmul", "relu", "transpose"}), P::MatMulBiasReLU},
        {window({"matmul", "add", "relu"}), P::MatMulBiasReLU},
        {window({"matmul", "add", "add"}), std::nullopt},
        {window({"batch_matmul", "mul", "add", "gelu"}), P::MatMulBiasReLU},
        {window({"matmul", "mul", "add", "mul"}), std::nullopt},
        {window({"matmul", "silu", "silu", "silu", "silu"}), std::nullopt},
        {window({"layernorm", "add", "matmul"}), P::NormResidualActivation},
        {window({"add", "rmsnorm"}), P::NormResidualActivation},
        {window({"matmul", "softmax", "div", "matmul"}), P::AttentionBlock},
        {window({"matmul", "mul", "div", "matmul"}), std::nullopt},
        {window({"softmax", "mul", "softmax"}), std::nullopt},
        {window({"all_reduce", "conv"}), P::CommunicationComputeOverlap},
        {window({"reshape", "all_gather"}), std::nullopt},
        {window({"all_gather", "all_reduce"}), std::nullopt},
        {window({"reduce", "relu", "exp", "broadcast"}), P::ReductionFusion},
        {window({"reduce", "reduce"}), std::nullopt},
        {window({"Add", "add"}), std::nullopt},
    };
    for (const Case &c : cases) {
        const std::optional<P> got = match_window(c.ops);
        EXPECT_EQ(got, c.pattern) << "window of " << c.ops.size() << " starting with code "
                                  << static_cast<int>(c.ops[0].op) << ": got "
                                  << (got ? pattern_name(*got) : "none");
    }
}

FusionOp sized(const char *name, int64_t elements) { return make_fusion_op(name, {elements}, "int8"); }

TEST(FusionPatterns, Savings) {
    struct Case {
        const char *what;
        std::vector<FusionOp> ops;
        int64_t savings;
    } cases[] = {
        {"norm and add only", {sized("layernorm", 3), sized("add", 5)}, 6},
        {"norm, add, activation", {sized("layernorm", 3), sized("add", 5), sized("relu", 7)}, 16},
        {"add first", {sized("add", 5), sized("rmsnorm", 3), sized("gelu", 7)}, 16},
        {"attention: first softmax", {sized("matmul", 3), sized("mul", 100), sized("softmax", 5), sized("softmax", 9),
                                      sized("matmul", 1)}, 16},
        {"collective not doubled", {sized("matmul", 3), sized("all_gather", 5)}, 5},
        {"all but last", {sized("add", 3), sized("mul", 5), sized("add", 100)}, 16},
        {"persistent: first",
         {sized("transpose", 3), sized("reshape", 5), sized("transpose", 3), sized("reshape", 5)}, 6},
    };
    for (const Case &c : cases) {
        const std::optional<P> p = match_window(c.ops);
        ASSERT_TRUE(p) << c.what;
        EXPECT_EQ(window_savings(*p, c.ops), c.savings) << c.what;
    }
}

TEST(FusionSearch, ConfidenceBonuses) {
    auto confidence = [](std::vector<FusionOp> ops) {
        const FusionDecision d = find_boundaries(ops);
        EXPECT_EQ(d.boundaries.size(), 1u);
        return d.boundaries.empty() ? -1.0 : d.boundaries[0].confidence;
    };
    auto op = [](const char *name, std::vector<int64_t> shape, const char *dtype = "fp32") {
        return make_fusion_op(name, std::move(shape), dtype);
    };
    // CommunicationComputeOverlap: base 0.6, +0.05 for unmarked operations.
    EXPECT_DOUBLE_EQ(confidence({op("all_reduce", {}), op("matmul", {8})}), 0.6 + 0.1 + 0.05 + 0.05);  // rank 0 ignored
    EXPECT_DOUBLE_EQ(confidence({op("all_reduce", {}), op("matmul", {})}), 0.6 + 0.05 + 0.05);          // no rank
    EXPECT_DOUBLE_EQ(confidence({op("all_reduce", {8}), op("matmul", {8}, "bf16")}), 0.6 + 0.1 + 0.05);  // dtypes
    EXPECT_DOUBLE_EQ(confidence({op("all_reduce", {262144}), op("matmul", {1})}), 0.6 + 0.1 + 0.05 + 0.05);
    EXPECT_DOUBLE_EQ(confidence({op("all_reduce", {262145}), op("matmul", {1})}),
                     0.6 + 0.1 + 0.05 + 0.05 + 0.05);  // more than 1 MiB
    std::vector<FusionOp> marked{op("all_reduce", {8}), op("matmul", {8})};
    marked[1].marked = true;
    EXPECT_DOUBLE_EQ(confidence(marked), 0.6 + 0.1 + 0.05);
}

TEST(FusionSearch, ScoreOrderAndTotals) {
    // Savings of 10 MiB give (0.5 + 1) x factor x confidence.
    std::vector<FusionOp> ops{make_fusion_op("all_reduce", {10 << 20}, "int8"), make_fusion_op("conv", {1}, "int8")};
    const FusionDecision d = find_boundaries(ops);
    ASSERT_EQ(d.boundaries.size(), 1u);
    EXPECT_DOUBLE_EQ(d.total_estimated_speedup, 1.5 * 1.0 * (0.6 + 0.1 + 0.05 + 0.05 + 0.05));
    EXPECT_EQ(d.total_hbm_traffic_reduction, 10 << 20);
    EXPECT_FALSE(d.requires_polyhedral_validation);
    EXPECT_TRUE(needs_polyhedral_validation(P::HorizontalElementwise));
    EXPECT_STREQ(pattern_name(P::HorizontalElementwise), "HorizontalElementwise");
}

}  // namespace
