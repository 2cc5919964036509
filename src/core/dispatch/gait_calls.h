// Which gait callbacks a gait result calls for, and with what.
#pragma once

#include <array>
#include <cstdint>

#include "core/schema/records.h"

namespace runbelt::dispatch {

// step_load as an unsigned 32-bit integer: truncated toward zero, negative
// and NaN give 0, anything above the range gives 4294967295.
std::uint32_t saturating_step_load(float step_load);

struct GaitCalls {
  bool abnormal = false;  // abnormal_gait (signed) > 0
  bool gait = false;      // pattern (signed) > 0 or gait_duration != 0
  // Neither call is due: the result is reported as invalid instead.
  bool invalid = false;
  // timestamp, sport_runtime, sport_id, abnormal_gait (low 8 bits)
  std::array<std::uint32_t, 4> abnormal_args{};
  // timestamp, sport_runtime, sport_id, foot, pattern (low 8 bits),
  // gait_duration, step_load
  std::array<std::uint32_t, 7> gait_args{};
};

// Mind the argument order: sport_runtime comes before sport_id, the reverse
// of their order in the message.
GaitCalls plan_gait_calls(const schema::GaitAnalysisResult& g);

}  // namespace runbelt::dispatch
