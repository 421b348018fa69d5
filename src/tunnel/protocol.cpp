// Writer and strict, hand-written reader of the tunnel protocol's JSON messages.
#include "tunnel/protocol.hpp"

#include "tunnel/body_codec.hpp"

#include <array>
#include <cstring>
#include <unordered_set>

namespace tulvex::tunnel {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
// Nested arrays and objects accepted while reading; one more level is an error.
constexpr int kMaxDepth = 127;

// ---------------------------------------------------------------------------------------------
// UTF-8

// Length of the well-formed UTF-8 sequence at `p` whose lead byte is >= 0x80, or 0 when it is not
// well-formed; then `bad` is the length of its maximal ill-formed prefix (at least 1).
std::size_t utf8_sequence(const unsigned char* p, const unsigned char* end, std::size_t& bad) {
  // The lead byte fixes the length and the range of the second byte. 0xc0 and 0xc1 could only
  // start overlong forms, and anything above 0xf4 would pass U+10FFFF, so both fall to the last
  // branch, as do stray continuation bytes.
  const unsigned char c = p[0];
  std::size_t n;
  unsigned char lo = 0x80, hi = 0xbf;
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3;
    // After 0xe0 a second byte below 0xa0 would encode a code point that fits in two bytes. Such
    // overlong forms are refused, and the 0xf0 case below does the same for four bytes.
    if (c == 0xe0) lo = 0xa0;
    if (c == 0xed) hi = 0x9f;  // no UTF-16 surrogates
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4;
    if (c == 0xf0) lo = 0x90;
    if (c == 0xf4) hi = 0x8f;  // nothing above U+10FFFF
  } else {
    bad = 1;
    return 0;
  }
  for (std::size_t i = 1; i < n; ++i) {
    if (p + i >= end || p[i] < lo || p[i] > hi) {
      // The i bytes before the failing one form a valid start, so the caller skips them together.
      // For e2 82 41, i is 2: one replacement stands for e2 82 and 41 is read again as the letter
      // A. For ed a0 80, i is 1, so the bytes yield three replacements in turn.
      bad = i;
      return 0;
    }
    // Only the second byte can have a narrowed range; later ones may be anything from 0x80 to
    // 0xbf.
    lo = 0x80;
    hi = 0xbf;
  }
  return n;
}

// Expects a code point up to 0x10ffff that is not a surrogate, which Reader::string ensures before
// calling; nothing is checked here. Example: 0x20ac takes the three-byte branch and gives e2 82
// ac.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  }
}

// ---------------------------------------------------------------------------------------------
// Writing

// A JSON string. Quotation mark, reverse solidus and control characters are escaped; other text is
// copied as it is. Texts should already be UTF-8; any ill-formed sequence is written as U+FFFD (one
// per maximal ill-formed subsequence) so that the output is always valid JSON text.
void append_string(std::string& out, std::string_view s) {
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* const end = p + s.size();
  while (p < end) {
    // Plain ASCII is copied a run at a time instead of byte by byte. The run may be empty, for
    // instance when two escapes follow each other.
    const auto* run = p;
    while (p < end && *p >= 0x20 && *p < 0x80 && *p != '"' && *p != '\\') ++p;
    out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
    if (p == end) break;
    const unsigned char c = *p;
    if (c >= 0x80) {
      std::size_t bad = 0;
      if (const std::size_t n = utf8_sequence(p, end, bad)) {
        out.append(reinterpret_cast<const char*>(p), n);
        p += n;
      } else {
        out.append("\xef\xbf\xbd");
        p += bad;
      }
      continue;
    }
    // The byte is stepped over before the switch because every case, the default included, handles
    // exactly this one byte.
    ++p;
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', kHexDigits[c >> 4], kHexDigits[c & 15]};
        out.append(esc, 6);
      }
    }
  }
  out.push_back('"');
}

// Digits are produced from the lowest up, so the buffer is filled from its end backwards. Ten
// places hold the largest 32-bit value, 4294967295, and the do loop makes zero come out as one
// digit.
void append_uint(std::string& out, unsigned v) {
  char buf[10];
  char* e = buf + sizeof buf;
  char* b = e;
  do {
    *--b = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  out.append(b, static_cast<std::size_t>(e - b));
}

// Writes exactly 36 characters at `d`, with no quotes and no terminating zero: 32 hex digits and a
// hyphen before bytes 4, 6, 8 and 10. The caller provides the room.
void append_uuid_text(char* d, const Uuid& id) {
  std::size_t j = 0;
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) d[j++] = '-';
    d[j++] = kHexDigits[id.data[i] >> 4];
    d[j++] = kHexDigits[id.data[i] & 15];
  }
}

