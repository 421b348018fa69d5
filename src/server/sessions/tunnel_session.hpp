// One client's tunnel, as one session type over a plain or a TLS connection: the WebSocket handshake and
// registration by CreateTunnel (tunnel_registration.cpp), then the answers matched to waiting public
// requests by request_id, the streams' output, liveness and the end of the tunnel (tunnel_session.cpp).
#pragma once

#include "common/result.hpp"
#include "common/spawn_task.hpp"
#include "server/hub/hub.hpp"
#include "server/sessions/tcp_tunnel.hpp"
#include "server/sessions/tunnel_streams.hpp"
#include "wire/protocol.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

namespace tulvex::server {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::awaitable;

/// After a close frame of ours, the peer has this long to end the connection.
inline constexpr auto kCloseWait = std::chrono::seconds(5);

template <class Next>
class TunnelSession final : public Tunnel,
                            public StreamOutput,
                            public std::enable_shared_from_this<TunnelSession<Next>> {
 public:
  template <class... Args>
  TunnelSession(Hub& hub, std::string peer, Args&&... args)
      : hub_(hub), ws_(std::forward<Args>(args)...), watch_(hub, beast::get_lowest_layer(ws_)), peer_(std::move(peer)) {
    ++hub_.counters.tunnel_connections;
  }
  ~TunnelSession() override {
    --hub_.counters.tunnel_connections;
    keep_buffer(0);
  }

  awaitable<void> run();

  bool send(std::string text) override;

  std::size_t message_max() const { return 4 * hub_.options.max_body + (1u << 20); }

  void ping() override;

  void abort() override {
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws_).close(ignored);
  }

  void shut_down() override;

  void end(std::string_view reason, bool keep_name) override {
    end_tunnel(reason, keep_name);
    abort();
  }

  TunnelStreams* streams() const override { return registered_ ? streams_.get() : nullptr; }

  // StreamOutput
  void output_due() override { start_writer(); }

 private:
  /// The TLS and WebSocket handshakes, bounded by the registration's time; false when either failed.
  awaitable<bool> accept_client();

  /// Reads the client's messages until the connection ends or the tunnel must; says why in `reason`, and
  /// whether the name is kept for the resume secret.
  awaitable<void> read_messages(std::string& reason, bool& keep_name);

  /// Feeds a binary message to the streams; false when the tunnel ends for it (`reason` set when it is
  /// not a framing error, which is told later).
  bool receive_streams(std::string& reason);

  void heard() {
    last_heard = Clock::now();
    pings = 0;
  }

  /// While this tunnel's answers still held for public clients are over its share, its client is not
  /// read: what it sends waits in its own buffers and the network's, not in ours.
  awaitable<void> wait_for_share();

  /// Reads CreateTunnel and answers it; false when the tunnel was refused (an Error is on its way).
  awaitable<bool> register_tunnel();

  /// The subdomain the tunnel gets, or why it gets none. The token is checked first, so that a caller
  /// without one learns nothing about the names in use.
  Result<std::string> decide(const wire::CreateTunnel& c);

  bool refuse(const Failure& why);

  /// After a refusal: reads until the peer answers the close frame or the close wait runs out.
  awaitable<void> drain_reads();

  void handle(std::string_view text);

  /// Unregisters the tunnel and fails what waits on it; once only. With `keep_name` (a connection lost,
  /// not closed) the name stays reserved for the holder of the resume secret.
  void end_tunnel(std::string_view reason, bool keep_name);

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

  awaitable<void> write_queue();
  /// Counts `bytes` of `buffer_` as kept past a message (0: none).
  void keep_buffer(std::size_t bytes) {
    hub_.counters.kept_read_bytes = hub_.counters.kept_read_bytes - kept_bytes_ + bytes;
    kept_bytes_ = bytes;
  }

  Hub& hub_;
  websocket::stream<Next> ws_;
  Watch watch_;
  std::string peer_;
  beast::flat_buffer buffer_;
  std::size_t kept_bytes_ = 0;  ///< what `buffer_` counts in the hub's kept_read_bytes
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
  /// Set once the streams extension is accepted; stays while the session lives (relays still finishing
  /// hold it), though the public side sees it only while the tunnel is registered.
  std::unique_ptr<TunnelStreams> streams_;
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

}  // namespace tulvex::server
