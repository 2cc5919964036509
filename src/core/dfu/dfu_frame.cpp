/*
 * Parses firmware-update records that begin with the "DG" header and renders a parsed frame either
 * as JSON or as a debug string. parse_dfu_frame checks the fields in wire order and reports the
 * first failure. On success it copies the data bytes into a DfuFrame and returns the input after
 * the checksum, so the caller can go on parsing the rest. Both renderers write the same five
 * fields in the same order through append_list and dfu_command_name; only their punctuation
 * differs.
 */
#include "core/dfu/dfu_frame.h"

#include "core/util/text.h"

namespace runbelt::dfu {
namespace {

// The value is little-endian, with the low byte at `at`; the caller must make sure that at + 1 is
// in range.
std::uint16_t read_u16(std::span<const std::uint8_t> in, std::size_t at) {
  return static_cast<std::uint16_t>(in[at] | (in[at + 1] << 8));
}

void append_list(const std::vector<std::uint8_t>& data, std::string& out, std::string_view sep) {
  out.push_back('[');
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (i) out.append(sep);
    text::append(out, static_cast<unsigned>(data[i]));
  }
  out.push_back(']');
}

}  // namespace

// Only the five wire codes of DfuCommandType pass, so the cast always yields a named enumerator;
// any other byte gives nothing.
std::optional<DfuCommandType> dfu_command_from_byte(std::uint8_t code) {
  switch (code) {
    case 0x23: case 0x24: case 0x25: case 0x41: case 0x42:
      return static_cast<DfuCommandType>(code);
    default:
      return std::nullopt;
  }
}

std::string_view dfu_command_name(DfuCommandType cmd) {
  switch (cmd) {
    case DfuCommandType::StartTransfer: return "StartTransfer";
    case DfuCommandType::TransferData: return "TransferData";
    case DfuCommandType::FinishTransfer: return "FinishTransfer";
    case DfuCommandType::SetDfuMode: return "SetDfuMode";
    case DfuCommandType::GetFirmwareInfo: return "GetFirmwareInfo";
  }
  // This is reached only for a value outside the enumerators.
  return "";
}

Result<DfuParsed, DfuParseError> parse_dfu_frame(std::span<const std::uint8_t> input) {
  using K = DfuParseError::Kind;
  // The header is checked before the 4-byte minimum, so a 2-byte input with a wrong header is
  // reported as BadHeader rather than TooShort.
  if (input.size() < 2) return Err{DfuParseError{K::TooShort}};
  if (read_u16(input, 0) != kDfuHeader) return Err{DfuParseError{K::BadHeader}};
  if (input.size() < 4) return Err{DfuParseError{K::TooShort}};
  const auto cmd = dfu_command_from_byte(input[2]);
  if (!cmd) return Err{DfuParseError{K::BadCommand}};
  if (input.size() < 6) return Err{DfuParseError{K::TooShort}};
  const std::uint16_t n = read_u16(input, 4);
  const std::size_t available = input.size() - 6;
  // For example, with N=3 and a 9-byte input, 3 bytes remain after the 6-byte prefix but data plus
  // checksum need 5, so missing is 2.
  if (std::size_t{n} + 2 > available) return Err{DfuParseError{K::Incomplete, n + 2 - available}};

  const auto data = input.subspan(6, n);
  // The sum covers N, cmd and the data, but not byte 3; for cmd 0x24 (36), N=3 and data 1,2,3 it
  // is 3+36+6=45.
  std::uint16_t sum = static_cast<std::uint16_t>(n + input[2]);
  for (std::uint8_t b : data) sum = static_cast<std::uint16_t>(sum + b);
  const std::uint16_t stored = read_u16(input, 6 + std::size_t{n});
  if (sum != stored) return Err{DfuParseError{K::BadChecksum}};

  DfuFrame frame{kDfuHeader, *cmd, n, std::vector<std::uint8_t>(data.begin(), data.end()), stored};
  // The rest starts at 8+N, which is the 6-byte prefix, then N data bytes, then the 2-byte
  // checksum.
  return DfuParsed{input.subspan(8 + std::size_t{n}), std::move(frame)};
}

void append_dfu_json(const DfuFrame& frame, std::string& out) {
  out.append("{\"header\":");
  text::append(out, frame.header);
  out.append(",\"cmd_type\":\"");
  out.append(dfu_command_name(frame.cmd_type));
  out.append("\",\"length\":");
  text::append(out, frame.length);
  out.append(",\"data\":");
  append_list(frame.data, out, ",");
  out.append(",\"checksum\":");
  text::append(out, frame.checksum);
  out.push_back('}');
}

void append_dfu_debug(const DfuFrame& frame, std::string& out) {
  out.append("DfuFrame { header: ");
  text::append(out, frame.header);
  out.append(", cmd_type: ");
  out.append(dfu_command_name(frame.cmd_type));
  out.append(", length: ");
  text::append(out, frame.length);
  out.append(", data: ");
  append_list(frame.data, out, ", ");
  out.append(", checksum: ");
  text::append(out, frame.checksum);
  out.append(" }");
}

}  // namespace runbelt::dfu
