// Decrypted payloads as an attacker could make them: decode, then render the
// result every way the module does (JSON, gait JSON, envelope, debug text).
//
// Oracles: no sanitizer report; every rendering that succeeds is one valid
// JSON value; a rendering fails only with an enumeration value that has no
// row; decoding is a pure function (a second run gives the same record).
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "check.h"
#include "core/message/treadmill_message.h"
#include "core/schema/debug_text.h"
#include "core/schema/decoder.h"
#include "core/schema/json.h"
#include "json_check.h"

namespace {

using runbelt::fuzz::JsonCheck;
namespace schema = runbelt::schema;


// A failed rendering leaves an unfinished object; a successful one is JSON.
template <class R>
void check_json(const R& record) {
  std::string out;
  const auto result = schema::append_json(out, record);
  if (result) {
    FUZZ_REQUIRE(JsonCheck::valid(out));
  } else {
    FUZZ_REQUIRE(result.error().message() == "Invalid variant " + std::to_string(result.error().value));
    FUZZ_REQUIRE(result.error().value != 0);
  }
}

void check_envelope(const runbelt::TreadmillMessage& message) {
  std::string out = "[";  // the envelope is appended, never assumed to start a buffer
  const auto result = runbelt::append_envelope_json(out, message);
  if (result) {
    out.push_back(']');
    FUZZ_REQUIRE(JsonCheck::valid(out));
  }
  std::string debug;
  runbelt::append_envelope_debug(debug, message);
  FUZZ_REQUIRE(debug.starts_with("Treadmill(") && debug.ends_with("))"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> payload(data, size);
  auto decoded = schema::decode_sensor_app(payload);
  auto again = schema::decode_sensor_app(payload);
  FUZZ_REQUIRE(decoded.ok() == again.ok());
  if (!decoded) {
    FUZZ_REQUIRE(!decoded.error().description.empty());
    FUZZ_REQUIRE(schema::to_string(decoded.error()) == schema::to_string(again.error()));
    return 0;
  }
  const schema::SensorApp& app = decoded.value();
  const std::string text = schema::debug_text(app);
  FUZZ_REQUIRE(text == schema::debug_text(again.value()));
  FUZZ_REQUIRE(text.starts_with("SensorApp { "));

  check_json(app);
  if (app.ga_result) {
    check_json(*app.ga_result);
    (void)schema::debug_text(*app.ga_result);
    check_envelope(runbelt::TreadmillMessage{std::in_place_index<1>, *app.ga_result});
  } else {
    check_envelope(runbelt::TreadmillMessage{app});
  }
  return 0;
}
