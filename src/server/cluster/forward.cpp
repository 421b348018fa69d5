// Forwarding a public request to the node that holds its tunnel: the owner is looked up (cached), the
// request goes over a pooled keep-alive HTTP/1.1 connection to the owner's internal listener with the
// forwarding headers and the secret, and the owner's answer comes back as it was.
#include "server/cluster/cluster.hpp"

#include "common/use_tuple.hpp"
#include "server/rules/rules.hpp"
#include "server/rules/visitor_text.hpp"

#include <boost/asio/connect.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <charconv>

namespace tulvex::server::cluster {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;

/// Idle connections kept per node, and how long one may stay idle (the owner closes its side after its
/// head time-out, 30 s unless set otherwise).
constexpr std::size_t kIdlePerNode = 32;
constexpr auto kIdleLife = std::chrono::seconds(10);
/// Connecting to a node may take this long; a node that could not be reached is not tried again for a
/// second (its requests get 502 at once).
constexpr auto kConnectTimeout = std::chrono::seconds(2);
constexpr auto kDownFor = std::chrono::seconds(1);

Outcome unavailable() { return {false, {}, 502, visitor_text::kTunnelUnavailable}; }

/// The request as the owner gets it, its whole body with it.
PublicRequest outgoing(PublicRequest& req, const std::string& peer, bool tls, const std::string& host,
                       const std::string& secret) {
  PublicRequest out;
  std::optional<std::uint64_t> length;
  if (req.find(http::field::content_length) != req.end()) length = req.body().size();
  owner_head(req, length, req.chunked(), {peer, tls ? "https" : "http", host}, secret, out.base());
  out.body() = std::move(req.body());
  out.keep_alive(true);
  return out;
}

/// The owner's answer as this node's, its marker of a miss left out.
Outcome answer_of(http::response<GrowingBody>& res) {
  Outcome o;
  o.answered = true;
  o.response.status = static_cast<std::uint16_t>(res.result_int());
  for (const auto& f : res) {
    if (iequals(f.name_string(), kClusterMissHeader)) continue;
    o.response.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  }
  o.response.body = std::move(res.body());
  return o;
}

}  // namespace

void owner_head(const http::request_header<>& req, std::optional<std::uint64_t> length, bool chunked,
                const Origin& origin, const std::string& secret, http::request_header<>& out) {
  out.method_string(req.method_string());
  out.target(req.target());
  out.version(11);
  const std::vector<std::string> named = connection_named(req);
  // The owner must see what it would have seen from the public client itself: the headers in their
  // order, one Content-Length where the client put it, a chunked body still chunked.
  bool length_written = false;
  for (const auto& f : req) {
    const std::string name = lower(f.name_string());
    if (name == "content-length") {
      if (length && !length_written) out.insert(f.name_string(), std::to_string(*length));
      length_written = true;
      continue;
    }
    if (stays_behind(name, named)) continue;
    out.insert(f.name_string(), f.value());
  }
  if (!length && chunked) out.set(http::field::transfer_encoding, "chunked");
  out.set("x-forwarded-for", origin.peer);
  out.set("x-forwarded-proto", origin.proto);
  out.set("x-forwarded-host", origin.host);
  out.set(kClusterSecretHeader, secret);
}

asio::awaitable<Cluster::ConnectionPtr> Cluster::connect(const std::string& node) {
  const auto colon = node.rfind(':');
  std::string host = node.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::string port = colon == std::string::npos ? "" : node.substr(colon + 1);
  auto c = std::make_unique<Connection>(hub_.io);
  Watch watch(hub_, c->socket);
  watch.expire_after(kConnectTimeout);
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(host, ec);
  if (!ec) {
    unsigned p = 0;
    std::from_chars(port.data(), port.data() + port.size(), p);
    std::tie(ec) = co_await c->socket.async_connect(tcp::endpoint(address, static_cast<std::uint16_t>(p)), use_tuple);
  } else {
    tcp::resolver resolver(hub_.io);
    auto [rec, results] = co_await resolver.async_resolve(host, port, use_tuple);
    ec = rec;
    if (!ec) std::tie(ec, std::ignore) = co_await asio::async_connect(c->socket, results, use_tuple);
  }
  if (ec || !c->socket.is_open()) co_return nullptr;
  c->socket.set_option(tcp::no_delay(true), ec);
  co_return c;
}

void Cluster::put_back(const std::string& node, ConnectionPtr c) {
  auto& idle = idle_[node];
  if (idle.size() >= kIdlePerNode || hub_.draining) return;
  c->idle_since = Clock::now();
  idle.push_back(std::move(c));
}

