#include "core/log/log.h"

#include <atomic>

namespace runbelt::log {
namespace {
std::atomic<Sink*> g_sink{nullptr};
}  // namespace

bool install_sink(Sink* sink) {
  Sink* expected = nullptr;
  return g_sink.compare_exchange_strong(expected, sink, std::memory_order_acq_rel);
}

bool enabled(Level level, std::string_view target) {
  Sink* sink = g_sink.load(std::memory_order_acquire);
  return sink != nullptr && sink->enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message, const char* file,
           int line) {
  if (Sink* sink = g_sink.load(std::memory_order_acquire)) {
    sink->write(level, target, message, file, line);
  }
}

}  // namespace runbelt::log
