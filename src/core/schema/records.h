// In-memory records of the device-to-app messages (package treadmill_proto).
//
// One plain struct per message, members in declaration order (which is also
// field-number order). A default-constructed record has every field at its
// proto3 default and every message-typed field absent. Records own their text
// and bytes, so they outlive the payload they were decoded from, and they
// are copyable values with no shared parts.
//
// Enumeration fields are open: they hold whatever signed 32-bit value came
// off the wire, row or not (see schema.h for the rows).
//
// Sub-messages are held inline in std::optional: decoding a frame then
// allocates only for text, bytes and lists, and a SensorApp record is under
// 500 bytes plus those.
//
// To add a field: add the member here and one row to its table in schema.cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace runbelt::schema {

using Bytes = std::vector<std::uint8_t>;

struct DeviceInfo {
  std::string serial_number;
  std::string firmware_revision;
};

struct DebugInfo {
  float current_range = 0.0f;
  float acc_range = 0.0f;
  float gyro_range = 0.0f;
};

struct GaitAnalysisResult {
  std::uint32_t msg_id = 0;
  std::uint32_t timestamp = 0;
  std::int32_t foot = 0;     // FootStrike
  std::int32_t pattern = 0;  // GaitPattern
  std::uint32_t gait_duration = 0;
  std::uint32_t sport_id = 0;
  std::optional<DebugInfo> dbg_data;
  std::uint32_t sport_runtime = 0;
  float step_load = 0.0f;
  std::int32_t abnormal_gait = 0;  // AbnormalGait
};

struct OtaConfigResp {
  std::int32_t state = 0;  // OtaState
  std::uint32_t offset = 0;
};

struct OtaData {
  std::uint32_t offset = 0;
  Bytes data;
  bool finished = false;
};

struct ImuData {
  std::uint32_t seq_num = 0;
  Bytes acc_raw_data;
  Bytes gyro_raw_data;
  std::vector<float> eular_raw_data;  // the device's spelling
  std::vector<float> acc_correction_data;
  std::vector<float> gyro_correction_data;
};

struct ImuConfig {
  std::int32_t imu_mode = 0;  // ImuMode
  std::int32_t imu_sr = 0;    // ImuSampleRate
};

struct ImuConfResp {
  std::int32_t error = 0;  // ConfigResult
  std::optional<ImuConfig> config;
  float acc_coefficient = 0.0f;
  float gyro_coefficient = 0.0f;
};

struct FlexData {
  std::int32_t error = 0;  // ConfigResult
  std::uint32_t seq_num = 0;
  std::vector<Bytes> channel_adc_value;
};

struct FlexConfig {
  std::int32_t sample_rate = 0;  // SamplingRate
};

struct FlexConfResp {
  std::int32_t error = 0;  // ConfigResult
  std::optional<FlexConfig> config;
};

struct TreadmillData {
  std::uint32_t msg_id = 0;
  std::int32_t st = 0;  // TreadmillState
  std::uint32_t target_speed = 0;
  std::uint32_t real_speed = 0;
  std::int32_t gradient = 0;
};

struct AmpsData {
  std::int32_t error = 0;  // ConfigResult
  std::uint32_t seq_num = 0;
  std::vector<Bytes> amps_value;
};

// The one message type of every decrypted device payload. Any number of the
// sub-messages may be present at once.
struct SensorApp {
  std::uint32_t msg_id = 0;
  std::optional<DeviceInfo> device_info;
  std::int32_t device_evt = 0;  // DeviceEvent
  std::optional<GaitAnalysisResult> ga_result;
  std::optional<OtaConfigResp> ota_resp;
  std::optional<OtaData> ota_data;
  std::optional<ImuData> imu_data;
  std::optional<ImuConfResp> imu_resp;
  std::optional<FlexData> flex_data;
  std::optional<FlexConfResp> flex_resp;
  std::optional<TreadmillData> tm_data;
  std::optional<AmpsData> amps_data;
};

}  // namespace runbelt::schema
