// Outbound frames (header version 2, Treadmill family).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/protocol/msg_type.h"

namespace runbelt {

// Payload length is a 16-bit field, so no frame carries more than this.
inline constexpr std::size_t kMaxFramePayload = 65535;

class MsgBuilder {
 public:
  // The process-wide builder; created (and its Debug record logged) on first use.
  static const MsgBuilder& shared();

  // A complete frame around `payload`: header, payload, crc16 little-endian.
  // The payload must be at most kMaxFramePayload bytes; callers check.
  std::vector<std::uint8_t> build(std::span<const std::uint8_t> payload, std::uint8_t source,
                                  std::uint8_t destination) const;

 private:
  MsgBuilder();

  std::array<std::uint8_t, 6> header_prefix_;
  MsgType builder_type_ = MsgType::Treadmill;
  std::uint8_t header_version_ = 2;
  std::uint8_t reserved_ = 0;
};

}  // namespace runbelt
