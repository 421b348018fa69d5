// One tunnel's session with the tunnel server: registering it, then relaying its requests to the local
// service until the connection ends. It knows nothing of who keeps the tunnel's figures: it reports
// through `SessionEvents`.
#pragma once

#include "common/result.hpp"
#include "tunnel/connection.hpp"
#include "tunnel/settings.hpp"
#include "tunnel/sse_events.hpp"
#include "tunnel/ws_frames.hpp"
#include "wire/protocol.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tulvex::tunnel {

/// One public connection of a tcp tunnel, as it ended.
struct TcpConnectionRecord {
  std::string peer;  ///< the public client's address and port, as the server told it; empty when it did not
  std::string end;   ///< how it ended, in words: "closed", "reset by the public client", "refused: …"
  std::chrono::steady_clock::duration took{};
  std::uint64_t bytes_in = 0;   ///< towards the local service
  std::uint64_t bytes_out = 0;  ///< from it
  std::uint64_t live = 0;       ///< the number `SessionEvents::stream_opened` gave it (0: not followed)
};

/// What an open stream carries, as the inspector lists it.
enum class StreamKind : std::uint8_t { http, websocket, tcp };

/// A WebSocket message seen on an open upgraded stream.
struct StreamWsMessage {
  std::chrono::system_clock::time_point at;
  bool from_visitor = false;  ///< sent by the public side (else by the local service)
  WsMessage message;
};

/// A Server-Sent Event of an open `text/event-stream` answer.
struct StreamSseEvent {
  std::chrono::system_clock::time_point at;
  SseEvent event;
};

/// Sends a whole WebSocket frame to the local service of an open upgraded stream, between the visitor's
/// messages; callable from any thread. False when the stream is gone (a frame that was taken may still be
/// dropped if the stream ends before it is written).
using StreamSender = std::function<bool(wire::Bytes frame)>;

/// What a session reports while it relays; called on the session's executor, never concurrently.
class SessionEvents {
 public:
  virtual ~SessionEvents() = default;
  /// A relayed request is about to be performed against the local service.
  virtual void request_started() = 0;
  /// It was answered with `response` (what goes back to the server) after `took`.
  virtual void request_finished(const wire::HttpRequestData& request, const wire::HttpResponseData& response,
                                std::chrono::steady_clock::duration took) = 0;
  /// A stream's head passed (streams tunnels). The number returned names the stream in the events below
  /// (0: it is not followed). For a tcp connection `request` has no method and the public client's
  /// address as its path (empty when the server did not tell it).
  virtual std::uint64_t stream_opened([[maybe_unused]] StreamKind kind,
                                      [[maybe_unused]] const wire::HttpRequestData& request) {
    return 0;
  }
  /// The answer's head of the followed stream `live` went out (`response` has no body yet).
  virtual void stream_answered([[maybe_unused]] std::uint64_t live,
                               [[maybe_unused]] const wire::HttpResponseData& response) {}
  /// A followed WebSocket stream can take frames of ours for the local service through `sender`.
  virtual void stream_sender([[maybe_unused]] std::uint64_t live, [[maybe_unused]] StreamSender sender) {}
  /// The bytes a followed stream passed so far each way (`request_bytes`: towards the local service),
  /// reported a few times a second at most, only when they changed.
  virtual void stream_progress([[maybe_unused]] std::uint64_t live, [[maybe_unused]] std::uint64_t request_bytes,
                               [[maybe_unused]] std::uint64_t response_bytes) {}
  /// WebSocket messages, or Server-Sent Events, read on a followed stream since the last report, oldest
  /// first; the receiver may take them.
  virtual void stream_messages([[maybe_unused]] std::uint64_t live,
                               [[maybe_unused]] std::vector<StreamWsMessage>& messages) {}
  virtual void stream_events([[maybe_unused]] std::uint64_t live,
                             [[maybe_unused]] std::vector<StreamSseEvent>& events) {}
  /// A stream ended (streams tunnels): `request` and `response` hold the heads and each body's first
  /// bytes (at most `preview` of them), `request_bytes` and `response_bytes` the whole bodies' sizes (raw
  /// bytes each way for an upgraded stream); `live` is the number `stream_opened` gave it, `how` says how
  /// it ended ("completed", "reset by the public client", "reset by the local service", …).
  virtual void stream_finished([[maybe_unused]] const wire::HttpRequestData& request,
                               [[maybe_unused]] const wire::HttpResponseData& response,
                               [[maybe_unused]] std::chrono::steady_clock::duration took,
                               [[maybe_unused]] std::uint64_t request_bytes,
                               [[maybe_unused]] std::uint64_t response_bytes, [[maybe_unused]] std::uint64_t live,
                               [[maybe_unused]] std::string_view how) {}
  /// Bytes of a tcp connection passed on so far (`in`: towards the local service), reported as they pass
  /// so that a long connection shows in the figures while it lasts.
  virtual void bytes_passed([[maybe_unused]] std::uint64_t in, [[maybe_unused]] std::uint64_t out) {}
  /// A tcp tunnel's public connection ended; its bytes were already reported by `bytes_passed`.
  virtual void tcp_connection_finished([[maybe_unused]] const TcpConnectionRecord& connection) {}
  /// The session is ending by itself, for the reason given in words ("The server closed the tunnel",
  /// "Connection lost: …", "No answer from the server for 60 s"). Not called on cancellation.
  virtual void session_ending([[maybe_unused]] std::string_view why) {}
};

