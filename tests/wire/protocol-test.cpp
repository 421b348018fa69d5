// Wire protocol codec: exact wire texts, the reader's acceptance rules, UUIDs and date-times.
#include "wire/protocol.hpp"

#include <gtest/gtest.h>

#include <boost/uuid/string_generator.hpp>

#include <optional>
#include <string>
#include <vector>

namespace tulvex::wire {
namespace {

// Parses with Boost's generator instead of the codec's own parser, so an expected id stays
// independent of the code being tested. The generator takes a std::string here, hence the copy,
// and it throws on malformed text.
Uuid uuid(std::string_view s) { return boost::uuids::string_generator()(std::string(s)); }

// Builds a time from whole Unix seconds plus a nanosecond part that counts forward from them, also
// before 1970: at(-1, 999'999'999) is one nanosecond before the epoch, not one second and a bit
// before it.
UtcTime at(std::int64_t seconds, std::uint32_t ns = 0) {
  return UtcTime{std::chrono::sys_seconds{std::chrono::seconds{seconds}}, ns};
}

// Both ids are kept lower-case and hyphenated, the form the writer produces. The JSON literals
// below spell them out again, so a change here has to be repeated in those texts.
constexpr std::string_view kId1 = "1e5c3a9d-4f27-4b8e-9c61-0d2a7f4b6e13";
constexpr std::string_view kId2 = "a04f7c2e-95b1-4d3a-8e6f-27c9d1b0f548";

// 2024-05-01T12:00:00Z
constexpr std::int64_t kMayFirstNoon = 1714564800;

// Server messages are written through the overload that fills a caller's string. This wrapper
// supplies an empty one, so comparisons see exactly one message's text.
std::string written(const ServerMessage& m) {
  std::string out;
  write_message(m, out);
  return out;
}

// Compares whole strings, so key order and the absence of whitespace are part of what is pinned,
// not just the JSON meaning. Reordering the keys in the writer fails here even though a JSON
// reader would see no difference.
TEST(ClientWriter, WritesTheProtocolExamplesExactly) {
  EXPECT_EQ(write_message(CreateTunnel{TunnelType::Http, 3000, "my-app", ""}),
            R"({"CreateTunnel":{"tunnel_type":"Http","local_port":3000,"subdomain":"my-app","auth_token":""}})");
  EXPECT_EQ(write_message(HttpResponse{{uuid(kId1), 200, {{"content-type", "text/plain"}}, {111, 107}}}),
            R"({"HttpResponse":{"request_id":"1e5c3a9d-4f27-4b8e-9c61-0d2a7f4b6e13","status":200,)"
            R"("headers":[["content-type","text/plain"]],"body":[111,107]}})");
  EXPECT_EQ(write_message(CloseTunnel{uuid(kId2)}), R"({"CloseTunnel":"a04f7c2e-95b1-4d3a-8e6f-27c9d1b0f548"})");
  // A heartbeat has no payload and is written as a bare JSON string, not as an object with one
  // key. Its size is nine letters plus two quotes, 11 bytes.
  const std::string heartbeat = write_message(Heartbeat{});
  EXPECT_EQ(heartbeat, "\"Heartbeat\"");
  EXPECT_EQ(heartbeat.size(), 11u);
}

// An absent subdomain is written as null and an empty one as "", so the two stay distinct on the
// wire.
TEST(ClientWriter, WritesNullSubdomainEmptyTokenAndExtremes) {
  EXPECT_EQ(write_message(CreateTunnel{TunnelType::Tcp, 65535, std::nullopt, "tok"}),
            R"({"CreateTunnel":{"tunnel_type":"Tcp","local_port":65535,"subdomain":null,"auth_token":"tok"}})");
  EXPECT_EQ(write_message(CreateTunnel{TunnelType::Https, 0, "", ""}),
            R"({"CreateTunnel":{"tunnel_type":"Https","local_port":0,"subdomain":"","auth_token":""}})");
  EXPECT_EQ(write_message(HttpResponse{{uuid(kId1), 502, {}, {}}}),
            R"({"HttpResponse":{"request_id":"1e5c3a9d-4f27-4b8e-9c61-0d2a7f4b6e13","status":502,)"
            R"("headers":[],"body":[]}})");
  // Repeated header names are kept as separate pairs in their given order. The body mixes one-,
  // two- and three-digit values, including the steps 9 to 10 and 99 to 100 and both ends of the
  // byte range.
  EXPECT_EQ(write_message(HttpResponse{{uuid(kId1), 0, {{"a", "1"}, {"a", "2"}}, {0, 9, 10, 99, 100, 255}}}),
            R"({"HttpResponse":{"request_id":"1e5c3a9d-4f27-4b8e-9c61-0d2a7f4b6e13","status":0,)"
            R"("headers":[["a","1"],["a","2"]],"body":[0,9,10,99,100,255]}})");
}

TEST(ClientWriter, EscapesStringsAndRepairsInvalidUtf8) {
  // The input holds raw bytes, and json is the expected literal with its quotes. The NUL case
  // needs an explicit length of 4, or the string would end at its first byte. The stray byte is
  // written in octal because a hex escape would swallow the following b as another digit. E2 82
  // begins a valid sequence and yields one replacement, while ED A0 can begin none, so ED A0 80
  // yields three.
  struct Case {
    std::string in;
    std::string json;
  } cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"h\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"h\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"a\377b", "\"a\357\277\275b\""},                              // stray byte
      {"\xc3", "\"\xef\xbf\xbd\""},                                  // truncated sequence
      {"\xe2\x82", "\"\xef\xbf\xbd\""},                              // one replacement per maximal prefix
      {"\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},                  // overlong form
      {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},  // encoded surrogate
      {"\xf4\x90\x80\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},  // above U+10FFFF
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // The token serves as the carrier for the text under test. It is the last key here, so the
    // expected literal is followed only by the two closing braces.
    EXPECT_EQ(write_message(CreateTunnel{TunnelType::Http, 1, std::nullopt, c.in}),
              R"({"CreateTunnel":{"tunnel_type":"Http","local_port":1,"subdomain":null,"auth_token":)" + c.json + "}}");
    // What the writer produces is always readable, through the server-side reader's string rules.
    auto back = read_message(R"({"Error":)" + c.json + "}");
    // Only readability is checked. The value read back cannot be compared with the input in
    // general, since repaired bytes come back as U+FFFD.
    ASSERT_TRUE(back) << back.error();
  }
}

// The overload with an output parameter replaces what the string held instead of appending to it,
// and keeps its storage so that one buffer can serve many messages.
TEST(ClientWriter, ReusesTheBufferAndReplacesItsContent) {
  std::string out = "left over";
  write_message(Heartbeat{}, out);
  EXPECT_EQ(out, "\"Heartbeat\"");
  write_message(HttpResponse{{uuid(kId1), 200, {}, Bytes(1000, 7)}}, out);
  // Each single-digit body element takes two characters with its comma, so 1000 elements need
  // about 200 more than 900. The second message therefore fits in the existing storage, and an
  // unchanged capacity shows the writer did not give the buffer up.
  const auto cap = out.capacity();
  write_message(HttpResponse{{uuid(kId1), 200, {}, Bytes(900, 8)}}, out);
  EXPECT_EQ(out.capacity(), cap);
  // The tail proves that nothing of the longer first message remains: the last seven characters
  // are two elements of the new body and the three closing brackets.
  EXPECT_EQ(out.substr(out.size() - 7), ",8,8]}}");
}

// A text and the message it stands for. The pair is used in both directions, so the text must be
// in the writer's exact form, not merely one the reader accepts.
struct ServerExample {
  std::string_view text;
  ServerMessage message;
};

// The created_at text ends in Z, and the writer has to reproduce it, although format_rfc3339 on
// its own writes +00:00. The unset concurrency limit leaves no key in the text at all, unlike an
// unset subdomain, which is written as null.
std::vector<ServerExample> server_examples() {
  return {
      {R"({"TunnelCreated":{"id":"a04f7c2e-95b1-4d3a-8e6f-27c9d1b0f548","tunnel_type":"Http","local_port":3000,)"
       R"("subdomain":"my-app","auth_token":"","created_at":"2024-05-01T12:00:00Z"}})",
       TunnelCreated{{uuid(kId2), TunnelType::Http, 3000, "my-app", "", at(kMayFirstNoon), std::nullopt}}},
      {R"({"HttpRequest":{"request_id":"1e5c3a9d-4f27-4b8e-9c61-0d2a7f4b6e13","method":"GET",)"
       R"("path":"/status?verbose=1","headers":[["accept","text/html"]],"body":[]}})",
       HttpRequest{{uuid(kId1), "GET", "/status?verbose=1", {{"accept", "text/html"}}, {}}}},
      {R"({"TunnelClosed":"a04f7c2e-95b1-4d3a-8e6f-27c9d1b0f548"})", TunnelClosed{uuid(kId2)}},
      {R"({"Error":"example message"})", Error{"example message"}},
  };
}

TEST(ServerMessages, ReadAndWriteTheProtocolExamplesExactly) {
  for (const auto& [text, message] : server_examples()) {
    SCOPED_TRACE(text);
    auto read = read_message(text);
    // The streamed error() is evaluated only once the assertion has failed, so it is not asked for
    // on a successful read. The fatal ASSERT form also keeps the dereference that follows from
    // running without a value.
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, message);
    EXPECT_EQ(written(message), text);
  }
}

// Covers values whose exact text is not pinned here: what matters is that writing and then reading
// loses nothing, including quotes, control characters, repeated headers and full nanoseconds.
TEST(ServerMessages, RoundTripThroughTheServerWriter) {
  // The times span the epoch with a fraction up to the last nanosecond of the year 9999, and the
  // ports are the two ends of the 16-bit range. The error text passes its length of 12 because a
  // plain literal would be cut at the embedded NUL.
  const ServerMessage messages[] = {
      TunnelCreated{{uuid(kId1), TunnelType::Https, 65535, std::nullopt, "t\"ok\n", at(0, 5'000'000), 16}},
      TunnelCreated{{uuid(kId1), TunnelType::Tcp, 0, "", "", at(253402300799, 999'999'999), std::nullopt}},
      HttpRequest{{uuid(kId2), "POST", "/a b?\xc3\xa9", {{"x", ""}, {"x", "\x01"}}, {0, 255, 1, 254}}},
      TunnelClosed{Uuid{}},
      Error{std::string("nul \0 inside", 12)},
  };
  for (const auto& m : messages) {
    const std::string text = written(m);
    SCOPED_TRACE(text);
    auto read = read_message(text);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, m);
  }
}

