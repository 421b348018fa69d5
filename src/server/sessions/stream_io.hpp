// The tunnel-bound half of a public request relayed as a stream: its body read piece by piece into the
// stream as the tunnel's window allows, and the public client's bytes after it (its leaving, or an
// upgraded connection's bytes). Shared by the relay's coroutines through `StreamRelayState`.
#pragma once

#include "common/use_tuple.hpp"
#include "server/hub/hub.hpp"
#include "server/rules/request_parser.hpp"
#include "server/sessions/tunnel_streams.hpp"
#include "wire/stream_protocol.hpp"

#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/read.hpp>

#include <array>
#include <cstdio>
#include <string_view>
#include <vector>

namespace tulvex::server {

/// How often an upload held back by the server's bound looks again (other tunnels' windows free it).
inline constexpr auto kFullRecheck = std::chrono::milliseconds(20);

/// What the coroutines relaying one public request through a stream share.
struct StreamRelayState {
  StreamRelayState(const asio::any_io_executor& ex, Hub& hub) : w(ex), done_bell(ex), hub(hub) {}
  StreamWaiter w;
  TunnelStreams* streams = nullptr;  ///< usable while `!w.detached`
  std::int32_t id = 0;
  bool upgrade = false;       ///< the request asked for an upgrade
  bool upgraded = false;      ///< the tunnel accepted it: raw bytes both ways
  bool client_left = false;   ///< the public client's side broke or ended (not after an upgrade)
  bool body_read = false;     ///< the request body was read whole
  bool public_ended = false;  ///< upgraded: the public client ended its side
  bool stop = false;          ///< the helpers leave at their next wake-up
  int helpers = 0;            ///< coroutines still running besides the answer's
  wire::Bell done_bell;       ///< a helper ended
  Watch* idle = nullptr;      ///< re-armed on every byte either way
  Clock::duration idle_bound{};
  Hub& hub;

