/*
 * Turns a finite float into the decimal form used by JSON and debug text. std::to_chars gives the
 * shortest round-trip digits in scientific notation; these are split into sign, digit string and
 * exponent, and then laid out by one of four cases chosen from p = exponent + 1.
 */
#include "core/schema/float_form.h"

#include <charconv>
#include <cstring>

namespace runbelt::schema {
namespace {

char* fill(char* w, char c, int count) {
  for (int i = 0; i < count; ++i) *w++ = c;
  return w;
}

char* copy(char* w, const char* src, int count) {
  std::memcpy(w, src, static_cast<std::size_t>(count));
  return w + count;
}

}  // namespace

char* write_float_form(char* w, float value) {
  // Shortest round-trip digits in scientific notation: "-1.234e+07", "5e-08".
  char sci[32];
  const auto res = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
  const char* s = sci;
  if (*s == '-') {
    *w++ = '-';
    ++s;
  }
  char digits[16];
  int n = 0;
  // The digit string drops the decimal point; a shortest round-trip float has at most nine
  // significant digits, so sixteen places are enough.
  for (; *s != 'e'; ++s) {
    if (*s != '.') digits[n++] = *s;
  }
  ++s;
  const bool negative_exponent = *s == '-';
  ++s;  // the sign is always there
  int exponent = 0;
  for (; s < res.ptr; ++s) exponent = exponent * 10 + (*s - '0');
  if (negative_exponent) exponent = -exponent;
  const int p = exponent + 1;  // value = 0.d1...dn x 10^p

  // Example: for 1.0 the digits are "1" with exponent 0, so p = 1 and n = 1, which gives "1" and
  // then ".0".
  if (n <= p && p <= 13) {
    w = copy(w, digits, n);
    w = fill(w, '0', p - n);
    w = copy(w, ".0", 2);
  } else if (0 < p && p < n) {
    w = copy(w, digits, p);
    *w++ = '.';
    w = copy(w, digits + p, n - p);
  } else if (-6 < p && p <= 0) {
    w = copy(w, "0.", 2);
    w = fill(w, '0', -p);
    w = copy(w, digits, n);
  } else {
    *w++ = digits[0];
    if (n > 1) {
      *w++ = '.';
      w = copy(w, digits + 1, n - 1);
    }
    *w++ = 'e';
    // Example: for 1e20, n = 1 and p = 21, which is above 13, so p - 1 brings back the exponent
    // and the output is "1e20".
    w = std::to_chars(w, w + 8, p - 1).ptr;
  }
  return w;
}

void append_float_form(std::string& out, float value) {
  char buf[kFloatFormMax];
  out.append(buf, write_float_form(buf, value));
}

}  // namespace runbelt::schema