// Every accepted variant below reads as this message.
const TunnelCreated kCreated{{uuid(kId2), TunnelType::Http, 3000, "my-app", "", at(kMayFirstNoon), std::nullopt}};

TEST(Reader, AcceptsEquivalentFormsOfOneMessage) {
  const std::string_view variants[] = {
      // key order, whitespace around every token
      " \t\r\n{ \"TunnelCreated\" : { \"created_at\" : \"2024-05-01T12:00:00Z\" , \"auth_token\":\"\",\n"
      "\"subdomain\":\"my-app\",\"local_port\":3000,\"tunnel_type\":\"Http\",\"id\":"
      "\"a04f7c2e-95b1-4d3a-8e6f-27c9d1b0f548\" } } \n\t ",
      // upper-case UUID, other UUID forms, an offset
      R"({"TunnelCreated":{"id":"A04F7C2E-95B1-4D3A-8E6F-27C9D1B0F548","tunnel_type":"Http","local_port":3000,)"
      R"("subdomain":"my-app","auth_token":"","created_at":"2024-05-01T14:00:00+02:00"}})",
      R"({"TunnelCreated":{"id":"a04f7c2e95b14d3a8e6f27c9d1b0f548","tunnel_type":"Http","local_port":3000,)"
      R"("subdomain":"my-app","auth_token":"","created_at":"2024-05-01T09:30:00-02:30"}})",
      R"({"TunnelCreated":{"id":"{a04f7c2e-95b1-4d3a-8e6f-27c9d1b0f548}","tunnel_type":"Http","local_port":3000,)"
      R"("subdomain":"my-app","auth_token":"","created_at":"2024-05-01t12:00:00z"}})",
      R"({"TunnelCreated":{"id":"urn:uuid:a04f7c2e-95b1-4d3a-8E6F-27c9d1b0f548","tunnel_type":"Http",)"
      R"("local_port":3000,"subdomain":"my-app","auth_token":"","created_at":"2024-05-01T12:00:00.000+00:00"}})",
      // unknown keys with values of every kind, escapes in keys and values
      R"({"TunnelCreated":{"extra":{"a":[1,-2.5e+3,true,false,null,{"":"x"}],"b":{}},"id":"a04f7c2e-95b1-4d3a-8e6f-)"
      R"(27c9d1b0f548","tunnel_type":"Http","local_port":3000,"sub\u0064omain":"my-\u0061pp","auth_token":"",)"
      R"("created_at":"2024-05-01T12:00:00Z","more":[],"num":0.0,"s":"\ud83d\ude00\"\\\/\b\f\n\r\t"}})",
  };
  for (const auto v : variants) {
    SCOPED_TRACE(v);
    auto read = read_message(v);
    ASSERT_TRUE(read) << read.error();
    // The expected value is wrapped in the message variant, so the comparison checks which kind of
    // message was read as well as its fields.
    EXPECT_EQ(*read, ServerMessage{kCreated});
  }
}

TEST(Reader, MissingOrNullSubdomainReadsAsNone) {
  // The fragment brings its own trailing comma, so the joined text is valid JSON both with the key
  // and without it.
  for (const std::string_view sub : {"", R"("subdomain":null,)"}) {
    const std::string text =
        std::string(R"({"TunnelCreated":{"id":"a04f7c2e-95b1-4d3a-8e6f-27c9d1b0f548",)") + std::string(sub) +
        R"("tunnel_type":"Tcp","local_port":0,"auth_token":"x","created_at":"2024-05-01T12:00:00Z"}})";
    auto read = read_message(text);
    ASSERT_TRUE(read) << read.error();
    const auto& c = std::get<TunnelCreated>(*read).config;
    EXPECT_FALSE(c.subdomain.has_value());
    EXPECT_EQ(c.tunnel_type, TunnelType::Tcp);
  }
}