// The 38 characters are the 36 of the UUID and its two quotation marks. No escaping is needed, as
// the text holds only hex digits and hyphens.
void append_uuid(std::string& out, const Uuid& id) {
  char d[38];
  d[0] = '"';
  append_uuid_text(d + 1, id);
  d[37] = '"';
  out.append(d, 38);
}

// Headers are written as an array of [name, value] pairs rather than an object, so their order and
// repeated names survive. An empty list gives [].
void append_headers(std::string& out, const HeaderList& headers) {
  out.push_back('[');
  bool first = true;
  for (const auto& [name, value] : headers) {
    if (!first) out.push_back(',');
    first = false;
    out.push_back('[');
    append_string(out, name);
    out.push_back(',');
    append_string(out, value);
    out.push_back(']');
  }
  out.push_back(']');
}

// An estimate for reserving memory. The 2 is for the outer brackets; the 8 for each pair is two
// brackets, four quotation marks, the comma inside and the comma between pairs. Escapes are not
// counted, so the real text can be longer.
std::size_t headers_size(const HeaderList& headers) {
  std::size_t n = 2;
  for (const auto& [name, value] : headers) n += name.size() + value.size() + 8;
  return n;
}

// A calendar date with month from 1 to 12 and day from 1 up.
struct Civil {
  std::int64_t year;
  unsigned month, day;
};

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // The year is counted from March, so January and February belong to the year before. The leap
  // day then comes last and does not shift the other months.
  y -= m <= 2;
  // Division in C++ rounds towards zero, so negative years are moved down by 399 first to get the
  // floor. That keeps `yoe`, the year within its 400-year era, in 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // For m > 2 the -3 converts to unsigned and wraps, which still gives the right small sum: March
  // becomes 0, and January, by adding 9, becomes 10. The 153 and 5 reproduce the 31 and 30 day
  // pattern of the months from March on.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 146097 is the number of days in 400 years, and 719468 shifts day zero from 0000-03-01 to
  // 1970-01-01. Check with 1970-01-01: y is 1969, era 4, yoe 369, doy 306, doe 135080, and 584388
  // + 135080 - 719468 is 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Undoes days_from_civil with the same March-based years and 400-year eras. For z = 0 it finds doe
// 135080, yoe 369, doy 306 and mp 10, hence day 1, month 1 and, after the January correction, year
// 1970.
Civil civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // The divisions take out the leap days passed so far, so that dividing by 365 gives the right
  // year even on the last day of a leap year.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// `m` must be 1 to 12, since it indexes the table; parse_rfc3339 checks the month before it calls
// this.
unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Earliest and latest instants that RFC 3339 can express (years 0000 to 9999).
constexpr std::int64_t kMinSeconds = -62167219200;  // 0000-01-01T00:00:00Z
constexpr std::int64_t kMaxSeconds = 253402300799;  // 9999-12-31T23:59:59Z

// Date, "T", time to the second, the fraction only when non-zero (3, 6 or 9 digits), then `offset`.
void append_time_text(std::string& out, UtcTime t, std::string_view offset) {
  const std::int64_t secs = t.seconds.time_since_epoch().count();
  // The remainder is negative for instants before 1970, and a time of day cannot be. One second
  // before the epoch gives days 0 and rem -1, corrected to day -1 and rem 86399, which is
  // 1969-12-31T23:59:59.
  std::int64_t days = secs / 86400, rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  const Civil c = civil_from_days(days);
  char buf[32];
  auto two = [&](char* d, unsigned v) {
    d[0] = static_cast<char>('0' + v / 10);
    d[1] = static_cast<char>('0' + v % 10);
  };
  // The fixed positions below have room for four year digits, so the year is held to 0 to 9999.
  // Instants from parse_rfc3339 are already within that range.
  const auto year = static_cast<unsigned>(c.year < 0 ? 0 : c.year > 9999 ? 9999 : c.year);
  buf[0] = static_cast<char>('0' + year / 1000);
  buf[1] = static_cast<char>('0' + year / 100 % 10);
  buf[2] = static_cast<char>('0' + year / 10 % 10);
  buf[3] = static_cast<char>('0' + year % 10);
  buf[4] = '-';
  two(buf + 5, c.month);
  buf[7] = '-';
  two(buf + 8, c.day);
  buf[10] = 'T';
  two(buf + 11, static_cast<unsigned>(rem / 3600));
  buf[13] = ':';
  two(buf + 14, static_cast<unsigned>(rem / 60 % 60));
  buf[16] = ':';
  two(buf + 17, static_cast<unsigned>(rem % 60));
  std::size_t n = 19;
  // The shortest of the three lengths that loses nothing is chosen. 120'000'000 ns gives .120,
  // 1'500'000 ns gives .001500, and 1 ns gives .000000001.
  if (std::uint32_t ns = t.nanoseconds % 1'000'000'000; ns != 0) {
    int digits = 9;
    if (ns % 1'000'000 == 0) {
      ns /= 1'000'000;
      digits = 3;
    } else if (ns % 1'000 == 0) {
      ns /= 1'000;
      digits = 6;
    }
    buf[n++] = '.';
    // The digits are filled from the right, so leading zeros of the fraction are written too. With
    // nine digits the text reaches 29 characters, within the buffer's 32.
    for (int i = digits - 1; i >= 0; --i) {
      buf[n + static_cast<std::size_t>(i)] = static_cast<char>('0' + ns % 10);
      ns /= 10;
    }
    n += static_cast<std::size_t>(digits);
  }
  out.append(buf, n);
  out.append(offset);
}

