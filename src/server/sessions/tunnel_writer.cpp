// A client's tunnel, its way out: the queue of text messages and the streams' output written in turn,
// pings, and the close.
#include "server/sessions/tunnel_session.hpp"

#include "common/spawn_task.hpp"
#include "common/use_tuple.hpp"

#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace tulvex::server {

namespace {

/// Stream output gathered into one binary message, at most (one frame more).
constexpr std::size_t kStreamMessage = 256u << 10;

}  // namespace

template <class Next>
bool TunnelSession<Next>::send(std::string text) {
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

template <class Next>
void TunnelSession<Next>::ping() {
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

template <class Next>
void TunnelSession<Next>::shut_down() {
  if (closing_) return;
  std::string text;
  wire::write_message(wire::ServerMessage{wire::TunnelClosed{id}}, text);
  send(std::move(text));
  end_tunnel("server shutting down", false);
  // 1012, service restart: the client may register again once the server is back.
  close_code_ = websocket::close_code::service_restart;
  close_after_queue();
}

template <class Next>
awaitable<void> TunnelSession<Next>::write_queue() {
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

template bool TunnelSession<tcp::socket>::send(std::string);
template void TunnelSession<tcp::socket>::ping();
template void TunnelSession<tcp::socket>::shut_down();
template awaitable<void> TunnelSession<tcp::socket>::write_queue();
template bool TunnelSession<asio::ssl::stream<tcp::socket>>::send(std::string);
template void TunnelSession<asio::ssl::stream<tcp::socket>>::ping();
template void TunnelSession<asio::ssl::stream<tcp::socket>>::shut_down();
template awaitable<void> TunnelSession<asio::ssl::stream<tcp::socket>>::write_queue();

}  // namespace tulvex::server
