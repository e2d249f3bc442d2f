#include "types/json_number.hpp"

#include <charconv>
#include <cmath>
#include <system_error>

namespace types {

namespace {

// Fixed notation of the largest double has 309 digits before the point; the
// shortest form of the smallest subnormal has 326 characters after "0.", and
// a requested precision is capped at kMaxDecimals.
constexpr int kMaxDecimals = 400;
constexpr size_t kFixedChars = 1 + 309 + 1 + kMaxDecimals;

const char *non_finite(double x) {
    if (std::isnan(x)) return "NaN";
    if (std::isinf(x)) return x > 0 ? "Infinity" : "-Infinity";
    return nullptr;
}

template <class F, class... Precision>
std::string fixed_text(F x, Precision... precision) {
    if (const char *t = non_finite(x)) return t;
    char buf[kFixedChars];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, precision...);
    if (ec != std::errc{}) return "NaN";  // cannot happen with this buffer
    return std::string(buf, end);
}

}  // namespace

std::string json_shortest(double x) { return fixed_text(x); }
std::string json_shortest(float x) { return fixed_text(x); }

std::string json_fixed(double x, int decimals) {
    if (decimals < 0) decimals = 0;
    if (decimals > kMaxDecimals) decimals = kMaxDecimals;
    return fixed_text(x, decimals);
}

}  // namespace types
