// The payload cipher under attacker-chosen bytes.
//
// The first byte picks a mode:
//   0: the rest are cipher bytes as a device frame carries them. Shorter
//      than 17 bytes is "cipher_bytes too short"; otherwise the result is
//      either the verification failure or a plaintext whose sealed form
//      gives back exactly these bytes (so nothing unauthenticated opens).
//   1: the rest is a plaintext. seal_payload gives nonce | ciphertext | tag,
//      n + 28 bytes; opening it without the nonce gives the plaintext back
//      (an empty one is too short); opening it with the nonce fails.
//   2: the next two bytes choose a bit, the rest is a plaintext. Flipping
//      that bit of the cipher bytes makes opening fail.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "check.h"
#include "core/crypto/payload_cipher.h"

namespace {

namespace crypto = runbelt::crypto;

constexpr std::uint8_t kNonce[12] = {0x5a, 0xc1, 0xe8, 0x3f, 0x07, 0xd9, 0x4b, 0x26, 0xa1, 0xf0, 0xc3, 0xd8};
constexpr std::string_view kTooShort = "cipher_bytes too short";
constexpr std::string_view kOpenFailed = "AES-GCM decryption or verification failed";


bool same(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

void open_cipher_bytes(std::span<const std::uint8_t> in) {
  auto opened = crypto::open_payload(in);
  if (in.size() < 17) {
    FUZZ_REQUIRE(!opened && opened.error().text == kTooShort &&
            opened.error().kind == crypto::CipherError::Kind::InvalidInput);
    return;
  }
  if (!opened) {
    FUZZ_REQUIRE(opened.error().text == kOpenFailed && opened.error().kind == crypto::CipherError::Kind::Other);
    return;
  }
  FUZZ_REQUIRE(opened->size() == in.size() - 16);
  auto sealed = crypto::seal_payload(opened->span());
  FUZZ_REQUIRE(sealed.ok());
  FUZZ_REQUIRE(same(std::span<const std::uint8_t>(sealed.value()).subspan(12), in));
}

std::vector<std::uint8_t> sealed_or_die(std::span<const std::uint8_t> plaintext) {
  auto sealed = crypto::seal_payload(plaintext);
  FUZZ_REQUIRE(sealed.ok());
  std::vector<std::uint8_t> out = std::move(sealed).value();
  FUZZ_REQUIRE(out.size() == plaintext.size() + 28);
  FUZZ_REQUIRE(std::memcmp(out.data(), kNonce, sizeof kNonce) == 0);
  return out;
}

void round_trip(std::span<const std::uint8_t> plaintext) {
  const std::vector<std::uint8_t> sealed = sealed_or_die(plaintext);
  const std::span<const std::uint8_t> cipher_bytes = std::span(sealed).subspan(12);
  auto opened = crypto::open_payload(cipher_bytes);
  if (plaintext.empty()) {
    FUZZ_REQUIRE(!opened && opened.error().text == kTooShort);
  } else {
    FUZZ_REQUIRE(opened.ok() && same(opened->span(), plaintext));
  }
  auto with_nonce = crypto::open_payload(sealed);
  FUZZ_REQUIRE(!with_nonce && with_nonce.error().text == kOpenFailed);
}

void flipped(std::uint16_t bit, std::span<const std::uint8_t> plaintext) {
  std::vector<std::uint8_t> sealed = sealed_or_die(plaintext);
  sealed.erase(sealed.begin(), sealed.begin() + 12);
  const std::size_t at = bit % (sealed.size() * 8);
  sealed[at / 8] ^= static_cast<std::uint8_t>(1u << (at % 8));
  auto opened = crypto::open_payload(sealed);
  FUZZ_REQUIRE(!opened);
  FUZZ_REQUIRE(opened.error().text == (sealed.size() < 17 ? kTooShort : kOpenFailed));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      open_cipher_bytes(rest);
      break;
    case 1:
      round_trip(rest);
      break;
    default:
      if (rest.size() < 2) return 0;
      flipped(static_cast<std::uint16_t>(rest[0] | (rest[1] << 8)), rest.subspan(2));
      break;
  }
  return 0;
}
