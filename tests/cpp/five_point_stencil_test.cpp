// The five-point stencil: every row loop (scalar and AVX2, plain and
// unrolled) against the formula computed here, bit for bit, over grids that
// end at guard pages, with widths around every vector and unroll boundary
// and special values (NaN, infinities, subnormals, signed zeros); the whole
// grid on the worker pool; grids without an interior point touch nothing.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "phase3_jit/codegen/cpu_features.hpp"
#include "support/guarded.hpp"
#include "x86_emitter/stencil.hpp"

namespace {

using tqtest::Guarded;
using x86_emitter::StencilLoop;

// Random values with a sprinkling of special ones.
void fill(float *p, size_t count, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> value(-100.0f, 100.0f);
    const float specials[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::denorm_min(),
                              -0.0f, 0.0f, 1e38f};
    for (size_t i = 0; i < count; ++i) p[i] = rng() % 50 == 0 ? specials[rng() % 7] : value(rng);
}

// dst[i][j] computed here: the four additions in order, then the product
// with the f32 nearest 0.2 (built without contraction).
std::vector<uint32_t> expected(const float *src, uint64_t rows, uint64_t cols) {
    std::vector<uint32_t> out;
    const float factor = 0.2f;
    EXPECT_EQ(std::bit_cast<uint32_t>(factor), x86_emitter::kStencilFactorBits);
    for (uint64_t i = 1; i + 1 < rows; ++i)
        for (uint64_t j = 1; j + 1 < cols; ++j) {
            float sum = src[(i - 1) * cols + j] + src[i * cols + j];
            sum = sum + src[(i + 1) * cols + j];
            sum = sum + src[i * cols + j - 1];
            sum = sum + src[i * cols + j + 1];
            out.push_back(std::bit_cast<uint32_t>(sum * factor));
        }
    return out;
}

std::vector<uint32_t> bits(const float *p, size_t count) {
    std::vector<uint32_t> out(count);
    for (size_t i = 0; i < count; ++i) out[i] = std::bit_cast<uint32_t>(p[i]);
    return out;
}

bool host_avx2() { return phase3_jit::RUNTIME_FEATURES->avx2; }

TEST(FivePointStencil, EveryRowLoopGivesTheFormulasBits) {
    // Widths (cols - 2) across 1..8 (scalar only), vector boundaries, the
    // broadcast last step, and the unrolled step (39 and more).
    for (uint64_t cols = 3; cols <= 90; ++cols) {
        Guarded src(3 * cols * sizeof(float)), dst((cols - 2) * sizeof(float));
        fill(src.as<float>(), 3 * cols, static_cast<uint32_t>(cols));
        const auto want = expected(src.as<float>(), 3, cols);
        for (const bool avx2 : {false, true}) {
            if (avx2 && !host_avx2()) continue;
            for (const StencilLoop loop : {StencilLoop::Plain, StencilLoop::Unrolled}) {
                std::fill_n(dst.as<float>(), cols - 2, -1.0f);
                if (avx2)
                    x86_emitter::stencil_row_avx2(src.as<float>(), dst.as<float>(), cols, loop);
                else
                    x86_emitter::stencil_row_scalar(src.as<float>(), dst.as<float>(), cols, loop);
                EXPECT_EQ(bits(dst.as<float>(), cols - 2), want)
                    << "cols " << cols << (avx2 ? " avx2" : " scalar")
                    << (loop == StencilLoop::Plain ? " plain" : " unrolled");
                EXPECT_TRUE(dst.canary_intact()) << cols;
            }
        }
    }
}

TEST(FivePointStencil, WholeGridsOnThePool) {
    const struct {
        uint64_t rows, cols;
    } grids[] = {{3, 3}, {3, 200}, {200, 3}, {17, 41}, {130, 129}, {257, 1000}};
    for (const auto &g : grids) {
        Guarded src(g.rows * g.cols * sizeof(float)), dst((g.rows - 2) * (g.cols - 2) * sizeof(float));
        fill(src.as<float>(), g.rows * g.cols, static_cast<uint32_t>(g.rows * 7 + g.cols));
        const auto want = expected(src.as<float>(), g.rows, g.cols);
        for (const auto stencil : {x86_emitter::stencil_compute, x86_emitter::stencil_compute_unrolled}) {
            std::fill_n(dst.as<float>(), want.size(), -1.0f);
            stencil(src.as<float>(), dst.as<float>(), g.rows, g.cols);
            EXPECT_EQ(bits(dst.as<float>(), want.size()), want) << g.rows << " x " << g.cols;
            EXPECT_TRUE(dst.canary_intact());
        }
    }
}

TEST(FivePointStencil, NoInteriorPointTouchesNothing) {
    // Null buffers: any access would fault.
    for (const auto &[rows, cols] : {std::pair<uint64_t, uint64_t>{2, 100}, {100, 2}, {0, 0}, {1, 1}, {3, 2}}) {
        x86_emitter::stencil_compute(nullptr, nullptr, rows, cols);
        x86_emitter::stencil_compute_unrolled(nullptr, nullptr, rows, cols);
    }
}

}  // namespace
