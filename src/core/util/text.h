// Small text helpers for log records and error renderings.
//
// format("a: {}, b: {}", x, y) replaces each "{}" in turn with the next
// argument; integers print in decimal, text as it is. The hex/dec list
// helpers write byte strings the way every record of this system shows them.
#pragma once

#include <charconv>
#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace runbelt::text {

inline void append(std::string& out, std::string_view s) { out.append(s); }
inline void append(std::string& out, const char* s) { out.append(s); }
inline void append(std::string& out, const std::string& s) { out.append(s); }
template <std::integral I>
void append(std::string& out, I value) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, r.ptr);
}

template <class... Args>
std::string format(std::string_view fmt, const Args&... args) {
  std::string out;
  out.reserve(fmt.size() + 16 * sizeof...(Args));
  auto next = [&](const auto& arg) {
    auto pos = fmt.find("{}");
    if (pos == std::string_view::npos) return;
    out.append(fmt.substr(0, pos));
    append(out, arg);
    fmt.remove_prefix(pos + 2);
  };
  (next(args), ...);
  out.append(fmt);
  return out;
}

// "[4b, 56, 00]": two-digit lower-case hexadecimal bytes.
std::string hex_list(std::span<const std::uint8_t> bytes);
// "[75, 86, 0]": decimal bytes.
std::string dec_list(std::span<const std::uint8_t> bytes);
// Lower-case hexadecimal without leading zeros ("13", "0").
std::string hex_lower(std::uint64_t value);
// Upper-case hexadecimal padded with zeros to `digits`.
std::string hex_upper(std::uint64_t value, int digits);

}  // namespace runbelt::text
