// One client's tunnel: the WebSocket handshake, registration by CreateTunnel, then the answers matched to
// waiting public requests by request_id, liveness and the end of the tunnel.
#include "server/error.hpp"

#include "common/read_message.hpp"
#include "common/spawn_task.hpp"
#include "common/use_tuple.hpp"
#include "server/cluster/cluster.hpp"
#include "server/sessions.hpp"
#include "server/tcp_tunnel.hpp"
#include "server/tunnel_streams.hpp"
#include "wire/protocol.hpp"
#include "wire/time.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <deque>
#include <limits>
#include <memory>
#include <new>

namespace tulvex::server {

namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::awaitable;

/// Answer header pairs kept per message; the rest are checked and dropped.
constexpr std::size_t kAnswerHeaderCap = 1000;
/// The largest answer head on a stream (as HTTP/2 counts it); a larger one resets its stream.
constexpr std::size_t kAnswerHeadBytes = 256u << 10;
/// A read buffer grown past this by a large message is given back afterwards; below it, it is kept, since
/// fresh pages cost more than the copy that fills them.
constexpr std::size_t kKeptBuffer = 256u << 10;
/// The most a single read of a message asks for at once.
constexpr std::size_t kLargestRead = 1u << 20;
/// The largest message before registration: a CreateTunnel is far smaller.
constexpr std::size_t kRegistrationMax = 64u << 10;
/// After a close frame of ours, the peer has this long to end the connection.
constexpr auto kCloseWait = std::chrono::seconds(5);
/// Stream output gathered into one binary message, at most (one frame more).
constexpr std::size_t kStreamMessage = 256u << 10;

template <class Next>
class TunnelSession final : public Tunnel, public std::enable_shared_from_this<TunnelSession<Next>> {
 public:
  template <class... Args>
  TunnelSession(Hub& hub, std::string peer, Args&&... args)
      : hub_(hub), ws_(std::forward<Args>(args)...), watch_(hub, beast::get_lowest_layer(ws_)), peer_(std::move(peer)) {
    ++hub_.counters.tunnel_connections;
  }
  ~TunnelSession() override { --hub_.counters.tunnel_connections; }

  awaitable<void> run() {
    auto self = this->shared_from_this();
    watch_.expire_after(std::chrono::duration_cast<Clock::duration>(hub_.options.register_timeout));
    watch_.reading_head = true;  // a drain closes it at once
    if constexpr (!std::is_same_v<Next, tcp::socket>) {
      auto [ec] = co_await ws_.next_layer().async_handshake(asio::ssl::stream_base::server, use_tuple);
      if (ec) co_return;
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
    if (auto [ec] = co_await ws_.async_accept(use_tuple); ec) co_return;

    if (!co_await register_tunnel()) {
      co_await drain_reads();
      co_return;
    }
    watch_.clear();
    watch_.reading_head = false;
    ws_.read_message_max(message_max());
    std::string reason = "connection lost";
    bool keep_name = true;
    try {
      for (;;) {
        co_await wait_for_share();
        // The buffer grows as the message's bytes arrive, never to what a frame header announces.
        auto ec = co_await read_message_growing(ws_, buffer_, kLargestRead, [this] { heard(); });
        if (ec) {
          if (ec == websocket::error::closed) {
            reason = "client closed";
            keep_name = false;
          } else if (ec == asio::error::eof) {
            // The client's side ended without a close frame: its process ended or dropped the
            // connection on purpose, and a secret would have ended with it.
            reason = "client disconnected";
            keep_name = false;
          } else if (ec == websocket::error::message_too_big) {
            reason = "a message over the size limit";
          } else {
            reason = "connection lost: " + ec.message();
          }
          break;
        }
        if (ws_.got_text()) {
          handle({static_cast<const char*>(buffer_.data().data()), buffer_.size()});
        } else if (streams_) {
          if (!streams_->receive({static_cast<const char*>(buffer_.data().data()), buffer_.size()})) {
            // A client that breaks the framing loses its tunnel; no other tunnel notices.
            framing_broken_ = true;
            abort();
            break;
          }
          if (!streams_->ended().empty() && !streams_->broken()) {
            // A session that takes no more streams would leave the tunnel answering 502 while it looks
            // active: the tunnel ends, and its client registers again.
            reason = session_end_reason();
            abort();
            break;
          }
          start_writer();
        } else {
          ++hub_.counters.answers_dropped;
        }
        buffer_.consume(buffer_.size());
        if (buffer_.capacity() > kKeptBuffer) buffer_.shrink_to_fit();
      }
    } catch (const std::bad_alloc&) {
      // Out of memory for this tunnel's message: this tunnel ends, every other one goes on.
      reason = "out of memory for its message";
      abort();
    } catch (const std::exception& x) {
      reason = std::string("failed: ") + x.what();
      abort();
    }
    buffer_ = beast::flat_buffer();
    if (framing_broken_) {
      ++hub_.counters.stream_framing_errors;
      reason = "it broke the streams framing";
    } else if (session_ended_) {
      reason = session_end_reason();
    }
    end_tunnel(reason, keep_name);
  }

  bool send(std::string text) override {
    if (closing_) return false;
    // A client that stops reading must not make the queue grow without bound: past one largest message
    // waiting, further requests are refused (503) until it drains.
    if (!queue_.empty() && queued_bytes_ + text.size() > message_max()) return false;
    queued_bytes_ += text.size();
    queue_.push_back(std::move(text));
    if (hub_.options.delay_outgoing.count() > 0) due_.push_back(Clock::now() + hub_.options.delay_outgoing);
    start_writer();
    return true;
  }

  std::size_t message_max() const { return 4 * hub_.options.max_body + (1u << 20); }

  void ping() override {
    if (pinging_ || closing_) return;
    pinging_ = true;
    spawn_task(
        hub_.io,
        [self = this->shared_from_this()]() -> awaitable<void> {
          co_await self->ws_.async_ping({}, use_tuple);
          self->pinging_ = false;
        },
        "ping");
  }

  void abort() override {
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws_).close(ignored);
  }