// Joins several lambdas into one object with all their call operators, for std::visit. A message
// alternative that no lambda accepts is then a compile error, so a new message type cannot be left
// unwritten by mistake.
template <class... Ts>
struct overloaded : Ts... {
  using Ts::operator()...;
};
// Lets overloaded{...} deduce its base types from the lambdas passed in.
template <class... Ts>
overloaded(Ts...) -> overloaded<Ts...>;

// ---------------------------------------------------------------------------------------------
// Reading

bool parse_uuid_text(std::string_view s, Uuid& id) {
  // Gives the value of a hex digit, or -1 for any other character.
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // Four forms are accepted, told apart by length: 36 characters with hyphens, the same in braces
  // (38) or after "urn:uuid:" (45), and 32 bare digits. Braces and prefix are cut off first, so
  // the loop sees only 36 or 32 characters and its indexes stay within them.
  bool hyphens = true;
  if (s.size() == 38 && s.front() == '{' && s.back() == '}') {
    s = s.substr(1, 36);
  } else if (s.size() == 45 && s.substr(0, 9) == "urn:uuid:") {
    s = s.substr(9);
  } else if (s.size() == 32) {
    hyphens = false;
  } else if (s.size() != 36) {
    return false;
  }
  std::size_t j = 0;
  for (std::size_t i = 0; i < 16; ++i) {
    // The j++ in the last operand steps over the hyphen, and short-circuiting makes that happen
    // only where one is due. On failure `id` may be partly overwritten, so callers must not use
    // it.
    if (hyphens && (i == 4 || i == 6 || i == 8 || i == 10) && s[j++] != '-') return false;
    const int h = hex(s[j]), l = hex(s[j + 1]);
    if (h < 0 || l < 0) return false;
    id.data[i] = static_cast<std::uint8_t>(h << 4 | l);
    j += 2;
  }
  return true;
}

// A single-use parser over one message. `p_` moves forward through the text, and the parsing
// methods return false once an error has been recorded with set(), so callers just pass the false
// on. It keeps pointers into the text, which must stay alive while the Reader is used.
class Reader {
 public:
  Reader(std::string_view text, std::size_t header_cap)
      : text_(text), p_(text.data()), end_(text.data() + text.size()), header_cap_(header_cap) {}

  Expected<ServerMessage> message() {
    ws();
    if (!eat('{')) return error("expected an object");
    // The outer object is opened by hand rather than through enter(), so its level is counted
    // here. It takes one of the kMaxDepth levels.
    depth_ = 1;
    ws();
    std::string name;
    // string() steps over its first byte without looking at it, so a peek for the quotation mark
    // has to come first. When string() itself fails, its more exact message is kept, because set()
    // ignores later ones.
    if (!peek('"') || !string(&name)) return error("expected the message name");
    ws();
    if (!eat(':')) return error("expected ':'");
    ws();
    std::optional<ServerMessage> m;
    if (name == "TunnelCreated") {
      TunnelConfig c;
      // The nested readers have already recorded what went wrong and where, so failure() only
      // formats it.
      if (!tunnel_config(c)) return failure();
      m.emplace(TunnelCreated{std::move(c)});
    } else if (name == "HttpRequest") {
      HttpRequestData r;
      if (!http_request(r)) return failure();
      m.emplace(HttpRequest{std::move(r)});
    } else if (name == "TunnelClosed") {
      Uuid id;
      if (!uuid(id)) return failure();
      m.emplace(TunnelClosed{id});
    } else if (name == "Error") {
      std::string text;
      if (!peek('"') || !string(&text)) return error("expected a string");
      m.emplace(Error{std::move(text)});
    } else {
      return error("unknown message name");
    }
    ws();
    if (!eat('}')) return error("expected '}' after the message's only key");
    ws();
    if (p_ != end_) return error("trailing characters after the message");
    return std::move(*m);
  }

