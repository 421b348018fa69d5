// The tunnel server's reader of client messages: the protocol's examples, equivalent forms, and the code
// of every refusal.
#include "wire/protocol.hpp"

#include <gtest/gtest.h>

#include <boost/uuid/string_generator.hpp>

#include <optional>
#include <string>
#include <vector>

namespace tulvex::wire {
namespace {

// Boost's generator throws on a malformed string, so a mistyped expected id ends the test with an
// exception and not with a wrong value.
Uuid uuid(std::string_view s) { return boost::uuids::string_generator()(std::string(s)); }

constexpr std::string_view kId1 = "1e5c3a9d-4f27-4b8e-9c61-0d2a7f4b6e13";
constexpr std::string_view kId2 = "a04f7c2e-95b1-4d3a-8e6f-27c9d1b0f548";

TEST(ClientReader, ReadsTheProtocolExamplesAndWhatTheWriterWrites) {
  // Each text is in the writer's exact form, keys in its order and no spaces, because it is
  // compared both ways: read into the message and written back from it. An equivalent text in
  // another layout would fail the second half and belongs in AcceptsEquivalentForms.
  const struct {
    std::string_view text;
    ClientMessage message;
  } examples[] = {
      {R"({"CreateTunnel":{"tunnel_type":"Http","local_port":3000,"subdomain":"my-app","auth_token":""}})",
       CreateTunnel{TunnelType::Http, 3000, "my-app", ""}},
      {R"({"HttpResponse":{"request_id":"1e5c3a9d-4f27-4b8e-9c61-0d2a7f4b6e13","status":200,)"
       R"("headers":[["content-type","text/plain"]],"body":[111,107]}})",
       HttpResponse{{uuid(kId1), 200, {{"content-type", "text/plain"}}, {111, 107}}}},
      {R"({"CloseTunnel":"a04f7c2e-95b1-4d3a-8e6f-27c9d1b0f548"})", CloseTunnel{uuid(kId2)}},
      {R"("Heartbeat")", Heartbeat{}},
  };
  for (const auto& [text, message] : examples) {
    SCOPED_TRACE(text);
    auto read = read_client_message(text);
    // Ends the test on a refusal, since *read below may be used only when a message was read.
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(*read, message);
    EXPECT_EQ(write_message(message), text);
  }
  // These go from message to text and back, without fixing the text. They hold the ends of the
  // 16-bit range for port and status, body bytes 0 and 255, a nil id, a header name given twice,
  // whose order and empty second value must survive, and a token with a quote, a newline and a
  // two-byte UTF-8 letter. An absent subdomain and an empty one have to stay apart.
  const ClientMessage more[] = {
      CreateTunnel{TunnelType::Tcp, 65535, std::nullopt, "t\"o\nk\xc3\xa9"},
      CreateTunnel{TunnelType::Https, 0, "", ""},
      HttpResponse{{Uuid{}, 0, {{"a", "1"}, {"a", ""}}, {0, 255, 10}}},
      HttpResponse{{uuid(kId2), 65535, {}, Bytes(5000, 200)}},
  };
  for (const auto& m : more) {
    const std::string text = write_message(m);
    SCOPED_TRACE(text);
    auto read = read_client_message(text);
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(*read, m);
  }
}

TEST(AnswerPieces, JoinedAreTheWholeMessageWithNoPieceOverItsShare) {
  Bytes ramp(1000);
  // 7 is odd, so the low byte of i * 7 runs through all 256 values before it repeats, mixing
  // numbers of one, two and three digits.
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<std::uint8_t>(i * 7);
  // The number of pieces is the body size divided by body_bytes, rounded up, but at least one:
  // 1000 bytes in shares of 300 make 4 with 100 in the last, and 8 in shares of 4 make exactly 2,
  // with no empty piece added at the end.
  const struct {
    HttpResponseData response;
    std::size_t body_bytes;
    std::size_t pieces;
  } cases[] = {
      {{uuid(kId1), 204, {}, {}}, 4, 1},                                  // no body: one piece
      {{uuid(kId1), 200, {{"a", "1"}}, {9}}, 4, 1},                       // within one share
      {{uuid(kId2), 200, {{"content-type", "x"}}, Bytes(8, 255)}, 4, 2},  // exactly two shares
      {{uuid(kId2), 500, {}, ramp}, 300, 4},                              // a short last share
      {{uuid(kId2), 200, {}, ramp}, 1, 1000},                             // one byte per piece
  };
  for (const auto& c : cases) {
    // The expected text comes from write_message, so the two ways of writing an answer have to
    // stay identical to the byte.
    const std::string whole = write_message(ClientMessage{HttpResponse{c.response}});
    SCOPED_TRACE(whole.substr(0, 120));
    AnswerPieces pieces(c.response, c.body_bytes);
    std::string piece, joined;
    std::size_t count = 0;
    for (bool last = false; !last;) {
      // next replaces what piece held and returns true with the last piece, so that piece still
      // has to be joined before the loop ends.
      last = pieces.next(piece);
      ++count;
      // Also ends the loop when next never reports a last piece.
      ASSERT_LE(count, c.pieces);
      // The first piece is exempt, as it also carries the id, status and headers. For a share of 4
      // the bound is 4 * 4 + 3 = 19 characters.
      if (count > 1) {
        EXPECT_LE(piece.size(), 4 * c.body_bytes + 3);  // at most "255," per byte, then "]}}"
      }
      joined += piece;
    }
    EXPECT_EQ(count, c.pieces);
    EXPECT_EQ(joined, whole);
  }
}

TEST(ClientReader, AcceptsEquivalentForms) {
  const CreateTunnel expected{TunnelType::Http, 3000, std::nullopt, "tok"};
  const std::string_view variants[] = {
      " \r\n\t{ \"CreateTunnel\" : { \"auth_token\" : \"tok\" , \"local_port\" : 3000 , \"tunnel_type\":\"Http\" } "
      "}\n ",
      R"({"CreateTunnel":{"tunnel_type":"Http","local_port":3000,"subdomain":null,"auth_token":"tok"}})",
      R"({"CreateTunnel":{"tunnel_type":"Http","extra":{"a":[1,-2.5e3,true,null]},"local_port":3000,)"
      R"("auth_\u0074oken":"t\u006fk"}})",
  };
  for (const auto v : variants) {
    SCOPED_TRACE(v);
    auto read = read_client_message(v);
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(*read, ClientMessage{expected});
  }
  // The hex digits may be in either case, without hyphens, in braces or after "urn:uuid:". That
  // prefix itself has to be lower case: the table below refuses "URN:UUID:".
  for (const std::string_view form : {"A04F7C2E95B14D3A8E6F27C9D1B0F548", "{a04f7c2e-95b1-4d3a-8e6f-27c9d1b0f548}",
                                      "urn:uuid:A04F7C2E-95B1-4D3A-8E6F-27C9D1B0F548"}) {
    SCOPED_TRACE(form);
    auto read = read_client_message(R"({"CloseTunnel":")" + std::string(form) + "\"}");
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(*read, ClientMessage{CloseTunnel{uuid(kId2)}});
  }
}

// The fields are pasted in unchecked, so a case can leave a key out, repeat one or end in a comma;
// the two closing braces are added here.
std::string create_with(std::string_view fields) { return R"({"CreateTunnel":{)" + std::string(fields) + "}}"; }

std::string response_with(std::string_view fields) { return R"({"HttpResponse":{)" + std::string(fields) + "}}"; }

// A whole member, name and value, so that it can be placed twice in one object.
constexpr std::string_view kRid = R"("request_id":"1e5c3a9d-4f27-4b8e-9c61-0d2a7f4b6e13")";

// Arguments are JSON text, not values: a string needs its own quotes, so the quoted status is
// passed as R"("200")". With the other fields valid by default, a refusal comes from the one field
// a case changes.
std::string response(std::string_view status, std::string_view headers = "[]", std::string_view body = "[]") {
  return response_with(std::string(kRid) + R"(,"status":)" + std::string(status) + R"(,"headers":)" +
                       std::string(headers) + R"(,"body":)" + std::string(body));
}

std::string create(std::string_view type, std::string_view port, std::string_view sub = R"("a")",
                   std::string_view token = R"("")") {
  return create_with(R"("tunnel_type":)" + std::string(type) + R"(,"local_port":)" + std::string(port) +
                     R"(,"subdomain":)" + std::string(sub) + R"(,"auth_token":)" + std::string(token));
}

TEST(ClientReader, AcceptsAndRefusesByTheRules) {
  struct Case {
    std::string name;
    std::string text;
    std::optional<errc> refusal;  // why it is refused, or none when it is read
  };
  // An empty optional, so a row naming it takes the reading branch in the loop below.
  const std::optional<errc> accepted;
  const std::vector<Case> cases = {
      // envelope and the bare form
      {"empty", "", errc::expected_object},
      {"number", "7", errc::expected_object},
      {"array", R"(["Heartbeat"])", errc::expected_object},
      {"null", "null", errc::expected_object},
      {"heartbeat", R"("Heartbeat")", accepted},
      {"heartbeat escaped", R"("\u0048eartbeat")", accepted},
      {"heartbeat with spaces", " \"Heartbeat\"\r\n", accepted},
      {"heartbeat lower case", R"("heartbeat")", errc::unknown_message},
      {"heartbeat twice", R"("Heartbeat" "Heartbeat")", errc::trailing_characters},
      {"heartbeat unterminated", R"("Heartbeat)", errc::unterminated_string},
      {"heartbeat as object", R"({"Heartbeat":null})", errc::unknown_message},
      {"bare create", R"("CreateTunnel")", errc::expected_object},
      {"bare response", R"("HttpResponse")", errc::expected_object},
      {"bare close", R"("CloseTunnel")", errc::expected_object},
      {"unknown bare string", R"("Hello")", errc::unknown_message},
      {"empty object", "{}", errc::expected_message_name},
      {"server message", R"({"Error":"x"})", errc::unknown_message},
      {"wrong case name", R"({"closeTunnel":"a04f7c2e-95b1-4d3a-8e6f-27c9d1b0f548"})", errc::unknown_message},
      {"two keys", R"({"CloseTunnel":"a04f7c2e-95b1-4d3a-8e6f-27c9d1b0f548","x":1})", errc::expected_message_end},
      {"trailing value", R"({"CloseTunnel":"a04f7c2e-95b1-4d3a-8e6f-27c9d1b0f548"}{})", errc::trailing_characters},
      {"no colon", R"({"CloseTunnel" "a04f7c2e-95b1-4d3a-8e6f-27c9d1b0f548"})", errc::expected_colon},
      {"close null", R"({"CloseTunnel":null})", errc::expected_string},
      {"close bad uuid", R"({"CloseTunnel":"a04f7c2e-95b1-4d3a-8e6f"})", errc::invalid_uuid},
      {"close upper urn", R"({"CloseTunnel":"URN:UUID:a04f7c2e-95b1-4d3a-8e6f-27c9d1b0f548"})", errc::invalid_uuid},
      // CreateTunnel
      {"create good", create(R"("Http")", "3000"), accepted},
      {"create extremes", create(R"("Tcp")", "65535", "null", R"("\u00e9")"), accepted},
      {"create empty subdomain", create(R"("Https")", "0", R"("")"), accepted},
      {"create subdomain missing", create_with(R"("tunnel_type":"Http","local_port":1,"auth_token":"")"), accepted},
      {"create token missing", create_with(R"("tunnel_type":"Http","local_port":1,"subdomain":"a")"),
       errc::missing_key},
      {"create type missing", create_with(R"("local_port":1,"subdomain":"a","auth_token":"")"), errc::missing_key},
      {"create port missing", create_with(R"("tunnel_type":"Http","subdomain":"a","auth_token":"")"),
       errc::missing_key},
      {"create token null", create(R"("Http")", "1", R"("a")", "null"), errc::expected_string},
      {"create type null", create("null", "1"), errc::expected_string},
      {"create type lower", create(R"("http")", "1"), errc::unknown_tunnel_type},
      {"create type upper", create(R"("HTTP")", "1"), errc::unknown_tunnel_type},
      {"create type object", create(R"({"Http":null})", "1"), errc::expected_string},
      {"create type index", create("0", "1"), errc::expected_string},
      {"create port 65536", create(R"("Http")", "65536"), errc::integer_out_of_range},
      {"create port negative", create(R"("Http")", "-1"), errc::expected_unsigned_integer},
      {"create port fraction", create(R"("Http")", "80.0"), errc::not_an_integer},
      {"create port exponent", create(R"("Http")", "8e1"), errc::not_an_integer},
      {"create port leading zero", create(R"("Http")", "080"), errc::leading_zero},
      {"create port quoted", create(R"("Http")", R"("80")"), errc::expected_unsigned_integer},
      {"create port null", create(R"("Http")", "null"), errc::expected_unsigned_integer},
      {"create subdomain number", create(R"("Http")", "1", "5"), errc::expected_string},
      {"create subdomain bad literal", create(R"("Http")", "1", "nul"), errc::invalid_literal},
      {"create as array", R"({"CreateTunnel":["Http",1,null,""]})", errc::expected_object},
      {"create duplicate", create_with(R"("tunnel_type":"Http","local_port":1,"local_port":2,"auth_token":"")"),
       errc::duplicate_key},
      {"create escaped duplicate",
       create_with(R"("tunnel_type":"Http","local_port":1,"auth_token":"","auth\u005ftoken":"")"), errc::duplicate_key},
      {"create unknown twice", create_with(R"("q":1,"tunnel_type":"Http","local_port":1,"auth_token":"","q":2)"),
       errc::duplicate_key},
      {"create trailing comma", create_with(R"("tunnel_type":"Http","local_port":1,"auth_token":"",)"),
       errc::expected_key},
      {"create raw control in token", create(R"("Http")", "1", R"("a")", "\"a\tb\""), errc::control_character},
      {"create invalid utf8 in subdomain", create(R"("Http")", "1", "\"\xff\""), errc::invalid_utf8},
      {"create lone surrogate", create(R"("Http")", "1", R"("\ud800")"), errc::lone_surrogate},
      // HttpResponse
      {"response good", response("200", R"([["a","b"]])", "[1,2,3]"), accepted},
      {"response status 0", response("0"), accepted},
      {"response status 65535", response("65535"), accepted},
      {"response status 65536", response("65536"), errc::integer_out_of_range},
      {"response status negative", response("-200"), errc::expected_unsigned_integer},
      {"response status fraction", response("200.5"), errc::not_an_integer},
      {"response status string", response(R"("200")"), errc::expected_unsigned_integer},
      {"response status null", response("null"), errc::expected_unsigned_integer},
      {"response extra key", response_with(std::string(kRid) + R"(,"x":[{}],"status":1,"headers":[],"body":[])"),
       accepted},
      {"response id twice",
       response_with(std::string(kRid) + "," + std::string(kRid) + R"(,"status":1,"headers":[],"body":[])"),
       errc::duplicate_key},
      {"response missing body", response_with(std::string(kRid) + R"(,"status":1,"headers":[])"), errc::missing_key},
      {"response missing id", response_with(R"("status":1,"headers":[],"body":[])"), errc::missing_key},
      {"response null id", response_with(R"("request_id":null,"status":1,"headers":[],"body":[])"),
       errc::expected_string},
      {"response bad id", response_with(R"("request_id":"xyz","status":1,"headers":[],"body":[])"), errc::invalid_uuid},
      {"response headers null", response("200", "null"), errc::expected_array},
      {"response headers object", response("200", R"({"a":"b"})"), errc::expected_array},
      {"response header of three", response("200", R"([["a","b","c"]])"), errc::expected_header_pair},
      {"response header of one", response("200", R"([["a"]])"), errc::expected_header_pair},
      {"response header value null", response("200", R"([["a",null]])"), errc::expected_string},
      {"response body null", response("200", "[]", "null"), errc::expected_array},
      {"response body base64", response("200", "[]", R"("b2s=")"), errc::expected_array},
      {"response body 256", response("200", "[]", "[256]"), errc::invalid_body},
      {"response body -1", response("200", "[]", "[-1]"), errc::invalid_body},
      {"response body fraction", response("200", "[]", "[1.0]"), errc::invalid_body},
      {"response body leading zero", response("200", "[]", "[01]"), errc::invalid_body},
      {"response body trailing comma", response("200", "[]", "[1,]"), errc::invalid_body},
      {"response body spaces", response("200", "[]", "[ 1 , 2 ]"), accepted},
      // nesting bounds skipped values too
      {"deep unknown value",
       create_with(R"("q":)" + std::string(200, '[') + std::string(200, ']') +
                   R"(,"tunnel_type":"Http","local_port":1,"auth_token":"")"),
       errc::nesting_too_deep},
  };
  for (const auto& c : cases) {
    // The text is cut to 300 characters in the trace, which matters for the deeply nested row.
    SCOPED_TRACE(c.name + ": " + c.text.substr(0, 300));
    auto read = read_client_message(c.text);
    if (c.refusal) {
      // Has to be an ASSERT: error() may be asked for only when nothing was read.
      ASSERT_FALSE(read) << "read, though it breaks a rule";
      EXPECT_EQ(read.error(), *c.refusal) << read.error().message();
    } else {
      EXPECT_TRUE(read) << read.error().message();
    }
  }
}

TEST(ClientReader, KeepsResponseHeadersUpToTheCapAndCountsTheRest) {
  std::string headers = "[";
  // Each pair but the first gets a comma in front. The std::string makes this a concatenation,
  // since two char pointers cannot be added.
  for (int i = 0; i < 5000; ++i) headers += (i ? "," : "") + std::string(R"(["x-h","v"])");
  headers += "]";
  std::size_t dropped = 0;
  // The cap limits what is kept and not what is accepted: of 5000 pairs 100 stay and 5000 - 100 =
  // 4900 are counted in dropped.
  auto read = read_client_message(response("200", headers), 100, &dropped);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(std::get<HttpResponse>(*read).response.headers.size(), 100u);
  EXPECT_EQ(dropped, 4900u);
  // Pairs past the cap are still checked.
  EXPECT_EQ(read_client_message(response("200", R"([["a","1"],["b",2]])"), 1).error(), errc::expected_string);
}

}  // namespace
}  // namespace tulvex::wire
