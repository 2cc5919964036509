// Text in double quotes, escaped the JSON way; shared by the JSON renderer
// and the debug text so that both show received text identically.
#pragma once

#include <string>
#include <string_view>

namespace runbelt::schema {

// Appends `text` in double quotes: '"' and '\' get a backslash; 0x08, 0x09,
// 0x0A, 0x0C, 0x0D become \b \t \n \f \r; other bytes below 0x20 become
// \u00xx (lower-case hex); everything else, "/" and non-ASCII included, is
// copied unchanged.
void append_quoted(std::string& out, std::string_view text);

}  // namespace runbelt::schema
