/*
 * Decodes a protobuf payload into a SensorApp by walking the schema tables. decode_sensor_app runs
 * one Decoder, which reads each key, looks the field number up in the MessageDesc, and either
 * stores the value through the field's member address or skips it. Nested messages recurse into
 * message() with a tighter limit and one less skip budget. The first failure records a description
 * and returns false back up the chain, each known field on the way adding its (message, field)
 * pair, so the stack ends innermost first.
 */
#include "core/schema/decoder.h"

#include <algorithm>
#include <bit>
#include <string>
#include <utility>
#include <vector>

#include "core/schema/schema.h"
#include "core/schema/utf8.h"
#include "core/util/text.h"

namespace runbelt::schema {
namespace {

// The value held in the low three bits of every key; 6 and 7 are rejected by read_key.
enum WireType : std::uint32_t {
  kVarint = 0,
  kSixtyFourBit = 1,
  kLengthDelimited = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kThirtyTwoBit = 5,
};

// Indexed by wire type value, so the order must follow WireType; read_key only lets values 0 to 5
// through.
constexpr const char* kWireTypeNames[] = {"Varint",   "SixtyFourBit", "LengthDelimited",
                                          "StartGroup", "EndGroup",   "ThirtyTwoBit"};

// Skip budget at the top level; each message level below spends one.
constexpr int kTopLevelBudget = 100;

// One decode run over one payload. Every read is bounded by the end of the
// whole payload; a nested message's own length is checked once its fields
// are read, which is what tells "delimited length exceeded" apart from
// "buffer underflow".
class Decoder {
 public:
  explicit Decoder(std::span<const std::uint8_t> payload)
      : p_(payload.data()), end_(payload.data() + payload.size()) {}

  // The top level is bounded by the payload end and starts with the full skip budget.
  bool decode(const MessageDesc& desc, void* record) { return message(desc, record, end_, kTopLevelBudget); }

  // Meaningful only after decode() has returned false.
  DecodeError& error() { return error_; }

 private:
  // Decodes fields into `record` while input remains before `limit`.
  bool message(const MessageDesc& desc, void* record, const std::uint8_t* limit, int budget) {
    // Each message level keeps its own search start, so a nested message does not disturb its
    // parent's hint.
    std::size_t hint = 0;
    while (p_ < limit) {
      std::uint32_t number, wire_type;
      if (!read_key(number, wire_type)) return false;
      const FieldDesc* field = find(desc, number, hint);
      if (field == nullptr) {
        // A failure while skipping adds no stack entry for the unknown field itself, only for the
        // known fields that enclose it.
        if (!skip(wire_type, number, budget)) return false;
        continue;
      }
      if (!value(*field, wire_type, field->member(record), budget)) {
        // Pushed while unwinding, so a failure in ImuData.eular_raw_data inside SensorApp.imu_data
        // lists the ImuData pair first.
        error_.stack.push_back({desc.name, field->name});
        return false;
      }
    }
    // The loop also ends when a field overran the limit; the caller of a nested message detects
    // that.
    return true;
  }

  // Fields usually arrive in table order, so the search starts after the
  // previous hit.
  static const FieldDesc* find(const MessageDesc& desc, std::uint32_t number, std::size_t& hint) {
    const std::size_t n = desc.fields.size();
    for (std::size_t k = 0; k < n; ++k) {
      // With 5 fields and hint 3, the indices are checked in the order 3, 4, 0, 1, 2.
      std::size_t i = hint + k;
      if (i >= n) i -= n;
      if (desc.fields[i].number == number) {
        hint = i + 1 == n ? 0 : i + 1;
        return &desc.fields[i];
      }
    }
    return nullptr;
  }