asio::awaitable<Cluster::ConnectionPtr> Cluster::connection_to(const std::string& node, bool reuse, bool& reused) {
  ConnectionPtr c;
  if (auto it = idle_.find(node); reuse && it != idle_.end()) {
    auto& idle = it->second;
    while (!c && !idle.empty()) {
      c = std::move(idle.back());
      idle.pop_back();
      if (Clock::now() - c->idle_since > kIdleLife) c.reset();
    }
    reused = c != nullptr;
  }
  if (c) co_return c;
  if (auto d = down_.find(node); d != down_.end()) {
    if (d->second > Clock::now()) co_return nullptr;
    down_.erase(d);
  }
  c = co_await connect(node);
  if (!c) {
    down_[node] = Clock::now() + kDownFor;
    idle_.erase(node);
  }
  co_return c;
}

asio::awaitable<Outcome> Cluster::forward(PublicRequest& req, const std::string& peer, bool tls,
                                          const std::string& host, const std::string& sub) {
  const auto known = owners_.find(sub);
  const bool cached = known != owners_.end() && known->second.until > Clock::now();
  bool looked_again = false;
  auto owner = co_await lookup(sub);
  if (!owner) co_return Outcome{false, {}, 503, visitor_text::kRegistryUnreachable};
  if (owner->empty() || *owner == node_) co_return Outcome{false, {}, 404, visitor_text::no_tunnel_at(host)};
  std::string node = *owner;
  ++counters.forwarded;
  const bool head = req.method() == http::verb::head;
  PublicRequest out = outgoing(req, peer, tls, host, secret_);
  const auto exchange_time =
      std::chrono::duration_cast<Clock::duration>(hub_.options.request_timeout + hub_.options.head_timeout);

  for (int attempt = 0;; ++attempt) {
    bool reused = false;
    ConnectionPtr c = co_await connection_to(node, true, reused);
    if (!c) {
      forget(sub);
      ++counters.forward_failures;
      co_return unavailable();
    }
    http::response_parser<GrowingBody> parser;
    parser.header_limit(16u << 20);
    parser.body_limit(hub_.options.max_body + (1u << 20));
    if (head) parser.skip(true);
    boost::system::error_code ec;
    {
      Watch watch(hub_, c->socket);
      watch.expire_after(exchange_time);
      std::tie(ec, std::ignore) = co_await http::async_write(c->socket, out, use_tuple);
      if (!ec) std::tie(ec, std::ignore) = co_await http::async_read(c->socket, c->buffer, parser, use_tuple);
    }
    if (ec) {
      // A kept connection that the owner had closed meanwhile fails before any answer: once more on a
      // fresh one. Anything else means the owner is gone.
      if (reused && attempt == 0 && !parser.got_some()) continue;
      forget(sub);
      ++counters.forward_failures;
      co_return unavailable();
    }

    auto& res = parser.get();
    const bool missed = res.find(kClusterMissHeader) != res.end();
    if (res.keep_alive()) put_back(node, std::move(c));
    if (missed) {
      // The owner remembered here no longer holds the tunnel; once, ask Redis where it went.
      forget(sub);
      if (cached && !looked_again) {
        looked_again = true;
        auto again = co_await lookup(sub);
        if (again && !again->empty() && *again != node_ && *again != node) {
          node = *again;
          attempt = -1;
          continue;
        }
      }
    }
    co_return answer_of(res);
  }
}

asio::awaitable<std::variant<Cluster::Passage, Outcome>> Cluster::passage_to(const std::string& sub,
                                                                             const std::string& host, bool reuse) {
  auto owner = co_await lookup(sub);
  if (!owner) co_return Outcome{false, {}, 503, visitor_text::kRegistryUnreachable};
  if (owner->empty() || *owner == node_) co_return Outcome{false, {}, 404, visitor_text::no_tunnel_at(host)};
  Passage p{sub, *owner, nullptr, false};
  p.connection = co_await connection_to(p.node, reuse, p.reused);
  if (!p.connection) {
    forget(sub);
    ++counters.forward_failures;
    co_return unavailable();
  }
  ++counters.forwarded;
  co_return p;
}

void Cluster::passage_done(Passage& p, bool reusable, bool failed, bool stale) {
  if (failed) ++counters.forward_failures;
  if (failed || stale) forget(p.sub);
  if (reusable && p.connection) put_back(p.node, std::move(p.connection));
  p.connection.reset();
}

}  // namespace tulvex::server::cluster
