// Numbers in the engine's JSON texts, written the way Python's json module
// reads them back: NaN and the infinities as NaN, Infinity and -Infinity, and
// never an exponent.
#pragma once

#include <string>

namespace types {

// The shortest decimal that reads back as the same value, in fixed notation
// (an integral value without a decimal point: "900", "4.5"). The float
// overload is shortest for the float, not for its widened double.
std::string json_shortest(double x);
std::string json_shortest(float x);

// Fixed notation with exactly `decimals` digits after the point, the exact
// binary value correctly rounded ("1.100" for 1.1 with 3 decimals).
std::string json_fixed(double x, int decimals);

}  // namespace types
