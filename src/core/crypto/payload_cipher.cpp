#include "core/crypto/payload_cipher.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <climits>
#include <cstring>
#include <memory>

#include "core/crypto/key_material.h"
#include "core/util/thread_slot.h"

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
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct MdFree {
  void operator()(EVP_MD* m) const { EVP_MD_free(m); }
};
struct CipherFree {
  void operator()(EVP_CIPHER* c) const { EVP_CIPHER_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// Fetching an algorithm walks OpenSSL's provider tables and costs more than a
// whole frame, so it is done once per process. Fetched objects are immutable
// and safe to share between threads. A null member means the fetch failed;
// every operation then reports the key error.
struct Algorithms {
  std::unique_ptr<EVP_CIPHER, CipherFree> aes_gcm;
  std::unique_ptr<EVP_MD, MdFree> sha256;

  Algorithms()
      : aes_gcm(EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr)),
        sha256(EVP_MD_fetch(nullptr, "SHA256", nullptr)) {}

  // Never destroyed: a thread still inside the cipher while the process
  // exits must not find the algorithms freed under it by static destructors.
  static const Algorithms& get() {
    static const Algorithms* algorithms = new Algorithms();
    return *algorithms;
  }
};

constexpr std::size_t kShaBlock = 64;
constexpr std::size_t kShaLen = 32;

// HMAC-SHA256 (RFC 2104) as two digests over this thread's one digest
// context. OpenSSL's EVP_MAC costs three times the hashing itself here (a
// context duplicated and freed, parameters parsed and the digest looked up
// again on every init).
// out = HMAC-SHA256(key, msg_a || msg_b); out must hold 32 bytes.
bool hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> msg_a,
                 std::span<const std::uint8_t> msg_b, std::uint8_t* out) {
  const EVP_MD* sha256 = Algorithms::get().sha256.get();
  thread_local const MdCtx ctx(EVP_MD_CTX_new());
  if (!sha256 || !ctx) return false;
  EVP_MD_CTX* md = ctx.get();

  // The key block: the key itself (a key longer than a block is hashed
  // first), padded with zeros, so an empty salt gives the 32 zero bytes
  // RFC 5869 asks for. Both secrets share one scratch so that one wipe
  // covers them.
  struct Scratch {
    std::uint8_t pad[kShaBlock];
    std::uint8_t inner[kShaLen];
  } s{};
  unsigned int len = 0;
  bool ok = true;
  if (key.size() > kShaBlock) {
    ok = EVP_DigestInit_ex2(md, sha256, nullptr) == 1 &&
         EVP_DigestUpdate(md, key.data(), key.size()) == 1 &&
         EVP_DigestFinal_ex(md, s.pad, &len) == 1;
  } else if (!key.empty()) {
    std::memcpy(s.pad, key.data(), key.size());
  }
  for (auto& b : s.pad) b ^= 0x36;
  ok = ok && EVP_DigestInit_ex2(md, sha256, nullptr) == 1 &&
       EVP_DigestUpdate(md, s.pad, sizeof s.pad) == 1 &&
       EVP_DigestUpdate(md, msg_a.data(), msg_a.size()) == 1 &&
       (msg_b.empty() || EVP_DigestUpdate(md, msg_b.data(), msg_b.size()) == 1) &&
       EVP_DigestFinal_ex(md, s.inner, &len) == 1 && len == kShaLen;
  for (auto& b : s.pad) b ^= 0x36 ^ 0x5c;
  ok = ok && EVP_DigestInit_ex2(md, sha256, nullptr) == 1 &&
       EVP_DigestUpdate(md, s.pad, sizeof s.pad) == 1 &&
       EVP_DigestUpdate(md, s.inner, sizeof s.inner) == 1 &&
       EVP_DigestFinal_ex(md, out, &len) == 1 && len == kShaLen;
  OPENSSL_cleanse(&s, sizeof s);
  return ok;
}

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The payload key, derived on first use and kept for the life of the process.
// It is a pure function of constants built into the binary, so keeping it
// tells a reader of this process's memory nothing the binary does not; the
// cost it saves (two HMACs, four digests) was a third of a frame. Never
// destroyed, like the algorithms, for threads still inside the cipher at exit.
const Result<std::array<std::uint8_t, kKeyLen>, CipherError>& process_key() {
  static const auto* key =
      new Result<std::array<std::uint8_t, kKeyLen>, CipherError>(derive_payload_key());
  return *key;
}

