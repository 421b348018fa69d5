// Public HTTP(S) clients: each request is read whole (bounded), routed by its Host to a tunnel, relayed
// as HttpRequest, and answered with what the tunnel answers or with a plain-text failure. Also the
// metrics endpoint.
#include "server/sessions.hpp"

#include "common/result.hpp"
#include "common/use_tuple.hpp"
#include "server/cluster/cluster.hpp"
#include "server/error.hpp"
#include "server/stream_relay.hpp"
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

using Request = cluster::PublicRequest;
using Response = http::response<http::vector_body<std::uint8_t>>;

Outcome failure(unsigned status, std::string text) { return {false, {}, status, std::move(text)}; }

/// Who sent a request, as the tunnel is told in X-Forwarded-For, -Proto and -Host.
struct Origin {
  std::string peer, proto, host;
};

/// The request as the tunnel sees it: hop-by-hop headers (and what Connection names), Expect, the
/// cluster's secret and any X-Forwarded-* from the public client left out; the server's own
/// X-Forwarded-* added.
wire::HttpRequestData to_relayed(Request& req, const Origin& origin) {
  wire::HttpRequestData r;
  r.method = std::string(req.method_string());
  r.path = encode_stray_bytes(req.target());
  const std::vector<std::string> named = connection_named(req);
  r.headers.reserve(std::distance(req.begin(), req.end()) + 3);
  bool length_written = false;
  for (const auto& f : req) {
    const std::string name = lower(f.name_string());
    if (stays_behind(name, named)) continue;
    if (name == "content-length") {
      // One length, the body's: "5, 5" or a repeated header would reach the local service as written.
      if (!length_written) r.headers.emplace_back(std::string(f.name_string()), std::to_string(req.body().size()));
      length_written = true;
      continue;
    }
    r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  }
  r.headers.emplace_back("x-forwarded-for", origin.peer);
  r.headers.emplace_back("x-forwarded-proto", origin.proto);
  r.headers.emplace_back("x-forwarded-host", origin.host);
  r.body = std::move(req.body());
  return r;
}

/// The 404 of a node asked by another node for a tunnel that it does not hold (any more): marked, so that
/// the sender drops what it remembered about the owner.
Outcome miss(const std::string& host) {
  Outcome o{true, {}, 0, {}};
  o.response.status = 404;
  o.response.headers = {{"content-type", "text/plain; charset=utf-8"}, {std::string(cluster::kMissHeader), "1"}};
  const std::string text = "No tunnel at " + host + "\n";
  o.response.body.assign(text.begin(), text.end());
  return o;
}

/// The X-Forwarded-* value that another node sent (the public client's, as that node saw it).
std::string forwarded(const Request& req, std::string_view name, std::string fallback) {
  const auto it = req.find(name);
  return it == req.end() ? fallback : std::string(it->value());
}

