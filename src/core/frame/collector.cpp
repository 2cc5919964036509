/*
 * Defines this thread's current-collector slot, which stays null until a Scope sets it, and maps
 * each Problem to its public word.
 */
#include "core/frame/collector.h"

namespace runbelt::collect {

namespace detail {
constinit thread_local Collector* t_collector = nullptr;
}  // namespace detail

std::string_view problem_word(Problem problem) {
  switch (problem) {
    case Problem::ForeignBytes: return "foreign_bytes";
    case Problem::NoHeader: return "no_header";
    case Problem::Checksum: return "checksum";
    case Problem::Overflow: return "overflow";
    case Problem::EmptyChunk: return "empty_chunk";
    case Problem::Decrypt: return "decrypt";
    case Problem::Decode: return "decode";
    case Problem::DfuRecord: return "dfu_record";
    case Problem::Unsupported: return "unsupported";
    case Problem::InvalidGait: return "invalid_gait";
    case Problem::Callback: return "callback";
  }
  // This is reached only for a value outside the enumerators, which then falls back to
  // "unsupported".
  return "unsupported";
}

}  // namespace runbelt::collect
