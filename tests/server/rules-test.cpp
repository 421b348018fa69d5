// The server's pure rules: tunnel names, Host routing, request targets, stray bytes, Redis URLs and the
// tokens file.
#include "server/rules/rules.hpp"
#include "server/rules/error.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace tulvex::server {
namespace {

// Feeds tables of strings to the functions that judge names, hosts, targets, URLs and headers, and
// compares what they return. Some return a value or an error whose text is checked by a fragment;
// others return a plain string or a bool, and subdomain_of_host says "no tunnel" with an empty
// string. stays_behind needs the list that connection_tokens fills from a Connection header first.
// The tokens file tests share a fixture that gives each test its own temporary file. A tunnel name
// must fit one DNS label, so 63 characters pass and 64 do not.
TEST(CheckSubdomain, TakesDnsLabelsAndLowerCasesThem) {
  struct Case {
    std::string requested;
    std::string name;  ///< empty: refused
    std::string why;   ///< the refusal's reason
  } cases[] = {
      {"myapp", "myapp", ""},
      {"MyApp-2", "myapp-2", ""},
      {"a", "a", ""},
      {std::string(63, 'x'), std::string(63, 'x'), ""},
      {std::string(64, 'x'), "", "longer than 63"},
      {"", "", "empty"},
      {"-app", "", "start or end"},
      {"app-", "", "start or end"},
      {"my_app", "", "only letters"},
      {"my.app", "", "only letters"},
      {"caf\xC3\xA9", "", "only letters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requested);
    const auto r = check_subdomain(c.requested);
    if (c.name.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code, errc::invalid_subdomain);
      EXPECT_TRUE(r.error().text.starts_with("Invalid subdomain: ")) << r.error().text;
      EXPECT_NE(r.error().text.find(c.why), std::string::npos) << r.error().text;
    } else {
      ASSERT_TRUE(r) << r.error().text;
      EXPECT_EQ(*r, c.name);
    }
  }
}

TEST(SubdomainOfHost, NamesOneLabelUnderTheDomain) {
  // An empty sub means that the host names no tunnel. The domain must follow a dot, so
  // "app.othertunnel.example" fails although it ends in "tunnel.example", and just one valid label
  // may stand before that dot, which rules out "a.b" and "-app". A port may follow if it is a
  // number up to 65535; a bare colon is refused.
  struct Case {
    std::string host, sub;
  } cases[] = {
      {"app.tunnel.example", "app"},
      {"APP.Tunnel.Example", "app"},
      {"app.tunnel.example.", "app"},
      {"app.tunnel.example:8081", "app"},
      {"app.tunnel.example:65535", "app"},
      {"app.tunnel.example:65536", ""},  // no port of ours
      {"app.tunnel.example:", ""},
      {"app.tunnel.example:80a", ""},
      {"tunnel.example", ""},
      {".tunnel.example", ""},
      {"a.b.tunnel.example", ""},
      {"app.othertunnel.example", ""},
      {"app-tunnel.example", ""},
      {"-app.tunnel.example", ""},
      {"[::1]:8081", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(subdomain_of_host(c.host, "tunnel.example"), c.sub);
  }
}

TEST(OriginForm, GivesThePathOfTargetsThatNameTheHost) {
  struct Case {
    std::string target, path, refusal;
  } cases[] = {
      {"/a/b?c=d", "/a/b?c=d", ""},
      {"http://app.t.example/x?y", "/x?y", ""},
      {"HTTPS://APP.t.example/x", "/x", ""},
      {"http://app.t.example", "/", ""},
      {"http://app.t.example?q=1", "/?q=1", ""},
      {"http://other.t.example/x", "", "names another host"},
      {"ftp://app.t.example/x", "", "must be a path"},
      {"*", "", "must be a path"},
      {"app.t.example/x", "", "must be a path"},
      {"http://", "", "must be a path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const auto r = origin_form(c.target, "app.t.example");
    if (c.refusal.empty()) {
      ASSERT_TRUE(r) << r.error().text;
      EXPECT_EQ(*r, c.path);
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().text.find(c.refusal), std::string::npos) << r.error().text;
    }
  }
}

TEST(EncodeStrayBytes, PercentEncodesOnlyWhatIsNotUtf8) {
  // Bytes are judged by whole sequences, and only those outside a well-formed one are encoded. In
  // "/\xC3(" the lead byte becomes %C3 but the bracket after it is kept, since it is a valid
  // character by itself. A percent sign is left alone, so encoding twice changes nothing.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"/plain?a=b", "/plain?a=b"},
      {"/caf\xC3\xA9", "/caf\xC3\xA9"},           // well-formed UTF-8 stays
      {"/\xFF", "/%FF"},                          // never in UTF-8
      {"/\xC3", "/%C3"},                          // a cut sequence
      {"/\xC3(", "/%C3("},                        // a lead byte without its continuation
      {"/\xE2\x82\xAC\x80", "/\xE2\x82\xAC%80"},  // a stray continuation after a whole one
      {"/\xC0\xAF", "/%C0%AF"},                   // an overlong '/'
      {"/%FF", "/%FF"},                           // already encoded: as it is
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(encode_stray_bytes(c.in), c.out);
  }
}

TEST(ParseRedisUrl, ReadsHostPortAndDatabase) {
  // Without a port the result is 6379, and without a database it is 0. An IPv6 address loses its
  // brackets, which are needed to tell its colons from the one before the port.
  struct Case {
    std::string url;
    bool ok;
    std::string host;
    std::uint16_t port;
    unsigned db;
  } cases[] = {
      {"redis://127.0.0.1:6380/2", true, "127.0.0.1", 6380, 2},
      {"redis://cache", true, "cache", 6379, 0},
      {"redis://cache/", true, "cache", 6379, 0},
      {"redis://[::1]:7000", true, "::1", 7000, 0},
      {"redis://[::1]", true, "::1", 6379, 0},
      {"http://cache:6379", false, "", 0, 0},
      {"redis://:6379", false, "", 0, 0},
      {"redis://cache:0", false, "", 0, 0},
      {"redis://cache:65536", false, "", 0, 0},
      {"redis://cache:port", false, "", 0, 0},
      {"redis://user@cache:6379", false, "", 0, 0},
      {"redis://cache/x", false, "", 0, 0},
      {"redis://cache/65536", false, "", 0, 0},
      {"redis://[::1", false, "", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto r = parse_redis_url(c.url);
    // Stops on a mismatch, because the lines below read either the error or the value.
    ASSERT_EQ(static_cast<bool>(r), c.ok);
    if (!c.ok) {
      EXPECT_NE(r.error().text.find(c.url), std::string::npos) << "names what it refused";
      continue;
    }
    EXPECT_EQ(r->host, c.host);
    EXPECT_EQ(r->port, c.port);
    EXPECT_EQ(r->db, c.db);
  }
}

TEST(StaysBehind, HopByHopForwardingAndClusterHeadersNeverTravel) {
  std::vector<std::string> named;
  // Names come out trimmed and in lower case, and the empty items between commas are skipped.
  connection_tokens(" Keep-Alive ,X-Private,, ", named);
  ASSERT_EQ(named, (std::vector<std::string>{"keep-alive", "x-private"}));
  // x-private stays behind only because named lists it. "x-forwarded" travels, which shows that
  // the forwarding headers are not matched by that prefix alone.
  struct Case {
    std::string name;
    bool stays;
  } cases[] = {
      {"connection", true},
      {"keep-alive", true},
      {"te", true},
      {"trailer", true},
      {"transfer-encoding", true},
      {"upgrade", true},
      {"proxy-authorization", true},
      {"expect", true},
      {"x-forwarded-for", true},
      {"x-tulvex-cluster-secret", true},
      {"x-private", true},  // named by Connection
      {"content-type", false},
      {"authorization", false},
      {"x-forwarded", false},
      {"cookie", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(stays_behind(c.name, named), c.stays);
  }
}

TEST(HeaderValidity, TokensForNamesAndNoControlsInValues) {
  EXPECT_TRUE(valid_header_name("X-Custom_1!#$%&'*+-.^`|~"));
  // The explicit length of 3 keeps the NUL inside the string; without it the string would end at
  // "a", which is a valid name.
  for (const std::string& bad :
       std::vector<std::string>{"", "a b", "a:b", "a\tb", std::string("a\0b", 3), "a\xC3\xA9", "(x)"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(valid_header_name(bad));
  }
  // A tab and bytes above 0x7F are allowed in a value, while DEL, 0x7F itself, is refused below
  // with the other controls.
  EXPECT_TRUE(valid_header_value("text/plain;\tq=1 \xC3\xA9"));
  EXPECT_TRUE(valid_header_value(""));
  // A line break in a value would end the header early and let the remainder be read as a new one.
  for (const std::string& bad : std::vector<std::string>{"a\r\nb", "a\nb", std::string("a\0b", 3), "a\x7f"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(valid_header_value(bad));
  }
  EXPECT_TRUE(digits("0"));
  // Any number of 19 digits fits an unsigned 64-bit integer, so what passes can be converted
  // without overflow.
  EXPECT_TRUE(digits("1234567890123456789"));
  EXPECT_FALSE(digits("12345678901234567890"));  // beyond 64 bits' reach
  EXPECT_FALSE(digits(""));
  EXPECT_FALSE(digits("+1"));
  EXPECT_FALSE(digits("1 "));
}

// Gives each test a fresh file under /tmp and removes it afterwards.
class TokensFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkstemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char name[] = "/tmp/tulvex-tokens-XXXXXX";
    const int fd = ::mkstemp(name);
    ASSERT_GE(fd, 0);
    ::close(fd);
    path = name;
  }
  // The result is ignored because a test may have removed the file already.
  void TearDown() override { std::remove(path.c_str()); }
  // The temporary stream is closed at the end of the statement, so the text is on file before the
  // test reads it. Binary mode keeps line ends as given.
  void write(const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
  std::string path;
};

TEST_F(TokensFile, OneTokenPerLineWithoutBlanksCommentsOrSurroundingSpace) {
  // "beta" has space on both sides and a carriage return, all of which must go. A # starts a
  // comment only at the beginning of a line, so "delta # not a comment" is one whole token.
  write("# the team's tokens\nalpha\n\n  beta\t\r\n#gamma\ndelta # not a comment\n");
  const auto tokens = read_tokens_file(path);
  ASSERT_TRUE(tokens) << tokens.error().text;
  EXPECT_EQ(*tokens, (TokenSet{"alpha", "beta", "delta # not a comment"}));
}

TEST_F(TokensFile, AnUnreadableFileFailsWithoutItsContents) {
  // Deleting the file makes it unreadable for any user, root included, which taking away
  // permissions would not.
  std::remove(path.c_str());
  const auto tokens = read_tokens_file(path);
  ASSERT_FALSE(tokens);
  EXPECT_EQ(tokens.error().code, errc::tokens_unreadable);
  EXPECT_NE(tokens.error().text.find(path), std::string::npos);
}

}  // namespace
}  // namespace tulvex::server
