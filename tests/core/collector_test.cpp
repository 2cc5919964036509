// The core reports every outcome of a receive_data call to the call's
// collector, with no log sink installed and no Python anywhere.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "core/frame/collector.h"
#include "core/frame/msg_parser.h"
#include "core/util/crc.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Copies the characters of s byte for byte, so text literals can serve as raw input chunks.
Bytes bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Header layout is the magic "KVRX", 0x02, 0x13, the payload length as two little-endian bytes,
// 0x03, destination and 0x00, which is 11 bytes. The payload therefore starts at index 11.
Bytes frame(const Bytes& payload, std::uint8_t destination) {
  Bytes out = {'K', 'V', 'R', 'X', 0x02, 0x13, static_cast<std::uint8_t>(payload.size()),
               static_cast<std::uint8_t>(payload.size() >> 8), 0x03, destination, 0x00};
  out.insert(out.end(), payload.begin(), payload.end());
  // The CRC covers the header and payload together and is appended low byte first.
  const std::uint16_t crc = runbelt::crc16(out);
  out.push_back(static_cast<std::uint8_t>(crc));
  out.push_back(static_cast<std::uint8_t>(crc >> 8));
  return out;
}

// The trailing 16-bit sum is length plus cmd plus every data byte. For cmd 0x24 with data {1, 2},
// that is 2+36+1+2 = 41, the checksum expected at check 107. The header 18244 there is "DG" read
// little-endian: 0x47*256+0x44.
Bytes dfu_frame(std::uint8_t cmd, const Bytes& data) {
  unsigned sum = static_cast<unsigned>(data.size()) + cmd;
  for (auto b : data) sum += b;
  // Only the low byte of data.size() is stored as the length.
  Bytes payload = {'D', 'G', cmd, 0, static_cast<std::uint8_t>(data.size()), 0};
  payload.insert(payload.end(), data.begin(), data.end());
  payload.push_back(static_cast<std::uint8_t>(sum));
  payload.push_back(static_cast<std::uint8_t>(sum >> 8));
  return frame(payload, runbelt::kDfuDestinationModule);
}

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct Entry {
  std::string kind;
  std::string text;
  std::optional<Bytes> data;
};

// Records each collector callback as an Entry in arrival order. problem copies the optional span
// into owned bytes so it can be compared after the call returns.
class Kept final : public runbelt::collect::Collector {
 public:
  std::vector<Entry> entries;
  void message(std::string_view json) override { entries.push_back({"message", std::string(json), {}}); }
  void unrenderable(std::string_view reason) override {
    entries.push_back({"unrenderable", std::string(reason), {}});
  }
  void firmware(std::string_view json) override { entries.push_back({"firmware", std::string(json), {}}); }
  void problem(runbelt::collect::Problem problem, std::string_view text,
               std::optional<std::span<const std::uint8_t>> data) override {
    std::optional<Bytes> kept;
    if (data) kept.emplace(data->begin(), data->end());
    entries.push_back({std::string(runbelt::collect::problem_word(problem)), std::string(text), kept});
  }
  // Extends the most recent entry, so an amend must follow a recorded entry. The "|" separator
  // lets checks 109 and 112 split off the amended part.
  void amend(std::string_view text) override { entries.back().text += "|" + std::string(text); }
};

// Treadmill payloads that are not firmware records: refused, after feeding a
// second parser, as an application callback may.
class Refusing final : public runbelt::FrameHandler {
 public:
  runbelt::MsgParser* inner = nullptr;
  runbelt::Result<runbelt::TreadmillMessage, runbelt::ProtocolError> handle_payload(
      std::span<const std::uint8_t>) override {
    // This re-enters receive_data on another parser from inside the outer parser's callback, and
    // passes no collector.
    if (inner) inner->receive_data(bytes("stray bytes, not a frame"));
    return runbelt::Err{runbelt::ProtocolError::wrapping(runbelt::ProtocolError::Kind::DecryptError, "no key")};
  }
};

}  // namespace

