// A strict pull reader of JSON text, for the protocol's message readers: each call reads one token or
// value at the current position and records the first rule broken.
#pragma once

#include "wire/body_codec.hpp"
#include "wire/error.hpp"
#include "wire/json_text.hpp"
#include "wire/records.hpp"

#include <boost/system/error_code.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

namespace tulvex::wire {

/// Nested arrays and objects accepted while reading; one more level is an error.
inline constexpr int kMaxDepth = 127;

class JsonReader {
 public:
  explicit JsonReader(std::string_view text) : text_(text), p_(text.data()), end_(text.data() + text.size()) {}

  /// The first rule broken, and where; empty while none is.
  boost::system::error_code error() const { return err_; }
  std::size_t error_offset() const { return static_cast<std::size_t>(err_at_ - text_.data()); }

  /// Records `e` at the current position unless an earlier error is recorded; always false.
  bool set(errc e) {
    if (!err_) {
      err_ = e;
      err_at_ = p_;
    }
    return false;
  }

  bool at_end() const { return p_ == end_; }

  void ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  bool peek(char c) const { return p_ < end_ && *p_ == c; }
  bool eat(char c) {
    if (!peek(c)) return false;
    ++p_;
    return true;
  }
  bool enter() {
    if (++depth_ > kMaxDepth) return set(errc::nesting_too_deep);
    return true;
  }

  bool hex4(std::uint32_t& v) {
    if (end_ - p_ < 4) return set(errc::bad_escape);
    v = 0;
    for (int i = 0; i < 4; ++i) {
      const int h = hex_value(p_[i]);
      if (h < 0) return set(errc::bad_escape);
      v = v << 4 | static_cast<std::uint32_t>(h);
    }
    p_ += 4;
    return true;
  }

