// A tcp tunnel's public connection, which arrives as a plain CONNECT stream: raw bytes both ways with
// 127.0.0.1:<port>, each side's end passed on to the other. A local connection that cannot be made
// resets the stream at once. The app is told the connection's peer, time, bytes and how it ended.
#include "common/spawn_task.hpp"
#include "tunnel/local_connect.hpp"
#include "tunnel/stream_flow.hpp"
#include "tunnel/stream_state.hpp"
#include "wire/stream_protocol.hpp"

namespace tulvex::tunnel::streams {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;

namespace {

/// Connects the stream to the local service and answers the CONNECT; else resets the stream and says why.
asio::awaitable<std::optional<std::string>> open_local(StreamTunnel& s, LocalStream& st) {
  auto refuse = [&](std::string why) -> std::optional<std::string> {
    if (!s.over && !st.closed) {
      s.mux.reset(st.id, wire::StreamError::connect_error);
      s.kick();
    }
    return why;
  };
  if (!(st.slot = s.slots.take())) co_return refuse("refused: too many local connections open");
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), s.port);
  if (auto ec = co_await connect_within(st.socket, endpoint, s.settings.local_connect_timeout); ec)
    co_return refuse("refused: " + ec.message());
  if (s.over || st.closed) co_return "reset by the public client";
  error_code ignored;
  st.socket.set_option(tcp::no_delay(true), ignored);
  if (!s.mux.answer(st.id, {{":status", "200"}}, false)) co_return "reset by the public client";
  s.kick();
  co_return std::nullopt;
}

/// Relays the open connection until either side ends it, and says how it ended.
asio::awaitable<std::string> relay_open(std::shared_ptr<StreamTunnel> s, std::shared_ptr<LocalStream> st) {
  st->uploading = true;
  spawn_task(s->executor, upload_to_local(s, st, false, true), "tcp upload");
  // Awaited apart from the switch: g++ 12 builds a broken coroutine frame for a co_await in a switch's
  // condition (the frame's parameters are garbage when it starts).
  const RawEnd end = co_await pump_raw(*s, *st);
  switch (end) {
    case RawEnd::local_ended:
      // The local service is done sending; what the public client still sends goes on to it.
      while (st->uploading && !s->over && !st->closed) co_await st->room_bell.wait();
      co_return st->closed && !st->inbound_ended ? "reset by the public client" : "closed";
    case RawEnd::local_reset: co_return "reset by the local service";
    case RawEnd::over: break;
  }
  co_return s->over ? "the tunnel ended" : "reset by the public client";
}

}  // namespace

asio::awaitable<void> relay_tcp_stream(std::shared_ptr<StreamTunnel> s, std::shared_ptr<LocalStream> st,
                                       const wire::HeaderList& head) {
  st->preview = false;
  st->raw_tcp = true;
  TcpConnectionRecord record;
  for (const auto& [name, value] : head)
    if (name == wire::kTcpPeerField) record.peer = value;
  wire::HttpRequestData opened;
  opened.path = record.peer;
  s->follow(*st, StreamKind::tcp, opened);
  std::optional<std::string> refused = co_await open_local(*s, *st);
  if (refused)
    record.end = std::move(*refused);
  else
    record.end = co_await relay_open(s, st);
  if (s->over) co_return;  // the tunnel is being torn down: nothing more is reported
  record.took = std::chrono::steady_clock::now() - st->started;
  record.bytes_in = st->bytes_in;
  record.bytes_out = st->bytes_out;
  if (st->watch) {
    s->report(*st);
    record.live = st->watch->live;
    st->watch.reset();  // reported whole: nothing more goes out when the stream is put away
  }
  s->events->tcp_connection_finished(record);
}

}  // namespace tulvex::tunnel::streams
