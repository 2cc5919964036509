/*
 * Renders a TreadmillMessage as a JSON envelope or as diagnostic text by dispatching on the
 * variant alternative. DFU frames go to the dfu renderers and the two schema records to the schema
 * ones.
 */
#include "core/message/treadmill_message.h"

#include "core/schema/debug_text.h"

namespace runbelt {

std::string_view variant_name(const TreadmillMessage& message) {
  // The order must match the alternatives of TreadmillMessage, because index() picks the name.
  static constexpr std::string_view kNames[] = {"SensorApp", "AnalysisResult", "DfuFrame"};
  return kNames[message.index()];
}

schema::JsonResult append_envelope_json(std::string& out, const TreadmillMessage& message) {
  out.append("{\"Treadmill\":{\"");
  out.append(variant_name(message));
  out.append("\":");
  auto result = std::visit(
      [&](const auto& body) -> schema::JsonResult {
        // DFU rendering reports no error, so this branch always returns success.
        if constexpr (std::is_same_v<std::decay_t<decltype(body)>, dfu::DfuFrame>) {
          dfu::append_dfu_json(body, out);
          return std::monostate{};
        } else {
          return schema::append_json(out, body);
        }
      },
      message);
  // The closing braces are written only on success, so a failure leaves out holding an unfinished
  // document.
  if (result) out.append("}}");
  return result;
}

std::string unrenderable_reason(const schema::JsonError& error) {
  return "internal error: message cannot be rendered as JSON: " + error.message();
}

void append_envelope_debug(std::string& out, const TreadmillMessage& message) {
  out.append("Treadmill(");
  out.append(variant_name(message));
  out.push_back('(');
  std::visit(
      [&](const auto& body) {
        if constexpr (std::is_same_v<std::decay_t<decltype(body)>, dfu::DfuFrame>) {
          dfu::append_dfu_debug(body, out);
        } else {
          schema::append_debug_text(out, body);
        }
      },
      message);
  out.append("))");
}

}  // namespace runbelt