  // A JSON string at '"', decoded into `out` (or only validated when `out` is null).
  bool string(std::string* out) {
    ++p_;
    if (out) out->clear();
    for (;;) {
      const char* run = p_;
      while (p_ < end_) {
        const auto c = static_cast<unsigned char>(*p_);
        if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
        ++p_;
      }
      if (out) out->append(run, static_cast<std::size_t>(p_ - run));
      if (p_ == end_) return set(errc::unterminated_string);
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20) return set(errc::control_character);
      if (c >= 0x80) {
        std::size_t bad = 0;
        const auto* u = reinterpret_cast<const unsigned char*>(p_);
        const std::size_t n = utf8_sequence(u, reinterpret_cast<const unsigned char*>(end_), bad);
        if (!n) return set(errc::invalid_utf8);
        if (out) out->append(p_, n);
        p_ += n;
        continue;
      }
      // Escape.
      ++p_;
      if (p_ == end_) return set(errc::unterminated_string);
      const char e = *p_++;
      char plain = 0;
      switch (e) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case '/': plain = '/'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u': {
          std::uint32_t cp;
          if (!hex4(cp)) return false;
          if (cp >= 0xdc00 && cp <= 0xdfff) return set(errc::lone_surrogate);
          if (cp >= 0xd800 && cp <= 0xdbff) {
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return set(errc::lone_surrogate);
            p_ += 2;
            std::uint32_t low;
            if (!hex4(low)) return false;
            if (low < 0xdc00 || low > 0xdfff) return set(errc::lone_surrogate);
            cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
          }
          if (out) append_utf8(*out, cp);
          continue;
        }
        default: return set(errc::bad_escape);
      }
      if (out) out->push_back(plain);
    }
  }

  // A JSON integer without sign, fraction or exponent, at most `max`.
  bool uint(std::uint32_t max, std::uint32_t& v) {
    if (p_ == end_ || *p_ < '0' || *p_ > '9') return set(errc::expected_unsigned_integer);
    v = static_cast<std::uint32_t>(*p_++ - '0');
    if (v == 0 && p_ < end_ && *p_ >= '0' && *p_ <= '9') return set(errc::leading_zero);
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') {
      v = v * 10 + static_cast<std::uint32_t>(*p_++ - '0');
      if (v > max) return set(errc::integer_out_of_range);
    }
    if (v > max) return set(errc::integer_out_of_range);
    if (p_ < end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return set(errc::not_an_integer);
    return true;
  }

  /// A value where only a plain non-negative integer counts (saturating at 2^32 - 1); any other valid
  /// JSON value is skipped and leaves `out` empty.
  bool lenient_count(std::optional<std::uint32_t>& out) {
    out.reset();
    if (!peek('-') && !(p_ < end_ && *p_ >= '0' && *p_ <= '9')) return skip_value();
    const char* start = p_;
    if (!number()) return false;
    const std::string_view token(start, static_cast<std::size_t>(p_ - start));
    if (token.find_first_not_of("0123456789") != std::string_view::npos) return true;
    std::uint64_t v = 0;
    for (char c : token) v = std::min<std::uint64_t>(v * 10 + static_cast<std::uint64_t>(c - '0'), UINT32_MAX);
    out = static_cast<std::uint32_t>(v);
    return true;
  }

  /// A value where only a string counts; any other valid JSON value is skipped and leaves `out` empty.
  bool lenient_text(std::optional<std::string>& out) {
    out.reset();
    if (!peek('"')) return skip_value();
    out.emplace();
    return string(&*out);
  }

  bool u16(std::uint16_t& v) {
    std::uint32_t x;
    if (!uint(65535, x)) return false;
    v = static_cast<std::uint16_t>(x);
    return true;
  }

  bool text(std::string& out) {
    if (!peek('"')) return set(errc::expected_string);
    return string(&out);
  }

  /// A `TunnelType` by its exact name: "Http", "Https" or "Tcp".
  bool tunnel_type(TunnelType& t) {
    if (!text(scratch_)) return false;
    if (scratch_ == "Http")
      t = TunnelType::Http;
    else if (scratch_ == "Https")
      t = TunnelType::Https;
    else if (scratch_ == "Tcp")
      t = TunnelType::Tcp;
    else
      return set(errc::unknown_tunnel_type);
    return true;
  }

  /// A string, or `null` for none.
  bool optional_text(std::optional<std::string>& out) {
    if (peek('n')) {
      out.reset();
      return literal("null");
    }
    out.emplace();
    return text(*out);
  }

  bool uuid(Uuid& id) {
    if (!text(scratch_)) return false;
    if (!parse_uuid(scratch_, id)) return set(errc::invalid_uuid);
    return true;
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0)
      return set(errc::invalid_literal);
    p_ += word.size();
    return true;
  }

  bool number() {
    eat('-');
    if (p_ == end_ || *p_ < '0' || *p_ > '9') return set(errc::invalid_number);
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    auto digits = [&] {
      if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
      return true;
    };
    if (eat('.') && !digits()) return set(errc::invalid_number);
    if (peek('e') || peek('E')) {
      ++p_;
      if (!eat('+')) eat('-');
      if (!digits()) return set(errc::invalid_number);
    }
    return true;
  }

  // Validates and skips any JSON value, without recursion; nesting counts towards the limit.
  bool skip_value() {
    std::array<bool, kMaxDepth + 1> is_object{};  // per open level above the current one
    std::size_t open = 0;
    for (;;) {
      ws();
      if (p_ == end_) return set(errc::expected_value);
      bool value_done = true;
      switch (*p_) {
        case '{':
        case '[': {
          const bool obj = *p_ == '{';
          if (!enter()) return false;
          ++p_;
          ws();
          if (eat(obj ? '}' : ']')) {
            --depth_;
            break;
          }
          is_object[open++] = obj;
          if (obj && !member_key()) return false;
          value_done = false;
          break;
        }
        case '"':
          if (!string(nullptr)) return false;
          break;
        case 't':
          if (!literal("true")) return false;
          break;
        case 'f':
          if (!literal("false")) return false;
          break;
        case 'n':
          if (!literal("null")) return false;
          break;
        default:
          if (!number()) return false;
      }
      if (!value_done) continue;
      // After a value: close finished containers, or move on to the next element.
      for (;;) {
        if (open == 0) return true;
        ws();
        const bool obj = is_object[open - 1];
        if (eat(',')) {
          ws();
          if (obj && !member_key()) return false;
          break;
        }
        if (!eat(obj ? '}' : ']')) return set(errc::expected_comma_or_end);
        --open;
        --depth_;
      }
    }
  }

  // A member's key and colon, skipped.
  bool member_key() {
    if (!peek('"')) return set(errc::expected_key);
    if (!string(nullptr)) return false;
    ws();
    if (!eat(':')) return set(errc::expected_colon);
    return true;
  }

  // Walks a record object: for each member reads its key and calls `field(key)` with the reader at the
  // value. `field` returns 1 when it read the value, 0 on error, -1 for a key the record lacks.
  template <class Field>
  bool record(Field&& field) {
    if (!peek('{')) return set(errc::expected_object);
    if (!enter()) return false;
    ++p_;
    ws();
    std::unordered_set<std::string> unknown;
    std::string key;
    if (!eat('}')) {
      for (;;) {
        if (!peek('"')) return set(errc::expected_key);
        if (!string(&key)) return false;
        ws();
        if (!eat(':')) return set(errc::expected_colon);
        ws();
        const int r = field(key);
        if (r == 0) return false;
        if (r < 0) {
          if (!unknown.insert(key).second) return set(errc::duplicate_key);
          if (!skip_value()) return false;
        }
        ws();
        if (eat(',')) {
          ws();
          continue;
        }
        if (eat('}')) break;
        return set(errc::expected_comma_or_end);
      }
    }
    --depth_;
    return true;
  }

  static bool once(unsigned& seen, unsigned bit) {
    if (seen & bit) return false;
    seen |= bit;
    return true;
  }

  /// A header list; pairs past `cap` are checked like the others but only counted in `dropped`.
  bool headers(HeaderList& h, std::size_t cap, std::size_t& dropped) {
    if (!peek('[')) return set(errc::expected_array);
    if (!enter()) return false;
    ++p_;
    ws();
    if (!eat(']')) {
      for (;;) {
        if (!peek('[')) return set(errc::expected_header_pair);
        if (!enter()) return false;
        ++p_;
        const bool keep = h.size() < cap;
        if (!keep) ++dropped;
        auto& [name, value] = keep ? h.emplace_back() : spare_header_;
        ws();
        if (!text(name)) return false;
        ws();
        if (!eat(',')) return set(errc::expected_header_pair);
        ws();
        if (!text(value)) return false;
        ws();
        if (!eat(']')) return set(errc::expected_header_pair);
        --depth_;
        ws();
        if (eat(',')) {
          ws();
          continue;
        }
        if (eat(']')) break;
        return set(errc::expected_comma_or_end);
      }
    }
    --depth_;
    return true;
  }

  bool body(Bytes& b) {
    if (!peek('[')) return set(errc::expected_array);
    if (!enter()) return false;
    std::size_t pos = static_cast<std::size_t>(p_ - text_.data());
    if (!body_codec::decode(text_, pos, b)) return set(errc::invalid_body);
    p_ = text_.data() + pos;
    --depth_;
    return true;
  }

 private:
  std::string_view text_;
  const char* p_;
  const char* end_;
  int depth_ = 0;
  std::pair<std::string, std::string> spare_header_;
  std::string scratch_;
  boost::system::error_code err_;
  const char* err_at_ = nullptr;
};

}  // namespace tulvex::wire