/// Routes one whole request and waits for its outcome. `from_peer`: the request comes from another node
/// of the cluster (its secret checked), which already chose this node; it is never forwarded again.
awaitable<Outcome> relay(Hub& hub, Request& req, const std::string& peer, bool tls, bool from_peer) {
  if (req.count(http::field::host) != 1) co_return failure(400, "A request needs exactly one Host header");
  if (req.method() == http::verb::connect) co_return failure(405, "CONNECT is not served here");
  if (const auto expect = req[http::field::expect]; !expect.empty() && !iequals(expect, "100-continue"))
    co_return failure(417, "Expectation not supported");
  // An absolute-form target names its own host: it must be the Host header's, so that the tunnel chosen
  // and the request it gets can never disagree; the tunnel then gets the path (origin-form).
  if (const std::string_view target = req.target(); !target.starts_with("/")) {
    std::string_view rest = target;
    if (rest.size() > 7 && iequals(rest.substr(0, 7), "http://"))
      rest.remove_prefix(7);
    else if (rest.size() > 8 && iequals(rest.substr(0, 8), "https://"))
      rest.remove_prefix(8);
    else
      co_return failure(400, "The request target must be a path or an absolute http URL");
    const auto end = rest.find_first_of("/?");
    if (!iequals(rest.substr(0, end), req[http::field::host]))
      co_return failure(400, "The request target names another host than the Host header");
    const std::string path = end == std::string_view::npos ? "/"
                             : rest[end] == '?'            ? "/" + std::string(rest.substr(end))
                                                           : std::string(rest.substr(end));
    req.target(path);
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
    if (const auto it = req.find(cluster::kSecretHeader); it != req.end() && hub.cluster->secret_matches(it->value()))
      co_return failure(502, "Tunnel unavailable");
    co_return co_await hub.cluster->forward(req, peer, tls, host, sub);
  }
  if (!t) co_return failure(404, "No tunnel at " + host);
  if (hub.draining) co_return failure(503, "Server shutting down");
  if (t->pending.size() >= hub.options.max_in_flight) {
    co_return failure(503, "Too many requests in flight for this tunnel");
  }
  Origin origin{peer, tls ? "https" : "http", host};
  if (from_peer) {
    origin = {forwarded(req, "x-forwarded-for", peer), forwarded(req, "x-forwarded-proto", "http"),
              forwarded(req, "x-forwarded-host", host)};
  }
  wire::HttpRequest message{to_relayed(req, origin)};
  message.request.request_id = hub.new_id();
  hub.counters.body_bytes_in += message.request.body.size();
  ++hub.counters.requests;
  Waiter waiter(co_await asio::this_coro::executor);
  waiter.deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(hub.options.request_timeout);
  const wire::Uuid request_id = message.request.request_id;
  std::string text;
  wire::write_message(wire::ServerMessage{std::move(message)}, text);
  if (!t->send(std::move(text))) co_return failure(503, "Tunnel busy: its client is not reading");
  t->pending.emplace(request_id, &waiter);
  // Woken by the answer, the sweep (504), the tunnel's end (502) or a drain (503).
  co_await waiter.wake.async_wait(use_tuple);
  Outcome outcome = std::move(*waiter.outcome);
  // The cluster's own headers never come from a tunnel: another node would take them for this node's.
  std::erase_if(outcome.response.headers,
                [](const auto& h) { return lower(h.first).starts_with("x-tulvex-cluster-"); });
  co_return outcome;
}

bool digits(std::string_view s) {
  return !s.empty() && s.size() < 20 && s.find_first_not_of("0123456789") == std::string_view::npos;
}

/// The public response for an outcome.
Response to_response(Outcome& o, const Request& req, bool keep_alive, std::size_t max_body) {
  Response res;
  res.version(req.version() == 10 ? 10 : 11);
  res.keep_alive(keep_alive);
  if (o.answered && (o.response.status < 200 || o.response.status > 599)) {
    o = failure(502, "The tunnel answered with status " + std::to_string(o.response.status));
  } else if (o.answered && o.response.body.size() > max_body) {
    o = failure(502, "The tunnel's answer is larger than the body limit");
  }
  if (!o.answered) {
    res.result(o.status);
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body().assign(o.text.begin(), o.text.end());
    res.body().push_back('\n');
    res.content_length(res.body().size());
    return res;
  }
  auto& a = o.response;
  res.result(a.status);
  std::vector<std::string> named;
  std::string announced;
  for (const auto& [name, value] : a.headers) {
    if (iequals(name, "connection")) connection_tokens(value, named);
  }
  for (const auto& [name, value] : a.headers) {
    const std::string n = lower(name);
    if (n == "content-length") {
      announced = value;
      continue;
    }
    if (is_hop_by_hop(n) || std::find(named.begin(), named.end(), n) != named.end()) continue;
    if (!valid_header_name(name) || !valid_header_value(value)) continue;
    res.insert(name, value);
  }
  const bool head = req.method() == http::verb::head;
  if (a.status == 204 || a.status == 304 || head) {
    // No body; a HEAD or 304 answer keeps the length that a GET would have had.
    if (a.status != 204 && digits(announced))
      res.set(http::field::content_length, announced);
    else if (a.status != 204 && head)
      res.content_length(a.body.size());
    return res;
  }
  res.body() = std::move(a.body);
  res.content_length(res.body().size());
  return res;
}

/// Plain text for errors found while reading a request.
Response error_response(unsigned status, std::string_view text) {
  Outcome o = failure(status, std::string(text));
  Request none;
  return to_response(o, none, false, 0);
}

