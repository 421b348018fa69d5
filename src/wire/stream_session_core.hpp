// The inside of a stream session: nghttp2's session, the bytes each stream waits to send, the heads being
// received, and the callbacks through which nghttp2 reports what it read.
#pragma once

#include "wire/stream_session.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace tulvex::wire {

namespace stream_parts {

/// Body bytes of one stream waiting for the peer's window, in the pieces they were written in: no piece
/// grows past what it holds (one growing string doubled its capacity, so a stream held back at its room
/// held up to twice its bytes), and a piece is freed once sent.
struct Outbox {
  /// Writes this small join the last piece instead of taking one of their own.
  static constexpr std::size_t kJoin = 4096;

  std::deque<std::string> pieces;
  std::size_t taken = 0;  ///< of the front piece
  std::size_t queued = 0;
  bool ended = false;
  bool deferred = false;  ///< the library waits for `resume_data`
  std::size_t size() const { return queued; }

  void append(const char* data, std::size_t n) {
    if (!pieces.empty() && pieces.back().size() + n <= kJoin)
      pieces.back().append(data, n);
    else
      pieces.emplace_back(data, n);
    queued += n;
  }

  /// Copies up to `length` queued bytes into `out`; how many.
  std::size_t take(std::uint8_t* out, std::size_t length) {
    std::size_t done = 0;
    while (done < length && !pieces.empty()) {
      const std::string& front = pieces.front();
      const std::size_t k = std::min(length - done, front.size() - taken);
      std::memcpy(out + done, front.data() + taken, k);
      done += k;
      taken += k;
      if (taken == front.size()) {
        pieces.pop_front();
        taken = 0;
      }
    }
    queued -= done;
    return done;
  }
};

/// A head being received.
struct Inbox {
  HeaderList head;
  std::size_t bytes = 0;
  bool reported = false;  ///< the final head went to the listener; later heads are trailers
};

}  // namespace stream_parts

struct StreamSession::Impl {
  using Outbox = stream_parts::Outbox;
  using Inbox = stream_parts::Inbox;

  Impl(Role role, StreamListener& listener, const StreamLimits& limits)
      : role(role), listener(listener), limits(limits) {}
  ~Impl() {
    if (session) nghttp2_session_del(session);
  }

  nghttp2_session* session = nullptr;
  const Role role;
  StreamListener& listener;
  const StreamLimits limits;
  std::unordered_map<std::int32_t, Outbox> out;
  std::unordered_map<std::int32_t, Inbox> in;
  std::unordered_set<std::int32_t> live;
  /// Body bytes handed to the listener and not yet consumed, per stream (closed ones included until
  /// their reader releases them), and their sum.
  std::unordered_map<std::int32_t, std::size_t> unconsumed;
  std::size_t unconsumed_total = 0;
  /// Streams whose reader is gone: what arrives for them is given back at once.
  std::unordered_set<std::int32_t> released;
  std::size_t queued_total = 0;
  bool broken = false;
  std::string ended;

  void end(std::string why);

  /// A library call that failed for good ends the session; a refusal of one call does not.
  void check(int rv, std::string_view what);

  static std::string goaway_text(const nghttp2_goaway& g);

  static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user);

  static Impl& of(void* user) { return *static_cast<Impl*>(user); }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user);

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t name_size,
                       const std::uint8_t* value, std::size_t value_size, std::uint8_t, void* user);

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user);

  static int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t size,
                           void* user);

  static int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t error, void* user);

  void drop_outbox(std::int32_t id);

  /// Opens the windows by `n` bytes of stream `id` (the connection's alone once the stream is gone).
  void give_back(std::int32_t id, std::size_t n);

  void consume(std::int32_t id, std::size_t n);

  static ssize_t read_body(nghttp2_session*, std::int32_t id, std::uint8_t* buf, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source*, void* user);

  /// The head as nghttp2 takes it, names lower-cased (HTTP/2 has no upper-case names).
  static std::vector<nghttp2_nv> to_nv(HeaderList& head);

  void resume(std::int32_t id, Outbox& box);
};

}  // namespace tulvex::wire
