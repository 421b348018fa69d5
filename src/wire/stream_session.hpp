// The streams of a streams tunnel: HTTP/2 (nghttp2) carried in the tunnel's binary messages, without any
// I/O of its own. The tunnel server is the HTTP/2 client (it opens a stream per public request), the app
// the HTTP/2 server. Input is fed with `receive`, output taken with `take_output`; what arrives is told
// to a `StreamListener`. Flow control is explicit: a stream's window opens again only for the bytes that
// `consume` says were written onward, so a slow reader on either side slows its writer.
#pragma once

#include "wire/records.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace tulvex::wire {

/// The version of the streams extension offered in CreateTunnel and accepted in TunnelCreated
/// ("streams"), and the WebSocket handshake header with which a server says it speaks it.
inline constexpr std::uint32_t kStreamsVersion = 1;
inline constexpr std::string_view kStreamsHeader = "tulvex-streams";

/// HTTP/2 error codes used to reset streams.
enum class StreamError : std::uint32_t {
  no_error = 0x0,
  protocol = 0x1,
  internal = 0x2,
  flow_control = 0x3,
  refused = 0x7,
  cancel = 0x8,
  connect_error = 0xa,
  enhance_your_calm = 0xb,
};

struct StreamLimits {
  /// Streams the peer may open at once (SETTINGS_MAX_CONCURRENT_STREAMS, for the side that accepts them).
  std::uint32_t max_open_streams = 1000;
  /// Bytes a peer may send on one stream before the reader has passed them on.
  std::uint32_t stream_window = 256u << 10;
  /// The same over all streams of the connection.
  std::uint32_t connection_window = 16u << 20;
  /// Largest head (names and values, 32 bytes more per pair as HTTP/2 counts them) accepted; the
  /// CONTINUATION frames a head may take follow from it.
  std::size_t max_head_bytes = 72u << 10;
  /// Most header pairs in one head.
  std::size_t max_head_pairs = 1000;
  /// Resets the peer may send (the accepting side's rapid-reset guard): a burst, then so many per second.
  /// In a tunnel every reset comes from the authenticated peer and stands for a public client that left,
  /// which already cost that client a connection, so the default does not limit them.
  std::uint64_t reset_burst = std::uint64_t{1} << 40;
  std::uint64_t resets_per_second = std::uint64_t{1} << 40;
};

/// What a stream session reports; called from inside `receive` or `take_output`.
class StreamListener {
 public:
  virtual ~StreamListener() = default;
  /// A head arrived: a request (server role; pseudo-headers first, as sent) or a final answer (client
  /// role; interim 1xx heads are skipped). `ended`: the sender has nothing more on this stream.
  virtual void on_head(std::int32_t id, HeaderList head, bool ended) = 0;
  /// Body bytes arrived; the window they took opens again when `consume` is called for them.
  virtual void on_data(std::int32_t id, std::span<const std::uint8_t> bytes) = 0;
  /// The peer ended its side of the stream.
  virtual void on_end(std::int32_t id) = 0;
  /// The stream is gone (ended both ways, or reset by either side with `error`); nothing more is
  /// reported for it.
  virtual void on_close(std::int32_t id, std::uint32_t error) = 0;
};

class StreamSession {
 public:
  enum class Role { client, server };
  StreamSession(Role role, StreamListener& listener, const StreamLimits& limits);
  ~StreamSession();
  StreamSession(const StreamSession&) = delete;
  StreamSession& operator=(const StreamSession&) = delete;

  /// Feeds bytes from the peer. False when the peer broke the protocol: the session then only sends what
  /// it still has (a GOAWAY) and the connection should end after it.
  bool receive(std::span<const std::uint8_t> bytes);
  /// Appends serialized output to `out` until nothing is left or `out` holds `bound` bytes or more (one
  /// last piece may pass it by a frame). Never serializes more than that: the rest waits in the streams.
  void take_output(std::string& out, std::size_t bound);
  bool wants_output() const;
  /// False once the session is over (GOAWAY sent or received and nothing left to do).
  bool alive() const;
  /// True once this side has sent a GOAWAY with an error: the peer broke the protocol (framing, windows,
  /// header compression) and the connection should end.
  bool broken() const;
  /// Why the session can carry no new streams, once it cannot: a GOAWAY received or sent, a fatal error
  /// of the library, or nothing left to read or write. Empty while it can. A tunnel whose session is over
  /// is over too, however its connection looks.
  const std::string& ended() const;

  /// Whether `head` is within the largest head the peer said it takes (as HTTP/2 counts it, 32 bytes more
  /// per pair): a larger one would only be refused there.
  bool head_fits(const HeaderList& head) const;
  /// Client role: opens a stream with `head` (pseudo-headers first); its body follows with `write` and
  /// `finish` unless `ended`. A negative id when it cannot be opened.
  std::int32_t open(const HeaderList& head, bool ended);
  /// Server role: answers stream `id` with `head`.
  bool answer(std::int32_t id, const HeaderList& head, bool ended);
  /// Queues body bytes of stream `id` (copied); they leave as the peer's windows allow.
  void write(std::int32_t id, std::span<const std::uint8_t> bytes);
  /// Ends the body of stream `id` once what is queued has left.
  void finish(std::int32_t id);
  /// Resets stream `id`; its queued bytes are dropped.
  void reset(std::int32_t id, StreamError error);
  /// The reader has passed on `n` bytes of stream `id`: the windows open by as much (the connection's
  /// only, once the stream is closed). Never more than the stream brought and was not yet given back.
  void consume(std::int32_t id, std::size_t n);
  /// The reader of stream `id` is gone (its writer left, it was reset, its time ran out): whatever it
  /// held unconsumed is given back to the connection's window, so that no stream that ends unread
  /// shrinks it for good. Bytes that arrive for the stream afterwards are given back as they come.
  void release(std::int32_t id);
  /// Body bytes received and not yet consumed, over all streams: at most the connection's window.
  std::size_t unconsumed() const;
  /// Body bytes queued by `write` and not yet serialized, over all streams.
  std::size_t queued_total() const;
  /// Bytes of stream `id` queued and not yet serialized.
  std::size_t queued(std::int32_t id) const;
  /// Streams open now.
  std::size_t open_streams() const;
  /// Says goodbye (GOAWAY): no new streams; those open go on.
  void shut_down();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tulvex::wire
