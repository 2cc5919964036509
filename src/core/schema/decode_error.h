// The failure value of the payload decoder.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace runbelt::schema {

// One level of the field chain that a failure passed through.
struct DecodeStackEntry {
  std::string_view message;  // e.g. "ImuData"; points into the schema tables
  std::string_view field;    // e.g. "eular_raw_data"

  friend bool operator==(const DecodeStackEntry&, const DecodeStackEntry&) = default;
};

// Why a payload is not a valid SensorApp, and where.
struct DecodeError {
  // A fixed text such as "buffer underflow" or "invalid wire type value: 7".
  std::string description;
  // (message, field) pairs naming the known fields being read when the
  // failure happened, innermost first; empty for a failure at the top level
  // outside any known field.
  std::vector<DecodeStackEntry> stack;

  friend bool operator==(const DecodeError&, const DecodeError&) = default;
};

// Appends the text form used in log records and protocol-error renderings:
//   DecodeError { description: "buffer underflow", stack: [("ImuData",
//   "eular_raw_data"), ("SensorApp", "imu_data")] }
void append_text(std::string& out, const DecodeError& error);

// The text form as a new string.
std::string to_string(const DecodeError& error);

}  // namespace runbelt::schema