  bool value(const FieldDesc& field, std::uint32_t wire_type, void* member, int budget) {
    switch (field.kind) {
      case FieldKind::kUint32:
      case FieldKind::kInt32:
      case FieldKind::kEnum:
      case FieldKind::kBool: {
        if (wire_type != kVarint) return wrong_wire_type(wire_type, kVarint);
        std::uint64_t v;
        if (!read_varint(v)) return false;
        // Keeps the low 32 bits, so a negative int32 sent as ten sign-extended bytes comes back
        // intact (-1 gives 0xFFFFFFFF, then -1).
        const auto low = static_cast<std::uint32_t>(v);
        if (field.kind == FieldKind::kUint32) {
          *static_cast<std::uint32_t*>(member) = low;
        } else if (field.kind == FieldKind::kBool) {
          *static_cast<bool*>(member) = v != 0;
        } else {
          *static_cast<std::int32_t*>(member) = static_cast<std::int32_t>(low);
        }
        return true;
      }
      case FieldKind::kFloat:
        if (wire_type != kThirtyTwoBit) return wrong_wire_type(wire_type, kThirtyTwoBit);
        return read_float(*static_cast<float*>(member));
      case FieldKind::kString: {
        if (wire_type != kLengthDelimited) return wrong_wire_type(wire_type, kLengthDelimited);
        std::span<const std::uint8_t> bytes;
        if (!read_delimited(bytes)) return false;
        // Validated before assigning, so a rejected string leaves the member unchanged.
        if (!is_valid_utf8(bytes)) return fail("invalid string value: data is not UTF-8 encoded");
        static_cast<std::string*>(member)->assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return true;
      }
      case FieldKind::kBytes: {
        if (wire_type != kLengthDelimited) return wrong_wire_type(wire_type, kLengthDelimited);
        std::span<const std::uint8_t> bytes;
        if (!read_delimited(bytes)) return false;
        // Assign replaces any earlier occurrence, so the last one wins; the repeated form below
        // appends instead.
        static_cast<Bytes*>(member)->assign(bytes.begin(), bytes.end());
        return true;
      }
      case FieldKind::kRepeatedBytes: {
        if (wire_type != kLengthDelimited) return wrong_wire_type(wire_type, kLengthDelimited);
        std::span<const std::uint8_t> bytes;
        if (!read_delimited(bytes)) return false;
        static_cast<std::vector<Bytes>*>(member)->emplace_back(bytes.begin(), bytes.end());
        return true;
      }
      case FieldKind::kRepeatedFloat:
        return repeated_float(wire_type, *static_cast<std::vector<float>*>(member));
      case FieldKind::kMessage: {
        if (wire_type != kLengthDelimited) return wrong_wire_type(wire_type, kLengthDelimited);
        std::uint64_t len;
        if (!read_length(len)) return false;
        // This cannot pass end_, because read_length checked len against the remaining bytes.
        const std::uint8_t* nested_end = p_ + len;
        // A second occurrence lands in the record already there: merging.
        void* nested = field.message->emplace(member);
        if (!message(*field.message, nested, nested_end, budget - 1)) return false;
        // Only overshooting is possible here, since the nested loop stops at or past nested_end.
        if (p_ != nested_end) return fail("delimited length exceeded");
        return true;
      }
    }
    return false;  // unreachable: every kind is handled above
  }

  bool repeated_float(std::uint32_t wire_type, std::vector<float>& list) {
    // Accepts a single unpacked value or a packed run of values.
    if (wire_type == kThirtyTwoBit) {
      float v;
      if (!read_float(v)) return false;
      list.push_back(v);
      return true;
    }
    if (wire_type != kLengthDelimited) return wrong_wire_type(wire_type, kThirtyTwoBit);
    std::uint64_t len;
    if (!read_length(len)) return false;
    const std::uint8_t* run_end = p_ + len;
    // Grow geometrically, so many short runs stay linear overall.
    const std::size_t wanted = list.size() + static_cast<std::size_t>(len / 4);
    if (wanted > list.capacity()) list.reserve(std::max(wanted, 2 * list.capacity()));
    while (p_ < run_end) {
      float v;
      if (!read_float(v)) return false;
      list.push_back(v);
    }
    // A run length that is not a multiple of 4, such as 6, makes the second read cross run_end.
    if (p_ != run_end) return fail("delimited length exceeded");
    return true;
  }

  // Drops the value of a field the schema does not define.
  bool skip(std::uint32_t wire_type, std::uint32_t number, int budget) {
    // Checked before the wire type, so at budget 0 even a plain varint field cannot be skipped;
    // the budget reaches 0 after 100 levels of nested messages or groups.
    if (budget == 0) return fail("recursion limit reached");
    switch (wire_type) {
      case kVarint: {
        std::uint64_t ignored;
        return read_varint(ignored);
      }
      case kSixtyFourBit:
        return advance(8);
      case kThirtyTwoBit:
        return advance(4);
      case kLengthDelimited: {
        std::uint64_t len;
        if (!read_length(len)) return false;
        // len was already bounded by read_length, so p_ stays within end_.
        p_ += len;
        return true;
      }
      case kStartGroup:
        // Keys are consumed until an end-group key whose number matches the start; inner groups
        // recurse with one less budget.
        for (;;) {
          std::uint32_t inner_number, inner_type;
          if (!read_key(inner_number, inner_type)) return false;
          if (inner_type == kEndGroup) {
            if (inner_number != number) return fail("unexpected end group tag");
            return true;
          }
          if (!skip(inner_type, inner_number, budget - 1)) return false;
        }
      default:  // kEndGroup without a start group
        return fail("unexpected end group tag");
    }
  }

