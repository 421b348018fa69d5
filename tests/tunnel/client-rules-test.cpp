// Tunnel creation and relay rules that need no peer: protocol names, the dial URL, safe request forms.
#include "tunnel/connection.hpp"
#include "tunnel/error.hpp"
#include "tunnel/local_response.hpp"
#include "tunnel/public_name.hpp"
#include "tunnel/relay.hpp"
#include "tunnel/session.hpp"
#include "tunnel/text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tulvex::tunnel {
namespace {

using wire::Bytes;
using wire::HeaderList;
using wire::HttpRequestData;
using wire::TunnelType;

TEST(LowercasesTo, MatchesFullUnicodeLowerCasing) {
  struct Case {
    std::string text;
    std::string lower;
    bool match;
  } cases[] = {
      {"HTTPS", "https", true},
      {"hTtPs", "https", true},
      {"https", "https", true},
      {"http", "https", false},
      {"httpss", "https", false},
      {"", "", true},
      {"", "tcp", false},
      {"TCP", "tcp", true},
      {"Tcp", "tcp", true},
      // KELVIN SIGN lower-cases to "k": the only non-ASCII code point with an ASCII lower case.
      {"\xE2\x84\xAA"
       "ey",
       "key", true},
      {"\xE2\x84\xAA", "k", true},
      // U+0130 lower-cases to "i" + U+0307, never to a plain "i".
      {"\xC4\xB0", "i", false},
      {"H\xC4\xB0", "hi", false},
      // Fullwidth letters, other scripts and malformed UTF-8 never become ASCII.
      {"\xEF\xBC\xB4"
       "CP",
       "tcp", false},  // U+FF34 FULLWIDTH T
      {"\xD0\xA2"
       "CP",
       "tcp", false},               // U+0422 CYRILLIC TE
      {"TC\xE2\x84", "tc", false},  // a cut Kelvin sign
      {"\xE2\x84\xAA", "kk", false},
      {"HOST", "host", true},
      {"Transfer-Encoding", "transfer-encoding", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " vs " + c.lower);
    EXPECT_EQ(lowercases_to(c.text, c.lower), c.match);
  }
}

TEST(TunnelType, ProtocolNamesMapWithoutErrors) {
  struct Case {
    std::string protocol;
    TunnelType type;
  } cases[] = {
      {"HTTPS", TunnelType::Https},
      {"https", TunnelType::Https},
      {"Https", TunnelType::Https},
      {"Tcp", TunnelType::Tcp},
      {"TCP", TunnelType::Tcp},
      {"tcp", TunnelType::Tcp},
      {"udp", TunnelType::Http},
      {"http", TunnelType::Http},
      {"HTTP", TunnelType::Http},
      {"", TunnelType::Http},
      {" tcp", TunnelType::Http},
      {"tcp ", TunnelType::Http},
      {"\xC4\xB0"
       "TTPS",
       TunnelType::Http},  // dotted capital I
      {"\xE2\x84\xAA"
       "cp",
       TunnelType::Http},  // Kelvin sign: "kcp"
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.protocol);
    EXPECT_EQ(tunnel_type_of(c.protocol), c.type);
  }
}