TEST(every_outcome_reaches_the_collector_in_order_without_a_log_sink) {
  Refusing handler;
  runbelt::MsgParser parser("dev", runbelt::MsgType::Treadmill, handler);
  Bytes damaged = dfu_frame(0x24, {1, 2});
  // Index 12 is the 'G' of "DG". Flipping it after the CRC was computed makes this frame fail
  // verification.
  damaged[12] ^= 0x01;
  Kept kept;
  // The four bytes of "junk" come before the header, giving foreign_bytes at index 4 with those
  // bytes [106, 117, 110, 107]. The intact DFU frame that follows gives firmware.
  parser.receive_data(bytes("junk") + dfu_frame(0x24, {1, 2}), &kept);
  parser.receive_data(bytes("no header at all here"), &kept);
  // The damaged frame yields checksum. The second frame's three-byte payload "DG\x24" is too short
  // to be a DFU record, giving dfu_record.
  parser.receive_data(damaged + frame(bytes("DG\x24"), runbelt::kDfuDestinationModule), &kept);
  // Destination 0x01 is not the DFU module, so the payload reaches Refusing, whose DecryptError is
  // reported as decrypt.
  parser.receive_data(frame({9, 9, 9}, 0x01), &kept);
  parser.receive_data({}, &kept);
  // Without a collector this frame adds nothing, which is why seven kinds are expected, not eight.
  parser.receive_data(dfu_frame(0x25, {7}));  // no collector: nothing reported

  const std::vector<std::string> kinds = {"foreign_bytes", "firmware", "no_header", "checksum",
                                          "dfu_record",    "decrypt",  "empty_chunk"};
  CHECK_EQ(kept.entries.size(), kinds.size());
  for (std::size_t i = 0; i < kinds.size() && i < kept.entries.size(); ++i) {
    CaseScope about(kinds[i]);
    CHECK_EQ(kept.entries[i].kind, kinds[i]);
  }
  if (kept.entries.size() != kinds.size()) return;
  CHECK_EQ(kept.entries[0].text, std::string("Found header at index: 4, unexpected_data: [106, 117, 110, 107]"));
  CHECK(kept.entries[0].data == bytes("junk"));
  CHECK_EQ(kept.entries[1].text, std::string(R"({"Treadmill":{"DfuFrame":{"header":18244,"cmd_type":"TransferData","length":2,"data":[1,2],"checksum":41}}})"));
  CHECK(kept.entries[2].data == bytes("no header at all here"));
  CHECK_EQ(kept.entries[2].text.substr(kept.entries[2].text.find('|')),
           std::string("|header_prefix: [4b, 56, 52, 58, 02, 13]"));
  CHECK(kept.entries[3].data == damaged);
  CHECK_EQ(kept.entries[3].text.substr(kept.entries[3].text.find('|')), std::string("|CRC verification failed"));
  CHECK_EQ(kept.entries[4].text, std::string("Failed to parse message, error: ContentError(parse_dfu_frame error)"));
  CHECK_EQ(kept.entries[5].text, std::string("Failed to parse message, error: DecryptError(no key)"));
  CHECK(!kept.entries[6].data.has_value());
}

TEST(a_parser_fed_from_inside_another_reports_to_its_own_collector) {
  Refusing handler;
  runbelt::MsgParser outer("outer", runbelt::MsgType::Treadmill, handler);
  Refusing quiet;
  runbelt::MsgParser inner("inner", runbelt::MsgType::Treadmill, quiet);
  handler.inner = &inner;
  Kept kept;
  // The first frame goes to handler, which feeds inner stray bytes. The DFU frame after it must
  // still reach kept.
  outer.receive_data(frame({9}, 0x01) + dfu_frame(0x24, {3}), &kept);
  // The inner parser's dropped bytes went to no collector; the outer call's
  // collector is back in place for what follows.
  CHECK_EQ(kept.entries.size(), 2u);
  if (kept.entries.size() == 2) {
    CHECK_EQ(kept.entries[0].kind, std::string("decrypt"));
    CHECK_EQ(kept.entries[1].kind, std::string("firmware"));
  }
  // Once receive_data returns, no collector remains current.
  CHECK(runbelt::collect::current() == nullptr);
}

RB_TEST_MAIN
