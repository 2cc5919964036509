/*
 * Formats a DecodeError as quoted description text followed by its list of quoted (message, field)
 * pairs.
 */
#include "core/schema/decode_error.h"

#include "core/schema/quoted.h"

namespace runbelt::schema {

void append_text(std::string& out, const DecodeError& error) {
  out.append("DecodeError { description: ");
  append_quoted(out, error.description);
  out.append(", stack: [");
  for (std::size_t i = 0; i < error.stack.size(); ++i) {
    if (i) out.append(", ");
    out.push_back('(');
    append_quoted(out, error.stack[i].message);
    out.append(", ");
    append_quoted(out, error.stack[i].field);
    out.push_back(')');
  }
  out.append("] }");
}

std::string to_string(const DecodeError& error) {
  std::string out;
  // The reserve is only an estimate: 64 characters plus 40 per stack entry.
  out.reserve(64 + 40 * error.stack.size());
  append_text(out, error);
  return out;
}

}  // namespace runbelt::schema
