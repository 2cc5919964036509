#include "core/util/crc.h"

#include <array>

namespace runbelt {
namespace {

constexpr std::array<std::uint16_t, 256> make_crc16_table() {
  std::array<std::uint16_t, 256> table{};
  for (unsigned i = 0; i < 256; ++i) {
    std::uint16_t reg = static_cast<std::uint16_t>(i << 8);
    for (int bit = 0; bit < 8; ++bit) {
      reg = static_cast<std::uint16_t>((reg & 0x8000) ? (reg << 1) ^ 0x1021 : reg << 1);
    }
    table[i] = reg;
  }
  return table;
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

constexpr auto kCrc16Table = make_crc16_table();
constexpr auto kCrc32Table = make_crc32_table();
static_assert(kCrc16Table[1] == 0x1021 && kCrc16Table[2] == 0x2042 && kCrc16Table[255] == 0x1EF0);
static_assert(kCrc32Table[1] == 0x04C11DB7u);

}  // namespace

std::uint16_t crc16(std::span<const std::uint8_t> bytes) {
  std::uint16_t reg = 0;
  for (std::uint8_t b : bytes) {
    reg = static_cast<std::uint16_t>((reg << 8) ^ kCrc16Table[((reg >> 8) ^ b) & 0xFF]);
  }
  return reg;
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
