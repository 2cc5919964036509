// The payload decoder: protobuf binary wire format (proto3) to SensorApp.
//
// Reads the payload once, front to back, driven by the schema tables:
//  - fields the schema does not define are skipped (groups included, within a
//    depth budget of 100 at the top, 99 in sub-messages, 98 below that);
//  - varint fields keep the low 32 bits; enumerations keep any value;
//  - a repeated message occurrence merges into the record already present,
//    repeated floats accept packed runs and single values, repeated bytes
//    append one element per occurrence, other scalars take the last value;
//  - every malformed input gives a DecodeError with a fixed description and
//    the chain of known fields it was found in.
// Pure function: no state between calls, safe on any thread.
#pragma once

#include <cstdint>
#include <span>

#include "core/schema/decode_error.h"
#include "core/schema/records.h"
#include "core/util/result.h"

namespace runbelt::schema {

// Decodes the complete plaintext of one device frame.
Result<SensorApp, DecodeError> decode_sensor_app(std::span<const std::uint8_t> payload);

}  // namespace runbelt::schema
