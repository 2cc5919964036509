#include "core/schema/json.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "core/schema/base64.h"
#include "core/schema/float_form.h"
#include "core/schema/quoted.h"
#include "core/schema/schema.h"
#include "core/util/text.h"

namespace runbelt::schema {
namespace {

// Gathers the many small pieces of a rendering (keys, punctuation, numbers,
// enumeration names) in a stack buffer and moves them to the caller's string
// in a few large appends: an append per piece costs more than the piece.
// Long values (text, base64) go to the string directly after a flush.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  ~Writer() { flush(); }

  // Space for `n` bytes (n <= kSize) to be written from the returned position.
  char* room(std::size_t n) {
    if (n > kSize - used_) flush();
    return buf_ + used_;
  }
  void commit(char* end) { used_ = static_cast<std::size_t>(end - buf_); }

  void put(char c) {
    *room(1) = c;
    ++used_;
  }
  void put(std::string_view s) {
    if (s.size() > kSize) {
      flush();
      out_.append(s);
      return;
    }
    char* w = room(s.size());
    std::memcpy(w, s.data(), s.size());
    used_ += s.size();
  }
  template <class I>
  void put_int(I v) {
    char* w = room(12);
    commit(std::to_chars(w, w + 12, v).ptr);
  }
  void put_float(float v) {
    if (std::isfinite(v)) {
      commit(write_float_form(room(kFloatFormMax), v));
    } else {
      put("null");
    }
  }

  // The caller's string with everything so far in it, for long values.
  std::string& direct() {
    flush();
    return out_;
  }

  void flush() {
    out_.append(buf_, used_);
    used_ = 0;
  }

 private:
  static constexpr std::size_t kSize = 256;
  std::string& out_;
  std::size_t used_ = 0;
  char buf_[kSize];
};

void put_base64_string(Writer& w, const Bytes& bytes) {
  w.put('"');
  append_base64(w.direct(), bytes);
  w.put('"');
}

// Writes one object; the same routine serves every message, nested or not.
bool write_object(Writer& w, const MessageDesc& desc, const void* record, JsonError& error) {
  w.put('{');
  bool first = true;
  // ,"key":  (the schema tables cap keys at kMaxJsonKey, well below the buffer)
  auto key = [&](const FieldDesc& f) {
    char* p = w.room(f.json_key.size() + 4);
    if (!first) *p++ = ',';
    first = false;
    *p++ = '"';
    std::memcpy(p, f.json_key.data(), f.json_key.size());
    p += f.json_key.size();
    *p++ = '"';
    *p++ = ':';
    w.commit(p);
  };
  for (const FieldDesc& f : desc.fields) {
    const void* m = f.member_in(record);
    switch (f.kind) {
      case FieldKind::kUint32: {
        const auto v = *static_cast<const std::uint32_t*>(m);
        if (v == 0) break;
        key(f);
        w.put_int(v);
        break;
      }
      case FieldKind::kInt32: {
        const auto v = *static_cast<const std::int32_t*>(m);
        if (v == 0) break;
        key(f);
        w.put_int(v);
        break;
      }
      case FieldKind::kEnum: {
        const auto v = *static_cast<const std::int32_t*>(m);
        if (v == 0) break;
        const EnumRow* row = find_row(*f.enumeration, v);
        if (row == nullptr) {
          error.value = v;
          return false;
        }
        key(f);
        w.put('"');
        w.put(row->proto_name);
        w.put('"');
        break;
      }
      case FieldKind::kBool:
        if (!*static_cast<const bool*>(m)) break;
        key(f);
        w.put("true");
        break;
      case FieldKind::kFloat: {
        const auto v = *static_cast<const float*>(m);
        if (v == 0.0f) break;  // both zeros; NaN is not equal to 0 and is written
        key(f);
        w.put_float(v);
        break;
      }
      case FieldKind::kString: {
        const auto& s = *static_cast<const std::string*>(m);
        if (s.empty()) break;
        key(f);
        append_quoted(w.direct(), s);
        break;
      }
      case FieldKind::kBytes: {
        const auto& b = *static_cast<const Bytes*>(m);
        if (b.empty()) break;
        key(f);
        put_base64_string(w, b);
        break;
      }
      case FieldKind::kRepeatedFloat: {
        const auto& list = *static_cast<const std::vector<float>*>(m);
        if (list.empty()) break;
        key(f);
        w.put('[');
        for (std::size_t i = 0; i < list.size(); ++i) {
          if (i) w.put(',');
          w.put_float(list[i]);
        }
        w.put(']');
        break;
      }
      case FieldKind::kRepeatedBytes: {
        const auto& list = *static_cast<const std::vector<Bytes>*>(m);
        if (list.empty()) break;
        key(f);
        w.put('[');
        for (std::size_t i = 0; i < list.size(); ++i) {
          if (i) w.put(',');
          put_base64_string(w, list[i]);
        }
        w.put(']');
        break;
      }
      case FieldKind::kMessage: {
        const void* nested = f.message->present(m);
        if (nested == nullptr) break;
        key(f);
        if (!write_object(w, *f.message, nested, error)) return false;
        break;
      }
    }
  }
  w.put('}');
  return true;
}

JsonResult render(std::string& out, const MessageDesc& desc, const void* record) {
  JsonError error;
  bool ok;
  {
    Writer w(out);  // flushes what was written, on failure too
    ok = write_object(w, desc, record, error);
  }
  if (!ok) return Err{error};
  return std::monostate{};
}

}  // namespace

std::string JsonError::message() const { return text::format("Invalid variant {}", value); }

JsonResult append_json(std::string& out, const SensorApp& message) {
  return render(out, descriptor_of<SensorApp>(), &message);
}

JsonResult append_json(std::string& out, const GaitAnalysisResult& result) {
  return render(out, descriptor_of<GaitAnalysisResult>(), &result);
}

}  // namespace runbelt::schema
