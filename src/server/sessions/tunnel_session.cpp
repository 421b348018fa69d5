// One client's tunnel once registered: its messages read and matched to waiting public requests, the
// streams' output written, liveness and the end of the tunnel.
#include "server/sessions/tunnel_session.hpp"

#include "common/read_message.hpp"
#include "common/spawn_task.hpp"
#include "common/use_tuple.hpp"
#include "server/rules/visitor_text.hpp"
#include "server/sessions/sessions.hpp"

#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <new>

namespace tulvex::server {

namespace {

/// Answer header pairs kept per message; the rest are checked and dropped.
constexpr std::size_t kAnswerHeaderCap = 1000;
/// A read buffer grown past this by a large message is given back afterwards, unless the allowance below
/// has room for it; below it, it is kept, since fresh pages cost more than the copy that fills them.
constexpr std::size_t kKeptBuffer = 256u << 10;
/// What the large read buffers that tunnels keep between messages may take together. A tunnel whose
/// answers are large reads each into the block the last one grew, instead of growing a fresh one from
/// 4 KiB: a 1 MiB answer in the buffered relay is 3.6 MB of JSON, about 2,000 page faults when fresh.
constexpr std::uint64_t kKeptBuffersAllowance = std::uint64_t{16} << 20;
/// The most a single read of a message asks for at once.
constexpr std::size_t kLargestRead = 1u << 20;

template <class Session>
void spawn(Hub& hub, std::shared_ptr<Session> s) {
  spawn_session(hub, "tunnel", [s]() -> awaitable<void> { co_await s->run(); });
}

}  // namespace

template <class Next>
awaitable<void> TunnelSession<Next>::run() {
  auto self = this->shared_from_this();
  if (!co_await accept_client()) co_return;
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
    co_await read_messages(reason, keep_name);
  } catch (const std::bad_alloc&) {
    // Out of memory for this tunnel's message: this tunnel ends, every other one goes on.
    reason = "out of memory for its message";
    abort();
  } catch (const std::exception& x) {
    reason = std::string("failed: ") + x.what();
    abort();
  }
  buffer_ = beast::flat_buffer();
  keep_buffer(0);
  if (framing_broken_) {
    ++hub_.counters.stream_framing_errors;
    reason = "it broke the streams framing";
  } else if (session_ended_) {
    reason = session_end_reason();
  }
  end_tunnel(reason, keep_name);
}

template <class Next>
awaitable<void> TunnelSession<Next>::read_messages(std::string& reason, bool& keep_name) {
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
      co_return;
    }
    if (ws_.got_text()) {
      handle({static_cast<const char*>(buffer_.data().data()), buffer_.size()});
    } else if (streams_) {
      if (!receive_streams(reason)) co_return;
    } else {
      ++hub_.counters.answers_dropped;
    }
    buffer_.consume(buffer_.size());
    if (buffer_.capacity() > kKeptBuffer) {
      const std::uint64_t others = hub_.counters.kept_read_bytes - kept_bytes_;
      if (others + buffer_.capacity() > kKeptBuffersAllowance) buffer_.shrink_to_fit();
    }
    keep_buffer(buffer_.capacity() > kKeptBuffer ? buffer_.capacity() : 0);
  }
}

template <class Next>
bool TunnelSession<Next>::receive_streams(std::string& reason) {
  if (!streams_->receive({static_cast<const char*>(buffer_.data().data()), buffer_.size()})) {
    // A client that breaks the framing loses its tunnel; no other tunnel notices.
    framing_broken_ = true;
    abort();
    return false;
  }
  if (!streams_->ended().empty() && !streams_->broken()) {
    // A session that takes no more streams would leave the tunnel answering 502 while it looks
    // active: the tunnel ends, and its client registers again.
    reason = session_end_reason();
    abort();
    return false;
  }
  start_writer();
  return true;
}

template <class Next>
awaitable<void> TunnelSession<Next>::wait_for_share() {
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

template <class Next>
void TunnelSession<Next>::handle(std::string_view text) {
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

template <class Next>
void TunnelSession<Next>::end_tunnel(std::string_view reason, bool keep_name) {
  if (!registered_) return;
  registered_ = false;
  hub_.remove(*this, keep_name);
  ++hub_.counters.tunnels_closed;
  fail_all(502, visitor_text::kTunnelClosed);
  if (tcp_port_) close_tcp_port(*tcp_port_);
  if (streams_) streams_->end_all();
  hub_.event("tunnel closed " + subdomain + " " + wire::to_string(id) + ": " + std::string(reason));
}

template awaitable<void> TunnelSession<tcp::socket>::run();
template awaitable<void> TunnelSession<tcp::socket>::read_messages(std::string&, bool&);
template bool TunnelSession<tcp::socket>::receive_streams(std::string&);
template awaitable<void> TunnelSession<tcp::socket>::wait_for_share();
template void TunnelSession<tcp::socket>::handle(std::string_view);
template void TunnelSession<tcp::socket>::end_tunnel(std::string_view, bool);
template awaitable<void> TunnelSession<asio::ssl::stream<tcp::socket>>::run();
template awaitable<void> TunnelSession<asio::ssl::stream<tcp::socket>>::read_messages(std::string&, bool&);
template bool TunnelSession<asio::ssl::stream<tcp::socket>>::receive_streams(std::string&);
template awaitable<void> TunnelSession<asio::ssl::stream<tcp::socket>>::wait_for_share();
template void TunnelSession<asio::ssl::stream<tcp::socket>>::handle(std::string_view);
template void TunnelSession<asio::ssl::stream<tcp::socket>>::end_tunnel(std::string_view, bool);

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
