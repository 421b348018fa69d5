// What the relays of one streams tunnel share: the tunnel's stream session, its streams, their local
// connections (fresh or kept alive), and the bounds that hold back a local service whose answers the
// public clients read slowly. The session (stream_tunnel.cpp) owns it; the HTTP relay (stream_http.cpp)
// and the TCP relay (stream_tcp.cpp) each serve one stream in it.
#pragma once

#include "tunnel/connection.hpp"
#include "tunnel/local_slots.hpp"
#include "tunnel/session.hpp"
#include "tunnel/settings.hpp"
#include "tunnel/stream_watch.hpp"
#include "wire/bell.hpp"
#include "wire/records.hpp"
#include "wire/stream_session.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace tulvex::tunnel::streams {

/// Output gathered into one binary message, at most (one frame more).
inline constexpr std::size_t kGather = 256u << 10;
/// Answer bytes queued for the server beyond these, over one tunnel's streams or over every tunnel of the
/// process, stop the local reads until they drain: slow public clients never make the app grow. (What the
/// server sends is bounded by the windows: 16 MiB per tunnel.)
inline constexpr std::size_t kTunnelHeld = 16u << 20;
inline constexpr std::size_t kProcessHeld = 64u << 20;
/// One stream of the tunnel and its local connection.
struct LocalStream {
  LocalStream(const boost::asio::any_io_executor& ex, std::int32_t id)
      : id(id), socket(ex), inbound_bell(ex), room_bell(ex) {}
  const std::int32_t id;
  LocalSlot slot;  ///< counts `socket` against the descriptors for local connections, once it is taken
  boost::asio::ip::tcp::socket socket;
  std::string inbound;  ///< request (or upgraded) bytes from the server, not yet written to the local service
  bool inbound_ended = false;
  bool closed = false;  ///< the stream is gone (ended, or reset by either side)
  bool uploading = false;
  bool upload_whole = false;  ///< the request body went out to its end (its last chunk too)
  bool discarding = false;    ///< nobody writes request bytes onward any more: they only free their window
  bool preview = true;        ///< keeps the bodies' first bytes for the inspector (not for raw tcp)
  bool raw_tcp = false;       ///< a tcp tunnel's public connection: its bytes are reported as they pass
  wire::Bell inbound_bell;    ///< bytes or the end arrived, or the stream closed
  wire::Bell room_bell;       ///< queued answer bytes left, or the stream closed
  // For the figures and the inspector.
  wire::HttpRequestData request;
  wire::HttpResponseData response;
  std::uint64_t bytes_in = 0, bytes_out = 0;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  std::unique_ptr<StreamWatch> watch;  ///< when the app follows the stream while it is open
  std::string end = "completed";       ///< how the stream ended, in words
  std::string injected;                ///< frames of ours for the local service, written between messages

  /// Closes the local connection at once and wakes both of the stream's waiters.
  void drop();
};

/// A local connection kept alive between requests, counted in its slot all along.
struct IdleConnection {
  boost::asio::ip::tcp::socket socket;
  LocalSlot slot;
  std::chrono::steady_clock::time_point since;
};

/// What the streams of one tunnel share; it outlives the session's frame while stream coroutines finish,
/// which touch nothing else once `over` is set.
struct StreamTunnel final : wire::StreamListener {
  StreamTunnel(const boost::asio::any_io_executor& ex, std::shared_ptr<ServerConnection> connection, std::uint16_t port,
               const TunnelSettings& settings, SessionEvents& events, const wire::StreamLimits& limits);
  ~StreamTunnel();

  boost::asio::any_io_executor executor;
  std::shared_ptr<ServerConnection> connection;
  const std::uint16_t port;
  const TunnelSettings settings;
  SessionEvents* events;
  wire::StreamSession mux;
  wire::Bell writer_bell;
  std::unordered_map<std::int32_t, std::shared_ptr<LocalStream>> streams;
  LocalSlots slots;
  /// Kept-alive local connections, the oldest first.
  std::deque<IdleConnection> idle;
  boost::asio::steady_timer idle_timer;
  bool sweeping = false;
  boost::asio::steady_timer watch_timer;
  bool watching = false;
  bool over = false;
  std::optional<SessionEnd> failed;
  std::weak_ptr<StreamTunnel> self;
  /// This tunnel's share of the bytes queued over every tunnel of the process.
  std::size_t held = 0;

  /// Wakes the writer: the session has output.
  void kick() { writer_bell.ring(); }
  /// Brings the process's count up to what this tunnel's streams have queued now.
  void count_held();
  /// Whether the stream may read more from its local connection now (the stream's, the tunnel's and the
  /// process's queued bytes within their bounds).
  bool has_room(const LocalStream& st) const;

  /// Gives `st` the most recently kept connection that is still sound; false when there is none.
  bool take_idle(LocalStream& st);
  /// A slot for a fresh local connection. Idle ones are closed, the oldest first, while the tunnel's share
  /// or the process's budget is spent.
  LocalSlot take_slot();
  /// Keeps the stream's local connection for a later request.
  void keep(LocalStream& st);

  /// Tells the app that the stream's head passed, and follows it while it is open when the app wants.
  void follow(LocalStream& st, StreamKind kind, const wire::HttpRequestData& request);
  /// Reports what a followed stream passed and read since the last report.
  void report(LocalStream& st);

  /// The stream session is over (a goodbye either way, a fatal error): a tunnel that takes no more
  /// streams is not left looking active; it ends with the reason, and reconnects if the user wants that.
  void end_with_session();
  /// Ends the tunnel because its output could not go out: `why` is the reason the user sees.
  void end_sending(std::string_view why);
  /// Ends everything: every local connection is dropped, every coroutine wakes and leaves.
  void end_all();

  void on_head(std::int32_t id, wire::HeaderList head, bool ended) override;
  void on_data(std::int32_t id, std::span<const std::uint8_t> bytes) override;
  void on_end(std::int32_t id) override;
  void on_close(std::int32_t id, std::uint32_t error) override;
};

/// Waits while the stream's queued answer bytes exceed the room, or the tunnel's or the process's exceed
/// their bounds; false when the stream or session is over.
boost::asio::awaitable<bool> wait_for_room(StreamTunnel& s, LocalStream& st);

/// Passes answer bytes read from the local service on to the stream (kept for the inspector's preview,
/// counted, and reported as they pass for a tcp connection).
void send_body(StreamTunnel& s, LocalStream& st, std::span<const std::uint8_t> bytes);

/// Tells the app the answer's head of a followed stream, and begins reading its messages: those of an
/// upgraded WebSocket each way (the app may then send frames of its own to the local service), the events
/// of a text/event-stream answer.
void watch_answer(StreamTunnel& s, const std::shared_ptr<LocalStream>& stream, bool switched);

/// The stream's figures and capture, once its relay has finished (never while the loop is torn down).
void finish_stream(StreamTunnel& s, LocalStream& st);

/// Serve one stream: an HTTP request (upgrades included) and a tcp tunnel's public connection.
boost::asio::awaitable<void> relay_http_stream(std::shared_ptr<StreamTunnel> s, std::shared_ptr<LocalStream> st,
                                               wire::HeaderList head, bool ended);
boost::asio::awaitable<void> relay_tcp_stream(std::shared_ptr<StreamTunnel> s, std::shared_ptr<LocalStream> st,
                                              const wire::HeaderList& head);

}  // namespace tulvex::tunnel::streams
