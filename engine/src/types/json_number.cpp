#include "types/json_number.hpp"

#include <charconv>
#include <cmath>
#include <string_view>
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

// The shortest round-trip digits come from the scientific form
// "[-]d[.ddd]e±XX"; the decimal point then goes after exponent + 1 digits,
// with zeros added on whichever side runs out of digits.
template <class F>
std::string shortest_text(F x) {
    if (const char *t = non_finite(x)) return t;
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    if (ec != std::errc{}) return "NaN";  // cannot happen with this buffer
    std::string_view s(buf, static_cast<size_t>(end - buf));
    std::string out;
    if (s.front() == '-') {
        out += '-';
        s.remove_prefix(1);
    }
    const size_t e = s.find('e');
    std::string digits(1, s[0]);
    if (e > 1) digits.append(s.substr(2, e - 2));  // after "d."
    int exponent = 0;
    std::from_chars(s.data() + e + 2, s.data() + s.size(), exponent);
    if (s[e + 1] == '-') exponent = -exponent;
    const long point = long{exponent} + 1;  // digits before the decimal point
    const auto count = static_cast<long>(digits.size());
    if (point <= 0)
        out += "0." + std::string(static_cast<size_t>(-point), '0') + digits;
    else if (point >= count)
        out += digits + std::string(static_cast<size_t>(point - count), '0');
    else
        out += digits.substr(0, static_cast<size_t>(point)) + "." + digits.substr(static_cast<size_t>(point));
    return out;
}

}  // namespace

std::string json_shortest(double x) { return shortest_text(x); }
std::string json_shortest(float x) { return shortest_text(x); }

std::string json_fixed(double x, int decimals) {
    if (decimals < 0) decimals = 0;
    if (decimals > kMaxDecimals) decimals = kMaxDecimals;
    return fixed_text(x, decimals);
}

}  // namespace types
