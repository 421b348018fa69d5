// The streams of one streams tunnel, as the server sees them: the HTTP/2 client session that the tunnel's
// binary messages feed, and per public request a `StreamWaiter` that the session's reports fill. The
// tunnel's writer takes the session's output when its socket is ready, so nothing is serialized ahead of
// what the next message carries.
#pragma once

#include "wire/bell.hpp"
#include "wire/stream_session.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

namespace tulvex::server {

/// One public request's stream: what the tunnel sent back on it so far.
struct StreamWaiter {
  explicit StreamWaiter(const boost::asio::any_io_executor& ex) : answer_bell(ex), room_bell(ex) {}
  std::optional<wire::HeaderList> head;  ///< the answer's head, once it came
  std::string data;                      ///< answer bytes arrived and not yet written to the public client
  bool ended = false;                    ///< the tunnel ended its side
  std::optional<std::uint32_t> closed;   ///< the stream is gone, with this error code (0: ended both ways)
  bool detached = false;                 ///< the tunnel ended: the streams object is not to be touched any more
  wire::Bell answer_bell;                ///< a head, bytes, the end or the close arrived
  wire::Bell room_bell;                  ///< queued request bytes left, or the stream is over
};

/// Where a tunnel's stream output goes: the tunnel's writer, told when there is output to take. It takes
/// it with `TunnelStreams::take_output` once its socket is free, so nothing waits serialized.
class StreamOutput {
 public:
  virtual void output_due() = 0;

 protected:
  ~StreamOutput() = default;
};

/// The bytes that streams hold in the server's memory, over all tunnels: answers received and not yet
/// written to their public clients, uploads read and waiting for a tunnel's window.
struct HeldStreamBytes {
  std::uint64_t& answers;
  std::uint64_t& uploads;
};

class TunnelStreams final : public wire::StreamListener {
 public:
  /// `output` is told when output is due; `held` is kept up to date with what this tunnel's streams hold.
  TunnelStreams(const wire::StreamLimits& limits, std::size_t max_open, StreamOutput& output, HeldStreamBytes held);
  ~TunnelStreams() override;

  /// Whether the client takes a head this large.
  bool head_fits(const wire::HeaderList& head) const { return mux_.head_fits(head); }
  /// Opens a stream for `waiter`; false when the tunnel already has its most streams open.
  std::optional<std::int32_t> open(const wire::HeaderList& head, bool ended, StreamWaiter& waiter);
  /// The waiter goes away (always called, unless detached): its stream, unless closed, is reset (CANCEL).
  void forget(std::int32_t id);
  void write(std::int32_t id, std::string_view bytes);
  void finish(std::int32_t id);
  void reset(std::int32_t id, wire::StreamError error);
  /// `n` answer bytes of stream `id` were written to the public client: its window opens by as much (the
  /// connection's only, once the stream is closed).
  void consume(std::int32_t id, std::size_t n);
  /// Request bytes of stream `id` queued and not yet serialized.
  std::size_t queued(std::int32_t id) const { return mux_.queued(id); }

  /// Feeds a binary message; false when the peer broke the framing (the connection must end).
  bool receive(std::string_view bytes);
  /// Why the stream session can carry no more streams (a goodbye either way, a fatal error); empty while
  /// it can. The tunnel ends with it.
  const std::string& ended() const { return mux_.ended(); }
  bool wants_output() const { return mux_.wants_output(); }
  /// The peer broke the protocol: once the output taken says so (a GOAWAY), the connection ends.
  bool broken() const { return mux_.broken(); }
  /// Serialized output for the next binary message, at most about `bound` bytes; wakes the uploads that
  /// have room again.
  void take_output(std::string& out, std::size_t bound);
  /// The tunnel is over: every waiter is woken and told so; nothing is touched afterwards.
  void end_all();
  std::size_t open_streams() const { return waiters_.size(); }
  /// Answer bytes received and not yet consumed, and request bytes queued and not yet sent.
  std::size_t held_answers() const { return mux_.unconsumed(); }
  std::size_t held_uploads() const { return mux_.queued_total(); }

  // wire::StreamListener
  void on_head(std::int32_t id, wire::HeaderList head, bool ended) override;
  void on_data(std::int32_t id, std::span<const std::uint8_t> bytes) override;
  void on_end(std::int32_t id) override;
  void on_close(std::int32_t id, std::uint32_t error) override;

 private:
  /// Brings `held_` up to what the session holds now.
  void count_held();

  wire::StreamSession mux_;
  HeldStreamBytes held_;
  std::uint64_t counted_answers_ = 0, counted_uploads_ = 0;
  const std::size_t max_open_;
  StreamOutput& output_;
  std::unordered_map<std::int32_t, StreamWaiter*> waiters_;
  /// Waiters whose streams closed and which still hold answer bytes to pass on and consume.
  std::unordered_map<std::int32_t, StreamWaiter*> closed_;
};

}  // namespace tulvex::server