  bool read_key(std::uint32_t& number, std::uint32_t& wire_type) {
    std::uint64_t key;
    if (!read_varint(key)) return false;
    // A key above 32 bits is rejected before it is split.
    if (key > 0xFFFFFFFFull) return fail(text::format("invalid key value: {}", key));
    wire_type = static_cast<std::uint32_t>(key & 7);
    // The wire type is checked before the zero tag, so key 7 reports "invalid wire type value: 7"
    // while key 0 reports a tag of 0.
    if (wire_type > kThirtyTwoBit) return fail(text::format("invalid wire type value: {}", wire_type));
    if (key < 8) return fail("invalid tag value: 0");
    // For example, key 0x12 gives field number 2 with wire type 2.
    number = static_cast<std::uint32_t>(key >> 3);
    return true;
  }

  // Little-endian base 128, at most 10 bytes, the 10th being 0 or 1. Most
  // keys and values fit one byte; that case stays small enough to inline.
  bool read_varint(std::uint64_t& out) {
    // A single byte below 0x80 is the whole varint.
    if (p_ < end_ && *p_ < 0x80) {
      out = *p_++;
      return true;
    }
    return read_long_varint(out);
  }

  bool read_long_varint(std::uint64_t& out) {
    std::uint64_t v = 0;
    for (int i = 0; i < 10; ++i) {
      if (p_ == end_) return fail("invalid varint");
      const std::uint8_t b = *p_++;
      // By the tenth byte only bit 63 remains, so any value above 1 would overflow.
      if (i == 9 && b > 1) return fail("invalid varint");
      // The bytes 0x96 0x01 give 0x16 | (1 << 7) = 150.
      v |= std::uint64_t{b & 0x7Fu} << (7 * i);
      if ((b & 0x80) == 0) {
        out = v;
        return true;
      }
    }
    return fail("invalid varint");  // not reached: the 10th byte ends or fails above
  }

  // A length prefix that fits in what is left of the payload.
  bool read_length(std::uint64_t& len) {
    if (!read_varint(len)) return false;
    // Bounded by the whole payload, not by an enclosing message's limit.
    if (len > static_cast<std::uint64_t>(end_ - p_)) return fail("buffer underflow");
    return true;
  }

  bool read_delimited(std::span<const std::uint8_t>& bytes) {
    std::uint64_t len;
    if (!read_length(len)) return false;
    // A view into the payload; callers copy it before storing.
    bytes = {p_, static_cast<std::size_t>(len)};
    p_ += len;
    return true;
  }

  bool read_float(float& out) {
    if (end_ - p_ < 4) return fail("buffer underflow");
    // Little-endian fixed 32 bits, whose bit pattern is reinterpreted as an IEEE float.
    std::uint32_t bits = std::uint32_t{p_[0]} | (std::uint32_t{p_[1]} << 8) | (std::uint32_t{p_[2]} << 16) |
                         (std::uint32_t{p_[3]} << 24);
    out = std::bit_cast<float>(bits);
    p_ += 4;
    return true;
  }

  bool advance(std::size_t n) {
    if (static_cast<std::size_t>(end_ - p_) < n) return fail("buffer underflow");
    p_ += n;
    return true;
  }

  bool wrong_wire_type(std::uint32_t actual, std::uint32_t expected) {
    std::string d = "invalid wire type: ";
    d += kWireTypeNames[actual];
    d += " (expected ";
    d += kWireTypeNames[expected];
    d += ')';
    return fail(std::move(d));
  }

  // Overwrites the description only; the stack entries are added by message() as the failure
  // unwinds.
  bool fail(std::string description) {
    error_.description = std::move(description);
    return false;
  }

  const std::uint8_t* p_;
  const std::uint8_t* const end_;
  DecodeError error_;
};

}  // namespace

Result<SensorApp, DecodeError> decode_sensor_app(std::span<const std::uint8_t> payload) {
  SensorApp app;
  Decoder decoder(payload);
  // On failure the partly filled record is discarded and only the error is returned.
  if (!decoder.decode(descriptor_of<SensorApp>(), &app)) return Err{std::move(decoder.error())};
  return app;
}

}  // namespace runbelt::schema
