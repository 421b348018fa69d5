// Public HTTP(S) clients: each request is read whole (bounded), routed by its Host to a tunnel, relayed
// as HttpRequest, and answered with what the tunnel answers or with a plain-text failure; on a streams
// tunnel it goes on as a stream instead.
#include "server/sessions/sessions.hpp"

#include "common/result.hpp"
#include "common/use_tuple.hpp"
#include "server/cluster/cluster.hpp"
#include "server/rules/error.hpp"
#include "server/rules/public_http.hpp"
#include "server/rules/request_parser.hpp"
#include "server/rules/visitor_text.hpp"
#include "server/sessions/pass_on.hpp"
#include "server/sessions/stream_relay.hpp"
#include "wire/protocol.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <charconv>
#include <optional>
#include <vector>

namespace tulvex::server {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using asio::awaitable;

/// Routes one whole request and waits for its outcome. `from_peer`: the request comes from another node
/// of the cluster (its secret checked), which already chose this node; it is never forwarded again.
awaitable<Outcome> relay(Hub& hub, PublicRequest& req, const std::string& peer, bool tls, bool from_peer) {
  if (req.count(http::field::host) != 1) co_return failure(400, visitor_text::kOneHostHeader);
  if (req.method() == http::verb::connect) co_return failure(405, visitor_text::kConnectNotServed);
  if (const auto expect = req[http::field::expect]; !expect.empty() && !iequals(expect, "100-continue"))
    co_return failure(417, visitor_text::kExpectationNotSupported);
  // The tunnel gets the path (origin-form) of an absolute-form target that names the Host.
  if (!req.target().starts_with("/")) {
    auto path = origin_form(req.target(), req[http::field::host]);
    if (!path) co_return failure(400, path.error().text);
    req.target(*path);
  }
  const std::string host(req[http::field::host]);
  Tunnel* t = nullptr;
  const auto sub = subdomain_of_host(host, hub.options.domain);
  if (!sub.empty()) t = hub.find(sub);
  if (t && t->is_tcp) t = nullptr;  // reached on its own port only
  if (!t && from_peer) co_return miss(host);
  if (!t && hub.cluster && !sub.empty() && !hub.draining) {
    // A request that another node meant for an internal listener but sent here (a claim in Redis naming
    // a public port) is never forwarded again: that could go round for ever.
    if (const auto it = req.find(kClusterSecretHeader); it != req.end() && hub.cluster->secret_matches(it->value()))
      co_return failure(502, visitor_text::kTunnelUnavailable);
    co_return co_await hub.cluster->forward(req, peer, tls, host, sub);
  }
  if (!t) co_return failure(404, visitor_text::no_tunnel_at(host));
  if (hub.draining) co_return failure(503, visitor_text::kShuttingDown);
  if (t->waiting() >= hub.options.max_in_flight) {
    co_return failure(503, visitor_text::kTooManyInFlight);
  }
  wire::HttpRequest message{to_relayed(req, origin_of(req, peer, tls, from_peer))};
  message.request.request_id = new_id();
  hub.counters.body_bytes_in += message.request.body.size();
  ++hub.counters.requests;
  Waiter waiter(co_await asio::this_coro::executor);
  waiter.deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(hub.options.request_timeout);
  const wire::Uuid request_id = message.request.request_id;
  std::string text;
  wire::write_message(wire::ServerMessage{std::move(message)}, text);
  if (!t->send(std::move(text))) co_return failure(503, visitor_text::kTunnelBusy);
  t->wait_for(request_id, waiter);
  // Woken by the answer, the sweep (504), the tunnel's end (502) or a drain (503).
  co_await waiter.wake.async_wait(use_tuple);
  Outcome outcome = std::move(*waiter.outcome);
  // The cluster's own headers never come from a tunnel: another node would take them for this node's.
  std::erase_if(outcome.response.headers,
                [](const auto& h) { return lower(h.first).starts_with("x-tulvex-cluster-"); });
  co_return outcome;
}

/// After an early error answer (413, 431, a refused framing) the client may still be sending the body,
/// and may read the answer only once it has sent it all. Closing at once would make the kernel answer its
/// next bytes with a reset, which destroys the answer unread; so our side is ended and what still comes is
/// read and dropped, for at most 2 s and 64 MiB, before the connection is closed.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr std::size_t kLingerBytes = std::size_t{64} << 20;

template <class Stream>
awaitable<void> linger(Stream& stream, tcp::socket& socket, Watch& watch) {
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  watch.expire_after(kLingerTime);
  std::array<char, 16384> sink;
  for (std::size_t dropped = 0; dropped < kLingerBytes;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), use_tuple);
    if (ec) break;
    dropped += n;
  }
  watch.clear();
}

/// One read of a request body.
constexpr std::size_t kBodyRead = 64u << 10;

/// Why a request is answered with an error before it is relayed; no status: it is not.
struct Refusal {
  unsigned status = 0;
  std::string text;
  explicit operator bool() const { return status != 0; }
};

