// Numbers in the engine's JSON texts, written the way Python's json module
// reads them back: NaN and the infinities as NaN, Infinity and -Infinity, and
// never an exponent.
#pragma once

#include <string>

namespace types {

// The shortest digits that read back as the same value, in fixed notation:
// the digits, then zeros up to the decimal point where the value is that
// large ("900", "4.5", 1e23 as "100000000000000000000000", never the exact
// binary value's digits "99999999999999991611392"). An integral value has no
// decimal point. The float overload is shortest for the float, not for its
// widened double.
std::string json_shortest(double x);
std::string json_shortest(float x);

// Fixed notation with exactly `decimals` digits after the point, the exact
// binary value correctly rounded ("1.100" for 1.1 with 3 decimals).
std::string json_fixed(double x, int decimals);

}  // namespace types
