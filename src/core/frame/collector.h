// What one receive_data call brought, as values rather than log text.
//
// A caller that wants the outcomes of a call passes a Collector; the parser,
// the payload handler and the binding's callbacks then report every message,
// firmware-update record and problem to it, in the order they happen. The log
// records stay exactly as they are: a problem is logged and reported, and its
// text is built only when one of the two wants it.
//
// The collector of the running call is this thread's current one (see
// Scope). A parser always installs its own, null included, so a callback that
// feeds another parser does not report into the outer call's collector.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "core/util/thread_slot.h"

namespace runbelt::collect {

// What went wrong with the bytes. The words are part of the public surface
// (records and counters carry them) and must never be renamed.
enum class Problem : std::uint8_t {
  ForeignBytes,  // bytes before a frame header, skipped
  NoHeader,      // a stretch without any frame header, dropped
  Checksum,      // a frame that failed its checksum
  Overflow,      // the receive buffer overflowed and was emptied
  EmptyChunk,    // a call with no bytes
  Decrypt,       // a payload that does not open
  Decode,        // an opened payload that does not decode
  DfuRecord,     // a malformed firmware-update record
  Unsupported,   // a frame of a layout or family this parser does not handle
  InvalidGait,   // a gait result with nothing to report
  Callback,      // an application callback raised
};

// "foreign_bytes", "no_header", ...
std::string_view problem_word(Problem problem);

class Collector {
 public:
  virtual ~Collector() = default;
  // A whole decoded message: exactly the text the message callback receives.
  virtual void message(std::string_view json) = 0;
  // A message that decoded but cannot be rendered, with the reason.
  virtual void unrenderable(std::string_view reason) = 0;
  // A firmware-update record, rendered as the parser's channel renders it.
  virtual void firmware(std::string_view json) = 0;
  // One problem. `data` is the bytes the log text names, if it names any.
  virtual void problem(Problem problem, std::string_view text,
                       std::optional<std::span<const std::uint8_t>> data) = 0;
  // A further log text about the problem reported last (one problem the log
  // tells in two records).
  virtual void amend(std::string_view text) = 0;
};

namespace detail {
extern constinit thread_local Collector* t_collector;
}  // namespace detail

// The collector of the call this thread is running, or null.
inline Collector* current() { return util::thread_slot(detail::t_collector); }

// Makes `collector` (which may be null) this thread's current one for the
// scope's life. Scopes nest like log::DeviceScope.
class Scope {
 public:
  explicit Scope(Collector* collector)
      : slot_(util::thread_slot(detail::t_collector)), previous_(slot_) {
    slot_ = collector;
  }
  ~Scope() { slot_ = previous_; }
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

 private:
  Collector*& slot_;
  Collector* previous_;
};

}  // namespace runbelt::collect
