// A tcp tunnel's public port and its connections. Per connection two coroutines share one `Connection`:
// the reader (public client to tunnel) and the writer (tunnel to public client); the writer waits for the
// reader before it leaves, so the reader may hold references into its frame.
#include "server/sessions/tcp_tunnel.hpp"

#include "common/spawn_task.hpp"
#include "common/use_tuple.hpp"
#include "server/rules/error.hpp"
#include "server/sessions/tunnel_streams.hpp"
#include "wire/stream_protocol.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <optional>
#include <unordered_set>

namespace tulvex::server {

namespace {

using asio::awaitable;
using boost::system::error_code;

struct Connection {
  Connection(const asio::any_io_executor& ex, tcp::socket s) : socket(std::move(s)), w(ex), done_bell(ex) {}
  tcp::socket socket;
  StreamWaiter w;
  TunnelStreams* streams = nullptr;  ///< usable while `!w.detached`
  std::int32_t id = 0;
  bool reader_done = false;
  bool aborted = false;  ///< ended abnormally: the public client gets a reset, not an orderly end
  wire::Bell done_bell;

  bool live() const { return !w.detached && !w.closed; }
  /// Ends the public connection with a reset (RST), at once.
  void reset() {
    aborted = true;
    error_code ignored;
    socket.set_option(asio::socket_base::linger(true, 0), ignored);
    socket.close(ignored);
    w.answer_bell.ring();
    w.room_bell.ring();
  }
};

}  // namespace

class TcpPort : public std::enable_shared_from_this<TcpPort> {
 public:
  TcpPort(Hub& hub, Tunnel& tunnel) : hub(hub), tunnel(tunnel), acceptor(hub.io) {}
  Hub& hub;
  Tunnel& tunnel;  ///< valid until `close`
  tcp::acceptor acceptor;
  std::uint16_t port = 0;
  bool closed = false;
  std::unordered_set<Connection*> open;
};

namespace {

bool listen_on(tcp::acceptor& a, const asio::ip::address& address, std::uint16_t port) {
  error_code ec;
  const tcp::endpoint ep(address, port);
  a.open(ep.protocol(), ec);
  if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) a.bind(ep, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    error_code ignored;
    a.close(ignored);
    return false;
  }
  return true;
}

/// One read from a public client. The buffer is shared by every connection of the loop: a connection
/// that waits holds no buffer of its own.
std::array<char, wire::kReadPiece>& scratch() {
  static std::array<char, wire::kReadPiece> buffer;
  return buffer;
}

/// Public client to tunnel: waits until the socket has bytes, then takes what is there, while the stream's
/// window has room. Its end (EOF) ends the stream's side; a failure resets the stream.
awaitable<void> read_tcp_client(Hub& hub, Connection& c) {
  for (;;) {
    while (c.live() && c.streams->queued(c.id) > wire::kStreamRoom) co_await c.w.room_bell.wait();
    if (!c.live() || c.aborted) break;
    auto [wait_ec] = co_await c.socket.async_wait(tcp::socket::wait_read, use_tuple);
    if (!c.live() || c.aborted) break;
    error_code ec;
    std::size_t n = 0;
    if (!wait_ec) {
      n = c.socket.read_some(asio::buffer(scratch()), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
    } else {
      ec = wait_ec;
    }
    if (n) {
      c.streams->write(c.id, {scratch().data(), n});
      hub.counters.tcp_bytes_in += n;
    }
    if (!ec) continue;
    if (ec == asio::error::eof)
      c.streams->finish(c.id);  // the public client is done sending; the other way goes on
    else
      c.streams->reset(c.id, wire::StreamError::cancel);
    break;
  }
  c.reader_done = true;
  c.done_bell.ring();
  c.w.answer_bell.ring();
}

/// One public connection, as the writer: tunnel to public client.
awaitable<void> serve_tcp_connection(std::shared_ptr<TcpPort> port, std::shared_ptr<Connection> conn) {
  Hub& hub = port->hub;
  Connection& c = *conn;
  ++hub.counters.tcp_connections;
  struct Unlist {
    TcpPort& port;
    Connection& c;
    ~Unlist() {
      port.open.erase(&c);
      --port.hub.counters.tcp_connections;
    }
  } unlist{*port, c};
  error_code ignored;
  c.socket.non_blocking(true, ignored);
  spawn_task(hub.io, read_tcp_client(hub, c), "tcp read");

  bool head_seen = false, sent_end = false;
  std::string piece;
  for (;;) {
    while (c.w.data.empty() && !c.w.ended && !(c.w.head && !head_seen) && c.live() && !c.aborted)
      co_await c.w.answer_bell.wait();
    if (c.aborted) break;
    if (c.w.head && !head_seen) {
      head_seen = true;
      std::string_view status;
      for (const auto& [name, value] : *c.w.head)
        if (name == ":status") status = value;
      if (status != "200") {  // the client could not reach its local service
        if (!c.w.detached) c.streams->reset(c.id, wire::StreamError::cancel);
        c.reset();
        break;
      }
      continue;
    }
    if (!c.w.data.empty()) {
      piece.clear();
      std::swap(piece, c.w.data);
      auto [ec, n] = co_await asio::async_write(c.socket, asio::buffer(piece), use_tuple);
      if (ec) {
        if (c.live()) c.streams->reset(c.id, wire::StreamError::cancel);
        c.reset();
        break;
      }
      hub.counters.tcp_bytes_out += piece.size();
      if (!c.w.detached) c.streams->consume(c.id, piece.size());
      if (piece.capacity() > 4 * wire::kReadPiece) piece = std::string();
      continue;
    }
    if (c.w.ended && !sent_end) {
      // The local service is done sending: so is this side; the public client's end follows.
      sent_end = true;
      c.socket.shutdown(tcp::socket::shutdown_send, ignored);
      if (c.w.closed && *c.w.closed == 0) break;
      continue;
    }
    if (c.w.ended && c.w.closed && *c.w.closed == 0 && c.reader_done) break;  // both ways over
    if (c.w.closed && *c.w.closed != 0) {
      c.reset();  // reset by the client (its local connection failed) or by the session
      break;
    }
    if (c.w.detached) {
      c.reset();  // the tunnel is gone
      break;
    }
    if (c.w.ended) co_await c.w.answer_bell.wait();
  }
  if (!c.w.detached) c.streams->forget(c.id);
  // The reader leaves once the socket is closed or the stream is over.
  if (!c.reader_done) {
    c.socket.cancel(ignored);
    c.socket.close(ignored);
    c.w.room_bell.ring();
    while (!c.reader_done) co_await c.done_bell.wait();
  }
  c.socket.close(ignored);
}

awaitable<void> accept_loop(std::shared_ptr<TcpPort> port) {
  Hub& hub = port->hub;
  asio::steady_timer backoff(hub.io);
  for (;;) {
    auto [ec, socket] = co_await port->acceptor.async_accept(use_tuple);
    if (port->closed) co_return;
    if (ec) {
      backoff.expires_after(std::chrono::milliseconds(50));
      co_await backoff.async_wait(use_tuple);
      if (port->closed) co_return;
      continue;
    }
    error_code ignored;
    auto conn = std::make_shared<Connection>(hub.io.get_executor(), std::move(socket));
    const auto refuse = [&] {
      ++hub.counters.tcp_refused;
      conn->reset();
    };
    if (hub.draining || !port->tunnel.streams() || port->open.size() >= hub.options.max_tcp_connections ||
        !hub.admit(Hub::Kind::tcp)) {
      refuse();
      continue;
    }
    const auto remote = conn->socket.remote_endpoint(ignored);
    wire::HeaderList head{
        {":method", "CONNECT"},
        {":authority", "127.0.0.1:" + std::to_string(port->tunnel.local_port)},
        {std::string(wire::kTcpPeerField), remote.address().to_string() + ":" + std::to_string(remote.port())}};
    const auto id = port->tunnel.streams()->open(head, false, conn->w);
    if (!id) {
      refuse();
      continue;
    }
    conn->streams = port->tunnel.streams();
    conn->id = *id;
    conn->socket.set_option(tcp::no_delay(true), ignored);
    ++hub.counters.tcp_connections_total;
    port->open.insert(conn.get());
    spawn_task(hub.io, serve_tcp_connection(port, conn), "tcp connection");
  }
}

}  // namespace

Result<std::shared_ptr<TcpPort>> open_tcp_port(Hub& hub, Tunnel& tunnel, const std::string& key, std::uint16_t kept) {
  error_code ec;
  const auto address = asio::ip::make_address(hub.options.tcp_listen_host, ec);
  if (!ec && !hub.fits(Hub::Kind::tcp)) {
    if (kept) hub.tcp_ports.give_back(kept);
    return fail(errc::no_tcp_port, "No room for another TCP tunnel on this server");
  }
  auto port = std::make_shared<TcpPort>(hub, tunnel);
  std::optional<std::uint16_t> taken;
  if (kept && !ec && listen_on(port->acceptor, address, kept)) {
    taken = kept;
  } else {
    if (kept) hub.tcp_ports.give_back(kept);  // another program took it meanwhile
    if (!ec) taken = hub.tcp_ports.take(key, [&](std::uint16_t p) { return listen_on(port->acceptor, address, p); });
  }
  if (!taken) return fail(errc::no_tcp_port, "No free TCP port on this server");
  port->port = *taken;
  tunnel.tcp_port = *taken;
  ++hub.tcp_listeners;
  spawn_task(hub.io, accept_loop(port), "tcp accept");
  return port;
}

std::uint16_t port_of(const TcpPort& port) { return port.port; }

void close_tcp_port(TcpPort& port) {
  if (port.closed) return;
  port.closed = true;
  error_code ignored;
  port.acceptor.close(ignored);
  --port.hub.tcp_listeners;
  for (Connection* c : port.open) c->reset();
}

}  // namespace tulvex::server
