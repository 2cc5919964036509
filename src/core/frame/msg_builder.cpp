/*
 * Builds outbound version-2 Treadmill frames from one process-wide instance whose header prefix is
 * fixed at construction. build() writes the prefix, the little-endian payload length, source,
 * destination and a zero reserved byte, then the payload, then a little-endian crc16 over
 * everything before it.
 */
#include "core/frame/msg_builder.h"

#include "core/log/log.h"
#include "core/util/crc.h"
#include "core/util/text.h"

namespace runbelt {

// The sixth prefix byte is Treadmill's wire value, giving the same prefix a Treadmill MsgParser
// searches for.
MsgBuilder::MsgBuilder()
    : header_prefix_{'K', 'V', 'R', 'X', 0x02, static_cast<std::uint8_t>(MsgType::Treadmill)} {
  RB_LOG(log::Level::Debug, "runbelt_sdk::proto::msg_builder",
         text::format("BuilderType: {}, Project ID: 0x{}, Header version: {}, header_prefix: {}",
                      msg_type_name(builder_type_), text::hex_lower(header_prefix_[5]),
                      static_cast<unsigned>(header_version_), text::hex_list(header_prefix_)));
}

const MsgBuilder& MsgBuilder::shared() {
  // A function-local static is initialised once, even with concurrent first calls, so the Debug
  // record is logged only on first use.
  static const MsgBuilder builder;
  return builder;
}

std::vector<std::uint8_t> MsgBuilder::build(std::span<const std::uint8_t> payload,
                                            std::uint8_t source,
                                            std::uint8_t destination) const {
  std::vector<std::uint8_t> frame;
  // For example, a 3-byte payload gives 6 + 5 + 3 + 2 = 16 bytes, with length bytes 03 00.
  frame.reserve(header_prefix_.size() + 5 + payload.size() + 2);
  frame.insert(frame.end(), header_prefix_.begin(), header_prefix_.end());
  const auto n = static_cast<std::uint16_t>(payload.size());
  frame.push_back(static_cast<std::uint8_t>(n & 0xFF));
  frame.push_back(static_cast<std::uint8_t>(n >> 8));
  frame.push_back(source);
  frame.push_back(destination);
  frame.push_back(reserved_);
  frame.insert(frame.end(), payload.begin(), payload.end());
  // The checksum covers the header as well as the payload.
  const std::uint16_t crc = crc16(frame);
  frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
  frame.push_back(static_cast<std::uint8_t>(crc >> 8));
  return frame;
}

}  // namespace runbelt
