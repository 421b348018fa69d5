// A client's tunnel before it is registered: the TLS and WebSocket handshakes, CreateTunnel checked and
// answered with the tunnel's name and address, or refused.
#include "server/sessions/tunnel_session.hpp"

#include "common/use_tuple.hpp"
#include "server/cluster/cluster.hpp"
#include "server/rules/error.hpp"
#include "wire/time.hpp"

#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <limits>

namespace tulvex::server {

namespace {

/// The largest answer head on a stream (as HTTP/2 counts it); a larger one resets its stream.
constexpr std::size_t kAnswerHeadBytes = 256u << 10;
/// The largest message before registration: a CreateTunnel is far smaller.
constexpr std::size_t kRegistrationMax = 64u << 10;

}  // namespace

template <class Next>
awaitable<bool> TunnelSession<Next>::accept_client() {
  watch_.expire_after(std::chrono::duration_cast<Clock::duration>(hub_.options.register_timeout));
  watch_.reading_head = true;  // a drain closes it at once
  if constexpr (!std::is_same_v<Next, tcp::socket>) {
    auto [ec] = co_await ws_.next_layer().async_handshake(asio::ssl::stream_base::server, use_tuple);
    if (ec) co_return false;
  }
  // Closing handshakes (also the one after a protocol error) are bounded; idle time is the sweep's.
  ws_.set_option(websocket::stream_base::timeout{std::chrono::seconds(5), websocket::stream_base::none(), false});
  // Until a tunnel is registered only a registration is expected: no room for more.
  ws_.read_message_max(kRegistrationMax);
  ws_.auto_fragment(false);
  ws_.text(true);
  ws_.control_callback([this](websocket::frame_type, beast::string_view) { heard(); });
  if (hub_.options.streams) {
    // Says that this server speaks the streams extension; a client then may offer it in CreateTunnel.
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(wire::kStreamsHeader, std::to_string(wire::kStreamsVersion)); }));
  }
  auto [ec] = co_await ws_.async_accept(use_tuple);
  co_return !ec;
}

template <class Next>
awaitable<bool> TunnelSession<Next>::register_tunnel() {
  auto [ec, n] = co_await ws_.async_read(buffer_, use_tuple);
  if (ec) co_return false;
  const std::string_view text(static_cast<const char*>(buffer_.data().data()), buffer_.size());
  auto message = ws_.got_text() ? wire::read_client_message(text)
                                : boost::system::result<wire::ClientMessage>{wire::errc::expected_string};
  buffer_.consume(buffer_.size());
  buffer_.shrink_to_fit();
  const auto* create = message ? std::get_if<wire::CreateTunnel>(&*message) : nullptr;
  if (!create) co_return refuse(fail(errc::expected_create, "The first message must be CreateTunnel"));
  auto decided = decide(*create);
  if (!decided) co_return refuse(decided.error());
  if (kept_port_ && create->tunnel_type != wire::TunnelType::Tcp)
    hub_.tcp_ports.give_back(std::exchange(kept_port_, 0));  // resumed as another kind of tunnel
  std::string secret = new_secret();
  resume_hash = hash_resume_secret(create->auth_token, secret);
  if (hub_.cluster) {  // claimed cluster-wide before the answer: two nodes never hand out one name
    auto claimed = co_await hub_.cluster->claim(*decided, create->auth_token, resume_hash, create->resume_secret);
    if (!claimed) co_return refuse(claimed.error());
  }

  if (create->tunnel_type == wire::TunnelType::Tcp) {
    is_tcp = true;
    local_port = create->local_port;
    // A resumed tunnel gets the port kept for it; a new one the port its token and name had last.
    auto opened = open_tcp_port(hub_, *this, create->auth_token + '\n' + *decided, std::exchange(kept_port_, 0));
    if (!opened) co_return refuse(opened.error());
    tcp_port_ = std::move(*opened);
  }
  id = new_id();
  subdomain = std::move(*decided);
  token = create->auth_token;
  heard();
  hub_.add(*this);
  registered_ = true;
  ++hub_.counters.tunnels_opened;
  const auto offer = static_cast<std::uint32_t>(
      std::min<std::size_t>(hub_.options.max_concurrent_per_tunnel, std::numeric_limits<std::uint32_t>::max()));
  wire::TunnelConfig config{
      id, create->tunnel_type, create->local_port, subdomain, create->auth_token, wire::utc_now(), offer};
  config.public_url = tcp_port_ ? public_tcp_url(hub_.options, port_of(*tcp_port_))
                                : public_http_url(hub_.options, hub_.public_ports, subdomain,
                                                  create->tunnel_type == wire::TunnelType::Https);
  config.resume_secret = std::move(secret);
  if (hub_.options.streams && create->streams == wire::kStreamsVersion) {
    // Accepted: from here on, binary messages carry the tunnel's streams.
    config.streams = wire::kStreamsVersion;
    config.max_open_streams = static_cast<std::uint32_t>(hub_.options.max_open_streams);
    wire::StreamLimits limits;
    limits.max_open_streams = static_cast<std::uint32_t>(hub_.options.max_open_streams);
    limits.max_head_bytes = kAnswerHeadBytes;
    streams_ = std::make_unique<TunnelStreams>(
        limits, hub_.options.max_open_streams, *this,
        HeldStreamBytes{hub_.counters.held_answer_bytes, hub_.counters.held_upload_bytes});
  }
  std::string answer;
  wire::write_message(wire::ServerMessage{wire::TunnelCreated{std::move(config)}}, answer);
  send(std::move(answer));
  hub_.event("tunnel opened " + subdomain + " " + wire::to_string(id) + " from " + peer_ +
             (tcp_port_ ? " on tcp port " + std::to_string(port_of(*tcp_port_)) : ""));
  co_return true;
}

