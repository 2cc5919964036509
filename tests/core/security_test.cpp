// Scratch buffers that held plaintext are wiped before their memory goes back.
//
// The check sits where it is well defined: this program replaces the global
// operator new and delete, records each block's size in front of it, and,
// while a watch is on, looks at a block's bytes inside operator delete, just
// before the block is released. Reading freed memory afterwards would prove
// nothing (and is undefined); this reads it while it is still ours.
//
// A watch either requires every released block to be all zeros, or, for a
// path that also frees ordinary buffers (an error text, a JSON rendering),
// requires that no released block still holds a marker: raw bytes of the
// plaintext that no rendering of it contains. Each scenario also has a
// control that must be caught, so a watch that sees nothing fails.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/crypto/payload_cipher.h"
#include "core/dispatch/payload_handler.h"

#include "check.h"

namespace {

constexpr std::size_t kHeader = alignof(std::max_align_t);

struct Watch {
  std::atomic<bool> on{false};
  const std::vector<std::uint8_t>* marker = nullptr;  // null: blocks must be all zeros
  std::atomic<long> freed{0};
  std::atomic<long> dirty{0};
};
Watch g_watch;

// Counts, while it lives, the blocks released and those that fail the rule.
class WatchScope {
 public:
  explicit WatchScope(const std::vector<std::uint8_t>* marker = nullptr) {
    g_watch.freed = 0;
    g_watch.dirty = 0;
    g_watch.marker = marker;
    g_watch.on = true;
  }
  ~WatchScope() { g_watch.on = false; }
  long freed() const { return g_watch.freed.load(); }
  long dirty() const { return g_watch.dirty.load(); }
};

bool all_zero(const unsigned char* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

bool contains(const unsigned char* p, std::size_t n, const std::vector<std::uint8_t>& marker) {
  if (marker.empty() || n < marker.size()) return false;
  for (std::size_t i = 0; i + marker.size() <= n; ++i) {
    if (std::memcmp(p + i, marker.data(), marker.size()) == 0) return true;
  }
  return false;
}

std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 7 + 1) | 1;
  return v;
}

}  // namespace

void* operator new(std::size_t n) {
  void* base = std::malloc(n + kHeader);
  if (base == nullptr) throw std::bad_alloc();
  std::memcpy(base, &n, sizeof n);
  return static_cast<unsigned char*>(base) + kHeader;
}

void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  unsigned char* base = static_cast<unsigned char*>(p) - kHeader;
  std::size_t n;
  std::memcpy(&n, base, sizeof n);
  if (g_watch.on.load()) {
    const auto* bytes = static_cast<unsigned char*>(p);
    g_watch.freed.fetch_add(1);
    const bool bad = g_watch.marker ? contains(bytes, n, *g_watch.marker) : !all_zero(bytes, n);
    if (bad) g_watch.dirty.fetch_add(1);
  }
  std::free(base);
}

void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }

namespace crypto = runbelt::crypto;

TEST(control_an_ordinary_vector_is_caught_dirty) {
  std::optional<std::vector<std::uint8_t>> plain(pattern(100, 3));
  WatchScope watch;
  plain.reset();
  CHECK_EQ(watch.freed(), 1L);
  CHECK_EQ(watch.dirty(), 1L);
}

TEST(secure_bytes_are_wiped_when_destroyed) {
  for (std::size_t n : {1u, 16u, 100u, 4096u}) {
    CaseScope c("size " + std::to_string(n));
    std::optional<crypto::SecureBytes> secret(std::in_place, n);
    const auto bytes = pattern(n, 5);
    std::memcpy(secret->data(), bytes.data(), n);
    WatchScope watch;
    secret.reset();
    CHECK_EQ(watch.freed(), 1L);
    CHECK_EQ(watch.dirty(), 0L);
  }
}

TEST(secure_bytes_wipe_the_tail_they_truncate) {
  // The destructor wipes only what is left, so a tail that truncate() did not
  // wipe would still be in the block when it is released.
  for (std::size_t keep : {0u, 1u, 10u, 63u}) {
    CaseScope c("keep " + std::to_string(keep));
    std::optional<crypto::SecureBytes> secret(std::in_place, 64);
    const auto bytes = pattern(64, 9);
    std::memcpy(secret->data(), bytes.data(), 64);
    secret->truncate(keep);
    CHECK_EQ(secret->size(), keep);
    WatchScope watch;
    secret.reset();
    CHECK_EQ(watch.freed(), 1L);
    CHECK_EQ(watch.dirty(), 0L);
  }
}

