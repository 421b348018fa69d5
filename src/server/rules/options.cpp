// Parsing the tunnel server's command line: long options, each value checked, one-line failures.
#include "server/rules/options.hpp"

#include "server/rules/error.hpp"
#include "server/rules/rules.hpp"

#include <boost/asio/ip/address.hpp>

#include <charconv>
#include <cmath>
#include <functional>
#include <limits>
#include <map>

namespace tulvex::server {

namespace {

// Turns command-line arguments into a checked Options and builds the public addresses from it.
// parse_options fills a table from option name to setter, runs the matching setter as each
// argument is met, and checks how options combine after the last one. Setters lean on the small
// parsers for endpoints, counts, seconds and ports, which return either a value or a bad_option
// failure with a one-line text. The setters hold references to the Options being filled, so that
// object has to outlive their use.
Failure bad(std::string text) { return fail(errc::bad_option, std::move(text)); }

Result<Endpoint> endpoint(const std::string& name, const std::string& v) {
  // The last colon separates the port, so an IPv6 host may hold colons of its own: "[::1]:8080"
  // splits into "[::1]" and "8080".
  const auto colon = v.rfind(':');
  if (colon == std::string::npos || colon == 0) return bad(name + " wants HOST:PORT, not '" + v + "'");
  Endpoint e;
  e.host = v.substr(0, colon);
  // Brackets belong to the HOST:PORT notation and not to the address, so "[::1]" is stored as
  // "::1", the form that make_address reads.
  if (e.host.size() > 2 && e.host.front() == '[' && e.host.back() == ']') e.host = e.host.substr(1, e.host.size() - 2);
  const std::string port = v.substr(colon + 1);
  unsigned p = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  // from_chars stops at the first character it cannot use, so "80x" parses as 80 and is caught by
  // the end check. 70000 fits in unsigned and is caught by the range check. Port 0 passes here;
  // callers that cannot use it refuse it themselves.
  if (ec != std::errc{} || end != port.data() + port.size() || port.empty() || p > 65535) {
    return bad(name + " wants a port from 0 to 65535, not '" + port + "'");
  }
  e.port = static_cast<std::uint16_t>(p);
  return e;
}

Result<std::size_t> count(const std::string& name, const std::string& v, std::size_t min) {
  std::size_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // A number too large for size_t sets ec, a suffix as in "64k" leaves end short of the text, and
  // a minus sign does not parse for an unsigned type. With min 1024, "1023" is refused and "1024"
  // accepted.
  if (ec != std::errc{} || end != v.data() + v.size() || v.empty() || n < min) {
    return bad(name + " wants a whole number of at least " + std::to_string(min) + ", not '" + v + "'");
  }
  return n;
}

Result<Seconds> seconds(const std::string& name, const std::string& v) {
  double s = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), s);
  // Fractions such as "0.5" are accepted. from_chars also reads "inf" and "nan", hence the
  // isfinite test, and 1e6 is the largest value let through. Zero is refused, so an option where 0
  // has a meaning must handle it before calling this.
  if (ec != std::errc{} || end != v.data() + v.size() || v.empty() || !std::isfinite(s) || s <= 0 || s > 1e6) {
    return bad(name + " wants a number of seconds above 0, not '" + v + "'");
  }
  return Seconds{s};
}

Result<std::uint16_t> port_number(const std::string& name, const std::string& v) {
  auto n = count(name, v, 1);
  if (!n) return n.error();
  // Must come before the cast below, which would turn 65536 into 0.
  if (*n > 65535) return bad(name + " wants a port from 1 to 65535, not '" + v + "'");
  return static_cast<std::uint16_t>(*n);
}

}  // namespace

std::string public_http_url(const Options& o, const PublicPorts& listening, std::string_view subdomain, bool https) {
  // Asking for https is not enough: without an HTTPS listener the address falls back to http. This
  // also guarantees that https_listen holds a value where the next statement dereferences it.
  const bool secure = https && o.https_listen;
  // The configured public port comes first, then the port actually listened on, then the one from
  // the options. A listening.http of 0 counts as not known. With --http-listen on port 0 and a
  // listener reporting 49152, the address carries 49152.
  const std::uint16_t port = secure ? o.public_https_port.value_or(listening.https.value_or(o.https_listen->port))
                                    : o.public_http_port.value_or(listening.http ? listening.http : o.http_listen.port);
  std::string url = secure ? "https://" : "http://";
  url.append(subdomain).append(".").append(o.domain);
  // Each scheme drops just its own default: https on 443 has no port in the address, while http on
  // 443 keeps ":443".
  if (port != (secure ? 443 : 80)) url.append(":").append(std::to_string(port));
  return url;
}

