/*
 * Encodes bytes as standard padded base64 by appending to a caller's string: the output is sized
 * once up front, then written in place, three input bytes to four characters, with a padded tail
 * for the one or two bytes left over.
 */
#include "core/schema/base64.h"

namespace runbelt::schema {
namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}  // namespace

void append_base64(std::string& out, std::span<const std::uint8_t> bytes) {
  const std::size_t n = bytes.size();
  const std::size_t start = out.size();
  // Four characters per started group of three bytes: 4 bytes give 8 characters, 0 bytes give
  // none.
  out.resize(start + (n + 2) / 3 * 4);
  char* w = out.data() + start;
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const std::uint32_t v =
        (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    *w++ = kAlphabet[(v >> 18) & 63];
    *w++ = kAlphabet[(v >> 12) & 63];
    *w++ = kAlphabet[(v >> 6) & 63];
    *w++ = kAlphabet[v & 63];
  }
  // One leftover byte yields two characters and "==", two leftover bytes yield three characters
  // and "=".
  if (const std::size_t rest = n - i; rest != 0) {
    std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    if (rest == 2) v |= std::uint32_t{bytes[i + 1]} << 8;
    *w++ = kAlphabet[(v >> 18) & 63];
    *w++ = kAlphabet[(v >> 12) & 63];
    *w++ = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    *w++ = '=';
  }
}

}  // namespace runbelt::schema
