// The public side's HTTP shaping: what a tunnel is told of a public request, and what the public client
// is answered for an outcome or a refusal. No I/O.
#pragma once

#include "common/result.hpp"
#include "server/cluster/cluster.hpp"
#include "server/hub.hpp"
#include "server/rules.hpp"

#include <boost/beast/http.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace tulvex::server {

using Request = cluster::PublicRequest;
using Response = boost::beast::http::response<boost::beast::http::vector_body<std::uint8_t>>;

/// An outcome that is not the tunnel's answer: `status` with `text` as the plain-text body.
Outcome failure(unsigned status, std::string text);

/// The request as the tunnel sees it: hop-by-hop headers (and what Connection names), Expect, the
/// cluster's secret and any X-Forwarded-* from the public client left out; the server's own
/// X-Forwarded-* added. Its body is moved out of `req`.
wire::HttpRequestData to_relayed(Request& req, const Origin& origin);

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
Response to_response(Outcome& o, const Request& req, bool keep_alive, std::size_t max_body);

/// Plain text for errors found while reading a request.
Response error_response(unsigned status, std::string_view text);

/// A request whose body framing a server behind us could read differently is refused before its body
/// is read (the connection then ends): a Transfer-Encoding other than exactly one "chunked" on
/// HTTP/1.1. "gzip, chunked" and the like fail with `unsupported_coding`, a last coding other than
/// chunked (or one on HTTP/1.0) with `ambiguous_framing`; the text is the answer's body.
Result<void> check_framing(const boost::beast::http::request_header<>& h);

/// The status that refuses a request whose framing failed `check_framing`: 501 or 400, as RFC 9112 asks.
unsigned framing_status(const Failure& f);

}  // namespace tulvex::server
