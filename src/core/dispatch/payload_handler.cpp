#include "core/dispatch/payload_handler.h"

#include "core/crypto/payload_cipher.h"
#include "core/frame/collector.h"
#include "core/dispatch/gait_calls.h"
#include "core/log/log.h"
#include "core/schema/decoder.h"
#include "core/schema/json.h"
#include "core/util/text.h"
#include "core/util/thread_slot.h"

namespace runbelt::dispatch {
namespace {
constexpr std::size_t kJsonStart = 512;
// A rare huge message must not pin its buffer to the thread for good.
constexpr std::size_t kJsonKeepMax = 64 * 1024;
}  // namespace

Result<TreadmillMessage, ProtocolError> PayloadHandler::handle_payload(
    std::span<const std::uint8_t> payload) {
  auto plaintext = crypto::open_payload(payload);
  if (!plaintext) {
    return Err{ProtocolError::wrapping(ProtocolError::Kind::DecryptError,
                                       std::string(plaintext.error().text))};
  }
  collect::Collector* const collector = collect::current();
  auto decoded = schema::decode_sensor_app(plaintext->span());
  if (!decoded) {
    std::string error = schema::to_string(decoded.error());
    constexpr char kTarget[] = "runbelt_sdk::proto::enums";
    const bool logged = log::enabled(log::Level::Error, kTarget);
    if (logged || collector) {
      const std::string text = text::format(
          "Decoding error for type runbelt_sdk::generated::treadmill_proto::SensorApp: {}", error);
      if (logged) log::write(log::Level::Error, kTarget, text, __FILE__, __LINE__);
      // The parser adds its own record of the failure to this one.
      if (collector) collector->problem(collect::Problem::Decode, text, std::nullopt);
    }
    return Err{ProtocolError::wrapping(ProtocolError::Kind::DecodingError, std::move(error))};
  }
  schema::SensorApp& message = decoded.value();

  // This thread's buffer from the last frame, taken out so that a callback
  // that feeds another parser on this thread gets a buffer of its own.
  // A fresh 128-byte buffer grew on about a third of frames.
  thread_local std::string t_json;
  std::string& kept = util::thread_slot(t_json);
  std::string json = std::move(kept);
  json.clear();
  if (json.capacity() < kJsonStart) json.reserve(kJsonStart);
  if (auto rendered = schema::append_json(json, message)) {
    if (collector) collector->message(json);
  } else {
    json.clear();
    if (collector) collector->unrenderable(unrenderable_reason(rendered.error()));
  }
  RB_LOG(log::Level::Trace, "runbelt_sdk::proto::treadmill::msg_builder",
         text::format("SensorApp: {}", json));
  callbacks_.message(json);
  if (json.capacity() <= kJsonKeepMax) kept = std::move(json);

  if (!message.ga_result) return TreadmillMessage{std::move(message)};

  const schema::GaitAnalysisResult& g = *message.ga_result;
  const GaitCalls calls = plan_gait_calls(g);
  if (calls.abnormal) callbacks_.abnormal_event(calls.abnormal_args);
  if (calls.gait) callbacks_.gait_data(calls.gait_args);
  if (calls.invalid) {
    constexpr char kTarget[] = "runbelt_sdk::encrypt::callback";
    const bool logged = log::enabled(log::Level::Warn, kTarget);
    if (logged || collector) {
      std::string gait_json;
      if (!schema::append_json(gait_json, g)) gait_json.clear();
      const std::string text = text::format("invalid gait result: {}", gait_json);
      if (logged) log::write(log::Level::Warn, kTarget, text, __FILE__, __LINE__);
      if (collector) collector->problem(collect::Problem::InvalidGait, text, std::nullopt);
    }
  }
  return TreadmillMessage{std::in_place_index<1>, std::move(*message.ga_result)};
}

}  // namespace runbelt::dispatch
