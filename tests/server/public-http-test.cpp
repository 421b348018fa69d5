// What public clients are answered, shaped without I/O: status lines, closing failures, the heads of
// streamed answers and upgrades, the head a stream carries, refused framings, buffered answers, and the
// table of texts that visitors can receive.
#include "server/rules/error.hpp"
#include "server/rules/public_http.hpp"
#include "server/rules/visitor_text.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace tulvex::server {
namespace {

namespace http = boost::beast::http;

// Builds requests and answers in memory and compares the exact text, header lists and statuses
// that the rules make of them. On the way in, a visitor's request has its framing checked and
// becomes either the head of a stream or a whole relayed request. On the way back, an answer
// becomes a streamed head, a 101 head or a buffered response. Both directions filter headers and
// write their own framing or forwarding fields instead of trusting those received. A status
// without a known reason, such as 299, still gets a complete status line.
TEST(StatusLine, NamesTheReasonOrUnknown) {
  EXPECT_EQ(status_line(200), "HTTP/1.1 200 OK\r\n");
  EXPECT_EQ(status_line(101), "HTTP/1.1 101 Switching Protocols\r\n");
  EXPECT_EQ(status_line(504), "HTTP/1.1 504 Gateway Timeout\r\n");
  EXPECT_EQ(status_line(299), "HTTP/1.1 299 Unknown\r\n");
}

TEST(ClosingFailure, IsAWholePlainTextAnswerThatEndsTheConnection) {
  // The length of 14 is the 13 characters of "Tunnel closed" plus the newline that is added to the
  // text.
  EXPECT_EQ(closing_failure(502, visitor_text::kTunnelClosed),
            "HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 14\r\n"
            "Connection: close\r\n\r\nTunnel closed\n");
}

TEST(AnswerHead, FramesTheBodyAndDropsWhatMustNotPass) {
  // Of these eleven fields only content-type and set-cookie may reach the client. x-secret goes
  // because the connection field names it, "bad name" because a space is not allowed in a name,
  // and x-bad-value because its line break would start a new header line in the client's view.
  const wire::HeaderList answer = {
      {":status", "200"},        {"content-type", "text/html"},  {"connection", "x-secret"},
      {"x-secret", "1"},         {"keep-alive", "timeout=5"},    {"transfer-encoding", "chunked"},
      {"tulvex-upgrade", "1"},   {"x-tulvex-cluster-miss", "1"}, {"bad name", "v"},
      {"x-bad-value", "a\r\nb"}, {"set-cookie", "a=1"}};
  // Starts with the 200 status line, which the loop cuts off again so that rows with another
  // status can share the remaining headers.
  const std::string kept = "HTTP/1.1 200 OK\r\ncontent-type: text/html\r\nset-cookie: a=1\r\n";
  struct Case {
    const char* name;
    wire::HeaderList extra;
    unsigned status;
    // The three flags mean, in order, a HEAD request, an HTTP/1.0 client, and a client that wants
    // the connection kept.
    AnswerContext request;
    std::string tail;
    Framing framing;
  } cases[] = {
      {"chunked", {}, 200, {false, false, true}, "Transfer-Encoding: chunked\r\n\r\n", Framing::chunked},
      {"length", {{"content-length", "5"}}, 200, {false, false, true}, "Content-Length: 5\r\n\r\n", Framing::length},
      {"closing",
       {{"content-length", "5"}},
       200,
       {false, false, false},
       "Content-Length: 5\r\nConnection: close\r\n\r\n",
       Framing::length},
      {"http/1.0 keep-alive",
       {{"content-length", "5"}},
       200,
       {false, true, true},
       "Content-Length: 5\r\nConnection: keep-alive\r\n\r\n",
       Framing::length},
      {"http/1.0 without length", {}, 200, {false, true, true}, "Connection: close\r\n\r\n", Framing::until_close},
      {"head keeps the length",
       {{"content-length", "5"}},
       200,
       {true, false, true},
       "Content-Length: 5\r\n\r\n",
       Framing::none},
      {"204 has none", {{"content-length", "5"}}, 204, {false, false, true}, "\r\n", Framing::none},
      {"bad length",
       {{"content-length", "5, 5"}},
       200,
       {false, false, true},
       "Transfer-Encoding: chunked\r\n\r\n",
       Framing::chunked},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    wire::HeaderList head = answer;
    head.insert(head.end(), c.extra.begin(), c.extra.end());
    const AnswerHead h = answer_head(head, c.status, c.request);
    const std::string line = status_line(c.status);
    EXPECT_EQ(h.text, line + kept.substr(std::string("HTTP/1.1 200 OK\r\n").size()) + c.tail);
    EXPECT_EQ(h.framing, c.framing);
    // An HTTP/1.0 client does not understand chunks, so without a length only the end of the
    // connection can mark the end of the body. Keep-alive is then given up even though the client
    // asked for it.
    EXPECT_EQ(h.keep_alive, c.request.keep_alive && c.framing != Framing::until_close);
    // The length is set only when that many body bytes will follow. A HEAD answer still prints
    // Content-Length: 5, but its framing is none and its length stays empty.
    EXPECT_EQ(h.length.has_value(), c.framing == Framing::length);
  }
}

TEST(SwitchedHead, NamesTheProtocolAndKeepsOnlyHeadersThatMayPass) {
  // The tunnel's 200 turns into a 101, and the protocol comes from the argument, so the answer's
  // own "upgrade: other" is dropped. sec-websocket-accept has to pass, as a WebSocket client
  // checks it before it accepts the switch.
  const wire::HeaderList answer = {
      {":status", "200"},   {"tulvex-upgrade", "websocket"}, {"sec-websocket-accept", "abc"}, {"content-length", "0"},
      {"upgrade", "other"}, {"x-tulvex-cluster-miss", "1"}};
  EXPECT_EQ(switched_head(answer, "websocket"),
            "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
            "sec-websocket-accept: abc\r\n\r\n");
}

TEST(StreamHead, CarriesPseudoHeadersThePassableFieldsAndOurForwarding) {
  http::request_header<> req;
  req.method(http::verb::post);
  req.target("/upload?x=1");
  req.set(http::field::host, "app.t.example");
  req.set(http::field::content_type, "text/plain");
  req.set(http::field::content_length, "5");
  // Naming x-hop here makes that field hop-by-hop too, so X-Hop must be missing from the result.
  req.set(http::field::connection, "x-hop");
  req.set("X-Hop", "1");
  req.set("X-Forwarded-For", "6.6.6.6");
  req.set(http::field::expect, "100-continue");
  const Origin origin{"10.0.0.7", "https", "app.t.example"};
  const wire::HeaderList plain = stream_head(req, "/upload?x=1", "", 5, origin);
  EXPECT_EQ(plain, (wire::HeaderList{{":method", "POST"},
                                     {":scheme", "https"},
                                     {":authority", "app.t.example"},
                                     {":path", "/upload?x=1"},
                                     {"content-type", "text/plain"},
                                     {"content-length", "5"},
                                     {"x-forwarded-for", "10.0.0.7"},
                                     {"x-forwarded-proto", "https"},
                                     {"x-forwarded-host", "app.t.example"}}));
  // The same POST becomes an extended CONNECT once a protocol is given. The content-length
  // argument is empty this time, and the request's own "5" must not slip through in its place.
  const wire::HeaderList upgrade = stream_head(req, "/ws", "websocket", std::nullopt, origin);
  EXPECT_EQ(upgrade[0], (std::pair<std::string, std::string>{":method", "CONNECT"}));
  // The protocol directly follows the four other pseudo-headers, because HTTP/2 wants all of them
  // ahead of the ordinary fields.
  EXPECT_EQ(upgrade[4], (std::pair<std::string, std::string>{":protocol", "websocket"}));
  EXPECT_EQ(header_value(upgrade, ":path"), "/ws");
  // header_value gives an empty string for a field that is not there.
  EXPECT_EQ(header_value(upgrade, "content-length"), "");
}

TEST(CheckFraming, OnlyOneChunkedOnHttp11PassesUnread) {
  // Each string in codings becomes a header line of its own. When chunked comes last, the body's
  // end can be found but the other coding is not handled, hence 501 for "gzip, chunked". When it
  // is not last, as in "chunked, gzip" or "identity", the end is unknown, hence 400. HTTP/1.0 has
  // no chunked coding, so that is a 400 as well.
  struct Case {
    std::vector<std::string> codings;
    unsigned version;
    unsigned status;  ///< 0: passes
    std::string_view text;
  } cases[] = {
      {{}, 11, 0, ""},
      {{"chunked"}, 11, 0, ""},
      {{" Chunked\t"}, 11, 0, ""},
      {{"gzip, chunked"}, 11, 501, visitor_text::kCodingNotSupported},
      {{"chunked", "chunked"}, 11, 501, visitor_text::kCodingNotSupported},
      {{"chunked, gzip"}, 11, 400, visitor_text::kBadRequest},
      {{"chunked"}, 10, 400, visitor_text::kBadRequest},
      {{"identity"}, 11, 400, visitor_text::kBadRequest},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.codings) + " HTTP/" + std::to_string(c.version));
    http::request_header<> h;
    h.version(c.version);
    // insert keeps repeated lines apart, where set would replace the first "chunked" with the
    // second.
    for (const auto& coding : c.codings) h.insert(http::field::transfer_encoding, coding);
    const auto r = check_framing(h);
    if (c.status == 0) {
      EXPECT_TRUE(r);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(framing_status(r.error()), c.status);
    EXPECT_EQ(r.error().text, c.text);
  }
}

