// Conversions of execution results into what Python callers receive, shared
// by both module frames.
//
//  - An integer caller gets integer results as they are and float results
//    truncated toward zero (ValueError for NaN, OverflowError outside the
//    64-bit range); a float caller gets integer results converted to double.
//    No result kind turns into a plausible 0.
//  - An execution error (a zero divisor, code bound to another thread) is a
//    RuntimeError whose message holds the error's structural rendering.
#pragma once

#include <cstdint>
#include <string>

#include "types/types.hpp"

namespace result_convert {

int64_t as_int(const types::Value &v);
double as_float(const types::Value &v);

// The value as a JSON number: integers in decimal, floats in shortest
// round-trip notation without exponent (integral values without a fraction),
// NaN and infinities as NaN, Infinity, -Infinity; Bool as true or false.
std::string json_number(const types::Value &v);

// Throws RuntimeError "Execution failed: {rendering}".
[[noreturn]] void raise_execution_error(const types::RuntimeError &e);

}  // namespace result_convert
