// What a parser publishes: one decoded message of the Treadmill family,
// tagged with the id of the device it came from.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "core/dfu/dfu_frame.h"
#include "core/schema/json.h"
#include "core/schema/records.h"

namespace runbelt {

// SensorApp: a whole message without a gait result. AnalysisResult: only the
// gait result of a message that carried one. DfuFrame: a firmware-update record.
using TreadmillMessage = std::variant<schema::SensorApp, schema::GaitAnalysisResult, dfu::DfuFrame>;

// One channel item. The device id is shared by every item of a parser.
struct ParsedItem {
  ParsedItem(std::shared_ptr<const std::string> id, TreadmillMessage msg)
      : device_id(std::move(id)), message(std::move(msg)) {}

  std::shared_ptr<const std::string> device_id;
  TreadmillMessage message;
};

// "SensorApp", "AnalysisResult" or "DfuFrame".
std::string_view variant_name(const TreadmillMessage& message);

// {"Treadmill":{"<variant>":<body>}}, compact. Fails only on an enumeration
// value without a row (then `out` holds an unfinished document).
schema::JsonResult append_envelope_json(std::string& out, const TreadmillMessage& message);

// Why a message could not be rendered, as a reader of the channel is told.
std::string unrenderable_reason(const schema::JsonError& error);

// Treadmill(<variant>(<record's diagnostic text>)), for log records.
void append_envelope_debug(std::string& out, const TreadmillMessage& message);

}  // namespace runbelt
