// The metrics endpoint: /metrics in Prometheus' text format, and /healthz.
#include "server/sessions/sessions.hpp"

#include "common/use_tuple.hpp"
#include "server/cluster/cluster.hpp"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <string>
#include <string_view>

namespace tulvex::server {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using asio::awaitable;

// A plain function rather than a coroutine, so it never suspends halfway: one scrape's figures are
// gathered in a single pass, without other coroutines of this loop thread running in between. The
// result is an ordinary string that outlives the reference into the hub.
std::string metrics_text(const Hub& hub) {
  const auto& c = hub.counters;
  std::string out;
  // Appends one metric that has a single sample and no labels. With "tunnels_active", "gauge",
  // "Registered tunnels." and 3 it writes "# HELP tulvex_tunnels_active Registered tunnels.", "#
  // TYPE tulvex_tunnels_active gauge" and "tulvex_tunnels_active 3", each ended by a newline. The
  // help text goes in unescaped, so it must hold no line break or backslash. Values are unsigned
  // whole numbers, gauges included.
  auto line = [&](std::string_view name, std::string_view type, std::string_view help, std::uint64_t v) {
    out += "# HELP tulvex_" + std::string(name) + " " + std::string(help) + "\n# TYPE tulvex_" + std::string(name) +
           " " + std::string(type) + "\ntulvex_" + std::string(name) + " " + std::to_string(v) + "\n";
  };
  // Asked of the hub at scrape time, while most figures below are read from its counters.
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
  // With tcp ports off these names are left out altogether, rather than reported as 0.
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
  line("upload_bytes_held", "gauge",
       "Public request body bytes read and waiting for a tunnel's window (within --max-buffered with the answers).",
       c.held_upload_bytes);
  line("read_buffer_bytes_kept", "gauge",
       "Tunnels' large read buffers kept for their next message (16 MiB at most, all tunnels together).",
       c.kept_read_bytes);
  line("stream_sessions_ended_total", "counter",
       "Streams tunnels ended because their stream session ended (a goodbye either way, a fatal error).",
       c.stream_sessions_ended);
  line("tunnel_pauses_total", "counter", "Times a tunnel was not read because its held answers were at their bound.",
       c.tunnel_pauses);
  // The pointer is null when the node runs without a cluster; the whole block is then absent from
  // the output.
  if (const auto* k = hub.cluster) {
    const auto& cc = k->counters;
    line("requests_forwarded_total", "counter", "Public requests sent on to the node holding their tunnel.",
         cc.forwarded);
    line("forward_failures_total", "counter", "Forwarded requests answered 502: the owning node was unreachable.",
         cc.forward_failures);
    // pass_on raises this once it has a passage to the owner and lowers it in a destructor, so
    // each way out of that coroutine, early returns included, brings it back down.
    line("passed_on_open", "gauge", "Requests passed on to the node holding their tunnel as they come, open now.",
         cc.passed_open);
    // Passing adds body pieces and, after a 101, the raw bytes here; the heads it writes are not
    // counted.
    line("passed_on_bytes_in_total", "counter",
         "Bytes passed on from public clients to the nodes holding their tunnels.", cc.passed_bytes_in);
    line("passed_on_bytes_out_total", "counter", "Bytes passed back from the nodes holding tunnels to public clients.",
         cc.passed_bytes_out);
    line("requests_from_peers_total", "counter", "Requests forwarded here by other nodes.", cc.from_peers);
    line("peer_requests_refused_total", "counter", "Internal requests without the cluster secret.", cc.peers_refused);
    line("cluster_lookups_total", "counter", "Tunnel owner lookups in Redis that a request waited for.", cc.lookups);
    line("cluster_refreshes_total", "counter", "Cached tunnel owners looked up again in the background.", cc.refreshes);
    line("redis_commands_total", "counter", "Commands sent to Redis.", k->redis.commands_sent);
    line("claims_lost_total", "counter", "Tunnels ended because another node held their name.", cc.claims_lost);
    line("cluster_registry_up", "gauge", "1 while the Redis connection is up.", k->redis.connected() ? 1 : 0);
  }
  // Written by hand because this metric has five labelled samples under one HELP and TYPE pair,
  // and the helper above would repeat that pair for each sample.
  out += "# HELP tulvex_responses_total Public responses by status class.\n# TYPE tulvex_responses_total counter\n";
  // The index is the status class itself, so the array must reach element 5, and element 0 is not
  // printed. With responses[2] at 7 the line is tulvex_responses_total{class="2xx"} 7.
  for (int k = 1; k <= 5; ++k) {
    out += "tulvex_responses_total{class=\"" + std::to_string(k) + "xx\"} " + std::to_string(c.responses[k]) + "\n";
  }
  return out;
}

}  // namespace

void start_metrics_session(Hub& hub, tcp::socket socket) {
  // The socket moves into the closure and the coroutine uses it from there, so the closure must
  // stay alive until the coroutine has finished. The hub is held by reference and must outlive the
  // session.
  auto run = [&hub, s = std::move(socket)]() mutable -> awaitable<void> {
    Watch watch(hub, s);
    // Set once and not renewed below, so reading the request and writing the answer share these
    // ten seconds.
    watch.expire_after(std::chrono::seconds(10));
    watch.reading_head = true;
    beast::flat_buffer buffer;
    http::request<http::empty_body> req;
    auto [ec, n] = co_await http::async_read(s, buffer, req, use_tuple);
    // Any read error ends the session without an HTTP answer. That covers a peer that closes
    // before sending anything and a request that carries a body, which empty_body rejects.
    if (ec) co_return;
    http::response<http::string_body> res;
    res.version(11);
    res.keep_alive(false);
    // The whole target is compared, so "/metrics?x=1" gets the 404. A new response starts with
    // status 200, which is why only the last branch sets one.
    if (req.target() == "/metrics") {
      res.set(http::field::content_type, "text/plain; version=0.0.4");
      res.body() = metrics_text(hub);
    } else if (req.target() == "/healthz") {
      res.set(http::field::content_type, "text/plain");
      // Consults nothing in the hub: the answer shows only that the loop still runs sessions.
      res.body() = "ok\n";
    } else {
      res.result(http::status::not_found);
      res.body() = "Not found\n";
    }
    // Sets Content-Length from the body, so it has to follow the branches that fill it: "ok\n"
    // gives 3.
    res.prepare_payload();
    co_await http::async_write(s, res, use_tuple);
    // The peer may already be gone; taking the error code keeps shutdown from throwing out of the
    // coroutine.
    boost::system::error_code ignored;
    s.shutdown(tcp::socket::shutdown_send, ignored);
  };
  spawn_session(hub, "metrics", std::move(run));
}

}  // namespace tulvex::server