TEST(secure_bytes_wipe_what_a_move_assignment_replaces) {
  crypto::SecureBytes target(48);
  const auto old_bytes = pattern(48, 11);
  std::memcpy(target.data(), old_bytes.data(), 48);
  crypto::SecureBytes source(32);
  const auto new_bytes = pattern(32, 13);
  std::memcpy(source.data(), new_bytes.data(), 32);
  {
    WatchScope watch;
    target = std::move(source);
    CHECK_EQ(watch.freed(), 1L);
    CHECK_EQ(watch.dirty(), 0L);
  }
  CHECK_EQ(target.size(), 32u);
  CHECK(std::memcmp(target.data(), new_bytes.data(), 32) == 0);
}

TEST(opened_plaintext_is_wiped_when_released) {
  const auto plain = pattern(37, 17);
  auto sealed = crypto::seal_payload(plain);
  CHECK(sealed.ok());
  const std::span<const std::uint8_t> cipher_bytes = std::span(sealed.value()).subspan(12);
  auto opened = crypto::open_payload(cipher_bytes);
  CHECK(opened.ok());
  if (!opened) return;
  CHECK(std::memcmp(opened->data(), plain.data(), plain.size()) == 0);
  WatchScope watch;
  { auto released = std::move(opened).value(); }
  CHECK_EQ(watch.freed(), 1L);
  CHECK_EQ(watch.dirty(), 0L);
}

TEST(tentative_plaintext_of_a_forged_payload_is_wiped) {
  const auto plain = pattern(200, 19);
  auto sealed = crypto::seal_payload(plain);
  CHECK(sealed.ok());
  std::vector<std::uint8_t> forged(sealed.value().begin() + 12, sealed.value().end());
  forged.back() ^= 0x01;  // the tag no longer verifies
  {
    // Every C++ block released during a failed open must be clean.
    WatchScope watch;
    auto opened = crypto::open_payload(forged);
    CHECK(!opened.ok());
    CHECK(watch.freed() >= 1);
    CHECK_EQ(watch.dirty(), 0L);
  }
}

namespace {

class NoCallbacks final : public runbelt::dispatch::Callbacks {
 public:
  int messages = 0;
  void message(std::string_view) override { ++messages; }
  void abnormal_event(const std::array<std::uint32_t, 4>&) override {}
  void gait_data(const std::array<std::uint32_t, 7>&) override {}
};

}  // namespace

// A SensorApp payload: msg_id 42, then device_info { serial_number: text }.
std::vector<std::uint8_t> sensor_app_with_serial(const std::string& serial) {
  std::vector<std::uint8_t> out = {0x08, 0x2a, 0x12, static_cast<std::uint8_t>(serial.size() + 2), 0x0a,
                                   static_cast<std::uint8_t>(serial.size())};
  out.insert(out.end(), serial.begin(), serial.end());
  return out;
}

TEST(frame_handler_releases_no_buffer_holding_the_plaintext) {
  NoCallbacks callbacks;
  runbelt::dispatch::PayloadHandler handler(callbacks);
  struct Row {
    const char* name;
    std::vector<std::uint8_t> plain;
    bool decodes;
  };
  const std::vector<Row> rows = {
      {"decodes", sensor_app_with_serial("SN-0042-secret"), true},
      // msg_id sent length-delimited: the decoder refuses it.
      {"does not decode", {0x0a, 0x06, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x08, 0x01}, false},
  };
  for (const Row& row : rows) {
    CaseScope c(row.name);
    // The wire framing of the plaintext: in no rendering, in every copy of it.
    const std::vector<std::uint8_t> marker(row.plain.begin(), row.plain.begin() + 6);
    auto sealed = crypto::seal_payload(row.plain);
    CHECK(sealed.ok());
    const std::span<const std::uint8_t> cipher_bytes = std::span(sealed.value()).subspan(12);
    const int before = callbacks.messages;
    {
      WatchScope watch(&marker);
      auto result = handler.handle_payload(cipher_bytes);
      CHECK_EQ(result.ok(), row.decodes);
      CHECK_EQ(callbacks.messages - before, row.decodes ? 1 : 0);
      CHECK(watch.freed() >= 1);
      CHECK_EQ(watch.dirty(), 0L);
    }
    // Control: the same watch catches a plain copy of the plaintext.
    std::optional<std::vector<std::uint8_t>> copy(row.plain);
    WatchScope watch(&marker);
    copy.reset();
    CHECK_EQ(watch.dirty(), 1L);
  }
}

RB_TEST_MAIN
