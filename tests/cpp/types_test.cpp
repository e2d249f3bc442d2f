#include <gtest/gtest.h>

#include "types/types.hpp"

TEST(Types, RuntimeErrorDebugRendering) {
    types::RuntimeError e;
    e.kind = types::RuntimeError::Kind::IndexOutOfBounds;
    e.index = 5;
    e.len = 4;
    EXPECT_EQ(e.debug(), "IndexOutOfBounds { index: 5, len: 4 }");
    e.kind = types::RuntimeError::Kind::TypeError;
    e.message = "bad \"x\"";
    EXPECT_EQ(e.debug(), "TypeError(\"bad \\\"x\\\"\")");
}
