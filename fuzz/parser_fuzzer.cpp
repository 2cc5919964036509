// The stream parser with the real frame handler (open, decode, render,
// dispatch), fed an attacker's byte stream cut into chunks at chosen points.
//
// Input layout:
//   byte 0     configuration: bits 0-1 the device family (Treadmill, Ivo,
//              Kavrin, Brakka); bit 2 plants an oracle frame in the stream;
//              bit 3 makes it the DFU oracle frame instead of the SensorApp
//              one; bit 4 turns every log level on, so the formatting of
//              each record runs too
//   bytes 1-2  where the oracle frame goes (little-endian, modulo the length)
//   byte 3     number of cuts k (modulo 32), then k little-endian u16 cut
//              positions (modulo the length; equal cuts feed an empty chunk)
//   the rest   the stream
//
// Oracles:
//  - no sanitizer report, and the parser never holds more than
//    BUFFER_MAX_SIZE bytes;
//  - chunking changes nothing: a second parser fed the whole stream at once
//    publishes the same items and makes the same callback calls (what it
//    still holds may differ: a short foreign tail waits for more bytes
//    before it is dropped);
//  - every JSON text handed to the message callback is valid JSON;
//  - a planted frame is published, unless the bytes before it may
//    legitimately swallow it (see swallowed_by_earlier_frame()).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "core/dispatch/payload_handler.h"
#include "core/frame/msg_parser.h"
#include "core/log/log.h"
#include "json_check.h"
#include "oracle_frames.h"

namespace {

using namespace runbelt;
using fuzz::JsonCheck;


// Keeps nothing; only says whether records are wanted and checks their form.
class QuietSink final : public log::Sink {
 public:
  bool on = false;
  bool enabled(log::Level, std::string_view) override { return on; }
  void write(log::Level, std::string_view target, std::string_view message, const char*, int,
             const std::string* device) override {
    FUZZ_REQUIRE(target.starts_with("runbelt_sdk::") && !message.empty());
    // Everything the parser logs is about its own bytes.
    FUZZ_REQUIRE(device != nullptr);
  }
};

QuietSink g_sink;

class CountingCallbacks final : public dispatch::Callbacks {
 public:
  std::size_t messages = 0, abnormal = 0, gait = 0;
  void message(std::string_view json) override {
    ++messages;
    // "" stands for a message that cannot be rendered.
    if (!json.empty()) FUZZ_REQUIRE(JsonCheck::valid(json));
  }
  void abnormal_event(const std::array<std::uint32_t, 4>& args) override {
    ++abnormal;
    FUZZ_REQUIRE(args[3] > 0 && args[3] <= 0xFF);
  }
  void gait_data(const std::array<std::uint32_t, 7>& args) override {
    ++gait;
    FUZZ_REQUIRE(args[3] <= 0xFF && args[4] <= 0xFF);
  }
};

constexpr MsgType kFamilies[] = {MsgType::Treadmill, MsgType::Ivo, MsgType::Kavrin, MsgType::Brakka};

// CRC-16/XMODEM, bit by bit: the oracle's own, independent of the parser's.
std::uint16_t crc16_bitwise(std::span<const std::uint8_t> bytes) {
  std::uint16_t reg = 0;
  for (std::uint8_t b : bytes) {
    reg ^= static_cast<std::uint16_t>(b << 8);
    for (int i = 0; i < 8; ++i) reg = static_cast<std::uint16_t>((reg & 0x8000) ? (reg << 1) ^ 0x1021 : reg << 1);
  }
  return reg;
}

// Whether a Treadmill frame starting before `at` may legitimately take the
// frame planted there with it. A prefix at q declares a frame of 13 + N
// bytes. If that frame ends at or before `at` it cannot touch the planted
// one. If it reaches past the end of the stream the parser is still waiting
// for it when the input ends. Otherwise the parser checks it: a checksum
// mismatch drops only its prefix, and a payload that fails to open or parse
// does the same, so the planted frame is still found. Only a frame with a
// right checksum that parses is consumed whole: for an encrypted payload
// that needs the key, which nobody crafting this stream has, so what
// remains is a record addressed to the DFU module.
bool swallowed_by_earlier_frame(const std::vector<std::uint8_t>& s, std::size_t at) {
  static constexpr std::uint8_t kPrefix[] = {'K', 'V', 'R', 'X', 0x02, 0x13};
  for (std::size_t q = 0; q < at; ++q) {
    if (q + sizeof kPrefix > s.size() || !std::equal(std::begin(kPrefix), std::end(kPrefix), s.begin() + q)) {
      continue;
    }
    const std::size_t end = q + 13 + (s[q + 6] | (s[q + 7] << 8));
    if (end <= at) continue;
    if (end > s.size()) return true;
    const std::uint16_t stored = static_cast<std::uint16_t>(s[end - 2] | (s[end - 1] << 8));
    const auto covered = std::span<const std::uint8_t>(s).subspan(q, end - q - 2);
    if (stored == crc16_bitwise(covered) && s[q + 9] == 0x10) return true;
  }
  return false;
}

struct Run {
  CountingCallbacks callbacks;
  dispatch::PayloadHandler handler{callbacks};
  MsgParser parser;
  MessageSubscription subscription;
  explicit Run(MsgType type) : parser("fuzz-device", type, handler), subscription(parser.sender().subscribe()) {}