TEST(ToResponse, PassesAnswersOnAndTurnsWhatCannotPassInto502) {
  PublicRequest get;
  get.method(http::verb::get);
  PublicRequest head;
  head.method(http::verb::head);
  auto answered = [](unsigned status, std::string body, wire::HeaderList headers = {}) {
    Outcome o;
    o.answered = true;
    o.response.status = static_cast<std::uint16_t>(status);
    o.response.headers = std::move(headers);
    o.response.body.assign(body.begin(), body.end());
    return o;
  };
  auto body_of = [](const PublicResponse& r) { return std::string(r.body().begin(), r.body().end()); };

  // The tunnel's Connection: close must not decide about the visitor's connection; the true passed
  // to to_response does.
  Outcome ok = answered(201, "made", {{"Location", "/x"}, {"Connection", "close"}, {"Content-Length", "99"}});
  const PublicResponse res = to_response(ok, get, true, 1024);
  EXPECT_EQ(res.result_int(), 201);
  EXPECT_EQ(body_of(res), "made");
  EXPECT_EQ(res[http::field::location], "/x");
  EXPECT_EQ(res[http::field::content_length], "4");  // the body's own length, never the announced one
  EXPECT_TRUE(res.keep_alive());

  // A HEAD answer has no body to measure, so here the announced length is the one to keep.
  Outcome headed = answered(200, "", {{"content-length", "1234"}});
  EXPECT_EQ(to_response(headed, head, true, 1024)[http::field::content_length], "1234");

  // 99 is not a three-digit status and could not be written as a valid status line, so the visitor
  // gets a 502 whose text names it.
  Outcome odd = answered(99, "x");
  const PublicResponse bad_status = to_response(odd, get, true, 1024);
  EXPECT_EQ(bad_status.result_int(), 502);
  EXPECT_EQ(body_of(bad_status), visitor_text::answer_status(99) + "\n");

  // The body of 2048 bytes is over the limit of 1024 passed below, and is replaced as a whole
  // rather than cut.
  Outcome big = answered(200, std::string(2048, 'x'));
  const PublicResponse too_big = to_response(big, get, true, 1024);
  EXPECT_EQ(too_big.result_int(), 502);
  EXPECT_EQ(body_of(too_big), std::string(visitor_text::kAnswerTooLarge) + "\n");

  Outcome failed = failure(504, visitor_text::kNoAnswerInTime);
  const PublicResponse timed_out = to_response(failed, get, false, 1024);
  EXPECT_EQ(timed_out.result_int(), 504);
  EXPECT_EQ(timed_out[http::field::content_type], "text/plain; charset=utf-8");
  EXPECT_EQ(body_of(timed_out), std::string(visitor_text::kNoAnswerInTime) + "\n");
  EXPECT_FALSE(timed_out.keep_alive());
}

