/*
 * Hand-writes the protobuf bytes of an AppSensor request and frames the device-information
 * request. encode_app_sensor first sums the exact encoded size using varint_size, then emits each
 * non-zero field as a key byte followed by a varint. build_device_info_request combines a fresh
 * counter value with cmd 1 and passes the payload to the shared MsgBuilder.
 */
#include "core/schema/app_sensor_encoder.h"

#include <atomic>

#include "core/frame/msg_builder.h"

namespace runbelt::schema {
namespace {

// For example, 300 needs two bytes and any value below 128 needs one.
std::size_t varint_size(std::uint64_t v) {
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// Emits seven bits per byte, low group first, with the high bit set on all but the last; 300
// becomes 0xAC 0x02.
void put_varint(std::vector<std::uint8_t>& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

// Relaxed ordering is enough because only the uniqueness of each fetched value matters.
std::atomic<std::uint32_t> g_request_counter{1};

}  // namespace

std::vector<std::uint8_t> encode_app_sensor(const AppSensorRequest& request) {
  // int32 travels sign-extended to 64 bits, so a negative cmd takes 10 bytes.
  const auto cmd = static_cast<std::uint64_t>(static_cast<std::int64_t>(request.cmd));
  // With msg_id 1 and cmd 1 the size is 4 (08 01 10 01), so the reserve is exact.
  std::size_t size = 0;
  if (request.msg_id) size += 1 + varint_size(request.msg_id);
  if (request.cmd) size += 1 + varint_size(cmd);

  std::vector<std::uint8_t> out;
  out.reserve(size);
  if (request.msg_id) {
    // Key for field 1 with the varint wire type.
    out.push_back(0x08);
    put_varint(out, request.msg_id);
  }
  if (request.cmd) {
    // Key for field 2 with the varint wire type.
    out.push_back(0x10);
    put_varint(out, cmd);
  }
  return out;
}

std::uint32_t next_request_id() { return g_request_counter.fetch_add(1, std::memory_order_relaxed); }

std::vector<std::uint8_t> build_device_info_request() {
  const auto payload = encode_app_sensor({next_request_id(), 1});
  return MsgBuilder::shared().build(payload, kDeviceInfoSourceModule, kDeviceInfoDestinationModule);
}

}  // namespace runbelt::schema
