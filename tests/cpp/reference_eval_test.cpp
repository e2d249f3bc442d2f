#include <gtest/gtest.h>

#include "support/reference_eval.hpp"
#include "support/trace_build.hpp"
#include "support/trace_gen.hpp"

namespace {
using namespace tqtest;
using namespace tqtest::ins;

TEST(ReferenceEval, Smoke) {
    std::vector<types::Instr> code = {li64(2, 5), bin(Op::Add, 2, 0, 2), ret(2)};
    uint64_t args[] = {7};
    auto r = reference_eval(code, args);
    ASSERT_EQ(r.status, EvalResult::Ok) << describe(r);
    EXPECT_EQ(r.value.tag, types::Value::Tag::I64);
    EXPECT_EQ(r.value.i64, 12);
}

}  // namespace
