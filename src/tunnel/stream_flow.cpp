// The bytes of a stream between the tunnel and the local connection: the upload to the local service,
// which opens the stream's window as it goes, and the raw byte pump of upgraded and tcp streams.
#include "tunnel/stream_flow.hpp"
#include "common/use_tuple.hpp"
#include "wire/stream_protocol.hpp"

#include <boost/asio/write.hpp>

#include <array>
#include <cstdio>

namespace tulvex::tunnel::streams {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;

namespace {

/// One read from a local connection of raw bytes. The buffer is shared by the streams of the thread: a
/// connection that waits for bytes holds no buffer of its own.
std::span<std::uint8_t> raw_scratch() {
  thread_local std::array<std::uint8_t, wire::kReadPiece> buffer;
  return buffer;
}

}  // namespace

asio::awaitable<void> upload_to_local(std::shared_ptr<StreamTunnel> s, std::shared_ptr<LocalStream> st, bool chunked,
                                      bool upgraded) {
  struct Done {
    StreamTunnel& s;
    LocalStream& st;
    ~Done() {
      st.uploading = false;
      st.room_bell.ring();  // a tcp relay waits for the upload's end
      if (s.over) return;
      st.discarding = true;
      st.inbound.clear();
      s.mux.release(st.id);  // what was not written onward, and what still comes, frees its window
      s.kick();
    }
  } done{*s, *st};
  std::string piece;
  // Frames of ours go out only where the visitor's bytes stand between two messages, never inside one.
  auto may_inject = [&] {
    return !st->injected.empty() && st->watch && st->watch->from_visitor && st->watch->from_visitor->between_messages();
  };
  for (;;) {
    while (!s->over && !st->closed && st->inbound.empty() && !st->inbound_ended && !may_inject())
      co_await st->inbound_bell.wait();
    if (s->over) co_return;
    if (may_inject() && !st->closed) {
      piece.clear();
      std::swap(piece, st->injected);
      auto [ec, n] = co_await asio::async_write(st->socket, asio::buffer(piece), use_tuple);
      if (s->over) co_return;
      if (ec) co_return;
      continue;
    }
    if (st->closed && st->inbound.empty() && !st->inbound_ended) co_return;
    if (!st->inbound.empty()) {
      piece.clear();
      std::swap(piece, st->inbound);
      st->bytes_in += piece.size();
      if (st->raw_tcp) s->events->bytes_passed(piece.size(), 0);
      const std::span<const std::uint8_t> bytes{reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()};
      if (st->preview) keep_preview(st->request.body, bytes);
      if (st->watch) st->watch->feed(true, bytes);
      std::string framed;
      if (chunked) {
        char size[20];
        const int n = std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        framed.assign(size, static_cast<std::size_t>(n));
      }
      std::array<asio::const_buffer, 3> out{asio::buffer(framed), asio::buffer(piece),
                                            asio::buffer(chunked ? std::string_view("\r\n") : std::string_view())};
      auto [ec, n] = co_await asio::async_write(st->socket, out, use_tuple);
      if (s->over) co_return;
      s->mux.consume(st->id, piece.size());
      s->kick();
      if (ec) {
        // The local service stopped reading the request: it may still answer, so only the upload ends.
        co_return;
      }
      continue;
    }
    if (st->inbound_ended) {
      error_code ignored;
      if (chunked) {
        auto [ec, n] = co_await asio::async_write(st->socket, asio::buffer(std::string_view("0\r\n\r\n")), use_tuple);
        st->upload_whole = !ec;
      } else if (upgraded) {
        st->socket.shutdown(tcp::socket::shutdown_send, ignored);
      } else {
        st->upload_whole = true;
      }
      co_return;
    }
  }
}

asio::awaitable<RawEnd> pump_raw(StreamTunnel& s, LocalStream& st) {
  error_code ignored;
  st.socket.non_blocking(true, ignored);
  for (;;) {
    if (!co_await wait_for_room(s, st)) co_return RawEnd::over;
    auto [wait_ec] = co_await st.socket.async_wait(tcp::socket::wait_read, use_tuple);
    if (s.over || st.closed) co_return RawEnd::over;
    error_code ec = wait_ec;
    std::size_t n = 0;
    if (!ec) {
      n = st.socket.read_some(asio::buffer(raw_scratch().data(), wire::kReadPiece), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
    }
    send_body(s, st, raw_scratch().first(n));
    if (ec == asio::error::eof) {
      s.mux.finish(st.id);
      s.kick();
      co_return RawEnd::local_ended;
    }
    if (ec) {
      s.mux.reset(st.id, wire::StreamError::connect_error);
      s.kick();
      co_return RawEnd::local_reset;
    }
  }
}

}  // namespace tulvex::tunnel::streams
