// Frame checksums.
#pragma once

#include <cstdint>
#include <span>

namespace runbelt {

// CRC-16/XMODEM (poly 0x1021, init 0, no reflection, no final XOR).
std::uint16_t crc16(std::span<const std::uint8_t> bytes);

// CRC-32/MPEG-2 parameters fed one little-endian 32-bit word at a time, so the
// result equals the byte-wise CRC over the input with every 4-byte group
// reversed. A trailing group of 1 to 3 bytes is ignored.
std::uint32_t crc32(std::span<const std::uint8_t> bytes);

}  // namespace runbelt
