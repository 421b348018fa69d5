// The server's command line: good flags and what they set, bad ones and what they say, the addresses
// that clients are told.
#include "server/rules/options.hpp"
#include "server/rules/error.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tulvex::server {
namespace {

using Args = std::vector<std::string>;

// Runs short argument lists through parse_options and compares the resulting Options, error text
// or public URLs. parsed() puts a good --domain in front, so a test lists only the flags it
// varies, and one with its own --domain overrides it because the last one wins. A result has two
// layers: the outer one fails with an error, the inner one is empty when help was asked for.
// parsed() expects both to be filled and otherwise hands back default Options, so a failure is
// reported without dereferencing an empty result.
Options parsed(Args args) {
  args.insert(args.begin(), {"--domain", "t.example"});
  auto r = parse_options(args);
  EXPECT_TRUE(r) << r.error().text;
  EXPECT_TRUE(r && *r);
  return r && *r ? **r : Options{};
}

TEST(ParseOptions, TheDefaultsAreTheDocumentedOnes) {
  const Options o = parsed({});
  EXPECT_EQ(o.domain, "t.example");
  EXPECT_EQ(o.tunnel_listen.host, "0.0.0.0");
  EXPECT_EQ(o.tunnel_listen.port, 8080);
  EXPECT_EQ(o.http_listen.port, 8081);
  EXPECT_FALSE(o.https_listen);
  // The shift is done in std::size_t; 64 << 20 is 67108864 bytes, or 64 MiB.
  EXPECT_EQ(o.max_body, std::size_t{64} << 20);
  EXPECT_EQ(o.request_timeout.count(), 30);
  EXPECT_TRUE(o.streams);  // offered unless --no-streams
  EXPECT_FALSE(o.tcp_ports);
  EXPECT_TRUE(o.cluster.empty());
  EXPECT_FALSE(parsed({"--no-streams"}).streams);
  EXPECT_TRUE(parsed({"--no-streams", "--streams"}).streams);  // the last one given decides
}

TEST(ParseOptions, EachValueReachesItsField) {
  // Mixes --name=value with --name value, since both spellings must reach their field. 60000 and
  // 100000 sit on inclusive upper bounds: one more of either is refused in the table of bad flags
  // below.
  const Options o =
      parsed({"--domain=Tunnels.Example.", "--tunnel-listen", "[::1]:9000", "--http-listen=127.0.0.1:0", "--max-body",
              "1024", "--request-timeout", "2.5", "--streams", "--quiet", "--tcp-ports", "20000-20010",
              "--resume-grace", "0", "--delay-outgoing-ms", "60000", "--max-open-streams", "100000"});
  EXPECT_EQ(o.domain, "tunnels.example");  // lower case, no trailing dot; the last one given wins
  EXPECT_EQ(o.tunnel_listen.host, "::1");
  EXPECT_EQ(o.tunnel_listen.port, 9000);
  // Port 0 is a valid choice for listening; the port really bound is then told to public_http_url
  // through PublicPorts.
  EXPECT_EQ(o.http_listen.port, 0);
  EXPECT_EQ(o.max_body, 1024u);
  EXPECT_DOUBLE_EQ(o.request_timeout.count(), 2.5);
  EXPECT_TRUE(o.streams);
  EXPECT_TRUE(o.quiet);
  ASSERT_TRUE(o.tcp_ports);
  EXPECT_EQ(o.tcp_ports->first, 20000);
  EXPECT_EQ(o.tcp_ports->second, 20010);
  EXPECT_EQ(o.resume_grace.count(), 0);
  EXPECT_EQ(o.delay_outgoing.count(), 60000);
  EXPECT_EQ(o.max_open_streams, 100000u);
}

TEST(ParseOptions, HelpAsksForTheText) {
  // These lists go to parse_options directly because parsed() expects filled Options. The first
  // two have no --domain and still succeed, so a call for help outranks the check for required
  // flags.
  for (const Args& args : {Args{"--help"}, Args{"-h"}, Args{"--domain", "x", "--help"}}) {
    const auto r = parse_options(args);
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
  }
  EXPECT_NE(help_text().find("--max-tcp-ports-per-token"), std::string::npos);
}

TEST(ParseOptions, BadFlagsFailWithALineThatNamesThem) {
  // The flags of a row follow a good --domain, and says is a fragment of the expected message, not
  // the whole of it. For --max-body, 2147483648 is 2^31 and the limit 1073741824 is 2^30.
  struct Case {
    Args args;
    std::string says;
  } cases[] = {
      {{"--bogus"}, "unknown option '--bogus'"},
      {{"--quiet=yes"}, "unknown option '--quiet'"},
      {{"--max-body"}, "--max-body needs a value"},
      {{"--max-body", "-1"}, "--max-body wants a whole number of at least 0, not '-1'"},
      {{"--max-body", "2147483648"}, "--max-body is at most 1073741824"},
      {{"--max-in-flight", "0"}, "at least 1"},
      {{"--request-timeout", "0"}, "--request-timeout wants a number of seconds above 0, not '0'"},
      {{"--request-timeout", "nan"}, "seconds above 0"},
      {{"--head-timeout", "1e7"}, "seconds above 0"},
      {{"--http-listen", "8081"}, "--http-listen wants HOST:PORT, not '8081'"},
      {{"--http-listen", "0.0.0.0:65536"}, "a port from 0 to 65535, not '65536'"},
      {{"--public-http-port", "0"}, "at least 1"},
      {{"--tcp-ports", "2000-1000", "--streams"}, "wants LOW-HIGH"},
      {{"--tcp-ports", "1000-2000", "--no-streams"}, "--tcp-ports cannot go with --no-streams"},
      {{"--no-streams", "--streams", "--tcp-ports", "1000-2000", "--no-streams"}, "cannot go with --no-streams"},
      {{"--tcp-listen-host", "example.com"}, "wants an IP address"},
      {{"--public-tcp-host", "a b"}, "wants a host name or address"},
      {{"--max-open-streams", "100001"}, "at most 100000"},
      {{"--delay-outgoing-ms", "60001"}, "at most 60000"},
      {{"--max-header-bytes", "1023"}, "at least 1024"},
      {{"--tls-cert", "c.pem"}, "--tls-cert and --tls-key go together"},
      {{"--https-listen", "0.0.0.0:443"}, "--https-listen needs --tls-cert"},
      {{"--cluster", "redis://r:6379"}, "go together"},
      {{"--cluster", "http://r"}, "--cluster wants redis://"},
      {{"--node-address", "0.0.0.0:9000", "--cluster", "redis://r", "--cluster-secret-file", "s"},
       "an address the other nodes can reach"},
      {{"--node-address", "10.0.0.1:0"}, "a port from 1 to 65535, not 0"},
      {{"--domain", "bad_domain"}, "--domain wants a domain name"},
      {{"--domain", "a..b"}, "--domain wants a domain name"},
  };
  for (const auto& c : cases) {
    // The good --domain keeps the missing-domain error from hiding the one under test. Rows with a
    // bad --domain still fail, because theirs comes later and decides.
    Args args{"--domain", "t.example"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(c.args.front());
    const auto r = parse_options(args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, errc::bad_option);
    EXPECT_NE(r.error().text.find(c.says), std::string::npos) << r.error().text;
    EXPECT_EQ(r.error().text.find('\n'), std::string::npos) << "one line";
  }
  // Only an empty list reaches this error, as the rows above were all given a domain.
  const auto none = parse_options({});
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().text.find("--domain is required"), std::string::npos);
}

TEST(PublicUrls, SchemePortAndHostAsClientsReachThem) {
  // listening holds the ports really bound, which matters when port 0 was asked for: the third row
  // shows 40123. A --public-http-port or --public-https-port replaces the bound port in the URL,
  // and the scheme's default, 80 for http or 443 for https, is left out.
  struct Case {
    Args args;
    PublicPorts listening;
    bool https;
    std::string url;
  } cases[] = {
      {{}, {8081, {}}, false, "http://app.t.example:8081"},
      {{}, {8081, {}}, true, "http://app.t.example:8081"},  // no HTTPS served: http
      {{"--http-listen", "0.0.0.0:0"}, {40123, {}}, false, "http://app.t.example:40123"},
      {{"--public-http-port", "80"}, {8081, {}}, false, "http://app.t.example"},
      {{"--tls-cert", "c", "--tls-key", "k", "--https-listen", "0.0.0.0:8443"},
       {8081, 8443},
       true,
       "https://app.t.example:8443"},
      {{"--tls-cert", "c", "--tls-key", "k", "--https-listen", "0.0.0.0:8443", "--public-https-port", "443"},
       {8081, 8443},
       true,
       "https://app.t.example"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(public_http_url(parsed(c.args), c.listening, "app", c.https), c.url);
  }
  // The host is the domain unless --public-tcp-host names another; the port comes from the caller.
  EXPECT_EQ(public_tcp_url(parsed({}), 20001), "tcp://t.example:20001");
  EXPECT_EQ(public_tcp_url(parsed({"--public-tcp-host", "tcp.example"}), 20001), "tcp://tcp.example:20001");
}

}  // namespace
}  // namespace tulvex::server