TEST(ToRelayed, TheTunnelGetsPassableHeadersOneLengthAndOurForwarding) {
  PublicRequest req;
  req.method(http::verb::put);
  // The first two escaped bytes are a well-formed UTF-8 character and stay as they are; the lone
  // 0xFF is not and becomes %FF.
  req.target("/caf\xC3\xA9/\xFF");
  req.insert(http::field::host, "app.t.example");
  // Two equal lengths are inserted as separate lines and have to come out as one.
  req.insert(http::field::content_length, "3");
  req.insert(http::field::content_length, "3");
  // This header and the forwarded one below are set by the visitor, who must not be able to pass
  // either on to the tunnel. Only x-forwarded-proto comes back, with the "http" of the origin.
  req.insert(kClusterSecretHeader, "s3cret");
  req.insert("x-forwarded-proto", "gopher");
  req.insert(http::field::accept, "*/*");
  req.body() = {'a', 'b', 'c'};
  const wire::HttpRequestData r = to_relayed(req, {"10.0.0.7", "http", "app.t.example"});
  EXPECT_EQ(r.method, "PUT");
  EXPECT_EQ(r.path, "/caf\xC3\xA9/%FF");
  EXPECT_EQ(r.headers, (wire::HeaderList{{"Host", "app.t.example"},
                                         {"Content-Length", "3"},
                                         {"Accept", "*/*"},
                                         {"x-forwarded-for", "10.0.0.7"},
                                         {"x-forwarded-proto", "http"},
                                         {"x-forwarded-host", "app.t.example"}}));
  EXPECT_EQ(r.body.size(), 3u);
}

TEST(VisitorTexts, EachIsOneDistinctSentenceWithoutItsNewline) {
  std::set<std::string_view> seen;
  for (const std::string_view text : visitor_text::kAll) {
    SCOPED_TRACE(std::string(text));
    EXPECT_TRUE(seen.insert(text).second) << "listed twice";
    // Has to stop the test, since front() and back() are undefined on an empty view.
    ASSERT_FALSE(text.empty());
    EXPECT_TRUE(text.front() >= 'A' && text.front() <= 'Z');
    EXPECT_EQ(text.find_first_of("\r\n"), std::string_view::npos);
    EXPECT_NE(text.back(), '.');
  }
  EXPECT_EQ(visitor_text::no_tunnel_at("x.t.example"), "No tunnel at x.t.example");
  // The newline belongs to the body and not to the text, which is why the table above refuses line
  // breaks.
  const Outcome missed = miss("x.t.example");
  EXPECT_EQ(std::string(missed.response.body.begin(), missed.response.body.end()), "No tunnel at x.t.example\n");
}

}  // namespace
}  // namespace tulvex::server
