// Numbers of the engine's JSON texts: shortest round-trip and fixed decimals,
// both without exponent, non-finite values as Python's json writes them.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "types/json_number.hpp"

namespace {

using types::json_fixed;
using types::json_shortest;

TEST(JsonNumber, Shortest) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double x;
        const char *text;
    } cases[] = {
        {4.5, "4.5"}, {900.0, "900"}, {922.5, "922.5"}, {0.0, "0"}, {-0.0, "-0"}, {0.1 + 0.2, "0.30000000000000004"},
        {1e21, "1000000000000000000000"}, {1e-7, "0.0000001"}, {inf, "Infinity"}, {-inf, "-Infinity"},
        {std::nan(""), "NaN"},
        // The shortest digits, not the exact binary value 99999999999999991611392.
        {1e23, "100000000000000000000000"}, {-1.5e30, "-1500000000000000000000000000000"},
        {123456.789e3, "123456789"}, {1.25e-5, "0.0000125"}, {12.5, "12.5"}, {0.5, "0.5"},
    };
    for (const Case &c : cases) EXPECT_EQ(json_shortest(c.x), c.text);
    EXPECT_EQ(json_shortest(0.1f), "0.1");  // shortest for the float, not its double
    EXPECT_EQ(json_shortest(1e20f), "100000000000000000000");  // the float is 100000002004087734272
    EXPECT_EQ(json_shortest(std::numeric_limits<double>::max()).size(), 309u);
    EXPECT_EQ(json_shortest(std::numeric_limits<double>::denorm_min()).size(), 2u + 323u + 1u);
}

TEST(JsonNumber, FixedRoundsTheExactBinaryValue) {
    struct Case {
        double x;
        int decimals;
        const char *text;
    } cases[] = {
        {1.0, 3, "1.000"}, {1.1, 2, "1.10"}, {0.95, 2, "0.95"}, {1.005, 2, "1.00"},  // 1.00499999...
        {2.675, 2, "2.67"}, {0.0000061, 3, "0.000"}, {1e20, 1, "100000000000000000000.0"},
        {std::numeric_limits<double>::infinity(), 3, "Infinity"},
    };
    for (const Case &c : cases) EXPECT_EQ(json_fixed(c.x, c.decimals), c.text) << c.x;
}

}  // namespace
