// Firmware-update (DFU) records carried, unencrypted, in frames addressed to
// the DFU module.
//
// Layout (little-endian): "DG" | cmd | (skipped) | N:u16 | data[N] | sum:u16
// where sum = (N + cmd + every data byte) mod 65536. Bytes after it are ignored.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/util/result.h"

namespace runbelt::dfu {

enum class DfuCommandType : std::uint8_t {
  StartTransfer = 0x23,
  TransferData = 0x24,
  FinishTransfer = 0x25,
  SetDfuMode = 0x41,
  GetFirmwareInfo = 0x42,
};

// States of a firmware update. Part of the model; nothing here produces them.
enum class DfuState : std::uint8_t { Idle, AwaitingFirmwareInfo, InDfuMode, Transferring, Finished, Error };

// The command for a wire byte, or nothing ("Invalid value for enum DfuCommandType").
std::optional<DfuCommandType> dfu_command_from_byte(std::uint8_t code);
std::string_view dfu_command_name(DfuCommandType cmd);

inline constexpr std::uint16_t kDfuHeader = 0x4744;  // "DG" read little-endian

struct DfuFrame {
  std::uint16_t header = kDfuHeader;
  DfuCommandType cmd_type = DfuCommandType::StartTransfer;
  std::uint16_t length = 0;
  std::vector<std::uint8_t> data;
  std::uint16_t checksum = 0;
};

// Why a record did not parse. Only the parser's own callers see the detail;
// the frame layer reports every failure alike.
struct DfuParseError {
  enum class Kind : std::uint8_t { TooShort, BadHeader, BadCommand, Incomplete, BadChecksum };
  Kind kind;
  std::size_t missing = 0;  // for Incomplete: bytes still needed
};

struct DfuParsed {
  std::span<const std::uint8_t> rest;  // input after the checksum
  DfuFrame frame;
};

Result<DfuParsed, DfuParseError> parse_dfu_frame(std::span<const std::uint8_t> input);

// {"header":18244,"cmd_type":"TransferData","length":3,"data":[1,2,3],"checksum":45}
void append_dfu_json(const DfuFrame& frame, std::string& out);

// DfuFrame { header: 18244, cmd_type: TransferData, length: 3, data: [1, 2, 3], checksum: 45 }
void append_dfu_debug(const DfuFrame& frame, std::string& out);

}  // namespace runbelt::dfu