TEST(DialUrl, OnlyExactLowerCaseSchemesAreKept) {
  struct Case {
    std::string server_url;
    std::string dial;
  } cases[] = {
      {"ws://127.0.0.1:8080", "ws://127.0.0.1:8080"},
      {"wss://tunnel.example/path", "wss://tunnel.example/path"},
      {"127.0.0.1:8080", "ws://127.0.0.1:8080"},
      {"WS://127.0.0.1:8080", "ws://WS://127.0.0.1:8080"},
      {"Wss://x", "ws://Wss://x"},
      {"", "ws://"},
      {" ws://x", "ws:// ws://x"},
      {"ws:/x", "ws://ws:/x"},
      {"http://x", "ws://http://x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server_url);
    EXPECT_EQ(dial_url(c.server_url), c.dial);
  }
}

TEST(ParseDialUrl, TakesTheUrlApartOrSaysWhatIsWrong) {
  struct Case {
    std::string url;
    std::string failure;  // empty: parsed into the fields below
    bool secure = false;
    std::string host{}, port{}, target{}, host_header{};
  } cases[] = {
      {"ws://127.0.0.1:8080", "", false, "127.0.0.1", "8080", "/", "127.0.0.1:8080"},
      {"wss://tunnel.example/path?a=1#frag", "", true, "tunnel.example", "443", "/path?a=1", "tunnel.example"},
      {"ws://tunnel.example", "", false, "tunnel.example", "80", "/", "tunnel.example"},
      // The host as written; a named port as a number, in the Host header too.
      {"ws://Tunnel.Example:0080/x", "", false, "Tunnel.Example", "80", "/x", "Tunnel.Example:80"},
      {"wss://tunnel.example:/", "", true, "tunnel.example", "443", "/", "tunnel.example"},
      {"ws://[::1]:9000", "", false, "::1", "9000", "/", "[::1]:9000"},
      {"ws://user:pw@tunnel.example:1/", "", false, "tunnel.example", "1", "/", "tunnel.example:1"},
      {"ws://h:65535", "", false, "h", "65535", "/", "h:65535"},
      {"ws://h:65536", "invalid URL: invalid port"},
      {"ws://127.0.0.1:99999", "invalid URL: invalid port"},
      {"ws://", "invalid URL: no host"},
      {"wss://:443/", "invalid URL: no host"},
      {"WS://127.0.0.1:8080", "unsupported URL scheme: WS"},
      {"http://tunnel.example", "unsupported URL scheme: http"},
      {"", "invalid URL: "},
      {"ws://tunnel.example/a b", "invalid URL: "},
      {"127.0.0.1:8080", "invalid URL: "},  // a scheme begins with a letter
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto dial = parse_dial_url(c.url);
    if (!c.failure.empty()) {
      ASSERT_FALSE(dial.has_value());
      EXPECT_EQ(dial.error().code, errc::connect_failed);
      EXPECT_TRUE(dial.error().text.starts_with(c.failure)) << dial.error().text;
      continue;
    }
    ASSERT_TRUE(dial.has_value()) << dial.error().text;
    EXPECT_EQ(dial->secure, c.secure);
    EXPECT_EQ(dial->host, c.host);
    EXPECT_EQ(dial->port, c.port);
    EXPECT_EQ(dial->target, c.target);
    EXPECT_EQ(dial->host_header, c.host_header);
  }
}

TEST(ConcurrencyOf, TakesTheServersOfferWithinOneAndTheCap) {
  const struct {
    std::optional<std::uint32_t> offer;
    unsigned taken;
  } cases[] = {{std::nullopt, 1}, {0, 1}, {1, 1}, {2, 2}, {16, 16}, {256, 256}, {257, 256}, {4294967295u, 256}};
  for (const auto& c : cases) {
    wire::TunnelConfig config;
    config.max_concurrent_requests = c.offer;
    EXPECT_EQ(concurrency_of(config), c.taken) << c.offer.value_or(12345);
  }
}

TEST(IsToken, FollowsRfc9110) {
  for (std::string ok : {"GET", "get", "PROPFIND", "X-Custom_1", "!#$%&'*+-.^_`|~", "a"})
    EXPECT_TRUE(is_token(ok)) << ok;
  for (std::string bad : {"", "GE T", "GET\r", "a:b", "(x)", "caf\xC3\xA9", "a\"b", "a/b", "a\tb"})
    EXPECT_FALSE(is_token(bad)) << bad;
}

TEST(CheckRequest, RefusesUnsafeFormsBeforeAnyConnection) {
  TunnelSettings settings;
  settings.body_limit = 10;
  settings.request_header_count_limit = 5;
  settings.request_header_bytes_limit = 1000;
  auto request = [](std::string path, HeaderList headers = {}, Bytes body = {}) {
    HttpRequestData r;
    r.method = "GET";
    r.path = std::move(path);
    r.headers = std::move(headers);
    r.body = std::move(body);
    return r;
  };
  struct Case {
    std::string name;
    HttpRequestData request;
    bool ok;
  } cases[] = {
      {"plain path", request("/api/items?x=1"), true},
      {"root", request("/"), true},
      {"double slash stays on loopback", request("//evil.example/x"), true},
      {"non-ASCII bytes pass", request("/caf\xC3\xA9"), true},
      {"empty path", request(""), false},
      {"digit first", request("8080/x"), false},
      {"at sign first", request("@evil.example/"), false},
      {"space", request("/a b"), false},
      {"tab", request("/a\tb"), false},
      {"CR LF", request("/a\r\nX-Injected: 1"), false},
      {"NUL", request(std::string("/a\0b", 4)), false},
      {"DEL", request("/a\x7F"), false},
      {"good header", request("/", {{"X-A", "v a\tl\x80"}}), true},
      {"empty header name", request("/", {{"", "v"}}), false},
      {"header name with space", request("/", {{"X A", "v"}}), false},
      {"header name with colon", request("/", {{"X:A", "v"}}), false},
      {"header value with LF", request("/", {{"X-A", "a\nb"}}), false},
      {"header value with CR", request("/", {{"X-A", "a\rb"}}), false},
      {"header value with NUL", request("/", {{"X-A", std::string("a\0b", 3)}}), false},
      {"header value with ESC", request("/", {{"X-A", "a\x1b"}}), false},
      {"matching content-length", request("/", {{"Content-Length", "3"}}, {1, 2, 3}), true},
      {"content-length too small", request("/", {{"content-length", "2"}}, {1, 2, 3}), false},
      {"content-length too large", request("/", {{"Content-Length", "4"}}, {1, 2, 3}), false},
      {"content-length not a number", request("/", {{"Content-Length", "3x"}}, {1, 2, 3}), false},
      {"headers at the byte limit", request("/", {{"X-A", std::string(1000 - 3 - 4, 'v')}}), true},
      {"headers over the byte limit", request("/", {{"X-A", std::string(1000 - 3 - 4 + 1, 'v')}}), false},
      {"name over the byte limit", request("/", {{std::string(70000, 'n'), "v"}}), false},
      {"headers at the count limit", request("/", HeaderList(5, {"a", ""})), true},
      {"headers over the count limit", request("/", HeaderList(6, {"a", ""})), false},
      {"body at the limit", request("/", {}, Bytes(10, 1)), true},
      {"body over the limit", request("/", {}, Bytes(11, 1)), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto checked = check_request(c.request, settings);
    EXPECT_EQ(checked.has_value(), c.ok) << (checked ? "" : checked.error().text);
  }
}

TEST(CheckRequest, CountsPairsTheReaderDidNotKeep) {
  TunnelSettings settings;
  settings.request_header_count_limit = 3;
  HttpRequestData r;
  r.path = "/";
  r.headers = HeaderList(3, {"a", ""});
  EXPECT_TRUE(check_request(r, settings).has_value());
  r.headers_dropped = 1;
  const auto checked = check_request(r, settings);
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error().text, "4 headers, over the limit of 3");
}

TEST(ResponseHead, ControlBytesInValuesBlankTheValueOnly) {
  struct Case {
    std::string name;
    std::string head;
    std::string expected;
  } cases[] = {
      {"clean head is untouched", "HTTP/1.1 200 OK\r\nX-A: v\tw\r\n\r\n", "HTTP/1.1 200 OK\r\nX-A: v\tw\r\n\r\n"},
      {"SOH",
       "HTTP/1.1 200 OK\r\nX-A: a\x01"
       "b\r\nX-B: ok\r\n\r\n",
       "HTTP/1.1 200 OK\r\nX-A:    \r\nX-B: ok\r\n\r\n"},
      {"DEL", "HTTP/1.1 200 OK\r\nX-A:\x7f\r\n\r\n", "HTTP/1.1 200 OK\r\nX-A: \r\n\r\n"},
      {"NUL", std::string("HTTP/1.1 200 OK\r\nX:\0\r\n\r\n", 24), "HTTP/1.1 200 OK\r\nX: \r\n\r\n"},
      {"bare LF inside a value", "HTTP/1.1 200 OK\r\nX: a\nb\r\n\r\n", "HTTP/1.1 200 OK\r\nX:    \r\n\r\n"},
      {"the name is left to the parser", "HTTP/1.1 200 OK\r\nX\x01: a\r\n\r\n", "HTTP/1.1 200 OK\r\nX\x01: a\r\n\r\n"},
      {"status line is left alone", "HTTP/1.1 200 O\x01K\r\n\r\n", "HTTP/1.1 200 O\x01K\r\n\r\n"},
      {"folded line is all value", "HTTP/1.1 200 OK\r\nX: a\r\n b\x02\r\n\r\n",
       "HTTP/1.1 200 OK\r\nX: a\r\n   \r\n\r\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string head = c.head;
    blank_unsafe_values(head.data(), head.size());
    EXPECT_EQ(head, c.expected);
  }
}

TEST(PublicName, OnlyARedirectToTheLocalServiceItselfIsRewritten) {
  struct Case {
    std::string location;
    std::optional<std::string> rewritten;
  } cases[] = {
      {"http://127.0.0.1:3000/docs/", "https://app.example.com/docs/"},
      {"http://localhost:3000", "https://app.example.com"},
      {"HTTP://LocalHost:3000?next=/a", "https://app.example.com?next=/a"},
      {"http://127.0.0.1:3000#top", "https://app.example.com#top"},
      {"http://127.0.0.1:30000/", std::nullopt},  // another port that starts alike
      {"http://127.0.0.1:3000.evil.test/", std::nullopt},
      {"http://127.0.0.1:3000@evil.test/", std::nullopt},
      {"http://127.0.0.1/", std::nullopt},
      {"https://127.0.0.1:3000/", std::nullopt},
      {"/docs/", std::nullopt},
      {"http://elsewhere.test/?back=http://127.0.0.1:3000/", std::nullopt},
      // nginx sent the public name as Host: that name with its own port.
      {"http://app.example.com:3000/docs/", "https://app.example.com/docs/"},
      {"http://app.example.com:3001/docs/", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(location_to_public(c.location, 3000, "https://app.example.com"), c.rewritten) << c.location;
}

TEST(PublicName, HostAndOriginComeFromAnHttpAddressOnly) {
  struct Case {
    std::string url;
    std::optional<std::string> host, origin;
  } cases[] = {
      {"http://shop.localhost:8081", "shop.localhost:8081", "http://shop.localhost:8081"},
      {"https://shop.example.com/", "shop.example.com", "https://shop.example.com"},
      {"tcp://tcp.example.com:40001", std::nullopt, std::nullopt},
      {"http://", std::nullopt, std::nullopt},
      {"http://[::1]:8081/x", "[::1]:8081", "http://[::1]:8081"},
      // What a hostile server might tell: never passed on as a Host.
      {"http://user:pw@evil.example/", std::nullopt, std::nullopt},
      {"http://a@b", std::nullopt, std::nullopt},
      {"http://:80", std::nullopt, std::nullopt},
      {"http://[::1]:99999", std::nullopt, std::nullopt},
      {"http://host\\evil", std::nullopt, std::nullopt},
      {"http://host:", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto name = public_name_of(c.url);
    EXPECT_EQ(name ? std::optional(name->host) : std::nullopt, c.host) << c.url;
    EXPECT_EQ(name ? std::optional(name->origin) : std::nullopt, c.origin) << c.url;
  }
}

TEST(PublicName, LocationsAreRewrittenOnlyWhenChosen) {
  TunnelSettings settings;
  HeaderList fields{{"location", "http://127.0.0.1:3000/a"}, {"content-location", "http://127.0.0.1:3000/b"}};
  rewrite_locations(fields, 3000, settings);
  EXPECT_EQ(fields[0].second, "http://127.0.0.1:3000/a");
  settings.location_origin = "http://app.localhost:8081";
  rewrite_locations(fields, 3000, settings);
  EXPECT_EQ(fields[0].second, "http://app.localhost:8081/a");
  EXPECT_EQ(fields[1].second, "http://127.0.0.1:3000/b");
  EXPECT_EQ(local_host_field(3000, TunnelSettings{}), "127.0.0.1:3000");
}

}  // namespace
}  // namespace tulvex::tunnel
