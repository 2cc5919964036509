// The frame handler of the Treadmill family: open, decode, render, dispatch.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "core/frame/frame_handler.h"

namespace runbelt::dispatch {

// Where decoded messages go. The binding implements this with the
// application's Python callbacks.
class Callbacks {
 public:
  virtual ~Callbacks() = default;
  // Every decoded SensorApp, as compact JSON ("" if it could not be rendered).
  virtual void message(std::string_view json) = 0;
  virtual void abnormal_event(const std::array<std::uint32_t, 4>& args) = 0;
  virtual void gait_data(const std::array<std::uint32_t, 7>& args) = 0;
};

class PayloadHandler final : public FrameHandler {
 public:
  explicit PayloadHandler(Callbacks& callbacks) : callbacks_(callbacks) {}

  // Opens the payload, decodes it as SensorApp, renders it and calls the
  // callbacks in their fixed order (message, abnormal event, gait data).
  // Returns the message, or only its gait result when it carries one.
  Result<TreadmillMessage, ProtocolError> handle_payload(
      std::span<const std::uint8_t> payload) override;

 private:
  Callbacks& callbacks_;
};

}  // namespace runbelt::dispatch
