// One WebSocket connection to the tunnel server, plain (ws://) or over TLS (wss://).
#pragma once

#include "common/result.hpp"
#include "tunnel/dial_target.hpp"
#include "tunnel/settings.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tulvex::tunnel {

/// Owns the socket and the WebSocket state. Every operation must run on the executor given to `open`
/// (one thread, or a strand), one read and one write at a time. Pings are answered with pongs by the stream itself
/// while a `receive` is pending; a close frame is answered and then reported as the end of the connection.
class ServerConnection {
 public:
  ~ServerConnection();
  ServerConnection(const ServerConnection&) = delete;
  ServerConnection& operator=(const ServerConnection&) = delete;

  /// Connects to `dial_url` ("ws://..." or "wss://..."): resolves the host, tries its addresses in
  /// turn, TLS with the host name verified against `tls` for wss, the opening handshake; all within
  /// `settings.connect_timeout`. Fails with `errc::connect_failed` and the failed step's description.
  static boost::asio::awaitable<Result<std::unique_ptr<ServerConnection>>> open(boost::asio::any_io_executor executor,
                                                                                std::string_view dial_url,
                                                                                const TunnelSettings& settings,
                                                                                boost::asio::ssl::context& tls);

  /// Sends one text message and waits until it has been written.
  boost::asio::awaitable<boost::system::error_code> send_text(std::string_view text);

  /// Sends one binary message and waits until it has been written.
  boost::asio::awaitable<boost::system::error_code> send_binary(std::string_view bytes);

  /// True when the server's answer to the opening handshake said that it speaks the streams extension.
  bool streams_offered() const;

  /// Sends one text message made in pieces by `next` (each call replaces `piece` with the following part
  /// and says whether it was the last), each as a frame of its own, so that a large message never has to
  /// be in memory whole. `piece` is the caller's, to keep its capacity between messages.
  boost::asio::awaitable<boost::system::error_code> send_in_pieces(const std::function<bool(std::string&)>& next,
                                                                   std::string& piece);

  /// Waits for the next data message and puts it in `buffer` (cleared first); `is_text` tells its kind.
  /// The end of the connection is `websocket::error::closed`.
  boost::asio::awaitable<boost::system::error_code> receive(boost::beast::flat_buffer& buffer, bool& is_text);

  /// Bounds everything from now on to end by `deadline` from now (the connection is then dropped
  /// and the pending operation reports `beast::error::timeout`); `clear_deadline` lifts the bound.
  void set_deadline(std::chrono::milliseconds deadline);
  void clear_deadline();

  /// From now on, a `receive` that has heard nothing for half of `idle` sends a ping, another at three
  /// quarters, and one that hears nothing for `idle` drops the connection (reported as
  /// `beast::error::timeout`). Only time spent inside `receive` counts, so a slow local request is never
  /// cut short. The check runs every eighth of `idle` and costs no timer operation per message.
  void start_keep_alive(std::chrono::milliseconds idle);

  /// The code of the server's close frame (1012: the server restarts; 1001: it goes away); 0 before one
  /// arrived.
  std::uint16_t close_code() const;

  /// After TunnelClosed: reads what still comes, for at most `wait`, until the connection ends, and
  /// gives the close frame's code (0 when none came).
  boost::asio::awaitable<std::uint16_t> wait_for_close(std::chrono::milliseconds wait);

  /// Drops the TCP connection at once, without a close frame.
  void close_now();

  /// True when `ec` means the peer ended the connection (close frame, end of stream).
  static bool is_end(const boost::system::error_code& ec);

 private:
  struct Impl;
  explicit ServerConnection(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;  // shared with the timers' handlers, which hold it weakly
};

}  // namespace tulvex::tunnel
