// Standard base64 (RFC 4648 alphabet with "+" and "/", "=" padding), the
// JSON form of byte fields.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace runbelt::schema {

// Appends the base64 text of `bytes` to `out` (nothing for no bytes).
void append_base64(std::string& out, std::span<const std::uint8_t> bytes);

}  // namespace runbelt::schema
