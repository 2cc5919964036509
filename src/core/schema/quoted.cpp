/*
 * Escapes text the JSON way, copying unescaped runs in whole pieces and writing an escape only for
 * a quote, a backslash or a control byte.
 */
#include "core/schema/quoted.h"

namespace runbelt::schema {

void append_quoted(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + run, i - run);
    // Each escaped byte first flushes the run of plain bytes before it, then moves run past
    // itself.
    run = i + 1;
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case 0x08: out.append("\\b"); break;
      case 0x09: out.append("\\t"); break;
      case 0x0A: out.append("\\n"); break;
      case 0x0C: out.append("\\f"); break;
      case 0x0D: out.append("\\r"); break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(esc, sizeof esc);
      }
    }
  }
  // The rest after the last escaped byte goes out here, or the whole text when nothing was
  // escaped.
  out.append(text.data() + run, text.size() - run);
  out.push_back('"');
}

}  // namespace runbelt::schema
