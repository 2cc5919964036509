/*
 * Maps MsgType wire values to bare names and to Python-style representations through two 20-entry
 * tables indexed by value.
 */
#include "core/protocol/msg_type.h"

namespace runbelt {
namespace {

// Indexed by value; empty entries are the unassigned values 14, 17 and 18.
constexpr std::array<std::string_view, 20> kNames = {
    "Kavrin", "Pelvor", "Tavisk", "Drenna", "DrennaV1_5", "Sorvel", "SorvelV2",
    "Nurra",  "ZEL",    "Ostrel", "Brakka", "Lumra",      "Ivo",    "Serth",
    "",       "Ovissa", "Yelda",  "",       "",           "Treadmill",
};
// Parallel to kNames, with empty entries at the same unassigned values.
constexpr std::array<std::string_view, 20> kReprs = {
    "MsgType.Kavrin", "MsgType.Pelvor", "MsgType.Tavisk", "MsgType.Drenna",
    "MsgType.DrennaV1_5", "MsgType.Sorvel", "MsgType.SorvelV2", "MsgType.Nurra",
    "MsgType.ZEL", "MsgType.Ostrel", "MsgType.Brakka", "MsgType.Lumra",
    "MsgType.Ivo", "MsgType.Serth", "", "MsgType.Ovissa",
    "MsgType.Yelda", "", "", "MsgType.Treadmill",
};

}  // namespace

std::optional<MsgType> msg_type_from_value(std::int64_t value) {
  // Rejects negatives, values past the table and unassigned values; for example, 14 gives nothing
  // and 19 gives Treadmill.
  if (value < 0 || value >= static_cast<std::int64_t>(kNames.size()) || kNames[value].empty()) {
    return std::nullopt;
  }
  return static_cast<MsgType>(value);
}

// Every declared enum value indexes inside the tables, since the largest is 19.
std::string_view msg_type_name(MsgType type) { return kNames[static_cast<std::uint8_t>(type)]; }

std::string_view msg_type_repr(MsgType type) { return kReprs[static_cast<std::uint8_t>(type)]; }

}  // namespace runbelt
