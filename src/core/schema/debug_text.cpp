/*
 * Writes a record's debug text by walking its MessageDesc: each field's member address is taken
 * from the record and cast to the type its FieldKind names, then formatted. Nested messages
 * recurse through the same function, and the helpers keep float and byte-list formatting identical
 * for single values and lists.
 */
#include "core/schema/debug_text.h"

#include <cmath>
#include <span>
#include <vector>

#include "core/schema/float_form.h"
#include "core/schema/quoted.h"
#include "core/util/text.h"

namespace runbelt::schema {
namespace {

// Only finite values reach append_float_form; NaN and infinities get fixed spellings.
void append_float(std::string& out, float v) {
  if (std::isnan(v)) {
    out.append("NaN");
  } else if (std::isinf(v)) {
    out.append(v < 0 ? "-inf" : "inf");
  } else {
    append_float_form(out, v);
  }
}

// Decimal values, for example the bytes 1 and 2 give "[1, 2]" and no bytes give "[]".
void append_byte_list(std::string& out, std::span<const std::uint8_t> bytes) {
  out.push_back('[');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out.append(", ");
    text::append(out, static_cast<unsigned>(bytes[i]));
  }
  out.push_back(']');
}

}  // namespace

// A record with no fields renders as "Name {  }", with the two spaces coming from the opening and
// closing pieces.
void append_debug_text(std::string& out, const MessageDesc& desc, const void* record) {
  out.append(desc.name);
  out.append(" { ");
  bool first = true;
  for (const FieldDesc& f : desc.fields) {
    if (!first) out.append(", ");
    first = false;
    out.append(f.name);
    out.append(": ");
    // The cast in each case must match the member type that the field's kind implies.
    const void* m = f.member_in(record);
    switch (f.kind) {
      case FieldKind::kUint32:
        text::append(out, *static_cast<const std::uint32_t*>(m));
        break;
      case FieldKind::kInt32:
        text::append(out, *static_cast<const std::int32_t*>(m));
        break;
      case FieldKind::kEnum: {
        const auto v = *static_cast<const std::int32_t*>(m);
        // A number with no enumeration row is printed as the bare number instead of failing.
        if (const EnumRow* row = find_row(*f.enumeration, v)) {
          out.append(row->camel_name);
        } else {
          text::append(out, v);
        }
        break;
      }
      case FieldKind::kBool:
        out.append(*static_cast<const bool*>(m) ? "true" : "false");
        break;
      case FieldKind::kFloat:
        append_float(out, *static_cast<const float*>(m));
        break;
      case FieldKind::kString:
        append_quoted(out, *static_cast<const std::string*>(m));
        break;
      case FieldKind::kBytes:
        append_byte_list(out, *static_cast<const Bytes*>(m));
        break;
      case FieldKind::kRepeatedFloat: {
        const auto& list = *static_cast<const std::vector<float>*>(m);
        out.push_back('[');
        for (std::size_t i = 0; i < list.size(); ++i) {
          if (i) out.append(", ");
          append_float(out, list[i]);
        }
        out.push_back(']');
        break;
      }
      case FieldKind::kRepeatedBytes: {
        const auto& list = *static_cast<const std::vector<Bytes>*>(m);
        out.push_back('[');
        for (std::size_t i = 0; i < list.size(); ++i) {
          if (i) out.append(", ");
          append_byte_list(out, list[i]);
        }
        out.push_back(']');
        break;
      }
      case FieldKind::kMessage: {
        // present() yields null for an absent sub-message, which prints "None" instead of
        // recursing.
        const void* nested = f.message->present(m);
        if (nested == nullptr) {
          out.append("None");
        } else {
          out.append("Some(");
          append_debug_text(out, *f.message, nested);
          out.push_back(')');
        }
        break;
      }
    }
  }
  out.append(" }");
}

}  // namespace runbelt::schema
