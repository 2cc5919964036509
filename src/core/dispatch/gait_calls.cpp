/*
 * Turns a gait result into the flags and argument arrays for the abnormal-event and gait-data
 * callbacks, cutting signed fields to their low 8 bits and step_load to a saturated unsigned
 * value.
 */
#include "core/dispatch/gait_calls.h"

#include <cmath>

namespace runbelt::dispatch {
namespace {
std::uint32_t low8(std::int32_t v) { return static_cast<std::uint32_t>(v) & 0xFF; }
}  // namespace

std::uint32_t saturating_step_load(float step_load) {
  if (std::isnan(step_load) || step_load <= 0.0f) return 0;
  // 4294967296.0f is 2^32, which a float holds exactly; anything at or above it would overflow the
  // cast.
  if (step_load >= 4294967296.0f) return 4294967295u;
  return static_cast<std::uint32_t>(step_load);
}

GaitCalls plan_gait_calls(const schema::GaitAnalysisResult& g) {
  GaitCalls calls;
  calls.abnormal = g.abnormal_gait > 0;
  calls.gait = g.pattern > 0 || g.gait_duration != 0;
  calls.invalid = !calls.abnormal && !calls.gait;
  calls.abnormal_args = {g.timestamp, g.sport_runtime, g.sport_id, low8(g.abnormal_gait)};
  calls.gait_args = {g.timestamp, g.sport_runtime,   g.sport_id,
                     low8(g.foot), low8(g.pattern), g.gait_duration,
                     saturating_step_load(g.step_load)};
  return calls;
}

}  // namespace runbelt::dispatch
