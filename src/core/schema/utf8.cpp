#include "core/schema/utf8.h"

#include <cstring>

namespace runbelt::schema {

bool is_valid_utf8(std::span<const std::uint8_t> bytes) {
  const std::uint8_t* p = bytes.data();
  const std::uint8_t* const end = p + bytes.size();
  while (p < end) {
    // Text fields are mostly ASCII: take eight plain bytes at a time.
    if (end - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, 8);
      if ((word & 0x8080808080808080ull) == 0) {
        p += 8;
        continue;
      }
    }
    const std::uint8_t lead = *p;
    if (lead < 0x80) {
      ++p;
      continue;
    }
    // The second byte's range is what rules out overlongs (E0, F0),
    // surrogates (ED) and values past U+10FFFF (F4).
    int tail;
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      tail = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      tail = 2;
      if (lead == 0xE0) lo = 0xA0;
      if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      tail = 3;
      if (lead == 0xF0) lo = 0x90;
      if (lead == 0xF4) hi = 0x8F;
    } else {
      return false;  // continuation byte, C0/C1 overlong lead, or F5..FF
    }
    if (end - p <= tail) return false;
    if (p[1] < lo || p[1] > hi) return false;
    for (int k = 2; k <= tail; ++k) {
      if ((p[k] & 0xC0) != 0x80) return false;
    }
    p += tail + 1;
  }
  return true;
}

}  // namespace runbelt::schema
