// JSON text pieces.
#include "wire/json_text.hpp"

namespace tulvex::wire {

namespace {
constexpr char kHexDigits[] = "0123456789abcdef";
}  // namespace

// The lead byte fixes the length and, for e0, ed, f0 and f4, a narrower range for the second byte.
// `p` must be below `end`, since the first byte is read unchecked. Leads 80 to c1 and f5 to ff
// start no well-formed sequence, so they end as a bad prefix of one byte.
std::size_t utf8_sequence(const unsigned char* p, const unsigned char* end, std::size_t& bad) {
  const unsigned char c = p[0];
  std::size_t n;
  unsigned char lo = 0x80, hi = 0xbf;
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3;
    // A second byte below a0 would spell a code point under U+0800, which must take the two-byte
    // form.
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
  // Running out of input counts as a mismatch, so e2 82 at the end gives `bad` = 2. For ed a0 80
  // the a0 is above 9f, so `bad` = 1 and the caller goes on at a0.
  for (std::size_t i = 1; i < n; ++i) {
    if (p + i >= end || p[i] < lo || p[i] > hi) {
      bad = i;
      return 0;
    }
    // The narrowed range holds for the second byte alone; later ones may be anything from 80 to
    // bf.
    lo = 0x80;
    hi = 0xbf;
  }
  return n;
}

// No check is made for surrogates or values above U+10FFFF, so the caller must pass a valid code
// point. U+20AC takes the three-byte branch and gives e2 82 ac.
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

// One U+FFFD per maximal ill-formed subsequence.
void append_string(std::string& out, std::string_view s) {
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* const end = p + s.size();
  while (p < end) {
    // Bytes that need no change are copied as one run, which may be empty. Each pass then handles
    // the single byte or sequence that stopped it.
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

void append_uint(std::string& out, unsigned v) {
  // Ten digits hold the largest 32-bit value, 4294967295. They are filled from the back, and the
  // loop runs once even for 0.
  char buf[10];
  char* e = buf + sizeof buf;
  char* b = e;
  do {
    *--b = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  out.append(b, static_cast<std::size_t>(e - b));
}

// The hyphens land at offsets 8, 13, 18 and 23. No terminator is written, so `d` needs room for
// exactly 36 characters.
void append_uuid_text(char* d, const Uuid& id) {
  std::size_t j = 0;
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) d[j++] = '-';
    d[j++] = kHexDigits[id.data[i] >> 4];
    d[j++] = kHexDigits[id.data[i] & 15];
  }
}

void append_uuid(std::string& out, const Uuid& id) {
  char d[38];
  d[0] = '"';
  append_uuid_text(d + 1, id);
  d[37] = '"';
  out.append(d, 38);
}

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

std::size_t headers_size(const HeaderList& headers) {
  // Two brackets enclose the list, and each pair adds two brackets, four quotes, its inner comma
  // and a separating comma: 8. The first pair has no separator, so a list with pairs is counted
  // one too high.
  std::size_t n = 2;
  for (const auto& [name, value] : headers) n += name.size() + value.size() + 8;
  return n;
}

std::string_view to_string(TunnelType type) {
  switch (type) {
    case TunnelType::Http: return "Http";
    case TunnelType::Https: return "Https";
    case TunnelType::Tcp: return "Tcp";
  }
  return "Http";
}

std::string to_string(const Uuid& id) {
  std::string s(36, '\0');
  append_uuid_text(s.data(), id);
  return s;
}

// Each accepted form is reduced to 36 hyphenated characters or 32 bare digits, then read by one
// loop. On failure `id` may already hold some of the new bytes.
bool parse_uuid(std::string_view s, Uuid& id) {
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
    // The hyphen is stepped over as it is tested. With it the loop consumes 32 + 4 = 36
    // characters, so `s[j + 1]` stays within the text.
    if (hyphens && (i == 4 || i == 6 || i == 8 || i == 10) && s[j++] != '-') return false;
    const int h = hex_value(s[j]), l = hex_value(s[j + 1]);
    if (h < 0 || l < 0) return false;
    id.data[i] = static_cast<std::uint8_t>(h << 4 | l);
    j += 2;
  }
  return true;
}

}  // namespace tulvex::wire