/// Why a session ended by itself.
enum class SessionEnd {
  closed,          ///< close frame or end of stream
  tunnel_closed,   ///< the server sent TunnelClosed
  receive_failed,  ///< a receive error, a protocol breach, or silence past the idle bound
  send_failed,     ///< an answer could not be sent
};

/// Why a session ended, in the words the user sees: `error` is what the failed receive or send reported
/// (none for a close or TunnelClosed), `idle` the silence after which the connection is dropped.
std::string end_reason(SessionEnd end, const boost::system::error_code& error, std::chrono::milliseconds idle);

/// Tells `events` why the session ended (`end_reason`) and gives `end` back, for `co_return told_end(...)`.
SessionEnd told_end(SessionEvents& events, SessionEnd end, const boost::system::error_code& error,
                    std::chrono::milliseconds idle);

/// The most requests of one tunnel relayed at once, whatever the server offers.
inline constexpr unsigned max_concurrency = 256;
/// The most streams of one tunnel open at once, whatever the server accepts.
inline constexpr unsigned max_open_streams = 4096;

/// A registered tunnel: the connection, the id the server gave it (lower-case hyphenated), and how many
/// of its requests may be relayed at once (`concurrency_of` the server's offer).
struct Registration {
  std::unique_ptr<ServerConnection> connection;
  std::string tunnel_id;
  unsigned concurrency = 1;
  /// The server accepted the streams extension: every request comes as a stream (`serve_streams`), and
  /// at most `max_open_streams` of them at once.
  bool streams = false;
  unsigned max_open_streams = 0;
  /// The name the server gave the tunnel (its own pick when none was asked for), and the secret with
  /// which a later registration takes it back at once from a stale connection; empty when the server
  /// gave none.
  std::string subdomain;
  std::string resume_secret;
  /// The tunnel's public address as the server told it (`public_url_of`); none when it told none.
  std::optional<std::string> public_url;
};

/// The public address in a `TunnelCreated`, when it is one the user may be shown: an http://, https:// or
/// tcp:// address of printable ASCII without spaces, at most 2048 characters; none otherwise.
std::optional<std::string> public_url_of(const wire::TunnelConfig& config);

/// The server's offer of concurrent requests read as the relay takes it: absent, 0 or 1 is one at a
/// time; above `max_concurrency` is `max_concurrency`.
unsigned concurrency_of(const wire::TunnelConfig& config);

/// Connects to `dial_url` on `executor` (which the connection keeps for life), sends `request` and waits
/// for TunnelCreated or Error. Fails with the text the user sees and the `errc` of the failed step.
boost::asio::awaitable<Result<Registration>> register_tunnel(boost::asio::any_io_executor executor,
                                                             std::string dial_url, wire::CreateTunnel request,
                                                             TunnelSettings settings,
                                                             std::shared_ptr<boost::asio::ssl::context> tls);

/// Relays the server's requests one at a time to 127.0.0.1:`local_port` until the connection ends,
/// and says why. Runs on the connection's executor. Cancellation stops it at its current wait, with
/// `operation_aborted` thrown and nothing more reported or sent; the connection is then dropped by its
/// owner.
boost::asio::awaitable<SessionEnd> relay_requests(ServerConnection& connection, std::uint16_t local_port,
                                                  const TunnelSettings& settings, SessionEvents& events);

/// Relays the server's requests to 127.0.0.1:`local_port`, up to `concurrency` at once, each on a fresh
/// local connection, until the connection ends, and says why. Answers go out as soon as they are ready,
/// one message at a time; requests beyond `concurrency` wait in order (the connection is not read
/// meanwhile). `concurrency` 1 is `relay_requests`, unchanged. When the session ends, by itself or by
/// cancellation (which throws `operation_aborted` as `relay_requests` does), every request in flight is
/// abandoned at once and its local connection closed; nothing more is reported or sent.
boost::asio::awaitable<SessionEnd> relay_concurrently(std::shared_ptr<ServerConnection> connection,
                                                      std::uint16_t local_port, TunnelSettings settings,
                                                      SessionEvents& events, unsigned concurrency);

/// The URL actually dialled: `server_url` when it starts with exactly "ws://" or "wss://", else "ws://" + it.
std::string dial_url(std::string_view server_url);

/// "https" gives Https and "tcp" Tcp after full Unicode lower-casing; anything else Http.
wire::TunnelType tunnel_type_of(std::string_view protocol);

}  // namespace tulvex::tunnel
