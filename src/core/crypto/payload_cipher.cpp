#include "core/crypto/payload_cipher.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <climits>
#include <cstring>
#include <memory>

#include "core/crypto/key_material.h"

namespace runbelt::crypto {
namespace {

constexpr CipherError kTooShort{CipherError::Kind::InvalidInput, "cipher_bytes too short"};
constexpr CipherError kKeyFailed{CipherError::Kind::InvalidInput, "Failed to create AES-GCM key"};
constexpr CipherError kSealFailed{CipherError::Kind::Other, "AES-GCM encryption failed"};
constexpr CipherError kOpenFailed{CipherError::Kind::Other,
                                  "AES-GCM decryption or verification failed"};

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct MacCtxFree {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};
struct MacFree {
  void operator()(EVP_MAC* m) const { EVP_MAC_free(m); }
};
struct CipherFree {
  void operator()(EVP_CIPHER* c) const { EVP_CIPHER_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
using MacCtx = std::unique_ptr<EVP_MAC_CTX, MacCtxFree>;

// Fetching an algorithm walks OpenSSL's provider tables and costs more than a
// whole frame, so it is done once per process. Fetched objects are immutable
// and safe to share between threads. A null member means the fetch failed;
// every operation then reports the key error.
struct Algorithms {
  std::unique_ptr<EVP_CIPHER, CipherFree> aes_gcm;
  std::unique_ptr<EVP_MAC, MacFree> hmac;
  // An HMAC context with SHA-256 already selected, duplicated per use.
  MacCtx hmac_sha256;

  Algorithms()
      : aes_gcm(EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr)),
        hmac(EVP_MAC_fetch(nullptr, "HMAC", nullptr)) {
    if (!hmac) return;
    MacCtx ctx(EVP_MAC_CTX_new(hmac.get()));
    if (!ctx) return;
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    if (EVP_MAC_CTX_set_params(ctx.get(), params) == 1) hmac_sha256 = std::move(ctx);
  }

  static const Algorithms& get() {
    static const Algorithms algorithms;
    return algorithms;
  }
};

// out = HMAC-SHA256(key, msg_a || msg_b); out must hold 32 bytes.
bool hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> msg_a,
                 std::span<const std::uint8_t> msg_b, std::uint8_t* out) {
  const auto& algs = Algorithms::get();
  if (!algs.hmac_sha256) return false;
  MacCtx ctx(EVP_MAC_CTX_dup(algs.hmac_sha256.get()));
  if (!ctx) return false;
  // HMAC pads a short key with zeros, so an empty salt is the 32 zero bytes
  // RFC 5869 asks for; OpenSSL refuses a null key pointer, hence the dummy.
  static const std::uint8_t kNoKey[1] = {0};
  std::size_t out_len = 0;
  return EVP_MAC_init(ctx.get(), key.empty() ? kNoKey : key.data(), key.size(), nullptr) == 1 &&
         EVP_MAC_update(ctx.get(), msg_a.data(), msg_a.size()) == 1 &&
         (msg_b.empty() || EVP_MAC_update(ctx.get(), msg_b.data(), msg_b.size()) == 1) &&
         EVP_MAC_final(ctx.get(), out, &out_len, 32) == 1 && out_len == 32;
}

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A cipher context keyed with the freshly derived payload key and the nonce.
Result<CipherCtx, CipherError> keyed_context(bool encrypt) {
  auto key = derive_payload_key();
  if (!key) return Err{key.error()};
  const auto& algs = Algorithms::get();
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  bool ok = ctx && algs.aes_gcm &&
            (encrypt ? EVP_EncryptInit_ex2(ctx.get(), algs.aes_gcm.get(), key->data(),
                                           build::kNonce, nullptr)
                     : EVP_DecryptInit_ex2(ctx.get(), algs.aes_gcm.get(), key->data(),
                                           build::kNonce, nullptr)) == 1;
  OPENSSL_cleanse(key->data(), key->size());
  if (!ok) return Err{kKeyFailed};
  return ctx;
}

}  // namespace

SecureBytes& SecureBytes::operator=(SecureBytes&& other) noexcept {
  if (this != &other) {
    if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
    bytes_ = std::move(other.bytes_);
  }
  return *this;
}

SecureBytes::~SecureBytes() {
  if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
}

void SecureBytes::truncate(std::size_t n) {
  if (n >= bytes_.size()) return;
  OPENSSL_cleanse(bytes_.data() + n, bytes_.size() - n);
  bytes_.resize(n);
}

Result<std::array<std::uint8_t, kKeyLen>, CipherError> derive_payload_key() {
  std::uint8_t prk[32];
  std::uint8_t okm[32];
  static const std::uint8_t kBlockOne[1] = {0x01};
  const bool ok =
      hmac_sha256({}, bytes_of(build::kIkm), {}, prk) &&
      hmac_sha256({prk, sizeof prk}, bytes_of(build::kInfo), {kBlockOne, 1}, okm);
  std::array<std::uint8_t, kKeyLen> key{};
  if (ok) std::memcpy(key.data(), okm, kKeyLen);
  OPENSSL_cleanse(prk, sizeof prk);
  OPENSSL_cleanse(okm, sizeof okm);
  if (!ok) return Err{kKeyFailed};
  return key;
}

Result<std::vector<std::uint8_t>, CipherError> seal_payload(
    std::span<const std::uint8_t> plaintext) {
  auto ctx = keyed_context(true);
  if (!ctx) return Err{ctx.error()};
  if (plaintext.size() > static_cast<std::size_t>(INT_MAX) - kTagLen) return Err{kSealFailed};

  std::vector<std::uint8_t> out(kNonceLen + plaintext.size() + kTagLen);
  std::memcpy(out.data(), build::kNonce, kNonceLen);
  std::uint8_t* body = out.data() + kNonceLen;
  if (!plaintext.empty()) std::memcpy(body, plaintext.data(), plaintext.size());
  int len = 0;
  if (EVP_EncryptUpdate(ctx->get(), body, &len, body, static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx->get(), body + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_GET_TAG, kTagLen,
                          body + plaintext.size()) != 1) {
    OPENSSL_cleanse(out.data(), out.size());
    return Err{kSealFailed};
  }
  return out;
}

Result<SecureBytes, CipherError> open_payload(std::span<const std::uint8_t> cipher_bytes) {
  if (cipher_bytes.size() < kTagLen + 1) return Err{kTooShort};
  auto ctx = keyed_context(false);
  if (!ctx) return Err{ctx.error()};
  if (cipher_bytes.size() > static_cast<std::size_t>(INT_MAX)) return Err{kOpenFailed};

  const std::size_t text_len = cipher_bytes.size() - kTagLen;
  SecureBytes buffer(cipher_bytes.size());
  std::memcpy(buffer.data(), cipher_bytes.data(), cipher_bytes.size());
  std::uint8_t* tag = buffer.data() + text_len;
  int len = 0;
  // OpenSSL compares the received tag with the computed one in constant time.
  const bool ok =
      EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_SET_TAG, kTagLen, tag) == 1 &&
      EVP_DecryptUpdate(ctx->get(), buffer.data(), &len, buffer.data(),
                        static_cast<int>(text_len)) == 1 &&
      EVP_DecryptFinal_ex(ctx->get(), buffer.data() + len, &len) == 1;
  if (!ok) return Err{kOpenFailed};  // the buffer wipes the tentative plaintext
  buffer.truncate(text_len);
  return buffer;
}

}  // namespace runbelt::crypto
