/*
 * Renders byte strings as bracketed hex or decimal lists and integers as hexadecimal text, using
 * fixed digit strings and std::to_chars.
 */
#include "core/util/text.h"

namespace runbelt::text {
namespace {
constexpr char kLower[] = "0123456789abcdef";
constexpr char kUpper[] = "0123456789ABCDEF";
}  // namespace

std::string hex_list(std::span<const std::uint8_t> bytes) {
  std::string out;
  // Two brackets plus at most four characters per byte (two digits and the ", " separator), so the
  // loop never reallocates.
  out.reserve(2 + bytes.size() * 4);
  out.push_back('[');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out.append(", ");
    out.push_back(kLower[bytes[i] >> 4]);
    out.push_back(kLower[bytes[i] & 0xF]);
  }
  out.push_back(']');
  return out;
}

std::string dec_list(std::span<const std::uint8_t> bytes) {
  std::string out;
  // Up to three decimal digits per byte plus the separator; five per byte leaves one spare.
  out.reserve(2 + bytes.size() * 5);
  out.push_back('[');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out.append(", ");
    append(out, static_cast<unsigned>(bytes[i]));
  }
  out.push_back(']');
  return out;
}

std::string hex_lower(std::uint64_t value) {
  // Sixteen digits hold any 64-bit value in hexadecimal, and to_chars writes "0" for zero, so the
  // result is never empty.
  char buf[17];
  auto r = std::to_chars(buf, buf + sizeof buf, value, 16);
  return std::string(buf, r.ptr);
}

std::string hex_upper(std::uint64_t value, int digits) {
  std::string out(static_cast<std::size_t>(digits), '0');
  // Fills from the rightmost digit and stops once the value runs out, so the unfilled digits stay
  // '0': hex_upper(0x1A, 4) gives "001A". Digits beyond `digits` are dropped, so
  // hex_upper(0x12345, 4) gives "2345".
  for (int i = digits - 1; i >= 0 && value; --i, value >>= 4) out[static_cast<std::size_t>(i)] = kUpper[value & 0xF];
  return out;
}

}  // namespace runbelt::text
