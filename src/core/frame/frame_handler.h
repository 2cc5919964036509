// The seam between the stream parser and whatever opens and decodes payloads.
#pragma once

#include <cstdint>
#include <span>

#include "core/message/treadmill_message.h"
#include "core/protocol/protocol_error.h"
#include "core/util/result.h"

namespace runbelt {

class FrameHandler {
 public:
  virtual ~FrameHandler() = default;
  // Turns the payload of one verified, encrypted Treadmill frame into a
  // message, or says why not. Called on the parser's thread.
  virtual Result<TreadmillMessage, ProtocolError> handle_payload(
      std::span<const std::uint8_t> payload) = 0;
};

}  // namespace runbelt
