// The public side's HTTP shaping: what a tunnel is told of a public request, and what the public client
// is answered for an outcome or a refusal, as a Beast message (the buffered relay) or as raw head text
// (the streams relay). No I/O.
#pragma once

#include "common/result.hpp"
#include "server/rules/growing_body.hpp"
#include "server/rules/outcome.hpp"
#include "server/rules/rules.hpp"
#include "wire/stream_protocol.hpp"
#include "wire/stream_session.hpp"

#include <boost/beast/http.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tulvex::server {

using PublicRequest = boost::beast::http::request<GrowingBody>;
using PublicResponse = boost::beast::http::response<boost::beast::http::vector_body<std::uint8_t>>;

/// The header that carries the node-to-node secret; never passed on to a tunnel.
inline constexpr std::string_view kClusterSecretHeader = "x-tulvex-cluster-secret";
/// Set by a node on its 404 to a forwarded request: it holds no such tunnel (the sender's lookup was stale).
inline constexpr std::string_view kClusterMissHeader = "x-tulvex-cluster-miss";

/// The request as the tunnel sees it: hop-by-hop headers (and what Connection names), Expect, the
/// cluster's secret and any X-Forwarded-* from the public client left out; the server's own
/// X-Forwarded-* added. Its body is moved out of `req`.
wire::HttpRequestData to_relayed(PublicRequest& req, const Origin& origin);

/// What a server answers to invite a body announced with Expect: 100-continue.
inline constexpr std::string_view kContinueAnswer = "HTTP/1.1 100 Continue\r\n\r\n";

/// Whether `head` is an HTTP/1.1 request that waits for 100 Continue before sending its body.
inline bool waits_for_continue(const boost::beast::http::request_header<>& head) {
  return head.version() == 11 && iequals(head[boost::beast::http::field::expect], "100-continue");
}

/// Whether `head` asks to switch protocols: a GET with an Upgrade header that its Connection names.
bool asks_upgrade(const boost::beast::http::request_header<>& head);

/// The 404 of a node asked by another node for a tunnel that it does not hold (any more): marked, so that
/// the sender drops what it remembered about the owner.
Outcome miss(const std::string& host);

/// The X-Forwarded-* value that another node sent (the public client's, as that node saw it).
template <class Fields>
std::string forwarded(const Fields& req, std::string_view name, std::string fallback) {
  const auto it = req.find(name);
  return it == req.end() ? fallback : std::string(it->value());
}

/// Who sent a request: the peer on this connection, or the public client that another node names.
template <class Fields>
Origin origin_of(const Fields& req, const std::string& peer, bool tls, bool from_peer) {
  const std::string host(req[boost::beast::http::field::host]);
  if (!from_peer) return {peer, tls ? "https" : "http", host};
  return {forwarded(req, "x-forwarded-for", peer), forwarded(req, "x-forwarded-proto", "http"),
          forwarded(req, "x-forwarded-host", host)};
}

/// The public response for an outcome (which becomes a 502 when the answer cannot be passed on).
PublicResponse to_response(Outcome& o, const PublicRequest& req, bool keep_alive, std::size_t max_body);

/// Plain text for errors found while reading a request.
PublicResponse error_response(unsigned status, std::string_view text);

/// A request whose body framing a server behind us could read differently is refused before its body
/// is read (the connection then ends): a Transfer-Encoding other than exactly one "chunked" on
/// HTTP/1.1. "gzip, chunked" and the like fail with `unsupported_coding`, a last coding other than
/// chunked (or one on HTTP/1.0) with `ambiguous_framing`; the text is the answer's body.
Result<void> check_framing(const boost::beast::http::request_header<>& h);

/// The status that refuses a request whose framing failed `check_framing`: 501 or 400, as RFC 9112 asks.
unsigned framing_status(const Failure& f);

// ---- Heads as text, for the streams relay ----

/// "HTTP/1.1 <status> <reason>\r\n"; an unknown status has the reason "Unknown".
std::string status_line(unsigned status);

/// A whole plain-text failure answer that closes the connection: `text` and a newline as its body.
std::string closing_failure(unsigned status, std::string_view text);

/// The value of header `name` (lower case) in an HTTP/2 head; empty when absent.
std::string_view header_value(const wire::HeaderList& head, std::string_view name);

/// The public request's head as the stream's: pseudo-headers, then what the buffered relay would pass on
/// (hop-by-hop headers, what Connection names, Expect and the client's X-Forwarded-* left out), then ours.
/// A non-empty `upgrade` makes it an extended CONNECT for that protocol.
wire::HeaderList stream_head(const boost::beast::http::request_header<>& req, std::string_view path,
                             std::string_view upgrade, std::optional<std::uint64_t> length, const Origin& origin);

/// How the body of an answer passed on from a stream goes to the public client.
enum class Framing { none, length, chunked, until_close };

/// What the public client needs to know of the request it is answering.
struct AnswerContext {
  bool head_request = false;
  bool http10 = false;
  bool keep_alive = false;
};

/// An answer's head for the public client, and how its body goes.
struct AnswerHead {
  std::string text;
  Framing framing = Framing::none;
  std::optional<std::uint64_t> length;  ///< with Framing::length
  bool keep_alive = false;              ///< as the head says
};

/// The head of a stream's answer with `status` (checked 200-599) as the public client gets it: hop-by-hop
/// headers, what Connection names, the protocol's and the cluster's own headers and invalid ones left
/// out; framed by its length, else chunked, else (HTTP/1.0) until the connection closes.
AnswerHead answer_head(const wire::HeaderList& answer, unsigned status, const AnswerContext& request);

/// The 101 head of an accepted upgrade to `protocol`, with the answer's own headers that may pass.
std::string switched_head(const wire::HeaderList& answer, std::string_view protocol);

}  // namespace tulvex::server