  /// The streams of every tunnel hold as much as --max-buffered allows: uploads wait.
  bool server_full() const {
    return hub.counters.held_answer_bytes + hub.counters.held_upload_bytes >= hub.options.max_buffered;
  }
  /// The stream is open; `attached`: the tunnel is there (answer bytes passed on are still consumed).
  bool live() const { return !w.detached && !w.closed; }
  bool attached() const { return !w.detached; }
  void progress() { idle->expire_after(idle_bound); }
  void wake() {
    w.answer_bell.ring();
    w.room_bell.ring();
  }
  /// Passes `bytes` into the stream.
  void pass_in(std::string_view bytes) {
    streams->write(id, bytes);
    progress();
  }
};

template <class Stream>
asio::awaitable<boost::system::error_code> write_all(Stream& stream, std::string_view a, std::string_view b = {},
                                                     std::string_view c = {}, std::string_view d = {}) {
  std::array<asio::const_buffer, 4> out{asio::buffer(a), asio::buffer(b), asio::buffer(c), asio::buffer(d)};
  auto [ec, n] = co_await asio::async_write(stream, out, use_tuple);
  co_return ec;
}

/// One piece of an answer's body, as a chunk or as it is, after `before` (the answer's head, when it has not
/// gone yet: head and first piece leave in one write).
template <class Stream>
asio::awaitable<boost::system::error_code> write_body_piece(Stream& stream, std::string_view before,
                                                            std::string_view piece, bool chunked) {
  if (!chunked) co_return co_await write_all(stream, before, piece);
  char size[24];
  const int n = std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
  co_return co_await write_all(stream, before, std::string_view(size, static_cast<std::size_t>(n)), piece, "\r\n");
}

/// Waits for room in the stream's queue, and under the server's bound; false when the stream is over.
inline asio::awaitable<bool> wait_room(StreamRelayState& r) {
  for (;;) {
    if (!r.live() || r.stop) co_return false;
    if (r.streams->queued(r.id) > wire::kStreamRoom)
      co_await r.w.room_bell.wait();
    else if (r.server_full())
      co_await r.w.room_bell.wait(Clock::now() + kFullRecheck);
    else
      co_return true;
  }
}

/// The public client ended (or broke) its side of an upgraded connection: so does the stream, after what
/// it sent last.
inline void end_upgraded(StreamRelayState& r, boost::beast::flat_buffer& buffer, boost::system::error_code ec) {
  const auto d = buffer.data();
  if (d.size()) r.streams->write(r.id, {static_cast<const char*>(d.data()), d.size()});
  buffer.consume(d.size());
  if (ec == asio::error::eof)
    r.streams->finish(r.id);
  else
    r.streams->reset(r.id, wire::StreamError::cancel);
  r.public_ended = true;
}

/// The public client's bytes after the head: while no upgrade happened, only whether it leaves (bytes of a
/// next request stay in `buffer`, and reading stops); after an upgrade, everything it sends goes into the
/// stream.
template <class Stream>
asio::awaitable<void> watch_public_client(StreamRelayState& r, Stream& stream, boost::beast::flat_buffer& buffer) {
  for (;;) {
    if (r.stop) break;
    if (r.upgraded) {
      if (buffer.size()) {
        if (!co_await wait_room(r)) break;
        const auto d = buffer.data();
        r.pass_in({static_cast<const char*>(d.data()), d.size()});
        buffer.consume(d.size());
      }
      if (!co_await wait_room(r)) break;
    } else if (buffer.size() && !r.upgrade) {
      break;  // the next request's bytes: the client is still there
    } else if (buffer.size() >= wire::kStreamRoom) {
      co_await r.w.room_bell.wait();  // bytes sent ahead of the 101 wait for it
      continue;
    }
    auto [ec, n] = co_await stream.async_read_some(buffer.prepare(wire::kReadPiece), use_tuple);
    buffer.commit(n);
    if (!ec) {
      if (r.upgraded) r.progress();
      continue;
    }
    if (r.upgraded && r.live() && !r.stop)
      end_upgraded(r, buffer, ec);
    else
      r.client_left = true;
    break;
  }
  r.wake();
}

/// The request body, piece by piece into the stream as the tunnel's window allows; then the reader.
template <class Stream>
asio::awaitable<void> upload_to_tunnel(StreamRelayState& r, Stream& stream, boost::beast::flat_buffer& buffer,
                                       RequestParser<boost::beast::http::buffer_body>& p, Watch& watch,
                                       Clock::duration read_bound) {
  namespace http = boost::beast::http;
  std::vector<char> piece;
  while (!p.is_done()) {
    if (r.live() && !r.stop && (r.streams->queued(r.id) > wire::kStreamRoom || r.server_full())) {
      // An upload held back by a window holds no buffers while it waits.
      piece = {};
      if (buffer.size() == 0) buffer.shrink_to_fit();
    }
    if (!co_await wait_room(r)) break;
    piece.resize(wire::kReadPiece);
    // Beast reads as much as the buffer has room for, at least 512 bytes: the head's buffer alone would
    // carry the body in pieces of its leftover capacity (about 2,000 reads and messages per MB).
    buffer.reserve(wire::kReadPiece);
    p.get().body().data = piece.data();
    p.get().body().size = piece.size();
    watch.expire_after(read_bound);
    auto [ec, n] = co_await http::async_read_some(stream, buffer, p, use_tuple);
    watch.clear();
    if (ec == http::error::need_buffer) ec = {};
    const std::size_t got = piece.size() - p.get().body().size;
    if (got && r.live()) {
      r.pass_in({piece.data(), got});
      r.hub.counters.body_bytes_in += got;
    }
    if (ec) {
      r.client_left = true;
      if (r.live()) r.streams->reset(r.id, wire::StreamError::cancel);
      r.wake();
      co_return;
    }
  }
  if (!p.is_done()) co_return;
  r.body_read = true;
  r.w.answer_bell.ring();  // the wait for the answer's head is bounded from here
  if (r.live()) r.streams->finish(r.id);
  co_await watch_public_client(r, stream, buffer);
}

}  // namespace tulvex::server
