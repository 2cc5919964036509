// The decimal form of single-precision values in JSON and debug text.
//
// The digits are the shortest that read back to the same float (the value is
// never widened to double first). With value 0.d1...dn x 10^p they are
// placed as:
//   n <= p <= 13   digits, p - n zeros, ".0"          1.0, 123456790.0
//   0 < p < n      point after the p-th digit        12.34
//   -6 < p <= 0    "0.", -p zeros, digits            0.000001
//   otherwise      d1[.d2...dn]e(p-1)               1e-7, 1e20, 3.4028235e38
// with "-" in front of negative values, negative zero included ("-0.0").
#pragma once

#include <cstddef>
#include <string>

namespace runbelt::schema {

// Longest decimal form: sign, "0.", five zeros and nine digits.
inline constexpr std::size_t kFloatFormMax = 24;

// Writes the decimal form of a finite `value` at `dst`, which has room for
// kFloatFormMax characters, and returns the end. Non-finite values are the
// caller's business (JSON writes null, debug text NaN/inf).
char* write_float_form(char* dst, float value);

// Appends the decimal form of a finite `value` to `out`.
void append_float_form(std::string& out, float value);

}  // namespace runbelt::schema