std::string public_tcp_url(const Options& o, std::uint16_t port) {
  // The port is written even if it is a familiar one, as tcp has no default. The host goes in
  // unchanged, so an IPv6 address needs its brackets in the option itself.
  return "tcp://" + (o.public_tcp_host.empty() ? o.domain : o.public_tcp_host) + ":" + std::to_string(port);
}

namespace {

/// How each option with a value sets its field: by its name (for the failure's text) and value.
using Setter = std::function<Result<void>(const std::string& name, const std::string& value)>;
using OptionTable = std::map<std::string, Setter>;

/// Sets `field` to a parsed value, or passes the failure on.
template <class Field, class Parsed>
Result<void> set(Field& field, Parsed parsed) {
  // On failure the field keeps its earlier value. Parsed is a Result whose value must be
  // assignable to the field, which lets the same helper fill plain fields and optional ones.
  if (!parsed) return parsed.error();
  field = *parsed;
  return {};
}

/// The domain, the listeners, their TLS files and the tokens file.
void add_address_options(OptionTable& table, Options& o) {
  // The lambdas refer to the caller's Options, not to a copy, so the table may be used after this
  // function returns but not after that object is gone.
  table.insert({
      {"--domain",
       [&](auto& n, auto& v) -> Result<void> {
         std::string d;
         // Lowercases ASCII letters by adding 32 ('A' 65 becomes 'a' 97) and then drops trailing
         // dots, so "Example.COM." is stored as "example.com". A value of dots alone ends up empty
         // and is refused below.
         for (char c : v) d.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
         while (!d.empty() && d.back() == '.') d.pop_back();
         if (d.empty() || d.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789.-") != std::string::npos ||
             d.front() == '.' || d.find("..") != std::string::npos) {
           return bad(n + " wants a domain name, not '" + v + "'");
         }
         o.domain = d;
         return {};
       }},
      {"--tunnel-listen", [&](auto& n, auto& v) { return set(o.tunnel_listen, endpoint(n, v)); }},
      {"--http-listen", [&](auto& n, auto& v) { return set(o.http_listen, endpoint(n, v)); }},
      {"--https-listen", [&](auto& n, auto& v) { return set(o.https_listen, endpoint(n, v)); }},
      {"--public-http-port", [&](auto& n, auto& v) { return set(o.public_http_port, port_number(n, v)); }},
      {"--public-https-port", [&](auto& n, auto& v) { return set(o.public_https_port, port_number(n, v)); }},
      {"--metrics-listen", [&](auto& n, auto& v) { return set(o.metrics_listen, endpoint(n, v)); }},
      {"--tls-cert",
       [&](auto&, auto& v) -> Result<void> {
         o.tls_cert = v;
         return {};
       }},
      {"--tls-key",
       [&](auto&, auto& v) -> Result<void> {
         o.tls_key = v;
         return {};
       }},
      {"--tokens-file",
       [&](auto&, auto& v) -> Result<void> {
         o.tokens_file = v;
         return {};
       }},
  });
}

/// TCP tunnels, and several servers sharing one name space.
void add_tcp_and_cluster_options(OptionTable& table, Options& o) {
  table.insert({
      {"--tcp-ports",
       [&](auto& n, auto& v) -> Result<void> {
         // Without a dash, substr(0, npos) is the whole text and high copies low, so "7000" means
         // the range 7000 to 7000.
         const auto dash = v.find('-');
         auto low = port_number(n, v.substr(0, dash));
         auto high = dash == std::string::npos ? low : port_number(n, v.substr(dash + 1));
         // Both results are tested before they are dereferenced. The failures from port_number are
         // replaced by one text that shows the LOW-HIGH form; "7010-7000" gets it too.
         if (!low || !high || *low > *high)
           return bad(n + " wants LOW-HIGH, two ports from 1 to 65535, not '" + v + "'");
         o.tcp_ports.emplace(*low, *high);
         return {};
       }},
      {"--tcp-listen-host",
       [&](auto& n, auto& v) -> Result<void> {
         boost::system::error_code ec;
         // Accepts literal addresses only; a host name sets ec, since nothing is resolved here.
         boost::asio::ip::make_address(v, ec);
         if (ec) return bad(n + " wants an IP address, not '" + v + "'");
         o.tcp_listen_host = v;
         return {};
       }},
      {"--public-tcp-host",
       [&](auto& n, auto& v) -> Result<void> {
         // Colons and brackets are allowed for IPv6 addresses. An empty value is refused because
         // an empty field means that the domain is used instead.
         if (v.empty() || v.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-:[]") !=
                              std::string::npos)
           return bad(n + " wants a host name or address, not '" + v + "'");
         o.public_tcp_host = v;
         return {};
       }},
      {"--max-tcp-connections", [&](auto& n, auto& v) { return set(o.max_tcp_connections, count(n, v, 1)); }},
      {"--max-tcp-ports-per-token", [&](auto& n, auto& v) { return set(o.max_tcp_ports_per_token, count(n, v, 1)); }},
      {"--cluster",
       [&](auto&, auto& v) -> Result<void> {
         // The parsed URL is used just for this check; the option keeps the text as given.
         if (auto url = parse_redis_url(v); !url) return bad(url.error().text);
         o.cluster = v;
         return {};
       }},
      {"--node-address",
       [&](auto& n, auto& v) -> Result<void> {
         auto e = endpoint(n, v);
         if (!e) return e.error();
         // endpoint allows port 0, which suits a listener that lets the system choose, but other
         // nodes need a fixed port to connect to.
         if (e->port == 0) return bad(n + " wants a port from 1 to 65535, not 0");
         // The other nodes connect to this address: an unspecified one would lead each of them to itself.
         boost::system::error_code ec;
         const auto ip = boost::asio::ip::make_address(e->host, ec);
         if (!ec && ip.is_unspecified())
           return bad(n + " wants an address the other nodes can reach, not '" + e->host + "'");
         o.node_address = v;
         return {};
       }},
      {"--cluster-secret-file",
       [&](auto&, auto& v) -> Result<void> {
         o.cluster_secret_file = v;
         return {};
       }},
  });
}

/// Sizes, counts and times.
void add_bound_options(OptionTable& table, Options& o) {
  table.insert({
      {"--max-body", [&](auto& n, auto& v) { return set(o.max_body, count(n, v, 0)); }},
      {"--request-timeout", [&](auto& n, auto& v) { return set(o.request_timeout, seconds(n, v)); }},
      {"--max-tunnels-per-token", [&](auto& n, auto& v) { return set(o.max_tunnels_per_token, count(n, v, 1)); }},
      {"--max-in-flight", [&](auto& n, auto& v) { return set(o.max_in_flight, count(n, v, 1)); }},
      {"--max-concurrent-per-tunnel",
       [&](auto& n, auto& v) { return set(o.max_concurrent_per_tunnel, count(n, v, 1)); }},
      {"--max-open-streams",
       [&](auto& n, auto& v) -> Result<void> {
         auto c = count(n, v, 1);
         if (!c) return c.error();
         // Tested after count has succeeded, so 100000 passes and 100001 gets this text.
         if (*c > 100000) return bad(n + " is at most 100000");
         o.max_open_streams = *c;
         return {};
       }},
      {"--stream-idle-timeout", [&](auto& n, auto& v) { return set(o.stream_idle_timeout, seconds(n, v)); }},
      {"--delay-outgoing-ms",
       [&](auto& n, auto& v) -> Result<void> {
         auto ms = count(n, v, 0);
         if (!ms) return ms.error();
         // Keeps the value small before it is converted to the signed count of milliseconds.
         if (*ms > 60000) return bad(n + " is at most 60000");
         o.delay_outgoing = std::chrono::milliseconds(*ms);
         return {};
       }},
      {"--register-timeout", [&](auto& n, auto& v) { return set(o.register_timeout, seconds(n, v)); }},
      {"--ping-interval", [&](auto& n, auto& v) { return set(o.ping_interval, seconds(n, v)); }},
      {"--resume-grace",
       [&](auto& n, auto& v) -> Result<void> {
         // seconds refuses zero, so the exact text "0", meaning that lost names are not kept, is
         // taken first. Other spellings such as "0.0" go on to seconds and fail.
         if (v == "0") {
           o.resume_grace = Seconds{0};
           return {};
         }
         return set(o.resume_grace, seconds(n, v));
       }},
      {"--head-timeout", [&](auto& n, auto& v) { return set(o.head_timeout, seconds(n, v)); }},
      {"--drain-timeout", [&](auto& n, auto& v) { return set(o.drain_timeout, seconds(n, v)); }},
      {"--max-header-bytes", [&](auto& n, auto& v) { return set(o.max_header_bytes, count(n, v, 1024)); }},
      {"--max-connections", [&](auto& n, auto& v) { return set(o.max_connections, count(n, v, 1)); }},
      {"--max-buffered-per-tunnel", [&](auto& n, auto& v) { return set(o.max_buffered_per_tunnel, count(n, v, 1)); }},
      {"--max-buffered", [&](auto& n, auto& v) { return set(o.max_buffered, count(n, v, 1)); }},
  });
}

/// The options that go only together, or need another.
Result<void> check_combinations(const Options& o) {
  if (o.domain.empty()) return bad("--domain is required (see --help)");
  // Unequal emptiness means that exactly one of the two was given. Once this has passed, testing
  // the certificate alone on the next line covers the key as well.
  if (o.tls_cert.empty() != o.tls_key.empty()) return bad("--tls-cert and --tls-key go together");
  if (o.https_listen && o.tls_cert.empty()) return bad("--https-listen needs --tls-cert and --tls-key");
  if (o.tcp_ports && !o.streams)
    return bad("--tcp-ports cannot go with --no-streams (TCP connections travel as streams)");
  if (o.max_body > (std::size_t{1} << 30)) return bad("--max-body is at most 1073741824");
  // Comparing the other two with cluster is enough: if both agree with it, all three are set or
  // all three are empty.
  if ((o.cluster.empty() != o.node_address.empty()) || (o.cluster.empty() != o.cluster_secret_file.empty())) {
    return bad("--cluster, --node-address and --cluster-secret-file go together");
  }
  return {};
}

}  // namespace

