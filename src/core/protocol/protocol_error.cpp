/*
 * Renders a ProtocolError as one line of debug text whose shape depends on its kind: the version
 * and module kinds add the message type and one or two byte values, the unknown-type kind adds
 * only the type, and the wrapping kinds show only the stored detail string.
 */
#include "core/protocol/protocol_error.h"

#include "core/util/text.h"

namespace runbelt {

std::string ProtocolError::debug_string() const {
  const std::string_view type = msg_type_name(msg_type);
  // The byte fields are widened to unsigned so that text::format receives them as integers.
  const unsigned a = value1, b = value2;
  switch (kind) {
    case Kind::UnknownProtoType:
      return text::format("UnknownProtoType({})", type);
    case Kind::UnsupportedHeaderVersion:
      return text::format("UnsupportedHeaderVersion({}, {})", type, a);
    case Kind::UnsupportedPayloadVersion:
      return text::format("UnsupportedPayloadVersion({}, {})", type, a);
    case Kind::InvalidSourceModule:
      return text::format("InvalidSourceModule({}, {})", type, a);
    case Kind::InvalidDestinationModule:
      return text::format("InvalidDestinationModule({}, {})", type, a);
    case Kind::InvalidModule:
      return text::format("InvalidModule({}, {}, {})", type, a, b);
    // The four wrapping kinds ignore msg_type and the byte values, so "DecodingError(...)" shows
    // only the wrapped failure's text.
    case Kind::DecodingError:
      return text::format("DecodingError({})", detail);
    case Kind::DecryptError:
      return text::format("DecryptError({})", detail);
    case Kind::ContentError:
      return text::format("ContentError({})", detail);
    case Kind::JsonError:
      return text::format("JsonError({})", detail);
  }
  // Reached only for a kind value outside the enumerators; the result is then an empty string.
  return {};
}

}  // namespace runbelt
