// Fuzz target for what peers answer: the input's first byte picks the peer, the rest is what that peer
// sends over a real socket pair. Either the local service's response to a relayed request, or the
// tunnel server's answer to the opening handshake (after the answer, any frames). Whatever arrives,
// reading must end with a result or a failure: no exception, no crash, nothing unbounded.
#include "tunnel/guarded_stream.hpp"
#include "tunnel/local_response.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using namespace tulvex::tunnel;
using socket_type = asio::local::stream_protocol::socket;

void check(bool ok) {
  if (!ok) std::abort();
}

/// Small limits, so that inputs of fuzzing size reach them.
TunnelSettings fuzz_settings() {
  TunnelSettings s;
  s.header_limit = 4096;
  s.body_limit = 8192;
  s.handshake_limit = 4096;
  s.close_timeout = std::chrono::milliseconds(1);
  return s;
}

/// Sends `bytes` as the peer, reading and dropping whatever the other side says, then ends the stream.
asio::awaitable<void> play_peer(socket_type& peer, std::string bytes) {
  auto [ec, n] = co_await asio::async_write(peer, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
  peer.shutdown(socket_type::shutdown_send, ec);
  char sink[4096];
  for (;;) {
    auto [rec, got] = co_await peer.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
    if (rec) break;
  }
}

asio::awaitable<void> read_response(socket_type client, bool is_head, const TunnelSettings& settings) {
  tulvex::wire::HttpResponseData out;
  auto read = co_await read_local_response(client, is_head, settings, out);
  client.close();
  if (!read.ec) {
    check(out.body.size() <= settings.body_limit);
    for (const auto& [name, value] : out.headers)
      for (char c : value) check(c == '\t' || (c >= 32 && c <= 126));
  }
}

asio::awaitable<void> handshake(socket_type client, const TunnelSettings& settings) {
  websocket::stream<GuardedStream<socket_type>> ws(std::move(client));
  std::function<void(websocket::frame_type)> on_control = [](websocket::frame_type) {};
  bool streams_offered = false;
  const auto opened = co_await opening_handshake(ws, "example.test", "/", settings, "no connection in time",
                                                 std::move(on_control), streams_offered);
  if (!opened) co_return;
  boost::beast::flat_buffer buffer;
  for (;;) {
    auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    check(buffer.size() <= settings.message_limit());
    buffer.clear();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t mode = data[0] % 3;
  std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  const TunnelSettings settings = fuzz_settings();
  asio::io_context io;
  socket_type client(io), peer(io);
  asio::local::connect_pair(client, peer);
  asio::co_spawn(io, play_peer(peer, std::move(bytes)), asio::detached);
  if (mode == 2)
    asio::co_spawn(io, handshake(std::move(client), settings), [](std::exception_ptr e) { check(!e); });
  else
    asio::co_spawn(io, read_response(std::move(client), mode == 1, settings), [](std::exception_ptr e) { check(!e); });
  io.run();  // an exception escaping a handler ends the process here, which the fuzzer reports
  return 0;
}
