// The transport under the tunnel server's WebSocket and the opening handshake over it: what a hostile
// or broken server can make the client read or wait for is bounded here.
#pragma once

#include "common/result.hpp"
#include "common/use_tuple.hpp"
#include "tunnel/settings.hpp"
#include "wire/stream_session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

namespace tulvex::tunnel {

namespace guarded {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;
using ::tulvex::use_tuple;

/// The transport under the WebSocket. It caps how much the opening handshake may read (the answer is
/// otherwise read whole, however large), and bounds the wait for the server's side of a closing
/// handshake: when the bound passes the connection is dropped and the closing counts as done, so the
/// reason the WebSocket was closed (the peer's close, or its breach of the protocol) is what is reported.
template <class Next>
class GuardedStream {
 public:
  using executor_type = typename Next::executor_type;
  static constexpr std::size_t unlimited = std::numeric_limits<std::size_t>::max();

  template <class... Args>
  explicit GuardedStream(Args&&... args) : next_(std::forward<Args>(args)...) {}
  GuardedStream(const GuardedStream&) = delete;
  GuardedStream& operator=(const GuardedStream&) = delete;

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }

  /// From now on at most `bytes` more can be read; past them a read fails with `message_size`.
  void limit_reads(std::size_t bytes) { budget_ = bytes; }
  void unlimit_reads() { budget_ = unlimited; }
  bool read_limit_reached() const { return budget_ == 0; }
  void set_closing_bound(std::chrono::milliseconds bound) { closing_bound_ = bound; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          if (budget_ == unlimited) return next_.async_read_some(b, std::move(handler));
          if (budget_ == 0)
            return asio::post(get_executor(), beast::bind_front_handler(
                                                  std::move(handler),
                                                  make_error_code(boost::system::errc::message_size), std::size_t{0}));
          // A read may always give fewer bytes than offered: offer the first piece, cut to the budget.
          asio::mutable_buffer piece;
          for (auto it = asio::buffer_sequence_begin(b); it != asio::buffer_sequence_end(b) && piece.size() == 0; ++it)
            piece = *it;
          next_.async_read_some(asio::buffer(piece, budget_),
                                [this, h = std::move(handler)](error_code ec, std::size_t n) mutable {
                                  if (budget_ != unlimited) budget_ -= std::min(n, budget_);
                                  std::move(h)(ec, n);
                                });
        },
        token, buffers);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return next_.async_write_some(buffers, std::forward<Token>(token));
  }

  /// The lower layer's teardown (waiting for the peer to end the connection), bounded.
  template <class Handler>
  void bounded_teardown(beast::role_type role, Handler&& handler) {
    auto timer = std::make_shared<asio::steady_timer>(get_executor(), closing_bound_);
    auto forced = std::make_shared<bool>(false);
    timer->async_wait([forced, alive = std::weak_ptr<GuardedStream*>(self_)](error_code ec) {
      auto self = alive.lock();
      if (ec || !self) return;
      *forced = true;
      beast::get_lowest_layer((*self)->next_).close();
    });
    using beast::websocket::async_teardown;
    async_teardown(role, next_, [timer, forced, h = std::forward<Handler>(handler)](error_code ec) mutable {
      timer->cancel();
      std::move(h)(*forced ? error_code{} : ec);
    });
  }

  friend void teardown(beast::role_type role, GuardedStream& s, error_code& ec) {
    using beast::websocket::teardown;
    teardown(role, s.next_, ec);
  }

  template <class Handler>
  friend void async_teardown(beast::role_type role, GuardedStream& s, Handler&& handler) {
    s.bounded_teardown(role, std::forward<Handler>(handler));
  }

 private:
  Next next_;
  std::size_t budget_ = unlimited;
  std::chrono::milliseconds closing_bound_{10'000};
  // Lets a timer's handler tell whether the stream still exists (everything runs on one strand).
  std::shared_ptr<GuardedStream*> self_ = std::make_shared<GuardedStream*>(this);
};

/// `text` cut to 100 bytes with anything but visible ASCII shown as '?', to quote a peer's words safely.
inline std::string printable(std::string_view text) {
  std::string out(text.substr(0, 100));
  for (char& c : out)
    if (c < 32 || c > 126) c = '?';
  return out;
}

template <class Ws>
void configure(Ws& ws, const TunnelSettings& settings) {
  ws.read_message_max(settings.message_limit());
  ws.auto_fragment(false);
  websocket::stream_base::timeout t{};
  t.handshake_timeout = settings.connect_timeout;
  t.idle_timeout = websocket::stream_base::none();
  t.keep_alive_pings = false;
  ws.set_option(t);
}

/// The opening handshake on `ws`, then the stream's settings; a failure's text describes the failed step
/// (`timed_out` when the bound passed). Nothing is offered (no extension, no subprotocol), so a server that selects one
/// fails it.
template <class Ws>
asio::awaitable<Result<void>> opening_handshake(Ws& ws, const std::string& host_header, const std::string& target,
                                                const TunnelSettings& settings, const std::string& timed_out,
                                                std::function<void(websocket::frame_type)> on_control,
                                                bool& streams_offered) {
  auto& guard = ws.next_layer();
  guard.set_closing_bound(settings.close_timeout);
  guard.limit_reads(settings.handshake_limit);
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& req) { req.erase(beast::http::field::user_agent); }));
  websocket::response_type answer;
  auto [ec] = co_await ws.async_handshake(answer, host_header, target, use_tuple);
  if (ec && guard.read_limit_reached())
    co_return fail("the server's answer to the opening handshake is over " +
                   std::to_string(settings.handshake_limit / 1024) + " KiB");
  if (ec) co_return fail(ec == beast::error::timeout ? timed_out : ec.message());
  guard.unlimit_reads();
  if (auto it = answer.find(beast::http::field::sec_websocket_extensions); it != answer.end())
    co_return fail("the server selected an extension that was not offered: " + printable(it->value()));
  if (auto it = answer.find(beast::http::field::sec_websocket_protocol); it != answer.end())
    co_return fail("the server selected a subprotocol that was not offered: " + printable(it->value()));
  streams_offered = answer.find(wire::kStreamsHeader) != answer.end();
  configure(ws, settings);
  ws.control_callback([cb = std::move(on_control)](websocket::frame_type kind, beast::string_view) { cb(kind); });
  co_return Result<void>();
}

}  // namespace guarded

using guarded::GuardedStream;
using guarded::opening_handshake;

}  // namespace tulvex::tunnel
