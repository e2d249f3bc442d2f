// PTX generator: what the Python faces cannot reach (operation codes outside
// their name tables, the error kinds they never produce, the stencil's launch
// configuration) and the refusals as typed failures.
#include <gtest/gtest.h>

#include <string>

#include "cuda_backend/cuda_backend.hpp"

namespace {

using cuda_backend::CudaError;
using cuda_backend::PtxGenerator;

const PtxGenerator kGen = PtxGenerator::create("sm_80");

bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

TEST(PtxGenerator, OperationCodesOutsideTheTablesAdd) {
    struct Case {
        uint8_t code;
        const char *elementwise;  // the instruction line
        const char *reduction;    // the fold and its identity
        const char *identity;
    } cases[] = {
        {0, "add.f32 %f_result", "add.f32 %f_val", "0.0"},
        {1, "sub.f32 %f_result", "add.f32 %f_val", "0.0"},
        {2, "mul.f32 %f_result", "add.f32 %f_val", "0.0"},
        {3, "div.rn.f32 %f_result", "add.f32 %f_val", "0.0"},
        {7, "add.f32 %f_result", "add.f32 %f_val", "0.0"},
        {17, "add.f32 %f_result", "add.f32 %f_val", "0.0"},
        {18, "min.f32 %f_result", "min.f32 %f_val", "0f7F800000"},
        {19, "max.f32 %f_result", "max.f32 %f_val", "0fFF800000"},
        {255, "add.f32 %f_result", "add.f32 %f_val", "0.0"},
    };
    for (const Case &c : cases) {
        auto e = kGen.gen_elementwise(c.code, 10);
        ASSERT_TRUE(e.ok());
        EXPECT_TRUE(contains(e->ptx_source, std::string("\n    ") + c.elementwise + ", %f_a, %f_b;\n")) << int(c.code);
        auto r = kGen.gen_reduction(c.code, 10);
        ASSERT_TRUE(r.ok());
        EXPECT_TRUE(contains(r->ptx_source, std::string(c.reduction) + ", %f_val, %f_other;")) << int(c.code);
        EXPECT_TRUE(contains(r->ptx_source, std::string("mov.f32 %f_val, ") + c.identity + ";")) << int(c.code);
    }
}

TEST(PtxGenerator, ErrorTexts) {
    using K = CudaError::Kind;
    struct Case {
        K kind;
        const char *want;
    } cases[] = {
        {K::FeatureDisabled, "CUDA feature not enabled. Rebuild with --features cuda"},
        {K::NoDevice, "No CUDA GPU found: x"},
        {K::Driver, "CUDA driver error: x"},
        {K::PtxCompile, "PTX compilation error: x"},
        {K::InvalidParameter, "Invalid parameter: x"},
        {K::OutOfMemory, "GPU out of memory: x"},
        {K::KernelExecution, "Kernel execution error: x"},
    };
    for (const Case &c : cases) EXPECT_EQ((CudaError{c.kind, "x"}.display()), c.want);
}

TEST(PtxGenerator, StencilLaunch) {
    struct Case {
        uint64_t rows, cols;
        std::array<uint32_t, 3> grid;
        double gflops;
    } cases[] = {
        {1024, 1024, {64, 64, 1}, 1022.0 * (1022.0 * 5.0) / 1e9},
        {3, 3, {1, 1, 1}, 5.0 / 1e9},
        {17, 33, {2, 1, 1}, 31.0 * (15.0 * 5.0) / 1e9},
        {2, 2, {0, 0, 1}, 0.0},
        {1, 100, {7, 0, 1}, 0.0},  // no interior: no estimate rather than a wrapped one
        {100, 0, {0, 7, 1}, 0.0},
    };
    for (const Case &c : cases) {
        auto k = kGen.gen_stencil(c.rows, c.cols);
        ASSERT_TRUE(k.ok()) << c.rows << "x" << c.cols;
        EXPECT_EQ(k->kernel_name, "tarquel_stencil5");
        EXPECT_EQ(k->grid_dims, c.grid) << c.rows << "x" << c.cols;
        EXPECT_EQ(k->block_dims, (std::array<uint32_t, 3>{16, 16, 1}));
        EXPECT_EQ(k->shared_mem_bytes, 0u);
        EXPECT_EQ(k->estimated_gflops, c.gflops) << c.rows << "x" << c.cols;
        EXPECT_EQ(k->ptx_size, k->ptx_source.size());
    }
}

TEST(PtxGenerator, RefusalsAreInvalidParameters) {
    const uint64_t big = uint64_t(1) << 32;
    cuda_backend::KernelResult refused[] = {
        kGen.gen_matmul(8, 8, 8, 0, 32, 8),
        kGen.gen_matmul(8, 8, 8, 32, big, 8),
        kGen.gen_matmul(8, 8, 8, 32, 32, 0),
        kGen.gen_matmul(8, 8, 8, 128, 128, 49),
        kGen.gen_matmul(UINT64_MAX, 8, 8, 32, 32, 8),
        kGen.gen_elementwise(0, big),
        kGen.gen_fma(UINT64_MAX),
        kGen.gen_reduction(18, big),
        kGen.gen_stencil(3, UINT64_MAX),
    };
    for (const auto &r : refused) {
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind, CudaError::Kind::InvalidParameter);
        EXPECT_TRUE(r.error().display().starts_with("Invalid parameter: ")) << r.error().display();
    }
    // Nothing to do: the recorded grid stands, whatever the sizes.
    auto idle = kGen.gen_matmul(0, UINT64_MAX, 8, 32, 32, 8);
    ASSERT_TRUE(idle.ok());
    EXPECT_EQ(idle->grid_dims, (std::array<uint32_t, 3>{0, 0, 1}));
    EXPECT_TRUE(kGen.gen_matmul(8, 8, 8, 128, 128, 48).ok());  // exactly 48 KiB of tiles
}

TEST(PtxGenerator, ExecutionRequestsWithoutADevice) {
    EXPECT_EQ(cuda_backend::matmul_status(0, 5), 0);
    EXPECT_EQ(cuda_backend::matmul_status(5, 5), -1);
    EXPECT_EQ(cuda_backend::elementwise_status(0, "pow"), 0);
    EXPECT_EQ(cuda_backend::elementwise_status(1, "div"), -1);
    EXPECT_EQ(cuda_backend::elementwise_status(1, "pow"), -2);
    EXPECT_EQ(cuda_backend::stencil_status(3, 3), -1);
    EXPECT_EQ(cuda_backend::stencil_status(3, 2), 0);
    EXPECT_EQ(cuda_backend::reduction_op_code("max"), 19);
    EXPECT_FALSE(cuda_backend::reduction_op_code("sub"));
    EXPECT_EQ(cuda_backend::elementwise_op_code("sub"), 1);
}

}  // namespace
