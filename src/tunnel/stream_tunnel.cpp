// The client's side of a streams tunnel: one reader of the tunnel's messages, one writer gathering the
// HTTP/2 output into binary messages, and per stream one relay (stream_http.cpp, stream_tcp.cpp), chosen
// when the stream's head arrives.
#include "tunnel/stream_tunnel.hpp"

#include "common/spawn_task.hpp"
#include "tunnel/stream_state.hpp"
#include "wire/stream_protocol.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/system/system_error.hpp>

#include <exception>
#include <new>

namespace tulvex::tunnel {

namespace asio = boost::asio;
namespace beast = boost::beast;

namespace streams {

namespace {

/// A plain CONNECT (no `:protocol`) is a tcp tunnel's public connection; anything else is an HTTP request.
bool is_tcp_connection(const wire::HeaderList& head) {
  bool connect = false;
  for (const auto& [name, value] : head) {
    if (name == ":protocol") return false;
    if (name == ":method") connect = value == "CONNECT";
  }
  return connect;
}

/// One stream's relay. A relay that fails (out of memory, say) resets its stream, so that its public
/// client is not left waiting, and is told like any failed task; the other streams go on.
asio::awaitable<void> run_stream(std::shared_ptr<StreamTunnel> s, std::shared_ptr<LocalStream> st,
                                 wire::HeaderList head, bool ended) {
  std::exception_ptr failure;
  try {
    if (is_tcp_connection(head))
      co_await relay_tcp_stream(s, st, head);
    else
      co_await relay_http_stream(s, st, std::move(head), ended);
  } catch (const std::exception&) {
    failure = std::current_exception();
  }
  if (failure) {
    if (!s->over && !st->closed) {
      s->mux.reset(st->id, wire::StreamError::internal);
      s->kick();
    }
    st->drop();
    tell_task_failure("stream", failure);
  }
  finish_stream(*s, *st);
}

/// Sends the session's output as it comes, gathered into binary messages of a bounded size.
asio::awaitable<void> write_out(std::shared_ptr<StreamTunnel> s) {
  std::string out;
  for (;;) {
    while (!s->over && !s->mux.wants_output()) co_await s->writer_bell.wait();
    if (s->over) co_return;
    out.clear();
    s->mux.take_output(out, kGather);
    s->count_held();
    if (out.empty()) {
      if (!s->mux.ended().empty()) {
        s->end_with_session();
        co_return;
      }
      co_await s->writer_bell.wait();
      continue;
    }
    auto ec = co_await s->connection->send_binary(out);
    if (s->over) co_return;
    if (ec) {
      s->end_sending("");
      co_return;
    }
    if (!s->mux.ended().empty()) {
      // Our goodbye is out: the session takes no more streams, so the tunnel ends.
      s->end_with_session();
      co_return;
    }
    const bool tunnel_room = s->held <= kTunnelHeld;
    for (auto& [id, st] : s->streams)
      if (tunnel_room && s->mux.queued(id) <= wire::kStreamRoom) st->room_bell.ring();
    if (out.capacity() > 4 * kGather) out = std::string();
  }
}

/// The writer, whose failure ends the tunnel: a tunnel whose answers can no longer go out must not stay
/// "active" while its visitors wait for ever.
asio::awaitable<void> write_or_end(std::shared_ptr<StreamTunnel> s) {
  try {
    co_await write_out(s);
  } catch (const std::bad_alloc&) {
    s->end_sending("The tunnel's answers could not be sent: out of memory");
  } catch (const std::exception& e) {
    s->end_sending(std::string("The tunnel's answers could not be sent: ") + e.what());
  }
}

}  // namespace

void StreamTunnel::on_head(std::int32_t id, wire::HeaderList head, bool ended) {
  auto st = std::make_shared<LocalStream>(executor, id);
  st->inbound_ended = ended;
  streams.emplace(id, st);
  events->request_started();
  spawn_task(executor, run_stream(self.lock(), st, std::move(head), ended), "stream");
}

}  // namespace streams

asio::awaitable<SessionEnd> serve_streams(std::shared_ptr<ServerConnection> connection, std::uint16_t local_port,
                                          TunnelSettings settings, SessionEvents& events, unsigned max_open) {
  using streams::StreamTunnel;
  const auto executor = co_await asio::this_coro::executor;
  const auto cancellation = co_await asio::this_coro::cancellation_state;
  wire::StreamLimits limits;
  limits.max_open_streams = std::max(1u, max_open);
  limits.max_head_bytes = settings.request_header_bytes_limit + (8u << 10);
  auto s = std::make_shared<StreamTunnel>(executor, connection, local_port, settings, events, limits);
  s->self = s;
  struct End {
    StreamTunnel& s;
    ~End() { s.end_all(); }
  } end_guard{*s};
  spawn_task(executor, streams::write_or_end(s), "streams writer");
  s->kick();  // our SETTINGS go first

  beast::flat_buffer incoming;
  bool is_text = false;
  // The session's end as told to `events`, as the JSON relay tells it (a failure of the streams themselves
  // was told where it happened).
  auto ending = [&](SessionEnd why, const boost::system::error_code& ec) {
    return told_end(events, why, ec, settings.idle_timeout);
  };
  connection->start_keep_alive(settings.idle_timeout);
  for (;;) {
    auto ec = co_await connection->receive(incoming, is_text);
    if (cancellation.cancelled() != asio::cancellation_type::none)
      throw boost::system::system_error(asio::error::operation_aborted);
    if (s->failed) co_return *s->failed;
    if (ec) co_return ending(ServerConnection::is_end(ec) ? SessionEnd::closed : SessionEnd::receive_failed, ec);
    auto data = incoming.data();
    if (!is_text) {
      if (!s->mux.receive({static_cast<const std::uint8_t*>(data.data()), data.size()})) {
        // A peer that breaks the framing ends the tunnel.
        events.session_ending("The tunnel's stream session ended: " + s->mux.ended());
        co_return SessionEnd::receive_failed;
      }
      s->count_held();
      if (!s->mux.ended().empty() && !s->mux.wants_output()) {
        s->end_with_session();
        co_return *s->failed;
      }
      s->kick();
    } else {
      auto message = wire::read_message({static_cast<const char*>(data.data()), data.size()});
      if (message && std::holds_alternative<wire::TunnelClosed>(*message))
        co_return ending(SessionEnd::tunnel_closed, {});
    }
    incoming.clear();
    if (incoming.capacity() > (std::size_t{1} << 20)) incoming.shrink_to_fit();
  }
}

}  // namespace tulvex::tunnel
