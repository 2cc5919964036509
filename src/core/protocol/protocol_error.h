// The one error value of the frame and payload layers.
#pragma once

#include <cstdint>
#include <string>

#include "core/protocol/msg_type.h"

namespace runbelt {

struct ProtocolError {
  enum class Kind : std::uint8_t {
    UnknownProtoType,
    UnsupportedHeaderVersion,
    UnsupportedPayloadVersion,
    InvalidSourceModule,
    InvalidDestinationModule,
    InvalidModule,
    DecodingError,
    DecryptError,
    ContentError,
    JsonError,
  };

  Kind kind;
  MsgType msg_type = MsgType::Treadmill;
  std::uint8_t value1 = 0;
  std::uint8_t value2 = 0;
  // Debug rendering of the wrapped failure (decode, cipher, content or JSON).
  std::string detail;

  static ProtocolError unknown_proto_type(MsgType t) { return {Kind::UnknownProtoType, t, 0, 0, {}}; }
  static ProtocolError unsupported_header_version(MsgType t, std::uint8_t v) {
    return {Kind::UnsupportedHeaderVersion, t, v, 0, {}};
  }
  static ProtocolError wrapping(Kind kind, std::string detail) {
    return {kind, MsgType::Treadmill, 0, 0, std::move(detail)};
  }

  // "UnknownProtoType(Ivo)", "ContentError(parse_dfu_frame error)", ...
  std::string debug_string() const;
};

}  // namespace runbelt
