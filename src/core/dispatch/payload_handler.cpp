#include "core/dispatch/payload_handler.h"

#include "core/crypto/payload_cipher.h"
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
  auto decoded = schema::decode_sensor_app(plaintext->span());
  if (!decoded) {
    std::string error = schema::to_string(decoded.error());
    RB_LOG(log::Level::Error, "runbelt_sdk::proto::enums",
           text::format("Decoding error for type runbelt_sdk::generated::treadmill_proto::SensorApp: {}",
                        error));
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
  if (!schema::append_json(json, message)) json.clear();
  RB_LOG(log::Level::Trace, "runbelt_sdk::proto::treadmill::msg_builder",
         text::format("SensorApp: {}", json));
  callbacks_.message(json);
  if (json.capacity() <= kJsonKeepMax) kept = std::move(json);

  if (!message.ga_result) return TreadmillMessage{std::move(message)};

  const schema::GaitAnalysisResult& g = *message.ga_result;
  const GaitCalls calls = plan_gait_calls(g);
  if (calls.abnormal) callbacks_.abnormal_event(calls.abnormal_args);
  if (calls.gait) callbacks_.gait_data(calls.gait_args);
  if (calls.invalid && log::enabled(log::Level::Warn, "runbelt_sdk::encrypt::callback")) {
    std::string gait_json;
    if (!schema::append_json(gait_json, g)) gait_json.clear();
    log::write(log::Level::Warn, "runbelt_sdk::encrypt::callback",
               text::format("invalid gait result: {}", gait_json), __FILE__, __LINE__);
  }
  return TreadmillMessage{std::in_place_index<1>, std::move(*message.ga_result)};
}

}  // namespace runbelt::dispatch