 private:
  // Needs an error recorded by set(); before that `err_at_` is null and the offset would mean
  // nothing. Offsets count bytes from the start of the text.
  Failure failure() const {
    return fail("invalid message at offset " + std::to_string(err_at_ - text_.data()) + ": " + err_);
  }
  Failure error(std::string_view what) {
    set(what);
    return failure();
  }
  // Keeps only the first error, which lies closest to the cause, along with the position at that
  // moment. It always returns false so that callers can write return set(...); in the field
  // callbacks that false becomes the 0 that record() takes as an error.
  bool set(std::string_view what) {
    if (err_.empty()) {
      err_ = what;
      err_at_ = p_;
    }
    return false;
  }

  void ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  bool peek(char c) const { return p_ < end_ && *p_ == c; }
  bool eat(char c) {
    if (!peek(c)) return false;
    ++p_;
    return true;
  }
  // Counts one more open array or object. Each successful call is matched by a --depth_ when that
  // level closes; after an error the count no longer matters, as reading stops.
  bool enter() {
    if (++depth_ > kMaxDepth) return set("nesting too deep");
    return true;
  }

  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  bool hex4(std::uint32_t& v) {
    if (end_ - p_ < 4) return set("truncated \\u escape");
    v = 0;
    for (int i = 0; i < 4; ++i) {
      const int h = hex(p_[i]);
      if (h < 0) return set("bad \\u escape");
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
      // Plain characters are gathered into a run and appended at once; the loop below stops at
      // anything that needs a decision.
      const char* run = p_;
      while (p_ < end_) {
        const auto c = static_cast<unsigned char>(*p_);
        if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
        ++p_;
      }
      if (out) out->append(run, static_cast<std::size_t>(p_ - run));
      if (p_ == end_) return set("unterminated string");
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20) return set("control character in string");
      if (c >= 0x80) {
        std::size_t bad = 0;
        const auto* u = reinterpret_cast<const unsigned char*>(p_);
        const std::size_t n = utf8_sequence(u, reinterpret_cast<const unsigned char*>(end_), bad);
        if (!n) return set("invalid UTF-8");
        if (out) out->append(p_, n);
        p_ += n;
        continue;
      }
      // Escape.
      ++p_;
      if (p_ == end_) return set("unterminated string");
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
          // A low surrogate is valid only as the second half of a pair, and that half is consumed
          // below together with its high surrogate. One met here therefore stands alone.
          if (cp >= 0xdc00 && cp <= 0xdfff) return set("lone low surrogate");
          if (cp >= 0xd800 && cp <= 0xdbff) {
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return set("lone high surrogate");
            p_ += 2;
            std::uint32_t low;
            if (!hex4(low)) return false;
            if (low < 0xdc00 || low > 0xdfff) return set("lone high surrogate");
            cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
          }
          if (out) append_utf8(*out, cp);
          // This continues the outer loop and so skips the push_back after the switch, which is
          // for the one-character escapes only.
          continue;
        }
        default:
          return set("bad escape");
      }
      if (out) out->push_back(plain);
    }
  }

  // A JSON integer without sign, fraction or exponent, at most `max`.
  bool uint(std::uint32_t max, std::uint32_t& v) {
    // There is no sign handling, so -1 is refused here at its first character.
    if (p_ == end_ || *p_ < '0' || *p_ > '9') return set("expected an unsigned integer");
    v = static_cast<std::uint32_t>(*p_++ - '0');
    if (v == 0 && p_ < end_ && *p_ >= '0' && *p_ <= '9') return set("leading zero");
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') {
      v = v * 10 + static_cast<std::uint32_t>(*p_++ - '0');
      // Checking after each digit keeps `v` at or below `max` before the next multiplication. With
      // 65535 the largest intermediate value is 655359, far from overflowing.
      if (v > max) return set("integer out of range");
    }
    // A single-digit number never enters the loop, so it is checked against `max` here.
    if (v > max) return set("integer out of range");
    // 1.0 and 1e0 are refused even though their values are whole.
    if (p_ < end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return set("expected an integer");
    return true;
  }

  bool u16(std::uint16_t& v) {
    std::uint32_t x;
    if (!uint(65535, x)) return false;
    v = static_cast<std::uint16_t>(x);
    return true;
  }

  bool text(std::string& out) {
    if (!peek('"')) return set("expected a string");
    return string(&out);
  }

  // The text goes through `scratch_`, which is shared by several field readers and holds its
  // content only until the next of them runs.
  bool uuid(Uuid& id) {
    if (!text(scratch_)) return false;
    if (!parse_uuid_text(scratch_, id)) return set("invalid UUID");
    return true;
  }

  // Only the word itself is compared. Something like nullx still fails, because the caller then
  // finds x where a comma or closing bracket must stand.
  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0)
      return set("invalid literal");
    p_ += word.size();
    return true;
  }

  // Follows the JSON number grammar without computing a value, so size and precision do not
  // matter. After a leading 0 no more integer digits are taken: 01 stops at the 1, which the
  // caller then refuses.
  bool number() {
    eat('-');
    if (p_ == end_ || *p_ < '0' || *p_ > '9') return set("invalid number");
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
    if (eat('.') && !digits()) return set("invalid number");
    if (peek('e') || peek('E')) {
      ++p_;
      if (!eat('+')) eat('-');
      if (!digits()) return set("invalid number");
    }
    return true;
  }

  // Validates and skips any JSON value, without recursion; nesting counts towards the limit.
  bool skip_value() {
    // Remembers for each open container whether it is an object, which decides the closing bracket
    // and whether a key must follow a comma. enter() fails before `open` could outgrow the array.
    std::array<bool, kMaxDepth + 1> is_object{};  // per open level above the current one
    std::size_t open = 0;
    for (;;) {
      ws();
      if (p_ == end_) return set("expected a value");
      bool value_done = true;
      switch (*p_) {
        case '{':
        case '[': {
          const bool obj = *p_ == '{';
          if (!enter()) return false;
          ++p_;
          ws();
          // An empty container is finished at once: it is never put on the stack, and its level is
          // given back here.
          if (eat(obj ? '}' : ']')) {
            --depth_;
            break;
          }
          is_object[open++] = obj;
          if (obj && !member_key()) return false;
          // The container has only been opened, so the outer loop goes on to read its first
          // element. Example: in [1,{"a":2}] `open` goes 1, 2, 1, 0, and the function returns
          // after the last bracket.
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
        // With no container left open, the value just read was the one to skip.
        if (open == 0) return true;
        ws();
        const bool obj = is_object[open - 1];
        if (eat(',')) {
          ws();
          if (obj && !member_key()) return false;
          // Leaves only the inner loop, so the outer one reads the next element. A trailing comma,
          // as in [1,], is refused there because a bracket starts no value.
          break;
        }
        if (!eat(obj ? '}' : ']')) return set(obj ? "expected ',' or '}'" : "expected ',' or ']'");
        --open;
        --depth_;
      }
    }
  }

  // A member's key and colon, skipped.
  bool member_key() {
    if (!peek('"')) return set("expected a key");
    if (!string(nullptr)) return false;
    ws();
    if (!eat(':')) return set("expected ':'");
    return true;
  }

  // Walks a record object: for each member reads its key and calls `field(key)` with the reader at the
  // value. `field` returns 1 when it read the value, 0 on error, -1 for a key the record lacks.
  template <class Field>
  bool record(Field&& field) {
    if (!peek('{')) return set("expected an object");
    if (!enter()) return false;
    ++p_;
    ws();
    std::unordered_set<std::string> unknown;
    std::string key;
    // An empty object passes here; the callers then report the missing keys.
    if (!eat('}')) {
      for (;;) {
        if (!peek('"')) return set("expected a key");
        if (!string(&key)) return false;
        ws();
        if (!eat(':')) return set("expected ':'");
        ws();
        const int r = field(key);
        if (r == 0) return false;
        if (r < 0) {
          if (!unknown.insert(key).second) return set("duplicate key");
          // The callback leaves the reader at the value when it returns -1, so the value still has
          // to be consumed. It must be valid JSON even though nothing uses it.
          if (!skip_value()) return false;
        }
        ws();
        if (eat(',')) {
          ws();
          continue;
        }
        if (eat('}')) break;
        return set("expected ',' or '}'");
      }
    }
    --depth_;
    return true;
  }

  // Marks a key's bit as seen, or returns false if it already was.
  static bool once(unsigned& seen, unsigned bit) {
    if (seen & bit) return false;
    seen |= bit;
    return true;
  }

  bool tunnel_config(TunnelConfig& c) {
    // Each key has its own bit, so one unsigned both detects repeats and shows at the end which
    // keys came.
    enum : unsigned { kId = 1, kType = 2, kPort = 4, kSub = 8, kToken = 16, kCreated = 32 };
    unsigned seen = 0;
    const bool ok = record([&](const std::string& key) -> int {
      unsigned bit;
      if (key == "id") bit = kId;
      else if (key == "tunnel_type") bit = kType;
      else if (key == "local_port") bit = kPort;
      else if (key == "subdomain") bit = kSub;
      else if (key == "auth_token") bit = kToken;
      else if (key == "created_at") bit = kCreated;
      else return -1;
      if (!once(seen, bit)) return set("duplicate key");
      switch (bit) {
        case kId: return uuid(c.id);
        case kType: {
          if (!text(scratch_)) return 0;
          if (scratch_ == "Http") c.tunnel_type = TunnelType::Http;
          else if (scratch_ == "Https") c.tunnel_type = TunnelType::Https;
          else if (scratch_ == "Tcp") c.tunnel_type = TunnelType::Tcp;
          else return set("unknown tunnel type");
          return 1;
        }
        case kPort: return u16(c.local_port);
        case kSub:
          if (peek('n')) {
            c.subdomain.reset();
            // The bool result converts to the callback's int: true is 1, value read, and false is
            // 0, error.
            return literal("null");
          }
          c.subdomain.emplace();
          return text(*c.subdomain);
        case kToken: return text(c.auth_token);
        default: {
          if (!text(scratch_)) return 0;
          auto t = parse_rfc3339(scratch_);
          if (!t) return set("invalid date-time");
          c.created_at = *t;
          return 1;
        }
      }
    });
    if (!ok) return false;
    // The subdomain may be left out, so its bit is set before comparing. The other five bits add
    // up to 55, and with 8 for the subdomain the sum must be 63.
    if ((seen | kSub) != (kId | kType | kPort | kSub | kToken | kCreated)) return set("missing key");
    return true;
  }

  /// Pairs past `header_cap_` are checked like the others but only counted in `dropped`.
  bool headers(HeaderList& h, std::size_t& dropped) {
    if (!peek('[')) return set("expected an array");
    if (!enter()) return false;
    ++p_;
    ws();
    if (!eat(']')) {
      for (;;) {
        if (!peek('[')) return set("expected a [name, value] array");
        if (!enter()) return false;
        ++p_;
        const bool keep = h.size() < header_cap_;
        if (!keep) ++dropped;
        // Both operands are lvalues of the same pair type, so `name` and `value` refer to the new
        // list element or to the spare pair, not to copies. The spare pair is overwritten by each
        // dropped header. With a cap of 2, three headers leave two in `h` and add 1 to `dropped`.
        auto& [name, value] = keep ? h.emplace_back() : spare_header_;
        ws();
        if (!text(name)) return false;
        ws();
        if (!eat(',')) return set("expected ','");
        ws();
        if (!text(value)) return false;
        ws();
        if (!eat(']')) return set("expected ']' after a header's value");
        --depth_;
        ws();
        if (eat(',')) {
          ws();
          continue;
        }
        if (eat(']')) break;
        return set("expected ',' or ']'");
      }
    }
    --depth_;
    return true;
  }

  bool body(Bytes& b) {
    if (!peek('[')) return set("expected an array");
    if (!enter()) return false;
    // The decoder works with an index into the whole text, starting at the bracket itself, which
    // is why `p_` has not been advanced. It moves only on success, so an error is reported at the
    // start of the array.
    std::size_t pos = static_cast<std::size_t>(p_ - text_.data());
    if (!body_codec::decode(text_, pos, b)) return set("invalid body array");
    p_ = text_.data() + pos;
    --depth_;
    return true;
  }

  bool http_request(HttpRequestData& r) {
    enum : unsigned { kId = 1, kMethod = 2, kPath = 4, kHeaders = 8, kBody = 16 };
    unsigned seen = 0;
    const bool ok = record([&](const std::string& key) -> int {
      unsigned bit;
      if (key == "request_id") bit = kId;
      else if (key == "method") bit = kMethod;
      else if (key == "path") bit = kPath;
      else if (key == "headers") bit = kHeaders;
      else if (key == "body") bit = kBody;
      else return -1;
      if (!once(seen, bit)) return set("duplicate key");
      switch (bit) {
        case kId: return uuid(r.request_id);
        case kMethod: return text(r.method);
        case kPath: return text(r.path);
        case kHeaders: return headers(r.headers, r.headers_dropped);
        default: return body(r.body);
      }
    });
    if (!ok) return false;
    // All five keys are required, even for a request without headers or body, which sends empty
    // arrays.
    if (seen != (kId | kMethod | kPath | kHeaders | kBody)) return set("missing key");
    return true;
  }

  std::string_view text_;
  const char* p_;
  const char* end_;
  int depth_ = 0;
  std::size_t header_cap_;
  // Takes the headers past the cap, so that they are validated without growing the list.
  std::pair<std::string, std::string> spare_header_;
  std::string scratch_;
  std::string err_;
  const char* err_at_ = nullptr;
};

