// Device families and the identifiers of the frame layer.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace runbelt {

// Device family. Selects the frame layout; the value is the wire byte.
enum class MsgType : std::uint8_t {
  Kavrin = 0,
  Pelvor = 1,
  Drenna = 3,
  DrennaV1_5 = 4,
  Sorvel = 5,
  SorvelV2 = 6,
  Tavisk = 2,
  Nurra = 7,
  ZEL = 8,
  Ostrel = 9,
  Brakka = 10,
  Lumra = 11,
  Ivo = 12,
  Serth = 13,
  Ovissa = 15,
  Yelda = 16,
  Treadmill = 19,
};

// Every row in declaration order (the order Python shows them in).
inline constexpr std::array<MsgType, 17> kAllMsgTypes = {
    MsgType::Kavrin, MsgType::Pelvor,    MsgType::Drenna, MsgType::DrennaV1_5, MsgType::Sorvel,
    MsgType::SorvelV2, MsgType::Tavisk,  MsgType::Nurra,  MsgType::ZEL,        MsgType::Ostrel,
    MsgType::Brakka, MsgType::Lumra,     MsgType::Ivo,    MsgType::Serth,      MsgType::Ovissa,
    MsgType::Yelda,  MsgType::Treadmill,
};

// The row for a value, or nothing for an unassigned value.
std::optional<MsgType> msg_type_from_value(std::int64_t value);
// Bare variant name, e.g. "Treadmill".
std::string_view msg_type_name(MsgType type);
// Python representation, e.g. "MsgType.Treadmill".
std::string_view msg_type_repr(MsgType type);

// Names of the device's modules. Only the bytes below are used on the wire.
enum class TreadmillModuleId : std::uint8_t { APP, KORVAT, ALGO, DFU };

// Module bytes this system writes or tests in frame headers.
inline constexpr std::uint8_t kWrapSourceModule = 2;
inline constexpr std::uint8_t kWrapDestinationModule = 1;
inline constexpr std::uint8_t kDeviceInfoSourceModule = 1;
inline constexpr std::uint8_t kDeviceInfoDestinationModule = 3;
inline constexpr std::uint8_t kDfuDestinationModule = 0x10;

}  // namespace runbelt