// This field is read leniently, in contrast to local_port: a wrong kind of value leaves it unset
// while the message is still accepted, and a number that is too large is clamped to 4294967295,
// the largest 32-bit value, instead of being refused.
TEST(Reader, ReadsTheConcurrencyOfferAndTakesAnythingButACountAsAbsent) {
  // Only plain digits count as a number here. 1e3 and -0 are valid JSON with whole values, yet
  // they read as absent. Zero is an actual value and stays distinct from absent.
  const struct {
    std::string_view value;
    std::optional<std::uint32_t> read;
  } cases[] = {
      {"16", 16},
      {"0", 0},
      {"1", 1},
      {"257", 257},
      {"4294967295", 4294967295u},
      {"99999999999999999999999", 4294967295u},  // saturates
      {R"("16")", std::nullopt},
      {"-1", std::nullopt},
      {"-0", std::nullopt},
      {"2.5", std::nullopt},
      {"1e3", std::nullopt},
      {"null", std::nullopt},
      {"true", std::nullopt},
      {"[4]", std::nullopt},
      {R"({"n":4})", std::nullopt},
  };
  for (const auto& c : cases) {
    // The field under test is followed by created_at, a required key, so a reader that skipped too
    // much or too little of an odd value would fail on the rest of the record.
    const std::string text =
        R"({"TunnelCreated":{"id":"a04f7c2e-95b1-4d3a-8e6f-27c9d1b0f548","tunnel_type":"Http","local_port":3000,)"
        R"("subdomain":"my-app","auth_token":"","max_concurrent_requests":)" +
        std::string(c.value) + R"(,"created_at":"2024-05-01T12:00:00Z"}})";
    SCOPED_TRACE(text);
    auto read = read_message(text);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(std::get<TunnelCreated>(*read).config.max_concurrent_requests, c.read);
  }
  // It is still JSON: a malformed value or a second copy of the key is refused like any other.
  for (const std::string_view bad : {R"("max_concurrent_requests":01,)", R"("max_concurrent_requests":-,)",
                                     R"("max_concurrent_requests":4,"max_concurrent_requests":4,)"}) {
    // The faulty fragment sits in an otherwise complete record, so the refusal can only come from
    // the fragment: 01 has a leading zero, a lone minus has no digits, and the third repeats the
    // key.
    const std::string text =
        R"({"TunnelCreated":{"id":"a04f7c2e-95b1-4d3a-8e6f-27c9d1b0f548",)" + std::string(bad) +
        R"("tunnel_type":"Http","local_port":1,"auth_token":"","created_at":"2024-05-01T12:00:00Z"}})";
    SCOPED_TRACE(text);
    EXPECT_FALSE(read_message(text));
  }
}

// An unset extension leaves no key behind, so a message without it has the same text as before.
// Both directions are covered: the client's offer in CreateTunnel and the server's answer in
// TunnelCreated.
TEST(Streams, TheOfferAndTheAcceptanceAreOptionalAppendedKeys) {
  // Written only when set, after the keys every reader knows.
  CreateTunnel offer{TunnelType::Http, 3000, "my-app", "", 1};
  // The one-argument overload returns the text of a client message, and read_client_message is its
  // counterpart. The server-message reader refuses client names such as CloseTunnel.
  const std::string offered = write_message(offer);
  EXPECT_EQ(
      offered,
      R"({"CreateTunnel":{"tunnel_type":"Http","local_port":3000,"subdomain":"my-app","auth_token":"","streams":1}})");
  auto back = read_client_message(offered);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(std::get<CreateTunnel>(*back), offer);

  // Only the fields that matter here are set, and the rest keep their defaults. That is enough
  // because the text check looks at the tail alone, while the read-back compares the entire
  // config.
  TunnelConfig c;
  ASSERT_TRUE(parse_uuid("a04f7c2e-95b1-4d3a-8e6f-27c9d1b0f548", c.id));
  c.local_port = 3000;
  // Dereferenced without a check because the literal is a valid time. Replacing it with a
  // malformed one would read a value that is not there.
  c.created_at = *parse_rfc3339("2024-05-01T12:00:00Z");
  c.max_concurrent_requests = 16;
  c.streams = 1;
  c.max_open_streams = 1000;
  std::string accepted;
  write_message(ServerMessage{TunnelCreated{c}}, accepted);
  // Checking the end of the text pins the order of the three optional keys and that nothing
  // follows them, without depending on how the earlier keys are written.
  EXPECT_TRUE(accepted.ends_with(R"("max_concurrent_requests":16,"streams":1,"max_open_streams":1000}})")) << accepted;
  auto read = read_message(accepted);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(std::get<TunnelCreated>(*read).config, c);

  // A reader that meets a form it does not know takes the extension as not offered.
  auto odd = read_client_message(
      R"({"CreateTunnel":{"tunnel_type":"Http","local_port":1,"auth_token":"","streams":{"v":2}}})");
  ASSERT_TRUE(odd) << odd.error();
  // The object given for streams is consumed in full and then ignored: the message is accepted and
  // the field is left unset, so a peer with another form of the extension can still open a tunnel.
  EXPECT_EQ(std::get<CreateTunnel>(*odd).streams, std::nullopt);
}

TEST(Resume, TheSecretIsAnOptionalAppendedKeyBothWays) {
  // The streams offer is passed as unset to reach the secret behind it, and so no streams key
  // shows up in the expected text. The quote inside the secret has to be escaped like one in any
  // other string.
  CreateTunnel again{TunnelType::Http, 3000, "my-app", "", std::nullopt, "s3cr\"t"};
  const std::string text = write_message(again);
  EXPECT_EQ(
      text,
      R"({"CreateTunnel":{"tunnel_type":"Http","local_port":3000,"subdomain":"my-app","auth_token":"","resume_secret":"s3cr\"t"}})");
  auto back = read_client_message(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(std::get<CreateTunnel>(*back), again);

  TunnelConfig c;
  ASSERT_TRUE(parse_uuid("a04f7c2e-95b1-4d3a-8e6f-27c9d1b0f548", c.id));
  c.created_at = *parse_rfc3339("2024-05-01T12:00:00Z");
  c.resume_secret = "abc";
  std::string created;
  write_message(ServerMessage{TunnelCreated{c}}, created);
  // With the concurrency and stream fields unset, the secret comes directly after created_at. This
  // shows that each optional key is left out on its own and takes no place in the record.
  EXPECT_TRUE(created.ends_with(R"("created_at":"2024-05-01T12:00:00Z","resume_secret":"abc"}})")) << created;
  auto read = read_message(created);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(std::get<TunnelCreated>(*read).config, c);

  // Any other form reads as no secret; twice is an error as for every key.
  for (std::string_view odd : {"null", "12", "{\"a\":[1]}", "[\"x\"]"}) {
    auto m =
        read_client_message(R"({"CreateTunnel":{"tunnel_type":"Http","local_port":1,"auth_token":"","resume_secret":)" +
                            std::string(odd) + "}}");
    ASSERT_TRUE(m) << odd << ": " << m.error();
    // Null, a number, an object and an array are all valid JSON of the wrong kind. Each is skipped
    // as a whole, nested content included, and leaves the secret unset.
    EXPECT_EQ(std::get<CreateTunnel>(*m).resume_secret, std::nullopt) << odd;
  }
  // Leniency covers the kind of value, not repetition: the second copy refuses the message even
  // though both values are proper strings.
  EXPECT_FALSE(read_client_message(
      R"({"CreateTunnel":{"tunnel_type":"Http","local_port":1,"auth_token":"","resume_secret":"a","resume_secret":"b"}})"));
}