// Reads exactly `n` decimal digits starting at `at`. The caller must have checked that the text
// reaches that far. On failure `v` holds a partial value.
bool digits(std::string_view s, std::size_t at, std::size_t n, unsigned& v) {
  v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + static_cast<unsigned>(s[i] - '0');
  }
  return true;
}

}  // namespace

// These names are protocol text, written without escaping, and Reader::tunnel_config compares
// against the same spellings. The two must change together. The final return covers values outside
// the enum.
std::string_view to_string(TunnelType type) {
  switch (type) {
    case TunnelType::Http: return "Http";
    case TunnelType::Https: return "Https";
    case TunnelType::Tcp: return "Tcp";
  }
  return "Http";
}

std::string to_string(const Uuid& id) {
  // The string gets its full 36 characters first because append_uuid_text writes in place.
  std::string s(36, '\0');
  append_uuid_text(s.data(), id);
  return s;
}

// Replaces the content of `out`, so a caller can use one string for many messages. Most messages
// are an object with the message name as its only key; Heartbeat has no data and is just the
// string.
void write_message(const ClientMessage& message, std::string& out) {
  out.clear();
  std::visit(overloaded{
                 [&](const CreateTunnel& m) {
                   out.append("{\"CreateTunnel\":{\"tunnel_type\":\"");
                   out.append(to_string(m.tunnel_type));
                   out.append("\",\"local_port\":");
                   append_uint(out, m.local_port);
                   out.append(",\"subdomain\":");
                   // A missing subdomain is written as null, so the key is present either way.
                   if (m.subdomain) append_string(out, *m.subdomain);
                   else out.append("null");
                   out.append(",\"auth_token\":");
                   append_string(out, m.auth_token);
                   out.append("}}");
                 },
                 [&](const HttpResponse& m) {
                   const HttpResponseData& r = m.response;
                   // Reserving up front avoids repeated copying of large bodies while the text
                   // grows. The body counts four characters a byte and 96 stands for the fixed
                   // parts. It is an estimate, and the string still grows if escapes need more.
                   out.reserve(96 + headers_size(r.headers) + 4 * r.body.size());
                   out.append("{\"HttpResponse\":{\"request_id\":");
                   append_uuid(out, r.request_id);
                   out.append(",\"status\":");
                   append_uint(out, r.status);
                   out.append(",\"headers\":");
                   append_headers(out, r.headers);
                   out.append(",\"body\":");
                   body_codec::encode(r.body, out);
                   out.append("}}");
                 },
                 [&](const CloseTunnel& m) {
                   out.append("{\"CloseTunnel\":");
                   append_uuid(out, m.id);
                   out.push_back('}');
                 },
                 [&](const Heartbeat&) { out.append("\"Heartbeat\""); },
             },
             message);
}

