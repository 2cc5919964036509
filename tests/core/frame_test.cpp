// Checksums, the request encoder and the gait conversions of the core.
#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>
#include <vector>

#include "check.h"
#include "core/dispatch/gait_calls.h"
#include "core/schema/app_sensor_encoder.h"
#include "core/util/crc.h"

namespace {

// Turns a text literal into the byte vector the checksum functions take.
std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

}  // namespace

TEST(crc16_check_values) {
  CHECK_EQ(runbelt::crc16({}), 0x0000);
  // The empty input leaves the register at zero.
  CHECK_EQ(runbelt::crc16(bytes("123456789")), 0x31C3);
}

TEST(crc32_check_values_and_trailing_partial_word) {
  // Empty input returns 0xFFFFFFFF, the register's unchanged start value.
  CHECK_EQ(runbelt::crc32({}), 0xFFFFFFFFu);
  CHECK_EQ(runbelt::crc32(std::vector<std::uint8_t>(4, 0)), 0xC704DD7Bu);
  CHECK_EQ(runbelt::crc32(bytes("abcd")), 0xA62F1C36u);
  CHECK_EQ(runbelt::crc32(bytes("12345678")), 0xFEFC54F9u);
  // "abcde" matches "abcd" because only whole 4-byte words are folded in and a trailing partial
  // word is ignored.
  CHECK_EQ(runbelt::crc32(bytes("abcde")), runbelt::crc32(bytes("abcd")));
}

TEST(app_sensor_leaves_defaults_out_and_sign_extends_cmd) {
  using runbelt::schema::encode_app_sensor;
  // Tags 0x08 and 0x10 mark fields 1 and 2 as varints. At 172, 128 needs two varint bytes, 0x80
  // 0x01.
  CHECK(encode_app_sensor({1, 1}) == (std::vector<std::uint8_t>{0x08, 0x01, 0x10, 0x01}));
  CHECK(encode_app_sensor({128, 1}) == (std::vector<std::uint8_t>{0x08, 0x80, 0x01, 0x10, 0x01}));
  // A wrapped counter (msg_id 0) leaves the field out.
  CHECK(encode_app_sensor({0, 1}) == (std::vector<std::uint8_t>{0x10, 0x01}));
  CHECK(encode_app_sensor({0, 0}).empty());
  // -1 sign-extended to 64 bits takes ten varint bytes, plus the tag makes 11.
  const auto negative = encode_app_sensor({0, -1});
  CHECK_EQ(negative.size(), 11u);
  CHECK_EQ(negative.back(), 0x01);
  CHECK(encode_app_sensor({4294967295u, 1}) ==
        (std::vector<std::uint8_t>{0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x10, 0x01}));
}

TEST(step_load_saturates) {
  using runbelt::dispatch::saturating_step_load;
  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    float in;
    std::uint32_t out;
  } cases[] = {{12.9f, 12}, {-3.5f, 0}, {std::nanf(""), 0}, {5e9f, 4294967295u}, {inf, 4294967295u},
               {-inf, 0}, {4294967040.0f, 4294967040u}, {0.99f, 0}, {-0.0f, 0}};
  for (const auto& c : cases) CHECK_EQ(saturating_step_load(c.in), c.out);
}

RB_TEST_MAIN
