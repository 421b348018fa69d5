// The tunnel server's pure rules.
#include "server/rules/rules.hpp"

#include "server/rules/error.hpp"
#include "server/rules/visitor_text.hpp"
#include "wire/json_text.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>

namespace tulvex::server {

// Text rules for names, hosts, headers, request targets, tokens and the Redis address; apart from
// read_tokens_file, they work on their arguments alone. Case is folded for ASCII letters only,
// whatever the locale. is_hop_by_hop and stays_behind compare exactly, so their callers pass
// lower-case names, and connection_tokens lower-cases its output to match. subdomain_of_host
// passes the label it cuts out through check_subdomain, so a routed name obeys the same rules as a
// requested one.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

Result<std::string> check_subdomain(std::string_view requested) {
  auto refuse = [](std::string why) { return fail(errc::invalid_subdomain, "Invalid subdomain: " + why); };
  if (requested.empty()) return refuse("it is empty");
  if (requested.size() > 63) return refuse("it is longer than 63 characters");
  std::string s = lower(requested);
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) {
      return refuse("only letters, digits and '-' are allowed");
    }
  }
  // front() and back() need a non-empty string, which the first check ensures.
  if (s.front() == '-' || s.back() == '-') return refuse("it must not start or end with '-'");
  return s;
}

std::string subdomain_of_host(std::string_view host, std::string_view domain) {
  // Strip the port: after the last ':' unless that is inside an IPv6 literal.
  if (!host.empty() && host.front() == '[') return {};
  if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
    // The limit of 5 digits also keeps stoul from throwing on a huge number.
    const auto port = host.substr(colon + 1);  // digits only: "sub.domain:abc" is no host of ours
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos ||
        std::stoul(std::string(port)) > 65535)
      return {};
    host = host.substr(0, colon);
  }
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  // The shortest match is one character, a dot and the domain. This check also keeps the
  // subtraction below from wrapping around.
  if (host.size() < domain.size() + 2) return {};
  // With "app.example.com" and "example.com" this is 15 - 11 - 1 = 3, the dot after "app".
  // Requiring a dot there keeps "myexample.com" from matching.
  const auto dot = host.size() - domain.size() - 1;
  if (host[dot] != '.' || !iequals(host.substr(dot + 1), domain)) return {};
  std::string sub = lower(host.substr(0, dot));
  if (sub.find('.') != std::string::npos || !check_subdomain(sub)) return {};
  return sub;
}

bool is_hop_by_hop(std::string_view n) {
  return n == "connection" || n == "keep-alive" || n == "te" || n == "trailer" || n == "transfer-encoding" ||
         n == "upgrade" || n.starts_with("proxy-");
}

// Appends without clearing `out`, so several Connection headers can add to one list. "close,
// X-Foo" adds "close" and "x-foo"; empty items, as in "a,,b", are skipped.
void connection_tokens(std::string_view value, std::vector<std::string>& out) {
  while (!value.empty()) {
    const auto comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (!item.empty()) out.push_back(lower(item));
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
}

bool stays_behind(std::string_view name, const std::vector<std::string>& named) {
  return is_hop_by_hop(name) || name == "expect" || name.starts_with("x-forwarded-") ||
         name.starts_with("x-tulvex-cluster-") || std::find(named.begin(), named.end(), name) != named.end();
}

bool valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
    // strchr also finds the string's terminating zero, so a zero byte would count as allowed
    // without the second test.
    if (!ok || c == 0) return false;
  }
  return true;
}

std::string encode_stray_bytes(std::string_view target) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(target.size());
  const auto* p = reinterpret_cast<const unsigned char*>(target.data());
  const auto* end = p + target.size();
  while (p < end) {
    if (*p < 0x80) {
      out.push_back(static_cast<char>(*p++));
      continue;
    }
    // When utf8_sequence returns 0, `bad` is the number of bytes to escape. It must then be at
    // least 1, or `p` would not advance and the loop would not end.
    std::size_t bad = 0;
    if (const std::size_t n = wire::utf8_sequence(p, end, bad); n) {
      out.append(reinterpret_cast<const char*>(p), n);
      p += n;
      continue;
    }
    for (std::size_t i = 0; i < bad; ++i, ++p) {
      out.push_back('%');
      out.push_back(kHex[*p >> 4]);
      out.push_back(kHex[*p & 0xf]);
    }
  }
  return out;
}