// A cipher context for one direction, bound to AES-128-GCM and keyed once, so
// no call pays for the key schedule; a call only sets the nonce, which also
// restarts the GCM state. Null when the algorithm or the key is unavailable.
CipherCtx keyed(bool encrypt) {
  const EVP_CIPHER* aes_gcm = Algorithms::get().aes_gcm.get();
  const auto& key = process_key();
  CipherCtx ctx;
  if (!aes_gcm || !key) return ctx;
  ctx.reset(EVP_CIPHER_CTX_new());
  if (ctx && EVP_CipherInit_ex2(ctx.get(), aes_gcm, key->data(), nullptr, encrypt ? 1 : 0,
                                nullptr) != 1) {
    ctx.reset();
  }
  return ctx;
}

// This thread's context for each direction, made on the thread's first call.
struct Contexts {
  CipherCtx sealing = keyed(true);
  CipherCtx opening = keyed(false);
};

EVP_CIPHER_CTX* keyed_context(bool encrypt) {
  // One thread-local for both directions, reached once per call.
  thread_local const Contexts t_contexts;
  const Contexts& contexts = util::thread_slot(t_contexts);
  return encrypt ? contexts.sealing.get() : contexts.opening.get();
}

// This thread's keyed context with the nonce set, ready for one message.
Result<EVP_CIPHER_CTX*, CipherError> message_context(bool encrypt) {
  EVP_CIPHER_CTX* ctx = keyed_context(encrypt);
  const bool ok =
      ctx && (encrypt ? EVP_EncryptInit_ex2(ctx, nullptr, nullptr, build::kNonce, nullptr)
                      : EVP_DecryptInit_ex2(ctx, nullptr, nullptr, build::kNonce, nullptr)) == 1;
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
  // PRK and OKM side by side, wiped with one call.
  std::uint8_t material[2 * kShaLen];
  std::uint8_t* prk = material;
  std::uint8_t* okm = material + kShaLen;
  static const std::uint8_t kBlockOne[1] = {0x01};
  const bool ok =
      hmac_sha256({}, bytes_of(build::kIkm), {}, prk) &&
      hmac_sha256({prk, kShaLen}, bytes_of(build::kInfo), {kBlockOne, 1}, okm);
  std::array<std::uint8_t, kKeyLen> key{};
  if (ok) std::memcpy(key.data(), okm, kKeyLen);
  OPENSSL_cleanse(material, sizeof material);
  if (!ok) return Err{kKeyFailed};
  return key;
}

Result<std::vector<std::uint8_t>, CipherError> seal_payload(
    std::span<const std::uint8_t> plaintext) {
  auto ctx = message_context(true);
  if (!ctx) return Err{ctx.error()};
  if (plaintext.size() > static_cast<std::size_t>(INT_MAX) - kTagLen) return Err{kSealFailed};

  std::vector<std::uint8_t> out(kNonceLen + plaintext.size() + kTagLen);
  std::memcpy(out.data(), build::kNonce, kNonceLen);
  std::uint8_t* body = out.data() + kNonceLen;
  if (!plaintext.empty()) std::memcpy(body, plaintext.data(), plaintext.size());
  int len = 0;
  if (EVP_EncryptUpdate(*ctx, body, &len, body, static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(*ctx, body + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(*ctx, EVP_CTRL_GCM_GET_TAG, kTagLen,
                          body + plaintext.size()) != 1) {
    OPENSSL_cleanse(out.data(), out.size());
    return Err{kSealFailed};
  }
  return out;
}

Result<SecureBytes, CipherError> open_payload(std::span<const std::uint8_t> cipher_bytes) {
  if (cipher_bytes.size() < kTagLen + 1) return Err{kTooShort};
  auto ctx = message_context(false);
  if (!ctx) return Err{ctx.error()};
  if (cipher_bytes.size() > static_cast<std::size_t>(INT_MAX)) return Err{kOpenFailed};

  // Decrypted out of place, straight into a buffer of the plaintext's size:
  // no copy of the input and no tail to wipe afterwards.
  const std::size_t text_len = cipher_bytes.size() - kTagLen;
  SecureBytes buffer(text_len);
  // OpenSSL only reads the tag; the ctrl interface is not const-correct.
  auto* tag = const_cast<std::uint8_t*>(cipher_bytes.data() + text_len);
  int len = 0;
  // OpenSSL compares the received tag with the computed one in constant time.
  const bool ok =
      EVP_CIPHER_CTX_ctrl(*ctx, EVP_CTRL_GCM_SET_TAG, kTagLen, tag) == 1 &&
      EVP_DecryptUpdate(*ctx, buffer.data(), &len, cipher_bytes.data(),
                        static_cast<int>(text_len)) == 1 &&
      EVP_DecryptFinal_ex(*ctx, buffer.data() + len, &len) == 1;
  if (!ok) return Err{kOpenFailed};  // the buffer wipes the tentative plaintext
  return buffer;
}

}  // namespace runbelt::crypto