// The address follows the stream keys in the written text. Reading it back must restore the entire
// config, the tunnel type and port included.
TEST(PublicUrl, AnOptionalTextAfterTheOtherKeys) {
  TunnelConfig c;
  ASSERT_TRUE(parse_uuid("a04f7c2e-95b1-4d3a-8e6f-27c9d1b0f548", c.id));
  c.tunnel_type = TunnelType::Tcp;
  c.local_port = 6379;
  c.created_at = *parse_rfc3339("2024-05-01T12:00:00Z");
  c.streams = 1;
  c.max_open_streams = 1000;
  c.public_url = "tcp://example.com:40001";
  // This local string hides the helper function of the same name for the rest of the test, so the
  // writer is called directly.
  std::string written;
  write_message(ServerMessage{TunnelCreated{c}}, written);
  EXPECT_TRUE(written.ends_with(R"("max_open_streams":1000,"public_url":"tcp://example.com:40001"}})")) << written;
  auto read = read_message(written);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(std::get<TunnelCreated>(*read).config, c);

  // Anything but a string reads as no address; the rest of the record is read as usual.
  const std::string head = R"({"TunnelCreated":{"id":"a04f7c2e-95b1-4d3a-8e6f-27c9d1b0f548","tunnel_type":"Http",)"
                           R"("local_port":1,"auth_token":"","created_at":"2024-05-01T12:00:00Z","public_url":)";
  // The shared head stops right after the key's colon. Each case therefore supplies the value, and
  // the two braces added here close the record and the message.
  for (const char* odd : {"null", "42", R"({"url":"http://a.b"})", R"(["http://a.b"])", "true"}) {
    SCOPED_TRACE(odd);
    auto r = read_message(head + odd + "}}");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(std::get<TunnelCreated>(*r).config.public_url, std::nullopt);
  }
  auto text = read_message(head + R"("http://app.example.com:8081"}})");
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(std::get<TunnelCreated>(*text).config.public_url, "http://app.example.com:8081");
  // Given twice, or not as valid JSON, the message is refused as any record would be.
  EXPECT_FALSE(read_message(head + R"("http://a.b","public_url":"http://c.d"}})"));
  // The string is never closed here, so both braces become part of its text and the input ends
  // inside it.
  EXPECT_FALSE(read_message(head + R"("http://a.b}})"));
}

TEST(Reader, ReadsEscapedTextsAndBodies) {
  auto read =
      read_message(R"({"HttpRequest":{"body":[ 0 , 255,1 ],"headers":[ [ "a" , "\u00e9\u20AC" ] , ["b",""] ],)"
                   R"("path":"/x","method":"\u0000","request_id":"1E5C3A9D4F274B8E9C610D2A7F4B6E13","query":"q=1"}})");
  ASSERT_TRUE(read) << read.error();
  const auto& r = std::get<HttpRequest>(*read).request;
  EXPECT_EQ(r.request_id, uuid(kId1));
  // An escaped NUL is ordinary text, so the method is one character long. Comparing with a literal
  // would not work, since that would read as empty.
  EXPECT_EQ(r.method, std::string(1, '\0'));
  EXPECT_EQ(r.headers, (HeaderList{{"a", "\xc3\xa9\xe2\x82\xac"}, {"b", ""}}));
  EXPECT_EQ(r.body, (Bytes{0, 255, 1}));
  // Written back, the UUID is lower-case and hyphenated.
  EXPECT_EQ(write_message(HttpResponse{{r.request_id, 200, {}, {}}}).substr(0, 69),
            R"({"HttpResponse":{"request_id":"1e5c3a9d-4f27-4b8e-9c61-0d2a7f4b6e13",)");
}

// A valid HttpRequest with `X` replaced by the case's text.
std::string request_with(std::string_view field) {
  // The placeholder stands where a member may begin, so the inserted text must bring its own
  // trailing comma. It comes before the template's own method, path, headers and body. An inserted
  // path thus makes the template's path the duplicate, while an inserted null for headers is
  // refused for its kind before the second copy is reached.
  std::string t = R"({"HttpRequest":{"request_id":"1e5c3a9d-4f27-4b8e-9c61-0d2a7f4b6e13",X"method":"GET","path":"/",)"
                  R"("headers":[],"body":[1]}})";
  // Replaces the first X only, which is the placeholder as long as no capital X is added to the
  // template ahead of it.
  t.replace(t.find('X'), 1, field);
  return t;
}

// A valid TunnelCreated with `X` replaced by the case's members.
std::string created_with(std::string_view fields) {
  // The placeholder is the entire content of the record, so the inserted members must be complete
  // and must not end in a comma.
  std::string t = R"({"TunnelCreated":{X}})";
  t.replace(t.find('X'), 1, fields);
  return t;
}

// Two of the required members, without a trailing comma, so that this piece can close the list
// handed to created_with.
constexpr std::string_view kCfgTail = R"("auth_token":"","created_at":"2024-05-01T12:00:00Z")";

// Each argument is pasted in as raw JSON, with quotes where the value needs them. That lets a case
// give a field a value of the wrong kind, such as null for the id or "3000" in quotes for the
// port. The subdomain is left out, which the reader allows.
std::string cfg(std::string_view id, std::string_view type, std::string_view port, std::string_view created) {
  return created_with(std::string(R"("id":)") + std::string(id) + R"(,"tunnel_type":)" + std::string(type) +
                      R"(,"local_port":)" + std::string(port) + R"(,"auth_token":"","created_at":)" +
                      std::string(created));
}

// The quotes belong to the constant because cfg inserts it verbatim.
constexpr std::string_view kGoodId = R"("a04f7c2e-95b1-4d3a-8e6f-27c9d1b0f548")";
constexpr std::string_view kGoodTime = R"("2024-05-01T12:00:00Z")";

// Pins which error is reported, not only that a message is refused. Where a text has several
// faults, the expected reason is the first one met when reading from the left.
TEST(Reader, AcceptsAndRefusesByTheRules) {
  struct Case {
    std::string name;
    std::string text;
    std::optional<errc> refusal;  // the reason it is refused, or none when it is read
  };
  // An empty optional under a readable name: in the table it marks the rows that must be read.
  const std::optional<errc> accepted;
  // The same fault can have different reasons in different places. A leading zero is leading_zero
  // in a port and invalid_body in a body, but in a skipped value the 0 is a complete number and
  // the next digit stands where a comma belongs. The huge port is 10000 times 2^64, so arithmetic
  // wrapping at 64 bits would turn it into the valid port 0. Duplicate keys are refused in the
  // record itself, even unknown ones, but not inside a skipped object.
  std::vector<Case> cases = {
      // envelope
      {"empty", "", errc::expected_object},
      {"whitespace only", " \n", errc::expected_object},
      {"bare name", R"("TunnelCreated")", errc::expected_object},
      {"bare heartbeat", R"("Heartbeat")", errc::expected_object},
      {"array", R"(["Error","x"])", errc::expected_object},
      {"number", "1", errc::expected_object},
      {"empty object", "{}", errc::expected_message_name},
      {"unknown name", R"({"Heartbeat":null})", errc::unknown_message},
      {"wrong case name", R"({"error":"x"})", errc::unknown_message},
      {"client name", R"({"CloseTunnel":"a04f7c2e-95b1-4d3a-8e6f-27c9d1b0f548"})", errc::unknown_message},
      {"second key", R"({"Error":"x","Error2":"y"})", errc::expected_message_end},
      {"same key twice", R"({"Error":"x","Error":"y"})", errc::expected_message_end},
      {"trailing whitespace", "{\"Error\":\"x\"} \r\n\t", accepted},
      {"trailing value", R"({"Error":"x"} {"Error":"y"})", errc::trailing_characters},
      {"trailing comma", R"({"Error":"x"},)", errc::trailing_characters},
      {"trailing nul", std::string(R"({"Error":"x"})") + '\0', errc::trailing_characters},
      {"byte order mark", "\xef\xbb\xbf{\"Error\":\"x\"}", errc::expected_object},
      {"vertical tab", "\v{\"Error\":\"x\"}", errc::expected_object},
      {"unterminated", R"({"Error":"x")", errc::expected_message_end},
      {"error not a string", R"({"Error":null})", errc::expected_string},
      {"error number", R"({"Error":1})", errc::expected_string},
      {"closed not a string", R"({"TunnelClosed":null})", errc::expected_string},
      {"closed bad uuid", R"({"TunnelClosed":"a04f7c2e-95b1-4d3a-8e6f-27c9d1b0f54"})", errc::invalid_uuid},
      {"created as array",
       R"({"TunnelCreated":["a04f7c2e-95b1-4d3a-8e6f-27c9d1b0f548","Http",3000,null,"",)"
       R"("2024-05-01T12:00:00Z"]})",
       errc::expected_object},
      // strings
      {"escaped slash", R"({"Error":"a\/b"})", accepted},
      {"raw control", "{\"Error\":\"a\tb\"}", errc::control_character},
      {"raw newline", "{\"Error\":\"a\nb\"}", errc::control_character},
      {"raw delete", "{\"Error\":\"a\x7f\"}", accepted},
      {"bad escape", R"({"Error":"\x41"})", errc::bad_escape},
      {"short unicode escape", R"({"Error":"\u41"})", errc::bad_escape},
      {"unicode escape non-hex", R"({"Error":"\u00g1"})", errc::bad_escape},
      {"surrogate pair", R"({"Error":"\ud83d\ude00"})", accepted},
      {"lone high surrogate", R"({"Error":"\ud83d"})", errc::lone_surrogate},
      {"high then other", R"({"Error":"\ud83d\u0041"})", errc::lone_surrogate},
      {"lone low surrogate", R"({"Error":"\ude00"})", errc::lone_surrogate},
      {"invalid utf8", "{\"Error\":\"\xff\"}", errc::invalid_utf8},
      {"overlong utf8", "{\"Error\":\"\xc0\xaf\"}", errc::invalid_utf8},
      {"utf8 surrogate", "{\"Error\":\"\xed\xa0\x80\"}", errc::invalid_utf8},
      {"truncated utf8", "{\"Error\":\"\xe2\x82\"}", errc::invalid_utf8},
      {"four-byte utf8", "{\"Error\":\"\xf0\x9f\x98\x80\"}", accepted},
      {"escaped key", R"({"\u0045rror":"x"})", accepted},
      // records
      {"extra key in request", request_with(R"("query":"a=1",)"), accepted},
      {"path twice", request_with(R"("path":"/a",)"), errc::duplicate_key},
      {"unknown key twice", request_with(R"("q":1,"q":2,)"), errc::duplicate_key},
      {"escaped duplicate", request_with(R"("p\u0061th":"/a",)"), errc::duplicate_key},
      {"null method",
       R"({"HttpRequest":{"request_id":"1e5c3a9d-4f27-4b8e-9c61-0d2a7f4b6e13","method":null,)"
       R"("path":"/","headers":[],"body":[]}})",
       errc::expected_string},
      {"missing body",
       R"({"HttpRequest":{"request_id":"1e5c3a9d-4f27-4b8e-9c61-0d2a7f4b6e13","method":"GET",)"
       R"("path":"/","headers":[]}})",
       errc::missing_key},
      {"request trailing comma",
       R"({"HttpRequest":{"request_id":"1e5c3a9d-4f27-4b8e-9c61-0d2a7f4b6e13",)"
       R"("method":"GET","path":"/","headers":[],"body":[],}})",
       errc::expected_key},
      {"headers null", request_with(R"("headers":null,)"), errc::expected_array},
      {"header of three",
       R"({"HttpRequest":{"request_id":"1e5c3a9d-4f27-4b8e-9c61-0d2a7f4b6e13","method":"GET",)"
       R"("path":"/","headers":[["a","b","c"]],"body":[]}})",
       errc::expected_header_pair},
      {"header of one",
       R"({"HttpRequest":{"request_id":"1e5c3a9d-4f27-4b8e-9c61-0d2a7f4b6e13","method":"GET",)"
       R"("path":"/","headers":[["a"]],"body":[]}})",
       errc::expected_header_pair},
      {"header as object",
       R"({"HttpRequest":{"request_id":"1e5c3a9d-4f27-4b8e-9c61-0d2a7f4b6e13",)"
       R"("method":"GET","path":"/","headers":[{"a":"b"}],"body":[]}})",
       errc::expected_header_pair},
      {"header value number",
       R"({"HttpRequest":{"request_id":"1e5c3a9d-4f27-4b8e-9c61-0d2a7f4b6e13",)"
       R"("method":"GET","path":"/","headers":[["a",1]],"body":[]}})",
       errc::expected_string},
      {"body as string",
       R"({"HttpRequest":{"request_id":"1e5c3a9d-4f27-4b8e-9c61-0d2a7f4b6e13","method":"GET",)"
       R"("path":"/","headers":[],"body":"b2s="}})",
       errc::expected_array},
      {"body 256",
       R"({"HttpRequest":{"request_id":"1e5c3a9d-4f27-4b8e-9c61-0d2a7f4b6e13","method":"GET",)"
       R"("path":"/","headers":[],"body":[256]}})",
       errc::invalid_body},
      {"body -1",
       R"({"HttpRequest":{"request_id":"1e5c3a9d-4f27-4b8e-9c61-0d2a7f4b6e13","method":"GET",)"
       R"("path":"/","headers":[],"body":[-1]}})",
       errc::invalid_body},
      {"body 1.0",
       R"({"HttpRequest":{"request_id":"1e5c3a9d-4f27-4b8e-9c61-0d2a7f4b6e13","method":"GET",)"
       R"("path":"/","headers":[],"body":[1.0]}})",
       errc::invalid_body},
      {"body 1e2",
       R"({"HttpRequest":{"request_id":"1e5c3a9d-4f27-4b8e-9c61-0d2a7f4b6e13","method":"GET",)"
       R"("path":"/","headers":[],"body":[1e2]}})",
       errc::invalid_body},
      {"body 01",
       R"({"HttpRequest":{"request_id":"1e5c3a9d-4f27-4b8e-9c61-0d2a7f4b6e13","method":"GET",)"
       R"("path":"/","headers":[],"body":[01]}})",
       errc::invalid_body},
      {"body quoted",
       R"({"HttpRequest":{"request_id":"1e5c3a9d-4f27-4b8e-9c61-0d2a7f4b6e13","method":"GET",)"
       R"("path":"/","headers":[],"body":["1"]}})",
       errc::invalid_body},
      {"body null element",
       R"({"HttpRequest":{"request_id":"1e5c3a9d-4f27-4b8e-9c61-0d2a7f4b6e13",)"
       R"("method":"GET","path":"/","headers":[],"body":[null]}})",
       errc::invalid_body},
      {"body trailing comma",
       R"({"HttpRequest":{"request_id":"1e5c3a9d-4f27-4b8e-9c61-0d2a7f4b6e13",)"
       R"("method":"GET","path":"/","headers":[],"body":[1,]}})",
       errc::invalid_body},
      {"body unclosed",
       R"({"HttpRequest":{"request_id":"1e5c3a9d-4f27-4b8e-9c61-0d2a7f4b6e13","method":"GET",)"
       R"("path":"/","headers":[],"body":[1)",
       errc::invalid_body},
      // TunnelConfig fields
      {"config good", cfg(kGoodId, R"("Http")", "3000", kGoodTime), accepted},
      {"port 65535", cfg(kGoodId, R"("Http")", "65535", kGoodTime), accepted},
      {"port 0", cfg(kGoodId, R"("Http")", "0", kGoodTime), accepted},
      {"port 65536", cfg(kGoodId, R"("Http")", "65536", kGoodTime), errc::integer_out_of_range},
      {"port huge", cfg(kGoodId, R"("Http")", "184467440737095516160000", kGoodTime), errc::integer_out_of_range},
      {"port negative", cfg(kGoodId, R"("Http")", "-1", kGoodTime), errc::expected_unsigned_integer},
      {"port minus zero", cfg(kGoodId, R"("Http")", "-0", kGoodTime), errc::expected_unsigned_integer},
      {"port plus", cfg(kGoodId, R"("Http")", "+1", kGoodTime), errc::expected_unsigned_integer},
      {"port fraction", cfg(kGoodId, R"("Http")", "3000.0", kGoodTime), errc::not_an_integer},
      {"port exponent", cfg(kGoodId, R"("Http")", "3e3", kGoodTime), errc::not_an_integer},
      {"port leading zero", cfg(kGoodId, R"("Http")", "03000", kGoodTime), errc::leading_zero},
      {"port quoted", cfg(kGoodId, R"("Http")", R"("3000")", kGoodTime), errc::expected_unsigned_integer},
      {"port null", cfg(kGoodId, R"("Http")", "null", kGoodTime), errc::expected_unsigned_integer},
      {"type Https", cfg(kGoodId, R"("Https")", "1", kGoodTime), accepted},
      {"type Tcp", cfg(kGoodId, R"("Tcp")", "1", kGoodTime), accepted},
      {"type tcp", cfg(kGoodId, R"("tcp")", "1", kGoodTime), errc::unknown_tunnel_type},
      {"type HTTP", cfg(kGoodId, R"("HTTP")", "1", kGoodTime), errc::unknown_tunnel_type},
      {"type http", cfg(kGoodId, R"("http")", "1", kGoodTime), errc::unknown_tunnel_type},
      {"type object", cfg(kGoodId, R"({"Http":null})", "1", kGoodTime), errc::expected_string},
      {"type index", cfg(kGoodId, "0", "1", kGoodTime), errc::expected_string},
      {"id null", cfg("null", R"("Http")", "1", kGoodTime), errc::expected_string},
      {"id urn upper prefix", cfg(R"("URN:UUID:a04f7c2e-95b1-4d3a-8e6f-27c9d1b0f548")", R"("Http")", "1", kGoodTime),
       errc::invalid_uuid},
      {"id braces without hyphens", cfg(R"("{a04f7c2e95b14d3a8e6f27c9d1b0f548}")", R"("Http")", "1", kGoodTime),
       errc::invalid_uuid},
      {"id misplaced hyphen", cfg(R"("a04f7c2e9-5b1-4d3a-8e6f-27c9d1b0f548")", R"("Http")", "1", kGoodTime),
       errc::invalid_uuid},
      {"id non-hex", cfg(R"("g04f7c2e-95b1-4d3a-8e6f-27c9d1b0f548")", R"("Http")", "1", kGoodTime), errc::invalid_uuid},
      {"id escaped digit", cfg(R"("\u006104f7c2e-95b1-4d3a-8e6f-27c9d1b0f548")", R"("Http")", "1", kGoodTime),
       accepted},
      {"time without offset", cfg(kGoodId, R"("Http")", "1", R"("2024-05-01T12:00:00")"), errc::invalid_date_time},
      {"time date only", cfg(kGoodId, R"("Http")", "1", R"("2024-05-01")"), errc::invalid_date_time},
      {"time number", cfg(kGoodId, R"("Http")", "1", "1714564800"), errc::expected_string},
      {"time null", cfg(kGoodId, R"("Http")", "1", "null"), errc::expected_string},
      {"token missing",
       created_with(R"("id":"a04f7c2e-95b1-4d3a-8e6f-27c9d1b0f548","tunnel_type":"Http",)"
                    R"("local_port":1,"created_at":"2024-05-01T12:00:00Z")"),
       errc::missing_key},
      {"token null",
       created_with(R"("id":"a04f7c2e-95b1-4d3a-8e6f-27c9d1b0f548","tunnel_type":"Http",)"
                    R"("local_port":1,"auth_token":null,"created_at":"2024-05-01T12:00:00Z")"),
       errc::expected_string},
      {"subdomain number",
       created_with(R"("id":"a04f7c2e-95b1-4d3a-8e6f-27c9d1b0f548","tunnel_type":"Http",)"
                    R"("local_port":1,"subdomain":1,)" +
                    std::string(kCfgTail)),
       errc::expected_string},
      {"subdomain twice",
       created_with(R"("subdomain":null,"id":"a04f7c2e-95b1-4d3a-8e6f-27c9d1b0f548",)"
                    R"("tunnel_type":"Http","local_port":1,"subdomain":"a",)" +
                    std::string(kCfgTail)),
       errc::duplicate_key},
      {"subdomain nul",
       created_with(R"("id":"a04f7c2e-95b1-4d3a-8e6f-27c9d1b0f548","tunnel_type":"Http",)"
                    R"("local_port":1,"subdomain":nul,)" +
                    std::string(kCfgTail)),
       errc::invalid_literal},
      // skipped values are still JSON
      {"unknown value bad literal", request_with(R"("q":tru,)"), errc::invalid_literal},
      {"unknown value leading zero", request_with(R"("q":01,)"), errc::expected_comma_or_end},
      {"unknown value bare minus", request_with(R"("q":-,)"), errc::invalid_number},
      {"unknown value dot", request_with(R"("q":1.,)"), errc::invalid_number},
      {"unknown value exponent", request_with(R"("q":1e,)"), errc::invalid_number},
      {"unknown value big number", request_with(R"("q":-0.5E-99999,)"), accepted},
      {"unknown value unclosed", request_with(R"("q":[1,2,)"), errc::expected_comma_or_end},
      {"unknown value trailing comma", request_with(R"("q":[1,],)"), errc::invalid_number},
      {"unknown value object trailing comma", request_with(R"("q":{"a":1,},)"), errc::expected_key},
      {"unknown value object without colon", request_with(R"("q":{"a"},)"), errc::expected_colon},
      {"unknown value object number key", request_with(R"("q":{1:2},)"), errc::expected_key},
      {"unknown value bad string", request_with("\"q\":\"\x01\","), errc::control_character},
      {"unknown value duplicate keys inside", request_with(R"("q":{"a":1,"a":2},)"), accepted},
  };
  for (const auto& c : cases) {
    // The case name leads the trace because several texts are empty, hold control bytes or differ
    // by a single character.
    SCOPED_TRACE(c.name + ": " + c.text);
    auto read = read_message(c.text);
    if (c.refusal) {
      // Has to be fatal: asking a successful result for its error on the next line would be
      // invalid.
      ASSERT_FALSE(read) << "read, though it breaks a rule";
      EXPECT_EQ(read.error(), *c.refusal) << read.error().message();
    } else {
      EXPECT_TRUE(read) << read.error().message();
    }
  }
}

// The second argument limits how many header pairs are stored, not how many a message may carry.
// Pairs beyond it are counted in headers_dropped, so a caller can tell a shortened list from a
// complete one.
TEST(Reader, KeepsHeadersUpToTheCapAndCountsTheRest) {
  const std::string text =
      R"({"HttpRequest":{"request_id":"1e5c3a9d-4f27-4b8e-9c61-0d2a7f4b6e13","method":"GET","path":"/",)"
      R"("headers":[["a","1"],["b","2"],["c","3"],["d","4"]],"body":[]}})";
  // The text has four headers, so the caps cover keeping none, some, exactly all, and having room
  // to spare.
  for (std::size_t cap : {std::size_t{0}, std::size_t{2}, std::size_t{4}, std::size_t{10}}) {
    SCOPED_TRACE(cap);
    auto m = read_message(text, cap);
    ASSERT_TRUE(m.has_value());
    const auto& r = std::get<HttpRequest>(*m).request;
    EXPECT_EQ(r.headers.size(), std::min<std::size_t>(cap, 4));
    // Kept and dropped always add up to the four sent: a cap of 2 gives 2 and 2, a cap of 10 gives
    // 4 and 0.
    EXPECT_EQ(r.headers_dropped, 4 - r.headers.size());
    // With a cap of 0 the list is empty, and front() on an empty vector is undefined.
    if (!r.headers.empty()) {
      // The pairs that are kept are those at the start of the list, not the last ones seen.
      EXPECT_EQ(r.headers.front(), (std::pair<std::string, std::string>{"a", "1"}));
    }
  }
  // Pairs past the cap are still checked.
  auto bad = read_message(R"({"HttpRequest":{"request_id":"1e5c3a9d-4f27-4b8e-9c61-0d2a7f4b6e13","method":"GET",)"
                          R"("path":"/","headers":[["a","1"],["b",2]],"body":[]}})",
                          1);
  // With a cap of 1 the faulty pair is the second and would not be stored, yet its numeric value
  // still refuses the whole message.
  EXPECT_FALSE(bad.has_value());
}

TEST(Reader, NestingLimitIs127Levels) {
  // The message object is level 1 and the record level 2, so an unknown value may open 125 more.
  auto nested = [](int levels, bool objects) {
    // Opens the given number of levels around a single 0 and closes them again. Two levels of
    // objects give {"k":{"k":0}}. The result is valid JSON at any depth, so only the limit can
    // refuse it.
    std::string v;
    for (int i = 0; i < levels; ++i) v += objects ? "{\"k\":" : "[";
    v += "0";
    for (int i = 0; i < levels; ++i) v += objects ? "}" : "]";
    return request_with("\"deep\":" + v + ",");
  };
  // Arrays and objects are tried separately because both kinds of nesting must count towards the
  // same limit.
  for (bool objects : {false, true}) {
    SCOPED_TRACE(objects ? "objects" : "arrays");
    // 125 levels on top of the two outer ones make 127, the deepest that is accepted. One more
    // makes 128 and is refused.
    EXPECT_TRUE(read_message(nested(125, objects)));
    EXPECT_FALSE(read_message(nested(126, objects)));
  }
  // Deep input never exhausts the stack.
  EXPECT_FALSE(read_message(request_with("\"deep\":" + std::string(1'000'000, '[') + ",")));
  // This text breaks the grammar at its second brace, where a key belongs, while the brackets
  // before it are legal nesting until the limit is reached.
  EXPECT_FALSE(read_message(std::string(1'000'000, '{')));
}

// Four forms are accepted, each with digits of either case: hyphenated, plain, braced, and with
// the urn:uuid: prefix. The braced and prefixed forms require the hyphens, and the prefix has to
// be lower-case.
TEST(Uuid, ParsesEveryStandardFormAndWritesOne) {
  const Uuid id = uuid(kId2);
  for (const std::string_view form :
       {"a04f7c2e-95b1-4d3a-8e6f-27c9d1b0f548", "A04F7C2E-95B1-4D3A-8E6F-27C9D1B0F548",
        "a04f7c2e95b14d3a8e6f27c9d1b0f548", "A04F7C2E95B14D3A8E6F27C9D1B0F548",
        "{a04f7c2e-95b1-4d3a-8e6f-27c9d1b0f548}", "{A04F7C2E-95B1-4D3A-8E6F-27C9D1B0F548}",
        "urn:uuid:a04f7c2e-95b1-4d3a-8e6f-27c9d1b0f548", "urn:uuid:A04F7C2E-95B1-4D3A-8E6F-27C9D1B0F548"}) {
    SCOPED_TRACE(form);
    auto read = read_message(R"({"TunnelClosed":")" + std::string(form) + "\"}");
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(std::get<TunnelClosed>(*read).id, id);
  }
  // Several of these have the right length and fail on content alone. The plain form with a hyphen
  // or a plus in it still has 32 characters, and the one with its last hyphen moved to the end
  // still has 36 characters and four hyphens. Checking length or counting hyphens is therefore not
  // enough.
  for (const std::string_view form :
       {"", "a04f7c2e-95b1-4d3a-8e6f-27c9d1b0f5480", "a04f7c2e-95b1-4d3a-8e6f27c9d1b0f548-",
        "{a04f7c2e-95b1-4d3a-8e6f-27c9d1b0f548", "(a04f7c2e-95b1-4d3a-8e6f-27c9d1b0f548)",
        "urn:uuid:a04f7c2e95b14d3a8e6f27c9d1b0f548", "uuid:a04f7c2e-95b1-4d3a-8e6f-27c9d1b0f548",
        " a04f7c2e-95b1-4d3a-8e6f-27c9d1b0f548", "a04f7c2e_95b1_4d3a_8e6f_27c9d1b0f548",
        "a04f7c2e95b14d3a8e6f27c9d1b0f5-8", "+04f7c2e95b14d3a8e6f27c9d1b0f548"}) {
    SCOPED_TRACE(form);
    EXPECT_FALSE(read_message(R"({"TunnelClosed":")" + std::string(form) + "\"}"));
  }
  // Whatever form was read, only the lower-case hyphenated one is written, and all 32 digits are
  // kept when they are zero.
  EXPECT_EQ(to_string(id), kId2);
  EXPECT_EQ(to_string(Uuid{}), "00000000-0000-0000-0000-000000000000");
}

// The offset is subtracted from the local time, so 07:15 at -04:45 is 12:00 UTC, and the 2nd of
// May at 11:59 with +23:59 falls back to the 1st at 12:00. Before 1970 the seconds round down and
// the fraction counts up: 23:59:59.999 on the last day of 1969 is second -1 plus 999'000'000 ns.
TEST(DateTime, ParsesOffsetsFractionsAndCalendar) {
  // Expected as whole seconds and nanoseconds. A second of 60 has no Unix value of its own, so it
  // is read as the last nanosecond of second 59. That keeps it before the next midnight,
  // 1483228800.
  struct Case {
    std::string_view text;
    std::int64_t seconds;
    std::uint32_t ns;
  } good[] = {
      {"2024-05-01T12:00:00Z", kMayFirstNoon, 0},
      {"2024-05-01T12:00:00+00:00", kMayFirstNoon, 0},
      {"2024-05-01T12:00:00-00:00", kMayFirstNoon, 0},
      {"2024-05-01T14:00:00+02:00", kMayFirstNoon, 0},
      {"2024-05-01T07:15:00-04:45", kMayFirstNoon, 0},
      {"2024-05-02T11:59:00+23:59", kMayFirstNoon, 0},
      {"2024-04-30T12:01:00-23:59", kMayFirstNoon, 0},
      {"2024-05-01t12:00:00z", kMayFirstNoon, 0},
      {"2024-05-01T12:00:00.5Z", kMayFirstNoon, 500'000'000},
      {"2024-05-01T12:00:00.123456789Z", kMayFirstNoon, 123'456'789},
      {"2024-05-01T12:00:00.1234567891234Z", kMayFirstNoon, 123'456'789},  // digits past ns dropped
      {"2024-05-01T12:00:00.000000001+01:00", kMayFirstNoon - 3600, 1},
      {"1970-01-01T00:00:00Z", 0, 0},
      {"1969-12-31T23:59:59.999Z", -1, 999'000'000},
      {"2024-02-29T00:00:00Z", 1709164800, 0},            // leap year
      {"2000-02-29T00:00:00Z", 951782400, 0},             // divisible by 400
      {"2016-12-31T23:59:60Z", 1483228799, 999'999'999},  // leap second: last instant before it
      {"0000-01-01T00:00:00Z", -62167219200, 0},
      {"9999-12-31T23:59:59.999999999Z", 253402300799, 999'999'999},
      {"0000-01-01T01:00:00+01:00", -62167219200, 0},
  };
  for (const auto& c : good) {
    SCOPED_TRACE(c.text);
    auto t = parse_rfc3339(c.text);
    ASSERT_TRUE(t) << t.error();
    EXPECT_EQ(*t, at(c.seconds, c.ns));
  }
  // The year range applies after conversion to UTC. 9999-12-31T23:59:59 at -00:01 would fall in
  // the year 10000, and 0000-01-01T00:00:00 at +00:01 before the year 0, so both are refused
  // although their digits are in range. 1900 is no leap year, being divisible by 100 but not by
  // 400. The last text starts with a full-width digit, which is several bytes in UTF-8 and not an
  // ASCII digit.
  for (const std::string_view text : {"",
                                      "2024-05-01",
                                      "2024-05-01T12:00:00",
                                      "2024-05-01 12:00:00Z",
                                      "2024-05-01T12:00Z",
                                      "2024-5-01T12:00:00Z",
                                      "24-05-01T12:00:00Z",
                                      "+2024-05-01T12:00:00Z",
                                      "2024-05-01T12:00:00.Z",
                                      "2024-05-01T12:00:00,5Z",
                                      "2024-05-01T12:00:00+0200",
                                      "2024-05-01T12:00:00+02",
                                      "2024-05-01T12:00:00+2:00",
                                      "2024-05-01T12:00:00+24:00",
                                      "2024-05-01T12:00:00+02:60",
                                      "2024-05-01T12:00:00ZZ",
                                      "2024-05-01T12:00:00Z ",
                                      "2024-00-01T12:00:00Z",
                                      "2024-13-01T12:00:00Z",
                                      "2024-05-00T12:00:00Z",
                                      "2024-04-31T12:00:00Z",
                                      "2023-02-29T00:00:00Z",
                                      "1900-02-29T00:00:00Z",
                                      "2024-05-01T24:00:00Z",
                                      "2024-05-01T12:60:00Z",
                                      "2024-05-01T12:00:61Z",
                                      "2024-05-01T12:00:00UTC",
                                      "9999-12-31T23:59:59-00:01",
                                      "0000-01-01T00:00:00+00:01",
                                      "2024-05-01T1a:00:00Z",
                                      "２024-05-01T12:00:00Z"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_rfc3339(text));
  }
}

// The fraction is left out when zero and otherwise has three, six or nine digits, the shortest
// group that loses nothing. 120'000'000 ns gives .120 with its zero kept, and 123'400 ns needs all
// nine digits because it is not a whole number of microseconds.
TEST(DateTime, FormatsSecondsFractionAndNumericOffset) {
  struct Case {
    UtcTime t;
    std::string_view text;
  } cases[] = {
      {at(kMayFirstNoon), "2024-05-01T12:00:00+00:00"},
      {at(kMayFirstNoon, 5'000'000), "2024-05-01T12:00:00.005+00:00"},
      {at(kMayFirstNoon, 1'000), "2024-05-01T12:00:00.000001+00:00"},
      {at(kMayFirstNoon, 1), "2024-05-01T12:00:00.000000001+00:00"},
      {at(kMayFirstNoon, 123'456'789), "2024-05-01T12:00:00.123456789+00:00"},
      {at(kMayFirstNoon, 120'000'000), "2024-05-01T12:00:00.120+00:00"},
      {at(kMayFirstNoon, 123'400), "2024-05-01T12:00:00.000123400+00:00"},
      {at(0), "1970-01-01T00:00:00+00:00"},
      {at(-1, 999'999'999), "1969-12-31T23:59:59.999999999+00:00"},
      {at(951782400), "2000-02-29T00:00:00+00:00"},
      {at(253402300799), "9999-12-31T23:59:59+00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(format_rfc3339(c.t), c.text);
    // Reading the text back must give the same time to the nanosecond, also for times before 1970,
    // where the seconds are negative.
    auto back = parse_rfc3339(c.text);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, c.t);
  }
}

TEST(DateTime, NowIsCurrentAndRoundTrips) {
  const UtcTime now = utc_now();
  // Rounded down to whole seconds to match the resolution of the seconds field. The clock is read
  // a second time here, so the two values may lie on either side of a second boundary, and the
  // comparison below allows five seconds.
  const auto sys = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  EXPECT_LE(std::chrono::abs(sys - now.seconds), std::chrono::seconds(5));
  // The nanoseconds must stay below one full second. A larger value would not fit the nine
  // fraction digits that the formatter writes.
  EXPECT_LT(now.nanoseconds, 1'000'000'000u);
  auto back = parse_rfc3339(format_rfc3339(now));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, now);
}

}  // namespace
}  // namespace tulvex::wire
