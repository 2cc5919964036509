// The diagnostic text form of records, as DEBUG log records show them:
//
//   SensorApp { msg_id: 7, device_info: None, device_evt: EventUnspecified,
//   ga_result: Some(GaitAnalysisResult { msg_id: 0, ... }), ... }
//
// Every field in declaration order as "name: value". Enumerations show their
// CamelCase name, or the bare number when the value is no row; absent
// sub-messages "None", present ones "Some(...)"; text in double quotes;
// byte arrays and float lists as "[1, 2, 3]" / "[1.5, 0.0]"; floats in the
// decimal form of float_form.h, non-finite ones as NaN, inf, -inf.
#pragma once

#include <string>

#include "core/schema/records.h"
#include "core/schema/schema.h"

namespace runbelt::schema {

// Appends the text form of the record at `record`, described by `desc`.
void append_debug_text(std::string& out, const MessageDesc& desc, const void* record);

// Appends the text form of any record of records.h.
template <class R>
void append_debug_text(std::string& out, const R& record) {
  append_debug_text(out, descriptor_of<R>(), &record);
}

// The text form of any record of records.h as a new string.
template <class R>
std::string debug_text(const R& record) {
  std::string out;
  out.reserve(256);
  append_debug_text(out, descriptor_of<R>(), &record);
  return out;
}

}  // namespace runbelt::schema
