#include <gtest/gtest.h>

#include <limits>

#include "phase3_jit/codegen/const_fold.hpp"

namespace {

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

struct FoldCase {
    uint8_t op;
    int64_t a, b;
    std::optional<int64_t> want;
};

TEST(ConstFold, Table) {
    const FoldCase cases[] = {
        {0, kMax, 1, kMin},           // add wraps
        {1, kMin, 1, kMax},           // sub wraps
        {2, kMax, 2, -2},             // mul wraps
        {3, kMin, -1, kMin},          // the one overflowing quotient
        {3, -7, 2, -3},               // truncates toward zero
        {3, 5, 0, std::nullopt},      // never folds a trap
        {4, 5, 0, std::nullopt},
        {4, -7, 2, -1},               // sign of the dividend
        {4, kMin, -1, 0},
        {5, 1, 1, std::nullopt},      // bitwise and shifts are left alone
        {9, -8, 1, std::nullopt},
        {12, -1, 0, 1},               // signed comparison
        {13, 2, 2, 1},
        {15, kMin, kMax, 0},
        {16, 2, 1, 1},                // logical and
        {16, 2, 0, 0},
        {17, 0, 0, 0},                // logical or
        {17, 0, -5, 1},
        {18, 1, 2, std::nullopt},
        {20, 1, 1, std::nullopt},
        {21, 1, 1, std::nullopt},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(phase3_jit::eval_binop_const(c.op, c.a, c.b), c.want)
            << "op " << int(c.op) << " a " << c.a << " b " << c.b;
    }
}

}  // namespace