/// A request whose body framing a server behind us could read differently is refused before its body
/// is read (the connection then ends): a Transfer-Encoding other than exactly one "chunked" on
/// HTTP/1.1. "gzip, chunked" and the like fail with `unsupported_coding`, a last coding other than
/// chunked (or one on HTTP/1.0) with `ambiguous_framing`; the text is the answer's body.
Result<void> check_framing(const http::request_header<>& h) {
  std::size_t fields = 0;
  std::string_view value;
  for (const auto& f : h) {
    if (f.name() != http::field::transfer_encoding) continue;
    ++fields;
    value = f.value();
  }
  if (fields == 0) return {};
  auto trim = [](std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return v;
  };
  if (fields == 1 && h.version() == 11 && iequals(trim(value), "chunked")) return {};
  const auto comma = value.rfind(',');
  const std::string_view last = trim(comma == std::string_view::npos ? value : value.substr(comma + 1));
  if (h.version() == 11 && iequals(last, "chunked"))
    return fail(errc::unsupported_coding, "Transfer coding not supported");
  return fail(errc::ambiguous_framing, "Bad request");
}

/// The status that refuses a request whose framing failed `check_framing`: 501 or 400, as RFC 9112 asks.
unsigned framing_status(const Failure& f) { return f.code == errc::unsupported_coding ? 501 : 400; }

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

template <class Stream>
awaitable<void> serve(Hub& hub, Stream& stream, tcp::socket& socket, const std::string& peer, bool tls,
                      bool from_peer = false) {
  Watch watch(hub, socket);
  beast::flat_buffer buffer;
  const auto head_timeout = std::chrono::duration_cast<Clock::duration>(hub.options.head_timeout);
  for (;;) {
    http::request_parser<GrowingBody> parser;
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
    unsigned refused = 0;
    std::string_view why;
    // The refusal is kept here: `why` points into it (a result hands out its failure as a copy).
    std::optional<Failure> framing_refused;
    if (auto framing = ec ? Result<void>() : check_framing(parser.get()); !framing) {
      framing_refused = framing.error();
      refused = framing_status(*framing_refused), why = framing_refused->text;
    }
    if (!ec && !refused && from_peer) {
      // Only the other nodes may use the internal listener, and only they are believed about the public
      // client (X-Forwarded-*).
      const auto it = parser.get().find(cluster::kSecretHeader);
      if (it == parser.get().end() || !hub.cluster->secret_matches(it->value())) {
        ++hub.cluster->counters.peers_refused;
        refused = 403, why = "Cluster secret required";
      } else {
        ++hub.cluster->counters.from_peers;
      }
    }
    if (!ec && !refused && hub.options.streams) {
      // A tunnel that speaks streams takes the request as it comes, its body unread.
      if (Tunnel* t = from_peer ? nullptr : streams_tunnel(hub, parser.get())) {
        watch.clear();
        if (!co_await relay_stream(hub, stream, socket, buffer, parser, *t, peer, tls, watch, started)) break;
        continue;
      }
      parser.body_limit(hub.options.max_body);
      if (const auto length = parser.content_length(); length && *length > hub.options.max_body)
        ec = http::error::body_limit;
    }
    std::string no_tunnel;
    if (!ec && !refused && !parser.is_done() && iequals(parser.get()[http::field::expect], "100-continue")) {
      // The body is invited only once the Host names a tunnel (here, or possibly on another node); an
      // HTTP/1.0 client knows no 100 and sends its body anyway (RFC 9110, 10.1.1).
      const auto& h = parser.get();
      const std::string host(h[http::field::host]);
      const auto sub = subdomain_of_host(host, hub.options.domain);
      const bool routed = h.count(http::field::host) == 1 && !sub.empty() && (hub.find(sub) || hub.cluster);
      if (h.version() == 11 && !routed && h.count(http::field::host) == 1 && !from_peer) {
        no_tunnel = "No tunnel at " + host;
        refused = 404, why = no_tunnel;
      }
    }
    if (!ec && !refused && !parser.is_done()) {
      const auto& h = parser.get();
      if (h.version() == 11 && iequals(h[http::field::expect], "100-continue")) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(kContinue), use_tuple);
        if (wec) break;
      }
      while (!ec && !parser.is_done()) {
        watch.expire_after(head_timeout);
        std::tie(ec, n) = co_await http::async_read_some(stream, buffer, parser, use_tuple);
      }
    }
    watch.clear();
    if (ec == http::error::header_limit)
      refused = 431, why = "Request header too large";
    else if (ec == http::error::body_limit)
      refused = 413, why = "Request body too large";
    else if (ec && ec.category() == http::make_error_code(http::error::bad_target).category() &&
             ec != http::error::end_of_stream && ec != http::error::partial_message)
      refused = 400, why = "Bad request";
    else if (ec)
      break;  // the client left, or the sweep closed it
    if (refused) {
      auto res = error_response(refused, why);
      watch.expire_after(head_timeout);
      auto [wec, wn] = co_await http::async_write(stream, res, use_tuple);
      hub.access("", "-", "-", refused, res.body().size(), started);
      if (!wec && !parser.is_done()) co_await linger(stream, socket, watch);
      break;
    }

    auto& req = parser.get();
    const bool keep_alive = req.keep_alive();
    const std::string method(req.method_string()), target(req.target()), host(req[http::field::host]);
    Outcome outcome = co_await relay(hub, req, peer, tls, from_peer);
    // A request refused as malformed ends its connection.
    const bool keep = keep_alive && !hub.draining && (outcome.answered || outcome.status != 400);
    auto res = to_response(outcome, req, keep, hub.options.max_body);
    const std::size_t bytes = res.body().size();
    const unsigned status = res.result_int();
    // A slow reader gets 30 s plus a second per 256 KiB of body.
    watch.expire_after(head_timeout + std::chrono::seconds(bytes >> 18));
    auto [wec, wn] = co_await http::async_write(stream, res, use_tuple);
    watch.clear();
    res.body() = {};
    outcome.held.release();  // sent or dropped: the tunnel may be read again
    if (!wec) hub.counters.body_bytes_out += bytes;
    hub.access(host, method, target, status, bytes, started);
    if (wec || !res.keep_alive()) break;
  }
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  socket.close(ignored);
}