template <class Next>
Result<std::string> TunnelSession<Next>::decide(const wire::CreateTunnel& c) {
  if (hub_.draining) return fail(errc::shutting_down, "Server is shutting down");
  if (hub_.tokens && !hub_.tokens->contains(c.auth_token)) return fail(errc::invalid_token, "Invalid auth token");
  if (c.tunnel_type == wire::TunnelType::Tcp) {
    if (!hub_.tcp_ports.enabled()) return fail(errc::tcp_unsupported, "TCP tunnels are not supported by this server");
    if (hub_.cluster) return fail(errc::tcp_unsupported, "TCP tunnels are not served by a cluster of servers");
    if (c.streams != wire::kStreamsVersion)
      return fail(errc::tcp_needs_streams, "TCP tunnels need a client that supports streams");
  }
  // A client that presents the resume secret of the name's stale tunnel, with the token that registered
  // it, replaces it: that tunnel's slot under the token (and its tcp port) is about to be freed.
  Tunnel* stale = nullptr;
  const Hub::Reservation* kept = nullptr;
  Result<std::string> name = std::string();
  if (c.subdomain && !c.subdomain->empty()) {
    name = check_subdomain(*c.subdomain);
    if (name && c.resume_secret) {
      if (Tunnel* held = hub_.find(*name)) {
        if (held != this && resume_secret_matches(held->resume_hash, c.auth_token, *c.resume_secret)) stale = held;
      } else if (const auto* r = hub_.reserved(*name)) {
        if (resume_secret_matches(r->hash, c.auth_token, *c.resume_secret)) kept = r;
      }
    }
  }
  if (hub_.options.max_tunnels_per_token && !stale &&
      hub_.tunnels_of(c.auth_token) >= hub_.options.max_tunnels_per_token) {
    return fail(errc::too_many_tunnels, "Too many tunnels for this token");
  }
  if (c.tunnel_type == wire::TunnelType::Tcp && !(stale && stale->tcp_port) && !(kept && kept->tcp_port) &&
      hub_.tcp_ports_of(c.auth_token) >= hub_.options.max_tcp_ports_per_token) {
    return fail(errc::too_many_tcp_ports, "Too many TCP ports for this token (at most " +
                                              std::to_string(hub_.options.max_tcp_ports_per_token) + ")");
  }
  if (!c.subdomain || c.subdomain->empty()) return hub_.random_subdomain();
  if (!name) return name;
  if (stale) {
    stale->end("replaced by a resumed connection", false);
  } else if (kept) {
    kept_port_ = hub_.unreserve(*name);
  } else if (hub_.taken(*name)) {
    return fail(errc::subdomain_in_use, "Subdomain " + *name + " is already in use");
  }
  return name;
}

template <class Next>
bool TunnelSession<Next>::refuse(const Failure& why) {
  ++hub_.counters.registrations_refused;
  std::string text;
  wire::write_message(wire::ServerMessage{wire::Error{why.text}}, text);
  send(std::move(text));
  close_after_queue();
  return false;
}

template <class Next>
awaitable<void> TunnelSession<Next>::drain_reads() {
  for (;;) {
    auto [ec, n] = co_await ws_.async_read(buffer_, use_tuple);
    buffer_.consume(buffer_.size());
    if (ec) co_return;
  }
}

template awaitable<bool> TunnelSession<tcp::socket>::accept_client();
template awaitable<bool> TunnelSession<tcp::socket>::register_tunnel();
template Result<std::string> TunnelSession<tcp::socket>::decide(const wire::CreateTunnel&);
template bool TunnelSession<tcp::socket>::refuse(const Failure&);
template awaitable<void> TunnelSession<tcp::socket>::drain_reads();
template awaitable<bool> TunnelSession<asio::ssl::stream<tcp::socket>>::accept_client();
template awaitable<bool> TunnelSession<asio::ssl::stream<tcp::socket>>::register_tunnel();
template Result<std::string> TunnelSession<asio::ssl::stream<tcp::socket>>::decide(const wire::CreateTunnel&);
template bool TunnelSession<asio::ssl::stream<tcp::socket>>::refuse(const Failure&);
template awaitable<void> TunnelSession<asio::ssl::stream<tcp::socket>>::drain_reads();

}  // namespace tulvex::server