  void shut_down() override {
    if (closing_) return;
    std::string text;
    wire::write_message(wire::ServerMessage{wire::TunnelClosed{id}}, text);
    send(std::move(text));
    end_tunnel("server shutting down", false);
    // 1012, service restart: the client may register again once the server is back.
    close_code_ = websocket::close_code::service_restart;
    close_after_queue();
  }

  void end(std::string_view reason, bool keep_name) override {
    end_tunnel(reason, keep_name);
    abort();
  }

 private:
  void heard() {
    last_heard = Clock::now();
    pings = 0;
  }

  /// While this tunnel's answers still held for public clients are over its share, its client is not
  /// read: what it sends waits in its own buffers and the network's, not in ours.
  awaitable<void> wait_for_share() {
    if (!hub_.over_share(*this)) co_return;
    if (!paused_logged_) {
      paused_logged_ = true;
      hub_.event("tunnel " + subdomain + " " + wire::to_string(id) +
                 " not read for a while: its answers held for public clients are at their bound");
    }
    ++hub_.counters.tunnel_pauses;
    paused = true;
    asio::steady_timer timer(hub_.io);
    hub_.paused_readers.insert(&timer);
    struct Unlist {
      Hub& hub;
      asio::steady_timer* timer;
      ~Unlist() { hub.paused_readers.erase(timer); }
    } unlist{hub_, &timer};
    // Woken when answers go; the period also notices the end of the tunnel.
    while (hub_.over_share(*this) && !closing_ && beast::get_lowest_layer(ws_).is_open()) {
      timer.expires_after(std::chrono::milliseconds(250));
      co_await timer.async_wait(use_tuple);
    }
    paused = false;
    heard();
  }

  /// Reads CreateTunnel and answers it; false when the tunnel was refused (an Error is on its way).
  awaitable<bool> register_tunnel() {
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
    std::string secret = hub_.new_secret();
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
    id = hub_.new_id();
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
      streams_owned_ = std::make_unique<TunnelStreams>(
          limits, hub_.options.max_open_streams, [this] { start_writer(); },
          HeldStreamBytes{hub_.counters.held_answer_bytes, hub_.counters.held_upload_bytes});
      streams = streams_owned_.get();
      streams_ = streams;
    }
    std::string answer;
    wire::write_message(wire::ServerMessage{wire::TunnelCreated{std::move(config)}}, answer);
    send(std::move(answer));
    hub_.event("tunnel opened " + subdomain + " " + wire::to_string(id) + " from " + peer_ +
               (tcp_port_ ? " on tcp port " + std::to_string(port_of(*tcp_port_)) : ""));
    co_return true;
  }