void on_done(Hub& hub, std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    hub.error(std::string("public session failed: ") + x.what());
  }
}

std::string metrics_text(const Hub& hub) {
  const auto& c = hub.counters;
  std::string out;
  auto line = [&](std::string_view name, std::string_view type, std::string_view help, std::uint64_t v) {
    out += "# HELP tulvex_" + std::string(name) + " " + std::string(help) + "\n# TYPE tulvex_" + std::string(name) +
           " " + std::string(type) + "\ntulvex_" + std::string(name) + " " + std::to_string(v) + "\n";
  };
  line("tunnels_active", "gauge", "Registered tunnels.", hub.tunnel_count());
  line("tunnels_opened_total", "counter", "Tunnels registered.", c.tunnels_opened);
  line("tunnels_closed_total", "counter", "Tunnels ended.", c.tunnels_closed);
  line("registrations_refused_total", "counter", "CreateTunnel answered with Error.", c.registrations_refused);
  line("tunnel_connections", "gauge", "Open client connections.", c.tunnel_connections);
  line("public_connections", "gauge", "Open public connections.", c.public_connections);
  line("requests_total", "counter", "Public requests relayed into tunnels.", c.requests);
  line("requests_timed_out_total", "counter", "Relayed requests without an answer in time.", c.requests_timed_out);
  line("answers_dropped_total", "counter", "Client messages dropped: unreadable, unknown request_id, binary.",
       c.answers_dropped);
  line("connections_refused_total", "counter", "Connections closed at accept by the connection bound.",
       c.connections_refused);
  line("body_bytes_in_total", "counter", "Public request body bytes sent into tunnels.", c.body_bytes_in);
  line("body_bytes_out_total", "counter", "Answer body bytes sent to public clients.", c.body_bytes_out);
  line("streams_opened_total", "counter", "Public requests relayed as streams.", c.streams_opened);
  line("streams_broken_total", "counter", "Streamed responses broken off: stream reset, tunnel or client gone.",
       c.streams_broken);
  line("stream_framing_errors_total", "counter", "Tunnels ended for breaking the streams framing.",
       c.stream_framing_errors);
  if (hub.tcp_ports.enabled()) {
    line("tcp_ports_in_use", "gauge", "Public ports held by tcp tunnels.", hub.tcp_ports.in_use());
    line("tcp_connections", "gauge", "Open public connections to tcp tunnels.", c.tcp_connections);
    line("tcp_connections_total", "counter", "Public tcp connections passed into tunnels.", c.tcp_connections_total);
    line("tcp_connections_refused_total", "counter",
         "Public tcp connections closed at once: the tunnel's bound or its streams were full.", c.tcp_refused);
    line("tcp_bytes_in_total", "counter", "Bytes from public tcp clients into tunnels.", c.tcp_bytes_in);
    line("tcp_bytes_out_total", "counter", "Bytes from tunnels to public tcp clients.", c.tcp_bytes_out);
  }
  line("answer_bytes_held", "gauge", "Answer body bytes read from tunnels and not yet sent to public clients.",
       c.held_answer_bytes);
  line("tunnel_pauses_total", "counter", "Times a tunnel was not read because its held answers were at their bound.",
       c.tunnel_pauses);
  if (const auto* k = hub.cluster) {
    const auto& cc = k->counters;
    line("requests_forwarded_total", "counter", "Public requests sent on to the node holding their tunnel.",
         cc.forwarded);
    line("forward_failures_total", "counter", "Forwarded requests answered 502: the owning node was unreachable.",
         cc.forward_failures);
    line("requests_from_peers_total", "counter", "Requests forwarded here by other nodes.", cc.from_peers);
    line("peer_requests_refused_total", "counter", "Internal requests without the cluster secret.", cc.peers_refused);
    line("cluster_lookups_total", "counter", "Tunnel owner lookups in Redis that a request waited for.", cc.lookups);
    line("cluster_refreshes_total", "counter", "Cached tunnel owners looked up again in the background.", cc.refreshes);
    line("redis_commands_total", "counter", "Commands sent to Redis.", k->redis.commands_sent);
    line("claims_lost_total", "counter", "Tunnels ended because another node held their name.", cc.claims_lost);
    line("cluster_registry_up", "gauge", "1 while the Redis connection is up.", k->redis.connected() ? 1 : 0);
  }
  out += "# HELP tulvex_responses_total Public responses by status class.\n# TYPE tulvex_responses_total counter\n";
  for (int k = 1; k <= 5; ++k) {
    out += "tulvex_responses_total{class=\"" + std::to_string(k) + "xx\"} " + std::to_string(c.responses[k]) + "\n";
  }
  return out;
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
      co_await serve(hub, s, s, peer, false);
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
    co_await serve(hub, stream, stream.next_layer(), peer, true);
  };
  asio::co_spawn(hub.io, std::move(run), [&hub](std::exception_ptr e) { on_done(hub, e); });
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
    co_await serve(hub, s, s, peer, false, true);
  };
  asio::co_spawn(hub.io, std::move(run), [&hub](std::exception_ptr e) { on_done(hub, e); });
}

void start_metrics_session(Hub& hub, tcp::socket socket) {
  auto run = [&hub, s = std::move(socket)]() mutable -> awaitable<void> {
    Watch watch(hub, s);
    watch.expire_after(std::chrono::seconds(10));
    watch.reading_head = true;
    beast::flat_buffer buffer;
    http::request<http::empty_body> req;
    auto [ec, n] = co_await http::async_read(s, buffer, req, use_tuple);
    if (ec) co_return;
    http::response<http::string_body> res;
    res.version(11);
    res.keep_alive(false);
    if (req.target() == "/metrics") {
      res.set(http::field::content_type, "text/plain; version=0.0.4");
      res.body() = metrics_text(hub);
    } else if (req.target() == "/healthz") {
      res.set(http::field::content_type, "text/plain");
      res.body() = "ok\n";
    } else {
      res.result(http::status::not_found);
      res.body() = "Not found\n";
    }
    res.prepare_payload();
    co_await http::async_write(s, res, use_tuple);
    boost::system::error_code ignored;
    s.shutdown(tcp::socket::shutdown_send, ignored);
  };
  asio::co_spawn(hub.io, std::move(run), [&hub](std::exception_ptr e) { on_done(hub, e); });
}

}  // namespace tulvex::server
