// Logging core: levels, targets and one process-wide sink.
//
// The core never formats a record that nobody will read: every call site asks
// enabled(level, target) first (the RB_LOG macro does this), so hex dumps of
// large buffers cost nothing while the level is off.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/util/thread_slot.h"

namespace runbelt::log {

enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// Receives the records of the whole process. Implementations must be callable
// from any thread, including threads that hold no interpreter of any kind.
class Sink {
 public:
  virtual ~Sink() = default;
  // The most detailed level this sink can ever keep; records above it are
  // dropped by enabled() without asking the sink.
  virtual Level ceiling() const { return Level::Trace; }
  // Whether a record of this level and target would be kept.
  virtual bool enabled(Level level, std::string_view target) = 0;
  // Hands one record on. Only called after enabled() said yes. `device` is
  // the id of the parser whose bytes the record is about, or null for a
  // record about no one parser.
  virtual void write(Level level, std::string_view target, std::string_view message,
                     const char* file, int line, const std::string* device) = 0;
};

// Installs the one sink of the process. Returns false (and changes nothing)
// when a sink is already installed. The sink must outlive every log call.
bool install_sink(Sink* sink);

// Whether any sink would keep a record of this level and target.
bool enabled(Level level, std::string_view target);

namespace detail {
// The device the records this thread writes are about (see DeviceScope).
// constinit on the declaration: no TLS init wrapper is called on access.
extern constinit thread_local const std::string* t_device;
}  // namespace detail

// Marks the records this thread writes during its lifetime as being about
// the parser with this device id, so that an application with several
// devices can tell which one a record concerns. Scopes nest: the inner one
// wins and the outer one comes back when it ends. `device_id` must outlive
// the scope. Inline: every chunk a parser receives opens one.
class DeviceScope {
 public:
  explicit DeviceScope(const std::string& device_id)
      : slot_(util::thread_slot(detail::t_device)), previous_(slot_) {
    slot_ = &device_id;
  }
  ~DeviceScope() { slot_ = previous_; }
  DeviceScope(const DeviceScope&) = delete;
  DeviceScope& operator=(const DeviceScope&) = delete;

 private:
  const std::string*& slot_;
  const std::string* previous_;
};

// Passes a record to the sink, if one is installed, with this thread's
// current device (see DeviceScope).
void write(Level level, std::string_view target, std::string_view message, const char* file,
           int line);

}  // namespace runbelt::log

// Logs a record whose message is built by `expr` (a std::string expression)
// only when the level is enabled for the target.
#define RB_LOG(level, target, expr)                                               \
  do {                                                                            \
    if (::runbelt::log::enabled((level), (target))) {                             \
      ::runbelt::log::write((level), (target), (expr), __FILE__, __LINE__);       \
    }                                                                             \
  } while (0)
