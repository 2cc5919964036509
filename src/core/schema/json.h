// Compact JSON text of decoded messages.
//
// Keys are the lowerCamelCase field names in declaration order. Fields at
// their default (0, 0.0 and -0.0, false, empty text, bytes or list) and
// absent sub-messages are left out; a present sub-message is always written,
// "{}" when it has nothing else to show. Enumerations are written by their
// protobuf names; bytes as standard base64; floats in the decimal form of
// float_form.h, NaN and the infinities as null; list elements are all
// written, zeros included. No space or line break anywhere.
//
// An enumeration value without a row fails the rendering. What was written
// before the failing member stays in `out` as an unfinished object, which the
// caller throws away.
//
// Rendering keeps no state and touches only `out`; it appends straight into
// it, so a caller may embed the object inside a larger document.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "core/schema/records.h"
#include "core/util/result.h"

namespace runbelt::schema {

// A rendering failure: an enumeration field held `value`, which is no row.
struct JsonError {
  std::int32_t value = 0;

  // "Invalid variant " followed by the value in signed decimal.
  std::string message() const;

  friend bool operator==(const JsonError&, const JsonError&) = default;
};

// Success carries nothing; the text is in the caller's buffer.
using JsonResult = Result<std::monostate, JsonError>;

// Appends the JSON object of `message` to `out`.
JsonResult append_json(std::string& out, const SensorApp& message);

// Appends the JSON object of a gait result on its own: the same object that
// stands under "gaResult" in its SensorApp.
JsonResult append_json(std::string& out, const GaitAnalysisResult& result);

}  // namespace runbelt::schema
