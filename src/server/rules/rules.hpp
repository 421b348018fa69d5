// The tunnel server's pure rules: subdomain names, Host routing, hop-by-hop headers, header validity and
// the tokens file.
#pragma once

#include "common/result.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace tulvex::server {

/// ASCII lower case.
std::string lower(std::string_view s);
bool iequals(std::string_view a, std::string_view b);

/// A requested subdomain as a DNS label: 1-63 of a-z, 0-9 and '-', not starting or ending with '-';
/// upper case is lower-cased. Fails with `errc::invalid_subdomain` and "Invalid subdomain: <why>".
Result<std::string> check_subdomain(std::string_view requested);

/// The subdomain that a Host header names under `domain` (lower case, no trailing dot): its port
/// stripped and letters compared case-insensitively; empty when the host is not one label under it.
std::string subdomain_of_host(std::string_view host, std::string_view domain);

/// Hop-by-hop header names (lower case) that a proxy never forwards: Connection, Keep-Alive, TE,
/// Trailer, Transfer-Encoding, Upgrade, Proxy-*.
bool is_hop_by_hop(std::string_view lower_name);

/// The names listed in a Connection header value, lower-cased, appended to `out`.
void connection_tokens(std::string_view value, std::vector<std::string>& out);

/// The names that a message's Connection headers list, lower-cased (`fields`: any Beast header
/// container, or anything iterable whose items have `name_string()` and `value()`).
template <class Fields>
std::vector<std::string> connection_named(const Fields& fields) {
  std::vector<std::string> named;
  for (const auto& f : fields) {
    if (iequals(f.name_string(), "connection")) connection_tokens(f.value(), named);
  }
  return named;
}

/// Where Redis is: `redis://HOST:PORT[/DB]`.
struct RedisUrl {
  std::string host;
  std::uint16_t port = 6379;
  unsigned db = 0;
};

/// Reads `redis://HOST[:PORT][/DB]`; fails with a one-line text.
Result<RedisUrl> parse_redis_url(std::string_view url);

/// Who sent a request, as the tunnel is told in X-Forwarded-For, -Proto and -Host: the public client as
/// this node saw it, or as another node of the cluster saw it and forwarded it here.
struct Origin {
  std::string peer, proto, host;
};

/// Whether a public request's header (lower-case `name`) stays behind when the request goes on, to a
/// tunnel or to another node: hop-by-hop ones and those its Connection headers name (`named`),
/// Expect (answered here), the public client's X-Forwarded-* (replaced by ours) and the cluster's own.
bool stays_behind(std::string_view name, const std::vector<std::string>& named);

/// The origin-form path that a request target names: an origin-form target as it is, an absolute-form
/// one ("http://host/p?q", "https://…") as its path, "/" when it has none. An absolute target must name
/// `host` (the Host header's value), so that the tunnel chosen and the request it gets never disagree.
/// Fails with the text of the 400 that refuses it.
Result<std::string> origin_form(std::string_view target, std::string_view host);

/// 1 to 19 decimal digits, nothing else (a length or status that fits in 64 bits).
bool digits(std::string_view s);

/// An RFC 9110 token.
bool valid_header_name(std::string_view name);
/// No control characters but horizontal tab.
bool valid_header_value(std::string_view value);

/// The request target with every byte that is not part of well-formed UTF-8 percent-encoded ("%FF"), as
/// browsers send such bytes, so that it reaches the tunnel's JSON unchanged instead of as U+FFFD.
/// Well-formed UTF-8 and ASCII are left as they are.
std::string encode_stray_bytes(std::string_view target);

using TokenSet = std::unordered_set<std::string>;

/// One token per line; blank lines and lines starting with '#' are ignored, surrounding spaces trimmed.
/// Fails with `errc::tokens_unreadable`; the failure's text never holds a token.
Result<TokenSet> read_tokens_file(const std::string& path);

}  // namespace tulvex::server