std::string write_message(const ClientMessage& message) {
  std::string out;
  write_message(message, out);
  return out;
}

// The counterpart of Reader: the keys written here are the ones its record callbacks require, so a
// key renamed or added must be handled in both.
void write_message(const ServerMessage& message, std::string& out) {
  out.clear();
  std::visit(overloaded{
                 [&](const TunnelCreated& m) {
                   const TunnelConfig& c = m.config;
                   out.append("{\"TunnelCreated\":{\"id\":");
                   append_uuid(out, c.id);
                   out.append(",\"tunnel_type\":\"");
                   out.append(to_string(c.tunnel_type));
                   out.append("\",\"local_port\":");
                   append_uint(out, c.local_port);
                   out.append(",\"subdomain\":");
                   if (c.subdomain) append_string(out, *c.subdomain);
                   else out.append("null");
                   out.append(",\"auth_token\":");
                   append_string(out, c.auth_token);
                   out.append(",\"created_at\":\"");
                   // The quotation marks around the time are part of the neighbouring literals,
                   // since append_time_text writes none.
                   append_time_text(out, c.created_at, "Z");
                   out.append("\"}}");
                 },
                 [&](const HttpRequest& m) {
                   const HttpRequestData& r = m.request;
                   out.reserve(96 + r.method.size() + r.path.size() + headers_size(r.headers) + 4 * r.body.size());
                   out.append("{\"HttpRequest\":{\"request_id\":");
                   append_uuid(out, r.request_id);
                   out.append(",\"method\":");
                   append_string(out, r.method);
                   out.append(",\"path\":");
                   append_string(out, r.path);
                   out.append(",\"headers\":");
                   append_headers(out, r.headers);
                   out.append(",\"body\":");
                   body_codec::encode(r.body, out);
                   out.append("}}");
                 },
                 [&](const TunnelClosed& m) {
                   out.append("{\"TunnelClosed\":");
                   append_uuid(out, m.id);
                   out.push_back('}');
                 },
                 [&](const Error& m) {
                   out.append("{\"Error\":");
                   append_string(out, m.message);
                   out.push_back('}');
                 },
             },
             message);
}