  void feed(std::span<const std::uint8_t> chunk) {
    parser.receive_data(chunk);
    FUZZ_REQUIRE(parser.buffered() <= BUFFER_MAX_SIZE);
  }

  // Every published item, rendered; drains the subscription.
  std::vector<std::string> published() {
    std::vector<std::string> out;
    for (;;) {
      auto r = subscription.try_recv();
      auto* item = std::get_if<channel::Item<ParsedItem>>(&r);
      if (!item) {
        FUZZ_REQUIRE(std::holds_alternative<channel::Empty>(r));  // nothing lags at this size
        return out;
      }
      FUZZ_REQUIRE(*(*item)->device_id == "fuzz-device");
      std::string text;
      if (append_envelope_json(text, (*item)->message)) {
        FUZZ_REQUIRE(JsonCheck::valid(text));
      } else {
        text = "unrenderable ";
        append_envelope_debug(text, (*item)->message);
      }
      out.push_back(std::move(text));
    }
  }
};

bool is_planted(const std::string& item, bool dfu) {
  if (dfu) {
    std::string data;
    for (std::uint8_t b : fuzz::kOracleDfuData) data += (data.empty() ? "" : ",") + std::to_string(b);
    return item.starts_with("{\"Treadmill\":{\"DfuFrame\":") &&
           item.find("\"data\":[" + data + "]") != std::string::npos;
  }
  return item.starts_with("{\"Treadmill\":{\"SensorApp\":{\"msgId\":" + std::to_string(fuzz::kOracleMsgId) + ",");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  log::install_sink(&g_sink);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const std::uint8_t config = data[0];
  const std::size_t frame_pos = data[1] | (data[2] << 8);
  std::size_t k = data[3] % 32;
  std::size_t off = 4;
  std::vector<std::size_t> cuts;
  for (; k > 0 && off + 2 <= size; --k, off += 2) cuts.push_back(data[off] | (data[off + 1] << 8));
  std::vector<std::uint8_t> stream(data + off, data + size);

  const MsgType family = kFamilies[config & 3];
  const bool plant = config & 0x04;
  const bool plant_dfu = config & 0x08;
  g_sink.on = config & 0x10;

  std::size_t planted_at = 0;
  if (plant) {
    planted_at = frame_pos % (stream.size() + 1);
    const std::span<const std::uint8_t> frame =
        plant_dfu ? std::span<const std::uint8_t>(fuzz::kOracleDfuFrame) : std::span<const std::uint8_t>(fuzz::kOracleSensorFrame);
    stream.insert(stream.begin() + static_cast<std::ptrdiff_t>(planted_at), frame.begin(), frame.end());
  }
  if (stream.empty()) return 0;

  for (std::size_t& c : cuts) c %= stream.size() + 1;
  std::sort(cuts.begin(), cuts.end());
  cuts.push_back(stream.size());

  Run chunked(family);
  std::size_t from = 0;
  for (std::size_t to : cuts) {
    chunked.feed(std::span<const std::uint8_t>(stream).subspan(from, to - from));
    from = to;
  }
  Run whole(family);
  whole.feed(stream);

  const std::vector<std::string> items = chunked.published();
  FUZZ_REQUIRE(items == whole.published());
  FUZZ_REQUIRE(chunked.callbacks.messages == whole.callbacks.messages);
  FUZZ_REQUIRE(chunked.callbacks.abnormal == whole.callbacks.abnormal);
  FUZZ_REQUIRE(chunked.callbacks.gait == whole.callbacks.gait);

  if (plant && family == MsgType::Treadmill && !swallowed_by_earlier_frame(stream, planted_at)) {
    FUZZ_REQUIRE(std::any_of(items.begin(), items.end(), [&](const std::string& s) { return is_planted(s, plant_dfu); }));
  }
  return 0;
}