/// The refusals that the head alone decides: a framing that could be read two ways, and an internal
/// request without the cluster's secret (only the other nodes are believed about the public client).
Refusal refusal_of_head(Hub& hub, const http::request_header<>& head, bool from_peer) {
  if (auto framing = check_framing(head); !framing) return {framing_status(framing.error()), framing.error().text};
  if (!from_peer) return {};
  const auto it = head.find(kClusterSecretHeader);
  if (it == head.end() || !hub.cluster->secret_matches(it->value())) {
    ++hub.cluster->counters.peers_refused;
    return {403, visitor_text::kClusterSecretRequired};
  }
  ++hub.cluster->counters.from_peers;
  return {};
}

/// A body announced with Expect: 100-continue is invited only once the Host names a tunnel (here, or
/// possibly on another node); an HTTP/1.0 client knows no 100 and sends its body anyway (RFC 9110, 10.1.1).
Refusal refusal_of_expectation(const Hub& hub, const http::request_header<>& h, bool from_peer) {
  if (!waits_for_continue(h) || from_peer) return {};
  if (h.count(http::field::host) != 1) return {};
  const std::string host(h[http::field::host]);
  const auto sub = subdomain_of_host(host, hub.options.domain);
  if (!sub.empty() && (hub.find(sub) || hub.cluster)) return {};
  return {404, visitor_text::no_tunnel_at(host)};
}

/// The refusal for what ended a read of a request; none when the client left or the sweep closed it.
Refusal refusal_of_read(const boost::system::error_code& ec) {
  if (ec == http::error::header_limit) return {431, visitor_text::kHeaderTooLarge};
  if (ec == http::error::body_limit) return {413, visitor_text::kBodyTooLarge};
  if (ec && ec.category() == http::make_error_code(http::error::bad_target).category() &&
      ec != http::error::end_of_stream && ec != http::error::partial_message)
    return {400, visitor_text::kBadRequest};
  return {};
}

/// Reads the rest of a request that the buffered relay takes, inviting its body first when asked to;
/// `written` turns false when the 100 Continue could not be written.
template <class Stream>
awaitable<boost::system::error_code> read_whole_body(Stream& stream, beast::flat_buffer& buffer,
                                                     RequestParser<GrowingBody>& parser, Watch& watch,
                                                     Clock::duration head_timeout, bool& written) {
  boost::system::error_code ec;
  const auto& h = parser.get();
  if (waits_for_continue(h)) {
    auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(kContinueAnswer), use_tuple);
    if (wec) {
      written = false;
      co_return wec;
    }
  }
  buffer.reserve(kBodyRead);  // read the body in large pieces, not in what the head left of the buffer
  while (!ec && !parser.is_done()) {
    watch.expire_after(head_timeout);
    std::tie(ec, std::ignore) = co_await http::async_read_some(stream, buffer, parser, use_tuple);
  }
  if (buffer.size() == 0) buffer.shrink_to_fit();  // an idle connection keeps no body buffer
  co_return ec;
}

/// Relays a request read whole and answers it; gives whether the connection goes on.
template <class Stream>
awaitable<bool> answer_whole(Hub& hub, Stream& stream, PublicRequest& req, const std::string& peer, bool tls,
                             bool from_peer, Watch& watch, Clock::time_point started) {
  const bool keep_alive = req.keep_alive();
  const std::string method(req.method_string()), target(req.target()), host(req[http::field::host]);
  Outcome outcome = co_await relay(hub, req, peer, tls, from_peer);
  // A request refused as malformed ends its connection.
  const bool keep = keep_alive && !hub.draining && (outcome.answered || outcome.status != 400);
  auto res = to_response(outcome, req, keep, hub.options.max_body);
  const std::size_t bytes = res.body().size();
  const unsigned status = res.result_int();
  // A slow reader gets 30 s plus a second per 256 KiB of body.
  watch.expire_after(std::chrono::duration_cast<Clock::duration>(hub.options.head_timeout) +
                     std::chrono::seconds(bytes >> 18));
  auto [wec, wn] = co_await http::async_write(stream, res, use_tuple);
  watch.clear();
  res.body() = {};
  outcome.held.release();  // sent or dropped: the tunnel may be read again
  if (!wec) hub.counters.body_bytes_out += bytes;
  hub.access(host, method, target, status, bytes, started);
  co_return !wec && res.keep_alive();
}

/// Answers a refused request and ends the connection gently.
template <class Stream>
awaitable<void> answer_refusal(Hub& hub, Stream& stream, tcp::socket& socket, const Refusal& refusal, bool body_unread,
                               Watch& watch, Clock::time_point started) {
  auto res = error_response(refusal.status, refusal.text);
  watch.expire_after(std::chrono::duration_cast<Clock::duration>(hub.options.head_timeout));
  auto [wec, wn] = co_await http::async_write(stream, res, use_tuple);
  hub.access("", "-", "-", refusal.status, res.body().size(), started);
  if (!wec && body_unread) co_await linger(stream, socket, watch);
}

