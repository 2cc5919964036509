// The payload cipher: AES-128-GCM under an HKDF-SHA256 key and a fixed nonce.
//
// Sealed form (what seal_payload returns):  nonce(12) | ciphertext(n) | tag(16)
// Cipher bytes (what open_payload takes):   ciphertext(m-16) | tag(16)
// The device never sends the nonce; it is implied.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/util/result.h"

namespace runbelt::crypto {

inline constexpr std::size_t kKeyLen = 16;
inline constexpr std::size_t kNonceLen = 12;
inline constexpr std::size_t kTagLen = 16;

struct CipherError {
  enum class Kind : std::uint8_t { InvalidInput, Other };
  Kind kind;
  // One of the fixed texts ("cipher_bytes too short", ...).
  std::string_view text;
};

// A byte vector whose contents are wiped before its memory is released.
class SecureBytes {
 public:
  SecureBytes() = default;
  explicit SecureBytes(std::size_t n) : bytes_(n) {}
  SecureBytes(SecureBytes&&) noexcept = default;
  SecureBytes& operator=(SecureBytes&& other) noexcept;
  SecureBytes(const SecureBytes&) = delete;
  SecureBytes& operator=(const SecureBytes&) = delete;
  ~SecureBytes();

  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }
  std::span<const std::uint8_t> span() const { return bytes_; }
  // Shortens the vector, wiping the dropped tail.
  void truncate(std::size_t n);

 private:
  std::vector<std::uint8_t> bytes_;
};

// The 16-byte payload key: HKDF-SHA256(salt = empty, IKM, info), first block.
Result<std::array<std::uint8_t, kKeyLen>, CipherError> derive_payload_key();

// Encrypts `plaintext` into the sealed form.
Result<std::vector<std::uint8_t>, CipherError> seal_payload(std::span<const std::uint8_t> plaintext);

// Verifies and decrypts cipher bytes. The plaintext is wiped when released.
Result<SecureBytes, CipherError> open_payload(std::span<const std::uint8_t> cipher_bytes);

}  // namespace runbelt::crypto
