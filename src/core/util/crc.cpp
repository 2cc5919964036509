#include "core/util/crc.h"

#include <array>

namespace runbelt {
namespace {

// Slicing-by-8: tables[k][x] is the register after byte x followed by k
// zero bytes, so eight input bytes fold into the register with eight
// independent lookups instead of a chain of eight dependent ones. The
// checksum covers every received byte, and byte at a time it was the
// largest single cost of a frame outside the cipher.
using Crc16Tables = std::array<std::array<std::uint16_t, 256>, 8>;

constexpr Crc16Tables make_crc16_tables() {
  Crc16Tables tables{};
  for (unsigned i = 0; i < 256; ++i) {
    std::uint16_t reg = static_cast<std::uint16_t>(i << 8);
    for (int bit = 0; bit < 8; ++bit) {
      reg = static_cast<std::uint16_t>((reg & 0x8000) ? (reg << 1) ^ 0x1021 : reg << 1);
    }
    tables[0][i] = reg;
  }
  for (std::size_t k = 1; k < 8; ++k) {
    for (unsigned i = 0; i < 256; ++i) {
      const std::uint16_t prev = tables[k - 1][i];
      tables[k][i] = static_cast<std::uint16_t>((prev << 8) ^ tables[0][prev >> 8]);
    }
  }
  return tables;
}

constexpr std::array<std::uint32_t, 256> make_crc32_table() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t reg = i << 24;
    for (int bit = 0; bit < 8; ++bit) reg = (reg & 0x80000000u) ? (reg << 1) ^ 0x04C11DB7u : reg << 1;
    table[i] = reg;
  }
  return table;
}

constexpr auto kCrc16Tables = make_crc16_tables();
constexpr auto& kCrc16Table = kCrc16Tables[0];
constexpr auto kCrc32Table = make_crc32_table();
static_assert(kCrc16Table[1] == 0x1021 && kCrc16Table[2] == 0x2042 && kCrc16Table[255] == 0x1EF0);
static_assert(kCrc32Table[1] == 0x04C11DB7u);

}  // namespace

std::uint16_t crc16(std::span<const std::uint8_t> bytes) {
  const auto& t = kCrc16Tables;
  std::uint32_t reg = 0;
  const std::uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
  for (; n >= 8; n -= 8, p += 8) {
    // The register's two bytes meet the first two input bytes.
    reg = t[7][(reg >> 8) ^ p[0]] ^ t[6][(reg & 0xFF) ^ p[1]] ^ t[5][p[2]] ^ t[4][p[3]] ^
          t[3][p[4]] ^ t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
  }
  for (; n > 0; --n, ++p) reg = ((reg << 8) & 0xFFFF) ^ kCrc16Table[(reg >> 8) ^ *p];
  return static_cast<std::uint16_t>(reg);
}

std::uint32_t crc32(std::span<const std::uint8_t> bytes) {
  std::uint32_t reg = 0xFFFFFFFFu;
  const std::size_t words = bytes.size() / 4;
  for (std::size_t w = 0; w < words; ++w) {
    const std::uint8_t* p = bytes.data() + 4 * w;
    reg ^= static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
    for (int i = 0; i < 4; ++i) reg = (reg << 8) ^ kCrc32Table[reg >> 24];
  }
  return reg;
}

}  // namespace runbelt
