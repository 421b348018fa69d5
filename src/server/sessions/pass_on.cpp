// Passing a public request on to the node that holds its tunnel, as it comes (see pass_on.hpp).
#include "server/sessions/pass_on.hpp"

#include "common/use_tuple.hpp"
#include "server/cluster/cluster.hpp"
#include "server/rules/public_http.hpp"
#include "server/rules/rules.hpp"
#include "server/rules/visitor_text.hpp"
#include "server/sessions/passing.hpp"

#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>

namespace tulvex::server {

namespace {

using namespace passing;

/// Methods that may be sent twice: a kept connection to the owner that turns out closed is retried once.
bool is_safe(http::verb v) { return v == http::verb::get || v == http::verb::head || v == http::verb::options; }

/// The head that the owner gets for the request whose head `parser` has read, an upgrade kept.
http::request<http::buffer_body> head_for_owner(const RequestParser<GrowingBody>& parser, bool upgrade,
                                                const Origin& origin, const std::string& secret) {
  std::optional<std::uint64_t> length;
  if (const auto announced = parser.content_length()) length = *announced;
  http::request<http::buffer_body> out;
  cluster::owner_head(parser.get(), length, parser.chunked(), origin, secret, out.base());
  if (upgrade) {
    out.set(http::field::upgrade, parser.get()[http::field::upgrade]);
    out.set(http::field::connection, "upgrade");
  }
  return out;
}

/// What the access log says of a request.
struct Logged {
  const std::string& host;
  const std::string& method;
  const std::string& target;
  Clock::time_point started;
};

/// Answers the public client with a failure of this node's own, and ends its connection (false).
template <class Stream>
awaitable<bool> answer_failure(Hub& hub, Stream& stream, unsigned status, const std::string& text, Logged logged) {
  auto res = error_response(status, text);
  res.keep_alive(false);
  co_await http::async_write(stream, res, use_tuple);
  hub.access(logged.host, logged.method, logged.target, status, res.body().size(), logged.started);
  co_return false;
}

awaitable<bool> answer_continue(auto& stream, const http::request_header<>& head) {
  if (!waits_for_continue(head)) co_return true;
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(kContinueAnswer), use_tuple);
  co_return !ec;
}

}  // namespace

bool passes_on(const Hub& hub, const http::request_header<>& head, bool from_peer) {
  if (!hub.cluster || from_peer || hub.draining) return false;
  if (head.count(http::field::host) != 1 || head.method() == http::verb::connect) return false;
  if (!head.target().starts_with("/")) return false;  // an absolute target is checked on the whole path
  if (const auto e = head[http::field::expect]; !e.empty() && !iequals(e, "100-continue")) return false;
  // A request that carries the secret to a public port is refused on the whole path, never passed on.
  if (head.find(kClusterSecretHeader) != head.end()) return false;
  const auto sub = subdomain_of_host(head[http::field::host], hub.options.domain);
  return !sub.empty() && hub.find(sub) == nullptr;
}

template <class Stream>
awaitable<std::optional<bool>> pass_on(Hub& hub, Stream& stream, tcp::socket& socket, beast::flat_buffer& buffer,
                                       RequestParser<GrowingBody>& parser, const std::string& peer, bool tls,
                                       Watch& watch, Clock::time_point started) {
  const auto& head = parser.get();
  const std::string host(head[http::field::host]), method(head.method_string()), target(head.target());
  const bool upgrade = asks_upgrade(head) && parser.is_done();
  const bool head_request = head.method() == http::verb::head;
  const bool public_keep = head.keep_alive();
  // A kept connection to the owner may have been closed meanwhile: only a request that may be sent twice
  // takes one, and is sent once more on a fresh connection if the kept one fails before any answer.
  const bool bodiless = parser.is_done();
  const bool reuse = bodiless && !upgrade && is_safe(head.method());
  auto way = co_await hub.cluster->passage_to(subdomain_of_host(host, hub.options.domain), host, reuse);
  if (std::holds_alternative<Outcome>(way)) co_return std::nullopt;
  Passage p = std::move(std::get<Passage>(way));
  auto& counters = hub.cluster->counters;
  ++counters.passed_open;
  struct Open {
    std::uint64_t& n;
    ~Open() { --n; }
  } open{counters.passed_open};

  if (!co_await answer_continue(stream, head)) {
    hub.cluster->passage_done(p, false, false, false);
    co_return false;
  }
  auto out = head_for_owner(parser, upgrade, {peer, tls ? "https" : "http", host}, hub.cluster->secret());
  RequestParser<http::buffer_body> body(std::move(static_cast<http::request_parser<GrowingBody>&>(parser)));
  body.body_limit(boost::none);

  auto fail = [&](unsigned status, const std::string& text) {
    return answer_failure(hub, stream, status, text, {host, method, target, started});
  };
  std::optional<http::response_parser<http::buffer_body>> rp;
  for (int attempt = 0;; ++attempt) {
    bool stale = false;
    {
      Passing<Stream> passing(hub, stream, socket, buffer, watch, p);
      const bool sent = co_await passing.send_request(body, out);
      const bool answered = sent && co_await passing.read_answer_head(rp, head_request);
      // The node remembered here no longer holds the tunnel: a request without a body is sent once more
      // to the node that Redis names now.
      stale = answered && bodiless && attempt == 0 && rp->get().find(kClusterMissHeader) != rp->get().end();
      if (answered && !stale) {
        const unsigned status = rp->get().result_int();
        if (status == 101 && upgrade) {
          hub.access(host, method, target, 101, 0, started);
          co_await passing.pass_upgraded(*rp);
          hub.cluster->passage_done(p, false, false, false);
          co_return false;
        }
        Ended ended;
        co_await passing.pass_answer(*rp, public_keep, ended);
        hub.cluster->passage_done(p, ended.owner_goes_on, ended.owner_failed, ended.stale);
        hub.access(host, method, target, status, passing.bytes_out(), started);
        co_return ended.public_goes_on;
      }
      if (!answered && passing.public_left()) {
        hub.cluster->passage_done(p, false, false, false);
        co_return false;
      }
      if (!answered && (!p.reused || attempt > 0 || passing.owner_answered())) {
        // The owner failed before its answer.
        hub.cluster->passage_done(p, false, true, false);
        co_return co_await fail(502, visitor_text::kTunnelUnavailable);
      }
    }
    // Once more: on a fresh connection after a kept one that the owner had closed meanwhile, or to the
    // tunnel's new node.
    hub.cluster->passage_done(p, false, false, stale);
    auto again = co_await hub.cluster->passage_to(p.sub, host, false);
    if (auto* o = std::get_if<Outcome>(&again)) co_return co_await fail(o->status, o->text);
    p = std::move(std::get<Passage>(again));
  }
}

template awaitable<std::optional<bool>> pass_on(Hub&, tcp::socket&, tcp::socket&, beast::flat_buffer&,
                                                RequestParser<GrowingBody>&, const std::string&, bool, Watch&,
                                                Clock::time_point);
template awaitable<std::optional<bool>> pass_on(Hub&, asio::ssl::stream<tcp::socket>&, tcp::socket&,
                                                beast::flat_buffer&, RequestParser<GrowingBody>&, const std::string&,
                                                bool, Watch&, Clock::time_point);

}  // namespace tulvex::server
