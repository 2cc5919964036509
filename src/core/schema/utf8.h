// UTF-8 validation of received text fields.
#pragma once

#include <cstdint>
#include <span>

namespace runbelt::schema {

// Whether `bytes` is well-formed UTF-8: no overlong forms, no surrogates
// (U+D800..U+DFFF), nothing above U+10FFFF, no stray or missing
// continuation bytes.
bool is_valid_utf8(std::span<const std::uint8_t> bytes);

}  // namespace runbelt::schema