/// A public (or, `from_peer`, another node's) connection: request after request until either side ends it.
template <class Stream>
awaitable<void> serve_public_connection(Hub& hub, Stream& stream, tcp::socket& socket, const std::string& peer,
                                        bool tls, bool from_peer = false) {
  Watch watch(hub, socket);
  beast::flat_buffer buffer;
  const auto head_timeout = std::chrono::duration_cast<Clock::duration>(hub.options.head_timeout);
  for (;;) {
    RequestParser<GrowingBody> parser;
    // Another node adds its forwarding headers and the secret to a head that the public side allowed.
    parser.header_limit(static_cast<std::uint32_t>(hub.options.max_header_bytes + (from_peer ? 8192 : 0)));
    // A streamed request has no size cap: with streams on, --max-body is applied once the head shows
    // that the request takes the buffered relay.
    if (hub.options.streams)
      parser.body_limit(boost::none);
    else
      parser.body_limit(hub.options.max_body);
    if (hub.draining) break;
    watch.expire_after(head_timeout);
    watch.reading_head = true;
    auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, use_tuple);
    watch.reading_head = false;
    const auto started = Clock::now();
    Refusal refused = ec ? Refusal{} : refusal_of_head(hub, parser.get(), from_peer);
    if (!ec && !refused && passes_on(hub, parser.get(), from_peer)) {
      // Another node holds the tunnel: the request goes there as it comes, and its answer comes back so.
      watch.clear();
      if (auto going = co_await pass_on(hub, stream, socket, buffer, parser, peer, tls, watch, started)) {
        if (!*going) break;
        continue;
      }
    }
    if (!ec && !refused && hub.options.streams) {
      // A tunnel that speaks streams takes the request as it comes, its body unread, whether the public
      // client sent it here or another node passed it on.
      if (Tunnel* t = streams_tunnel(hub, parser.get())) {
        watch.clear();
        PublicConnection c{socket, buffer, watch, origin_of(parser.get(), peer, tls, from_peer), true};
        if (!co_await relay_through_streams(hub, stream, std::move(c), parser, *t, started)) break;
        continue;
      }
      parser.body_limit(hub.options.max_body);
      if (const auto length = parser.content_length(); length && *length > hub.options.max_body)
        ec = http::error::body_limit;
    }
    if (!ec && !refused && !parser.is_done()) refused = refusal_of_expectation(hub, parser.get(), from_peer);
    if (!ec && !refused && !parser.is_done()) {
      bool written = true;
      ec = co_await read_whole_body(stream, buffer, parser, watch, head_timeout, written);
      if (!written) break;
    }
    watch.clear();
    if (!refused) refused = refusal_of_read(ec);
    if (refused) {
      co_await answer_refusal(hub, stream, socket, refused, !parser.is_done(), watch, started);
      break;
    }
    if (ec) break;  // the client left, or the sweep closed it
    if (!co_await answer_whole(hub, stream, parser.get(), peer, tls, from_peer, watch, started)) break;
  }
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  socket.close(ignored);
}

}  // namespace

void start_public_session(Hub& hub, tcp::socket socket, asio::ssl::context* tls) {
  boost::system::error_code ec;
  const auto remote = socket.remote_endpoint(ec);
  std::string peer = ec ? "" : remote.address().to_string();
  auto run = [&hub, tls, peer = std::move(peer), s = std::move(socket)]() mutable -> awaitable<void> {
    ++hub.counters.public_connections;
    struct Count {
      Hub& hub;
      ~Count() { --hub.counters.public_connections; }
    } count{hub};
    if (!tls) {
      co_await serve_public_connection(hub, s, s, peer, false);
      co_return;
    }
    asio::ssl::stream<tcp::socket> stream(std::move(s), *tls);
    {
      Watch watch(hub, stream.next_layer());
      watch.expire_after(std::chrono::duration_cast<Clock::duration>(hub.options.head_timeout));
      watch.reading_head = true;
      auto [ec2] = co_await stream.async_handshake(asio::ssl::stream_base::server, use_tuple);
      if (ec2) co_return;
    }
    co_await serve_public_connection(hub, stream, stream.next_layer(), peer, true);
  };
  spawn_session(hub, "public", std::move(run));
}

void start_peer_session(Hub& hub, tcp::socket socket) {
  boost::system::error_code ec;
  const auto remote = socket.remote_endpoint(ec);
  std::string peer = ec ? "" : remote.address().to_string();
  auto run = [&hub, peer = std::move(peer), s = std::move(socket)]() mutable -> awaitable<void> {
    ++hub.counters.public_connections;
    struct Count {
      Hub& hub;
      ~Count() { --hub.counters.public_connections; }
    } count{hub};
    co_await serve_public_connection(hub, s, s, peer, false, true);
  };
  spawn_session(hub, "public", std::move(run));
}

}  // namespace tulvex::server
