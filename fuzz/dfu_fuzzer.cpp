// Payloads of frames addressed to the DFU module: parse_dfu_frame, then the
// record's JSON and debug renderings.
//
// Oracles, each computed here from the bytes and not by the parser: success
// exactly when the header, command, length and checksum are right; the
// record and the rest of the input match the bytes; an incomplete record
// reports the bytes it misses; the JSON rendering is one valid JSON value.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "check.h"
#include "core/dfu/dfu_frame.h"
#include "json_check.h"

namespace {

namespace dfu = runbelt::dfu;
using Kind = dfu::DfuParseError::Kind;


bool known_command(std::uint8_t c) { return c == 0x23 || c == 0x24 || c == 0x25 || c == 0x41 || c == 0x42; }

// What the record parser must say about `in`, worked out by hand.
struct Expected {
  bool ok = false;
  Kind kind = Kind::TooShort;
  std::size_t missing = 0;
};

Expected expected_for(std::span<const std::uint8_t> in) {
  if (in.size() < 2) return {false, Kind::TooShort};
  if (in[0] != 'D' || in[1] != 'G') return {false, Kind::BadHeader};
  if (in.size() < 4) return {false, Kind::TooShort};
  if (!known_command(in[2])) return {false, Kind::BadCommand};
  if (in.size() < 6) return {false, Kind::TooShort};
  const std::size_t n = in[4] | (in[5] << 8);
  if (n + 8 > in.size()) return {false, Kind::Incomplete, n + 8 - in.size()};
  unsigned sum = static_cast<unsigned>(n) + in[2];
  for (std::size_t i = 0; i < n; ++i) sum += in[6 + i];
  const unsigned stored = in[6 + n] | (in[7 + n] << 8);
  if ((sum & 0xFFFF) != stored) return {false, Kind::BadChecksum};
  return {true};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  const Expected want = expected_for(in);
  auto parsed = dfu::parse_dfu_frame(in);
  FUZZ_REQUIRE(parsed.ok() == want.ok);
  if (!parsed) {
    FUZZ_REQUIRE(parsed.error().kind == want.kind);
    if (want.kind == Kind::Incomplete) FUZZ_REQUIRE(parsed.error().missing == want.missing);
    return 0;
  }
  const dfu::DfuFrame& frame = parsed->frame;
  const std::size_t n = frame.length;
  FUZZ_REQUIRE(frame.header == 0x4744);
  FUZZ_REQUIRE(static_cast<std::uint8_t>(frame.cmd_type) == in[2]);
  FUZZ_REQUIRE(n == static_cast<std::size_t>(in[4] | (in[5] << 8)) && frame.data.size() == n);
  FUZZ_REQUIRE(std::equal(frame.data.begin(), frame.data.end(), in.begin() + 6));
  FUZZ_REQUIRE(frame.checksum == (in[6 + n] | (in[7 + n] << 8)));
  FUZZ_REQUIRE(parsed->rest.data() == in.data() + 8 + n && parsed->rest.size() == in.size() - 8 - n);

  std::string json;
  dfu::append_dfu_json(frame, json);
  FUZZ_REQUIRE(runbelt::fuzz::JsonCheck::valid(json));
  std::string debug;
  dfu::append_dfu_debug(frame, debug);
  FUZZ_REQUIRE(debug.starts_with("DfuFrame { header: 18244, cmd_type: ") && debug.ends_with(" }"));
  return 0;
}
