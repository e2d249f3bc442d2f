// Conversions of execution results (see result_convert.hpp).
#include "frame_common/result_convert.hpp"

#include <cmath>

#include "binding/binding.hpp"
#include "types/json_number.hpp"

namespace result_convert {

using Tag = types::Value::Tag;

namespace {

int64_t truncate_to_int(double d) {
    if (std::isnan(d)) throw binding::value_error("cannot convert float NaN result to integer");
    // -2^63 is the smallest double that fits; 2^63 is the first that does not.
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0))
        throw binding::overflow_error("float result out of range of a 64-bit integer");
    return static_cast<int64_t>(d);  // truncates toward zero
}

}  // namespace

int64_t as_int(const types::Value &v) {
    switch (v.tag) {
        case Tag::I64: return v.i64;
        case Tag::I32: return v.i32;
        case Tag::I16: return v.i16;
        case Tag::I8: return v.i8;
        case Tag::U64:
            if (v.u64 > static_cast<uint64_t>(INT64_MAX))
                throw binding::overflow_error("unsigned result out of range of a 64-bit integer");
            return static_cast<int64_t>(v.u64);
        case Tag::U32: return v.u32;
        case Tag::U16: return v.u16;
        case Tag::U8: return v.u8;
        case Tag::F64: return truncate_to_int(v.f64);
        case Tag::F32: return truncate_to_int(v.f32);
        case Tag::Bool: return v.b ? 1 : 0;
    }
    return v.i64;
}

double as_float(const types::Value &v) {
    switch (v.tag) {
        case Tag::F64: return v.f64;
        case Tag::F32: return v.f32;
        case Tag::U64: return static_cast<double>(v.u64);
        case Tag::Bool: return v.b ? 1.0 : 0.0;
        default: return static_cast<double>(as_int(v));
    }
}

std::string json_number(const types::Value &v) {
    switch (v.tag) {
        case Tag::F64: return types::json_shortest(v.f64);
        case Tag::F32: return types::json_shortest(v.f32);
        case Tag::U64: return std::to_string(v.u64);
        case Tag::Bool: return v.b ? "true" : "false";
        default: return std::to_string(as_int(v));
    }
}

void raise_execution_error(const types::RuntimeError &e) {
    throw binding::runtime_error("Execution failed: " + e.debug());
}

}  // namespace result_convert
