// The one app-to-device message this system encodes itself.
#pragma once

#include <cstdint>
#include <vector>

namespace runbelt::schema {

// The fields of AppSensor that this system sets. A field at 0 is not written.
struct AppSensorRequest {
  std::uint32_t msg_id = 0;
  std::int32_t cmd = 0;
};

// Protobuf encoding, exact length computed first.
std::vector<std::uint8_t> encode_app_sensor(const AppSensorRequest& request);

// Takes the next value of the process-wide request counter (starts at 1,
// wraps after 4294967295) in one atomic step.
std::uint32_t next_request_id();

// The device-information request (cmd 1, fresh msg_id), framed for sending.
std::vector<std::uint8_t> build_device_info_request();

}  // namespace runbelt::schema
