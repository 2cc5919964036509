#include "core/log/log.h"

#include <atomic>

namespace runbelt::log {
namespace {
std::atomic<Sink*> g_sink{nullptr};
// Set once with the sink. Lets the many trace call sites of the per-frame
// path fall through on one load and compare.
std::atomic<Level> g_ceiling{Level::Error};
}  // namespace

namespace detail {
constinit thread_local const std::string* t_device = nullptr;
}  // namespace detail

bool install_sink(Sink* sink) {
  Sink* expected = nullptr;
  if (!g_sink.compare_exchange_strong(expected, sink, std::memory_order_acq_rel)) return false;
  g_ceiling.store(sink->ceiling(), std::memory_order_release);
  return true;
}

bool enabled(Level level, std::string_view target) {
  if (level > g_ceiling.load(std::memory_order_acquire)) return false;
  Sink* sink = g_sink.load(std::memory_order_acquire);
  return sink != nullptr && sink->enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message, const char* file,
           int line) {
  if (Sink* sink = g_sink.load(std::memory_order_acquire)) {
    sink->write(level, target, message, file, line, detail::t_device);
  }
}

}  // namespace runbelt::log