// The Reader exists only within this call, so its pointers into `text` do not outlast it.
Expected<ServerMessage> read_message(std::string_view text, std::size_t header_cap) {
  return Reader(text, header_cap).message();
}

std::string format_rfc3339(UtcTime t) {
  std::string out;
  // The longest result is 35 characters: 29 up to the nanoseconds and 6 for the offset.
  out.reserve(40);
  append_time_text(out, t, "+00:00");
  return out;
}

// YYYY-MM-DD, 'T', hh:mm:ss, an optional fraction of any length (digits past nanoseconds are dropped),
// then 'Z' or +hh:mm / -hh:mm. 't' and 'z' are accepted as RFC 3339 allows. A leap second (:60) reads
// as the last nanosecond of the second before it, since UtcTime has no leap seconds. Instants outside
// the years 0000 to 9999 after conversion to UTC are refused: they could not be written back.
Expected<UtcTime> parse_rfc3339(std::string_view s) {
  auto bad = [] { return fail("invalid RFC 3339 date-time"); };
  // The shortest valid form is 19 characters and a Z. This check is also what allows the fixed
  // indexes below and s[19] to be read without further tests.
  if (s.size() < 20) return bad();
  unsigned year, month, day, hour, minute, second;
  if (!digits(s, 0, 4, year) || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' || !digits(s, 8, 2, day) ||
      (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, hour) || s[13] != ':' || !digits(s, 14, 2, minute) ||
      s[16] != ':' || !digits(s, 17, 2, second))
    return bad();
  // The order matters: the month is tested before days_in_month uses it as an index. Second 60 is
  // let through here and dealt with further down, whatever the time of day.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 || minute > 59 ||
      second > 60)
    return bad();
  std::size_t i = 19;
  std::uint32_t ns = 0;
  if (s[i] == '.') {
    ++i;
    const std::size_t start = i;
    std::uint32_t scale = 100'000'000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // `scale` starts at the tenths and drops to 0 after nine digits, so further digits add
      // nothing and `ns` stays below a full second. A fraction of .5 gives 500'000'000.
      ns += static_cast<std::uint32_t>(s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start) return bad();
  }
  std::int64_t offset = 0;
  // Comparing with the exact size here and in the next branch refuses trailing characters, and
  // also keeps s[i] and s[i + 3] from being read past the end.
  if (i + 1 == s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i + 6 == s.size() && (s[i] == '+' || s[i] == '-') && s[i + 3] == ':') {
    unsigned oh, om;
    if (!digits(s, i + 1, 2, oh) || !digits(s, i + 4, 2, om) || oh > 23 || om > 59) return bad();
    // An offset of -05:30 gives -(18000 + 1800) = -19800 seconds.
    offset = (s[i] == '-' ? -1 : 1) * static_cast<std::int64_t>(oh * 3600 + om * 60);
    i += 6;
  } else {
    return bad();
  }
  if (second == 60) {
    second = 59;
    ns = 999'999'999;
  }
  // The offset is subtracted because local time is UTC plus offset: 12:00:00+02:00 is 10:00:00
  // UTC. The day count is 64 bits wide, so the whole sum is computed in 64 bits.
  const std::int64_t secs = days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
  // Tested after the offset is applied, since that can move a date with a valid year out of range:
  // 0000-01-01T00:00:00+01:00 falls one hour before kMinSeconds.
  if (secs < kMinSeconds || secs > kMaxSeconds) return bad();
  return UtcTime{std::chrono::sys_seconds{std::chrono::seconds{secs}}, ns};
}

UtcTime utc_now() {
  const auto now = std::chrono::system_clock::now();
  // floor rounds down even for times before 1970, where a plain cast would round towards zero. The
  // remainder is therefore never negative and stays below one second, so it fits in 32 bits.
  const auto secs = std::chrono::floor<std::chrono::seconds>(now);
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - secs).count();
  return UtcTime{std::chrono::sys_seconds{secs.time_since_epoch()}, static_cast<std::uint32_t>(ns)};
}

}  // namespace tulvex::tunnel
