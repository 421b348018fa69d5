// Reading one WebSocket message into a growing buffer, against a real WebSocket peer on loopback.
#include "common/read_message.hpp"

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <set>
#include <string>

namespace tulvex {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using ws_t = websocket::stream<beast::tcp_stream>;
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

struct Read {
  std::string text;
  std::size_t pieces = 0;
  std::set<const void*> blocks;  ///< the buffer's storage after each piece: one per growth
  boost::system::error_code ec;
};

/// Sends `message` in frames of `frame` bytes from one end of a loopback WebSocket and reads it at the
/// other with read_message_growing.
Read send_and_read(const std::string& message, std::size_t frame, std::size_t largest_piece) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto endpoint = acceptor.local_endpoint();
  Read out;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto [ec, socket] = co_await acceptor.async_accept(tuple);
        ws_t ws(std::move(socket));
        co_await ws.async_accept(tuple);
        ws.binary(true);
        ws.auto_fragment(true);
        ws.write_buffer_bytes(frame);
        co_await ws.async_write(asio::buffer(message), tuple);
        beast::flat_buffer ignored;
        co_await ws.async_read(ignored, tuple);  // until the reader closes
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        ws_t ws(io);
        co_await ws.next_layer().async_connect(endpoint, tuple);
        co_await ws.async_handshake("127.0.0.1", "/", tuple);
        beast::flat_buffer buffer;
        out.ec = co_await read_message_growing(ws, buffer, largest_piece, [&] {
          ++out.pieces;
          out.blocks.insert(buffer.data().data());
        });
        out.text.assign(static_cast<const char*>(buffer.data().data()), buffer.size());
        co_await ws.async_close(websocket::close_code::normal, tuple);
      },
      asio::detached);
  io.run_for(std::chrono::seconds(60));
  return out;
}

TEST(ReadMessageGrowing, AMessageInManySmallFramesIsReadWholeWithTheBufferDoublingNotMovingEveryRead) {
  std::string message(std::size_t{4} << 20, '\0');
  for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<char>(i * 7 + (i >> 12));
  const Read r = send_and_read(message, 16u << 10, 1u << 20);
  ASSERT_FALSE(r.ec) << r.ec.message();
  EXPECT_TRUE(r.text == message);
  EXPECT_GE(r.pieces, 64u);  // read in many pieces (a frame gives at most one)
  // From 4 KiB to past 4 MiB by doubling is 12 blocks; moving to a new block at every read would give
  // about one per piece.
  EXPECT_LE(r.blocks.size(), 14u) << r.pieces << " pieces";
}

}  // namespace
}  // namespace tulvex
