// The shape of the schema description: tables of fields and enumeration rows.
//
// Each message is one constant table of FieldDesc rows in declaration order;
// each enumeration is one table of EnumRow rows indexed by value. The decoder,
// the JSON renderer and the debug text each walk these tables in a single
// loop, so they never name a field themselves.
//
// Rows are made with field<>, enum_field<> and message_field<>, which take the
// record member itself (&TreadmillData::gradient): the member's C++ type picks
// the wire kind, and a mismatch between member, kind, nested table, JSON key
// or field order is a compile error rather than a wrong frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace runbelt::schema {

// How a field travels and how it is held in its record.
enum class FieldKind : std::uint8_t {
  kUint32,         // varint, std::uint32_t
  kInt32,          // varint, std::int32_t
  kEnum,           // varint, std::int32_t holding any value, row or not
  kBool,           // varint, bool
  kFloat,          // 32-bit, float
  kString,         // length-delimited UTF-8, std::string
  kBytes,          // length-delimited, std::vector<std::uint8_t>
  kRepeatedFloat,  // packed run or single 32-bit values, std::vector<float>
  kRepeatedBytes,  // one element per occurrence, std::vector<std::vector<std::uint8_t>>
  kMessage,        // length-delimited, std::optional<Record>
};

// One enumeration value: its protobuf name (JSON) and CamelCase name (debug text).
struct EnumRow {
  std::string_view proto_name;
  std::string_view camel_name;
};

// An enumeration whose values run from 0 without gaps; rows[v] describes v.
struct EnumDesc {
  std::string_view name;
  std::span<const EnumRow> rows;
};

// The row of `value`, or nullptr when the enumeration has no such row.
inline const EnumRow* find_row(const EnumDesc& e, std::int32_t value) {
  if (value < 0 || static_cast<std::size_t>(value) >= e.rows.size()) return nullptr;
  return &e.rows[static_cast<std::size_t>(value)];
}

struct MessageDesc;

// Longest JSON key a table may hold; the JSON writer stages keys whole.
inline constexpr std::size_t kMaxJsonKey = 64;

// One field of a message table.
struct FieldDesc {
  std::uint32_t number;
  std::string_view name;      // snake_case, as in the schema
  std::string_view json_key;  // lowerCamelCase
  FieldKind kind;
  // Address of this field's member inside a record of the owning message
  // (for kMessage: the std::optional slot).
  void* (*member)(void* record);
  const MessageDesc* message;   // kMessage only
  const EnumDesc* enumeration;  // kEnum only
  const void* record_tag;       // identifies the owning record type

  // The member's address for reading; `member` itself never writes.
  const void* member_in(const void* record) const { return member(const_cast<void*>(record)); }
};

// One message: its name and its fields in declaration order, plus the two
// operations on a std::optional<Record> slot that a parent needs.
struct MessageDesc {
  std::string_view name;
  std::span<const FieldDesc> fields;
  // The record held in an optional slot, or nullptr when absent.
  const void* (*present)(const void* slot);
  // The record held in an optional slot, made with defaults first if absent.
  void* (*emplace)(void* slot);
};

// A MessageDesc that remembers its record type, so that message_field<> can
// check the member against it.
template <class R>
struct MessageTable {
  MessageDesc desc;
};

namespace detail {

template <class M>
struct MemberTraits;
template <class R, class T>
struct MemberTraits<T R::*> {
  using Record = R;
  using Type = T;
};

template <class R>
inline constexpr char kRecordTag = 0;

template <auto Member>
void* member_at(void* record) {
  using Record = typename MemberTraits<decltype(Member)>::Record;
  return &(static_cast<Record*>(record)->*Member);
}

template <class R>
const void* optional_present(const void* slot) {
  const auto& o = *static_cast<const std::optional<R>*>(slot);
  return o ? &*o : nullptr;
}

template <class R>
void* optional_emplace(void* slot) {
  auto& o = *static_cast<std::optional<R>*>(slot);
  if (!o) o.emplace();
  return &*o;
}

template <class T>
inline constexpr bool kNoKind = false;

template <class T>
consteval FieldKind scalar_kind() {
  if constexpr (std::is_same_v<T, std::uint32_t>) return FieldKind::kUint32;
  else if constexpr (std::is_same_v<T, std::int32_t>) return FieldKind::kInt32;
  else if constexpr (std::is_same_v<T, bool>) return FieldKind::kBool;
  else if constexpr (std::is_same_v<T, float>) return FieldKind::kFloat;
  else if constexpr (std::is_same_v<T, std::string>) return FieldKind::kString;
  else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) return FieldKind::kBytes;
  else if constexpr (std::is_same_v<T, std::vector<float>>) return FieldKind::kRepeatedFloat;
  else if constexpr (std::is_same_v<T, std::vector<std::vector<std::uint8_t>>>)
    return FieldKind::kRepeatedBytes;
  else static_assert(kNoKind<T>, "member type has no wire kind");
}