// Refusing CR and LF matters most where heads are joined as text, since either could end the line
// early. Bytes from 0x80 up pass.
bool valid_header_value(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

Result<TokenSet> read_tokens_file(const std::string& path) {
  std::ifstream in(path);
  if (!in) return fail(errc::tokens_unreadable, "cannot read the tokens file " + path + ": " + std::strerror(errno));
  TokenSet tokens;
  std::string line;
  while (std::getline(in, line)) {
    std::string_view t = line;
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t' || t.back() == '\r')) t.remove_suffix(1);
    // Tested after trimming, so an indented '#' line is a comment too.
    if (t.empty() || t.front() == '#') continue;
    tokens.emplace(t);
  }
  // getline stops the same way at the end of the file and on a read error; without this check a
  // partly read set would pass as complete.
  if (in.bad()) return fail(errc::tokens_unreadable, "cannot read the tokens file " + path);
  return tokens;
}

Result<std::string> origin_form(std::string_view target, std::string_view host) {
  if (target.starts_with("/")) return std::string(target);
  std::string_view rest = target;
  if (rest.size() > 7 && iequals(rest.substr(0, 7), "http://"))
    rest.remove_prefix(7);
  else if (rest.size() > 8 && iequals(rest.substr(0, 8), "https://"))
    rest.remove_prefix(8);
  else
    return fail(visitor_text::kTargetNotPath);
  const auto end = rest.find_first_of("/?");
  if (!iequals(rest.substr(0, end), host)) return fail(visitor_text::kTargetOtherHost);
  std::string path(end == std::string_view::npos || rest[end] == '?' ? "/" : "");
  if (end != std::string_view::npos) path.append(rest.substr(end));
  return path;
}

// The largest value, nineteen nines, is below 2^64, so callers can convert it without overflow.
bool digits(std::string_view s) {
  return !s.empty() && s.size() < 20 && s.find_first_not_of("0123456789") == std::string_view::npos;
}

Result<RedisUrl> parse_redis_url(std::string_view url) {
  // Copied first because `url` is cut down below, while the error text quotes the whole of it.
  const std::string text(url);
  auto bad = [&] { return fail("--cluster wants redis://HOST:PORT[/DB], not '" + text + "'"); };
  if (!url.starts_with("redis://")) return bad();
  url.remove_prefix(8);
  RedisUrl r;
  std::string_view hostport = url.substr(0, url.find('/'));
  if (const auto slash = url.find('/'); slash != std::string_view::npos) {
    const std::string_view db = url.substr(slash + 1);
    if (!db.empty()) {
      // The end check refuses trailing characters, as in "2x", and a number too large for the type
      // comes back as an error in `ec`.
      auto [end, ec] = std::from_chars(db.data(), db.data() + db.size(), r.db);
      if (ec != std::errc{} || end != db.data() + db.size() || r.db > 65535) return bad();
    }
  }
  // Each branch below leaves the bare address in `host` and either nothing or ":port" in
  // `hostport`. "[::1]:6380" gives "::1" and ":6380".
  std::string_view host = hostport;
  if (hostport.starts_with("[")) {  // [v6]:port
    const auto close = hostport.find(']');
    if (close == std::string_view::npos) return bad();
    host = hostport.substr(1, close - 1);
    hostport.remove_prefix(close + 1);
    if (!hostport.empty() && !hostport.starts_with(":")) return bad();
  } else if (const auto colon = hostport.rfind(':'); colon != std::string_view::npos) {
    host = hostport.substr(0, colon);
    hostport.remove_prefix(colon);
  } else {
    hostport = {};
  }
  if (host.empty() || host.find('@') != std::string_view::npos) return bad();
  r.host = std::string(host);
  // Without a colon the default port 6379 stays. A colon with nothing after it is refused.
  if (hostport.starts_with(":")) {
    const std::string_view port = hostport.substr(1);
    unsigned p = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
    if (port.empty() || ec != std::errc{} || end != port.data() + port.size() || p == 0 || p > 65535) return bad();
    r.port = static_cast<std::uint16_t>(p);
  }
  return r;
}

}  // namespace tulvex::server