Result<std::optional<Options>> parse_options(const std::vector<std::string>& args) {
  // Declared before the table, whose setters refer to it. Combinations are checked after the loop
  // so that options may come in any order.
  Options o;
  OptionTable valued;
  add_address_options(valued, o);
  add_tcp_and_cluster_options(valued, o);
  add_bound_options(valued, o);
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i], value;
    bool has_value = false;
    // Splits at the first '=', so later ones stay in the value. has_value tells an empty value, as
    // in "--tokens-file=", from none at all, which would take the next argument.
    if (const auto eq = name.find('='); name.starts_with("--") && eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    // Returns at once, skipping the remaining arguments and the combination checks, so --help
    // works without --domain. A bad option before it still fails first.
    if (name == "--help" || name == "-h") return std::optional<Options>{};
    // Flags take no value: "--quiet=1" does not match here, is not in the table either, and ends
    // as an unknown option.
    if (name == "--quiet" && !has_value) {
      o.quiet = true;
      continue;
    }
    if ((name == "--streams" || name == "--no-streams") && !has_value) {
      o.streams = name == "--streams";  // the last of the two given decides
      continue;
    }
    auto it = valued.find(name);
    if (it == valued.end()) return bad("unknown option '" + name + "' (see --help)");
    if (!has_value) {
      if (i + 1 >= args.size()) return bad(name + " needs a value");
      // Advancing i consumes the value, so the loop does not read it as an option name.
      value = args[++i];
    }
    // Setters run in argument order, so a repeated option overwrites its earlier value and the
    // first bad value ends parsing.
    if (auto r = it->second(name, value); !r) return r.error();
  }
  if (auto checked = check_combinations(o); !checked) return checked.error();
  // Moving o out leaves the setters referring to an emptied object, so none may run after this
  // point.
  return std::optional<Options>{std::move(o)};
}

}  // namespace tulvex::server