  /// The subdomain the tunnel gets, or why it gets none. The token is checked first, so that a caller
  /// without one learns nothing about the names in use.
  Result<std::string> decide(const wire::CreateTunnel& c) {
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

  bool refuse(const Failure& why) {
    ++hub_.counters.registrations_refused;
    std::string text;
    wire::write_message(wire::ServerMessage{wire::Error{why.text}}, text);
    send(std::move(text));
    close_after_queue();
    return false;
  }

  /// After a refusal: reads until the peer answers the close frame or the close wait runs out.
  awaitable<void> drain_reads() {
    for (;;) {
      auto [ec, n] = co_await ws_.async_read(buffer_, use_tuple);
      buffer_.consume(buffer_.size());
      if (ec) co_return;
    }
  }

  void handle(std::string_view text) {
    auto message = wire::read_client_message(text, kAnswerHeaderCap);
    if (!message) {
      ++hub_.counters.answers_dropped;
      return;
    }
    if (auto* r = std::get_if<wire::HttpResponse>(&*message)) {
      const auto request_id = r->response.request_id;
      const std::size_t bytes = r->response.body.size();
      if (!answer(request_id, {true, std::move(r->response), 0, {}, HeldAnswer(hub_, held, bytes)}))
        ++hub_.counters.answers_dropped;  // unknown, answered already, or timed out
    } else if (auto* c = std::get_if<wire::CloseTunnel>(&*message)) {
      if (c->id != id) {
        ++hub_.counters.answers_dropped;
        return;
      }
      end_tunnel("client closed", false);
      close_after_queue();
    } else if (std::holds_alternative<wire::CreateTunnel>(*message)) {
      ++hub_.counters.answers_dropped;  // registered already
    }
    // Heartbeat: heard, nothing else.
  }

  /// Unregisters the tunnel and fails what waits on it; once only. With `keep_name` (a connection lost,
  /// not closed) the name stays reserved for the holder of the resume secret.
  void end_tunnel(std::string_view reason, bool keep_name) {
    if (!registered_) return;
    registered_ = false;
    hub_.remove(*this, keep_name);
    ++hub_.counters.tunnels_closed;
    fail_all(502, "Tunnel closed");
    if (tcp_port_) close_tcp_port(*tcp_port_);
    if (streams_) streams_->end_all();
    streams = nullptr;
    hub_.event("tunnel closed " + subdomain + " " + wire::to_string(id) + ": " + std::string(reason));
  }

  void close_after_queue() {
    if (closing_) return;
    closing_ = true;
    watch_.expire_after(kCloseWait);
    start_writer();
  }

  void start_writer() {
    if (writing_) return;
    writing_ = true;
    spawn_task(
        hub_.io, [self = this->shared_from_this()]() -> awaitable<void> { co_await self->write_queue(); },
        "tunnel writer");
  }

  bool stream_output_due() const { return streams_ && !closing_ && registered_ && streams_->wants_output(); }

  awaitable<void> write_queue() {
    while (!queue_.empty() || stream_output_due()) {
      if (queue_.empty()) {
        // The streams' output is taken only now that the socket is free: nothing waits serialized.
        stream_out_.clear();
        streams_->take_output(stream_out_, kStreamMessage);
        if (stream_out_.empty()) break;
        ws_.binary(true);
        auto [ec, n] = co_await ws_.async_write(asio::buffer(stream_out_), use_tuple);
        ws_.text(true);
        if (stream_out_.capacity() > 4 * kStreamMessage) stream_out_ = std::string();
        if (ec || !streams_->ended().empty()) {
          // After a GOAWAY (for a protocol error, or the session's end), the connection ends.
          if (!ec && streams_->broken()) framing_broken_ = true;
          if (!ec && !streams_->broken()) session_ended_ = true;
          writing_ = false;
          abort();
          co_return;
        }
        continue;
      }
      if (!due_.empty()) {
        asio::steady_timer hold(hub_.io, due_.front());
        co_await hold.async_wait(use_tuple);
        due_.pop_front();
      }
      auto [ec, n] = co_await ws_.async_write(asio::buffer(queue_.front()), use_tuple);
      if (ec) {
        queue_.clear();
        due_.clear();
        queued_bytes_ = 0;
        writing_ = false;
        abort();
        co_return;
      }
      queued_bytes_ -= queue_.front().size();
      queue_.pop_front();
    }
    if (closing_) co_await ws_.async_close(close_code_, use_tuple);
    writing_ = false;
  }

  Hub& hub_;
  websocket::stream<Next> ws_;
  Watch watch_;
  std::string peer_;
  beast::flat_buffer buffer_;
  std::deque<std::string> queue_;
  std::deque<Clock::time_point> due_;  ///< per queued message, when a delay is set
  std::size_t queued_bytes_ = 0;
  bool writing_ = false;
  bool closing_ = false;
  websocket::close_code close_code_ = websocket::close_code::normal;
  bool pinging_ = false;
  bool registered_ = false;
  std::shared_ptr<TcpPort> tcp_port_;  ///< a tcp tunnel's public port
  std::uint16_t kept_port_ = 0;        ///< a resumed tcp tunnel's port, kept for it during the grace
  std::unique_ptr<TunnelStreams> streams_owned_;
  TunnelStreams* streams_ = nullptr;  ///< set once accepted; stays while the session lives
  std::string stream_out_;
  bool framing_broken_ = false;
  bool session_ended_ = false;  ///< the stream session ended (not by a framing error): counted once
  bool paused_logged_ = false;

  std::string session_end_reason() {
    if (!std::exchange(session_ended_counted_, true)) ++hub_.counters.stream_sessions_ended;
    return "its stream session ended: " + streams_->ended();
  }
  bool session_ended_counted_ = false;
};

template <class Session>
void spawn(Hub& hub, std::shared_ptr<Session> s) {
  spawn_session(hub, "tunnel", [s]() -> awaitable<void> { co_await s->run(); });
}

}  // namespace

void start_tunnel_session(Hub& hub, tcp::socket socket, asio::ssl::context* tls) {
  boost::system::error_code ec;
  const auto remote = socket.remote_endpoint(ec);
  std::string peer = ec ? "?" : remote.address().to_string();
  if (tls) {
    spawn(hub, std::make_shared<TunnelSession<asio::ssl::stream<tcp::socket>>>(hub, std::move(peer), std::move(socket),
                                                                               *tls));
  } else {
    spawn(hub, std::make_shared<TunnelSession<tcp::socket>>(hub, std::move(peer), std::move(socket)));
  }
}

}  // namespace tulvex::server
