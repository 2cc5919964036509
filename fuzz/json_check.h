// A strict JSON syntax check (RFC 8259) for the fuzz targets' oracles.
//
// Written separately from the renderer it checks: it accepts exactly one
// value with no whitespace anywhere (the renderer's output is compact), and
// requires valid UTF-8 inside strings. Numbers follow the JSON grammar; the
// literals true, false and null are accepted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace runbelt::fuzz {

class JsonCheck {
 public:
  // Whether `text` is one compact JSON value and nothing else.
  static bool valid(std::string_view text) {
    JsonCheck c(text);
    return c.value(0) && c.i_ == c.s_.size();
  }

 private:
  explicit JsonCheck(std::string_view s) : s_(s) {}

  bool peek(char ch) const { return i_ < s_.size() && s_[i_] == ch; }
  bool eat(char ch) {
    if (!peek(ch)) return false;
    ++i_;
    return true;
  }
  bool literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  bool value(int depth) {
    if (depth > 64 || i_ >= s_.size()) return false;
    switch (s_[i_]) {
      case '{': return object(depth);
      case '[': return array(depth);
      case '"': return string();
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: return number();
    }
  }

  bool object(int depth) {
    eat('{');
    if (eat('}')) return true;
    do {
      if (!string() || !eat(':') || !value(depth + 1)) return false;
    } while (eat(','));
    return eat('}');
  }

  bool array(int depth) {
    eat('[');
    if (eat(']')) return true;
    do {
      if (!value(depth + 1)) return false;
    } while (eat(','));
    return eat(']');
  }

  bool digits() {
    const std::size_t start = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    return i_ > start;
  }

  bool number() {
    eat('-');
    if (eat('0')) {
      if (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') return false;  // no leading zeros
    } else if (!digits()) {
      return false;
    }
    if (eat('.') && !digits()) return false;
    if (peek('e') || peek('E')) {
      ++i_;
      if (!eat('+')) eat('-');
      if (!digits()) return false;
    }
    return true;
  }

  bool string() {
    if (!eat('"')) return false;
    while (i_ < s_.size()) {
      const auto c = static_cast<std::uint8_t>(s_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        ++i_;
        if (i_ >= s_.size()) return false;
        const char e = s_[i_++];
        if (e == 'u') {
          for (int k = 0; k < 4; ++k, ++i_) {
            if (i_ >= s_.size()) return false;
            const char h = s_[i_];
            if (!((h >= '0' && h <= '9') || (h >= 'a' && h <= 'f') || (h >= 'A' && h <= 'F'))) return false;
          }
        } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
          return false;
        }
        continue;
      }
      if (!utf8_char()) return false;
    }
    return false;
  }

  // One UTF-8 encoded scalar value: shortest form, no surrogates, at most U+10FFFF.
  bool utf8_char() {
    const auto b0 = static_cast<std::uint8_t>(s_[i_]);
    if (b0 < 0x80) {
      ++i_;
      return true;
    }
    int n;
    std::uint32_t cp;
    if ((b0 & 0xE0) == 0xC0) {
      n = 1, cp = b0 & 0x1F;
    } else if ((b0 & 0xF0) == 0xE0) {
      n = 2, cp = b0 & 0x0F;
    } else if ((b0 & 0xF8) == 0xF0) {
      n = 3, cp = b0 & 0x07;
    } else {
      return false;
    }
    if (i_ + static_cast<std::size_t>(n) >= s_.size()) return false;
    for (int k = 1; k <= n; ++k) {
      const auto b = static_cast<std::uint8_t>(s_[i_ + static_cast<std::size_t>(k)]);
      if ((b & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3F);
    }
    static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i_ += static_cast<std::size_t>(n) + 1;
    return true;
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace runbelt::fuzz