// Reached during constant evaluation only when a row is wrong; calling a
// non-constexpr function there turns the mistake into a compile error.
inline void schema_table_error(const char*) {}

consteval void check_row(std::uint32_t number, std::string_view name, std::string_view json_key) {
  if (number == 0 || number > 536870911u) schema_table_error("field number out of range");
  if (json_key.size() > kMaxJsonKey) schema_table_error("JSON key too long");
  // The JSON key is the name with every underscore dropped and the letter
  // after it made upper case.
  std::size_t k = 0;
  bool upper = false;
  for (char c : name) {
    if (c == '_') {
      upper = true;
      continue;
    }
    char want = (upper && c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    upper = false;
    if (k >= json_key.size() || json_key[k] != want) schema_table_error("JSON key does not match name");
    ++k;
  }
  if (k != json_key.size()) schema_table_error("JSON key does not match name");
}

}  // namespace detail

// A scalar, text, bytes or list field; the kind follows from the member type.
template <auto Member>
consteval FieldDesc field(std::uint32_t number, std::string_view name, std::string_view json_key) {
  using Traits = detail::MemberTraits<decltype(Member)>;
  detail::check_row(number, name, json_key);
  return FieldDesc{number,
                   name,
                   json_key,
                   detail::scalar_kind<typename Traits::Type>(),
                   &detail::member_at<Member>,
                   nullptr,
                   nullptr,
                   &detail::kRecordTag<typename Traits::Record>};
}

// An enumeration field, held as std::int32_t.
template <auto Member>
consteval FieldDesc enum_field(std::uint32_t number, std::string_view name, std::string_view json_key,
                               const EnumDesc& enumeration) {
  using Traits = detail::MemberTraits<decltype(Member)>;
  static_assert(std::is_same_v<typename Traits::Type, std::int32_t>, "enumerations are held as int32");
  detail::check_row(number, name, json_key);
  return FieldDesc{number,
                   name,
                   json_key,
                   FieldKind::kEnum,
                   &detail::member_at<Member>,
                   nullptr,
                   &enumeration,
                   &detail::kRecordTag<typename Traits::Record>};
}

// A message-typed field, held as std::optional of the nested record.
template <auto Member, class R>
consteval FieldDesc message_field(std::uint32_t number, std::string_view name, std::string_view json_key,
                                  const MessageTable<R>& nested) {
  using Traits = detail::MemberTraits<decltype(Member)>;
  static_assert(std::is_same_v<typename Traits::Type, std::optional<R>>,
                "member must be std::optional of the nested table's record");
  detail::check_row(number, name, json_key);
  return FieldDesc{number,
                   name,
                   json_key,
                   FieldKind::kMessage,
                   &detail::member_at<Member>,
                   &nested.desc,
                   nullptr,
                   &detail::kRecordTag<typename Traits::Record>};
}

// The table of record type R. Rows must belong to R and stand in ascending
// field-number order (the order of the JSON keys and of the debug text).
template <class R>
consteval MessageTable<R> message(std::string_view name, std::span<const FieldDesc> fields) {
  std::uint32_t last = 0;
  for (const FieldDesc& f : fields) {
    if (f.record_tag != &detail::kRecordTag<R>) detail::schema_table_error("row of another record");
    if (f.number <= last) detail::schema_table_error("rows out of field-number order");
    last = f.number;
  }
  return MessageTable<R>{
      MessageDesc{name, fields, &detail::optional_present<R>, &detail::optional_emplace<R>}};
}

}  // namespace runbelt::schema
