// The tunnel server connection over Beast: WebSocket on TCP, or on TLS with OpenSSL.
#include "tunnel/connection.hpp"

#include "common/read_message.hpp"
#include "common/use_tuple.hpp"

#include "tunnel/error.hpp"
#include "tunnel/guarded_stream.hpp"
#include "tunnel/text.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <functional>
#include <variant>

namespace tulvex::tunnel {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using boost::system::error_code;
using tcp = asio::ip::tcp;

namespace {

using plain_ws = websocket::stream<GuardedStream<beast::tcp_stream>>;
using tls_ws = websocket::stream<GuardedStream<ssl::stream<beast::tcp_stream>>>;

/// Large messages go out as one frame, masked through a larger buffer; small ones keep the default
/// so an idle tunnel holds only a small write buffer.
template <class Ws>
asio::awaitable<error_code> send_on(Ws& ws, std::string_view text) {
  constexpr std::size_t large = 64 * 1024;
  // Exactly 64 KiB still keeps the current buffer; one byte more raises it to 1 MiB, and it stays
  // there for later messages.
  if (text.size() > large && ws.write_buffer_bytes() < (1u << 20)) ws.write_buffer_bytes(1u << 20);
  // The text or binary mode sticks to the stream, and send_binary switches it, so each send sets
  // its own.
  ws.text(true);
  auto [ec, n] = co_await ws.async_write(asio::buffer(text.data(), text.size()), use_tuple);
  co_return ec;
}

// Sends one text message as a series of frames. `next` refills `piece` and returns true with the
// last one, which sets the final flag on that frame. `piece` is reused, so `next` runs again only
// after the previous write has finished; after an error it is not called again.
template <class Ws>
asio::awaitable<error_code> send_pieces_on(Ws& ws, const std::function<bool(std::string&)>& next, std::string& piece) {
  constexpr std::size_t large = 64 * 1024;
  ws.text(true);
  for (;;) {
    const bool last = next(piece);
    if (piece.size() > large && ws.write_buffer_bytes() < (1u << 20)) ws.write_buffer_bytes(1u << 20);
    auto [ec, n] = co_await ws.async_write_some(last, asio::buffer(piece.data(), piece.size()), use_tuple);
    if (ec || last) co_return ec;
  }
}

/// Reads one message in pieces, calling `heard()` after each, so that a long message still arriving
/// is not mistaken for silence.
template <class Ws, class Heard>
asio::awaitable<error_code> receive_on(Ws& ws, beast::flat_buffer& buffer, bool& is_text, Heard heard) {
  buffer.clear();
  if (auto ec = co_await read_message_growing(ws, buffer, std::size_t{1} << 20, heard); ec) co_return ec;
  // Set only after a whole message; on an error the caller's flag keeps its old value.
  is_text = ws.got_text();
  co_return error_code{};
}

}  // namespace

// The state behind a connection, held by shared_ptr so that the keep-alive timer can refer to it
// weakly. Its address must not change, because the control callback made in `open` holds a plain
// pointer to it. The stream and the timer use the same executor, and no lock guards the fields.
struct ServerConnection::Impl : std::enable_shared_from_this<ServerConnection::Impl> {
  Impl(const asio::any_io_executor& strand, bool secure, ssl::context& tls) : keep_alive_timer(strand) {
    if (secure)
      ws.emplace<tls_ws>(strand, tls);
    else
      ws.emplace<plain_ws>(strand);
  }

  std::variant<std::monostate, plain_ws, tls_ws> ws;  // never empty once constructed
  // Set when the server's close frame arrived: the end that follows is reported as the end of the
  // connection, whatever the closing handshake's own outcome.
  bool close_received = false;
  // The server said in its handshake answer that it speaks the streams extension.
  bool streams_offered = false;

  // Keep-alive: a periodic check, never re-armed per message.
  asio::steady_timer keep_alive_timer;
  std::chrono::milliseconds idle{0};
  // Silence counts only while a receive is waiting; a caller busy elsewhere reads nothing and so
  // hears nothing.
  bool receiving = false;
  int pings = 0;  // sent since the server was last heard
  // Remembers that the keep-alive check closed the socket, so that `receive` can report a timeout
  // instead of the error the close caused.
  bool timed_out = false;
  std::chrono::steady_clock::time_point last_heard{};

  /// The one place that tells plain from TLS: calls `f` with the WebSocket stream, whichever it is.
  template <class F>
  decltype(auto) with_ws(F&& f) {
    // Both branches must return the same type, as decltype(auto) deduces a single one; it also
    // lets `tcp` pass a reference through.
    if (auto* secure = std::get_if<tls_ws>(&ws)) return f(*secure);
    return f(std::get<plain_ws>(ws));
  }

  beast::tcp_stream& tcp() {
    return with_ws([](auto& w) -> beast::tcp_stream& { return beast::get_lowest_layer(w); });
  }

  // Pings, pongs and close frames all count as hearing the server, so a pong answering our ping
  // resets the silence.
  void on_control(websocket::frame_type kind) {
    heard();
    if (kind == websocket::frame_type::close) close_received = true;
  }

  void heard() {
    last_heard = std::chrono::steady_clock::now();
    pings = 0;
  }

  void arm_keep_alive() {
    keep_alive_timer.expires_after(idle / 8);
    // The weak pointer keeps a waiting timer from holding the connection alive. A cancelled wait
    // arrives with an error and ends the chain of checks.
    keep_alive_timer.async_wait([weak = weak_from_this()](error_code ec) {
      auto self = weak.lock();
      if (!self || ec) return;
      self->check_keep_alive();
    });
  }

  // With an idle limit of 80 s the check runs every 10 s: the first ping goes out at the first
  // check after 40 s of silence, the second after 60 s, and the socket is closed after 80 s.
  // Hearing anything sets the count back to zero.
  void check_keep_alive() {
    if (receiving) {
      const auto silent = std::chrono::steady_clock::now() - last_heard;
      if (silent >= idle) {
        timed_out = true;
        // Closing the socket makes the waiting read fail, which wakes `receive`. The timer is not
        // armed again.
        tcp().close();
        return;
      }
      if ((silent >= idle / 2 && pings == 0) || (silent >= idle * 3 / 4 && pings == 1)) {
        ++pings;
        // The ping's own result is ignored: if the server stays silent, the checks above end the
        // connection.
        with_ws([](auto& w) { w.async_ping({}, [](error_code) {}); });
      }
    }
    arm_keep_alive();
  }
};

ServerConnection::ServerConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

ServerConnection::~ServerConnection() { close_now(); }

// Drops the TCP connection without a WebSocket closing handshake; operations still waiting on it
// complete with an error. Calling it again does no harm, so the destructor can follow an explicit
// call.
void ServerConnection::close_now() {
  if (!impl_) return;
  impl_->keep_alive_timer.cancel();
  impl_->tcp().close();
}

namespace {

/// For wss, the TLS handshake with the server's certificate verified for `host`; nothing for ws.
asio::awaitable<Result<void>> start_tls(plain_ws&, const std::string&, const std::function<std::string(error_code)>&) {
  co_return Result<void>();
}

// The name to send and the verification must be set before the handshake, which is where they take
// effect.
asio::awaitable<Result<void>> start_tls(tls_ws& ws, const std::string& host,
                                        const std::function<std::string(error_code)>& describe_failure) {
  // The first step leaves the WebSocket stream for the guard, the second reaches the TLS stream
  // inside it.
  auto& tls_stream = ws.next_layer().next_layer();
  error_code addr_ec;
  asio::ip::make_address(host, addr_ec);
  if (addr_ec && !SSL_set_tlsext_host_name(tls_stream.native_handle(), host.c_str()))
    co_return fail("cannot set the TLS server name");
  tls_stream.set_verify_mode(ssl::verify_peer);
  // Checks that the certificate was issued for this host, in addition to the chain check that
  // verify_peer turns on.
  tls_stream.set_verify_callback(ssl::host_name_verification(host));
  if (auto [ec] = co_await tls_stream.async_handshake(ssl::stream_base::client, use_tuple); ec)
    co_return fail(describe_failure(ec));
  co_return Result<void>();
}

}  // namespace

asio::awaitable<Result<std::unique_ptr<ServerConnection>>> ServerConnection::open(asio::any_io_executor strand,
                                                                                  std::string_view dial_url,
                                                                                  const TunnelSettings& settings,
                                                                                  ssl::context& tls) {
  auto fail = [](std::string why) { return tulvex::fail(errc::connect_failed, "Failed to connect to server: " + why); };
  using namespace asio::experimental::awaitable_operators;
  // One fixed point in time shared by the steps below: with a timeout of 10 s, a lookup that takes
  // 3 s leaves 7 s for the rest.
  const auto deadline = std::chrono::steady_clock::now() + settings.connect_timeout;
  const std::string timed_out = "no connection within " + duration_text(settings.connect_timeout);

  auto dial = parse_dial_url(dial_url);
  if (!dial) co_return fail(std::move(dial.error().text));

  // Resolve, bounded by the same deadline.
  tcp::resolver resolver(strand);
  asio::steady_timer timer(strand, deadline);
  // Whichever finishes first cancels the other; index 1 means that the timer won.
  auto resolved = co_await (resolver.async_resolve(dial->host, dial->port, use_tuple) || timer.async_wait(use_tuple));
  if (resolved.index() == 1) co_return fail(timed_out);
  auto [rec, endpoints] = std::get<0>(std::move(resolved));
  if (rec) co_return fail(rec.message());

  auto impl = std::make_shared<Impl>(strand, dial->secure, tls);
  auto& tcp_layer = impl->tcp();
  tcp_layer.expires_at(deadline);
  const std::function<std::string(error_code)> describe_failure = [&](error_code ec) {
    return ec == beast::error::timeout ? timed_out : ec.message();
  };
  if (auto [ec, ep] = co_await tcp_layer.async_connect(endpoints, use_tuple); ec) co_return fail(describe_failure(ec));
  // Failing to turn off Nagle's delay is no reason to give up the connection, which works without
  // it.
  error_code ignored;
  tcp_layer.socket().set_option(tcp::no_delay(true), ignored);

  if (auto secured = co_await impl->with_ws([&](auto& w) { return start_tls(w, dial->host, describe_failure); });
      !secured)
    co_return fail(std::move(secured.error().text));
  // Holds a plain pointer because a shared one kept by the stream inside Impl would keep Impl
  // alive for ever.
  std::function<void(websocket::frame_type)> on_control = [p = impl.get()](websocket::frame_type kind) {
    p->on_control(kind);
  };
  if (auto opened = co_await impl->with_ws([&](auto& w) {
        return opening_handshake(w, dial->host_header, dial->target, settings, timed_out, std::move(on_control),
                                 impl->streams_offered);
      });
      !opened)
    co_return fail(std::move(opened.error().text));
  // The connect deadline must be lifted, or it would cut off the open connection later.
  tcp_layer.expires_never();
  co_return std::unique_ptr<ServerConnection>(new ServerConnection(std::move(impl)));
}

// Only a view is passed on, so the caller keeps the text alive until the send completes.
asio::awaitable<error_code> ServerConnection::send_text(std::string_view text) {
  co_return co_await impl_->with_ws([text](auto& w) { return send_on(w, text); });
}

asio::awaitable<error_code> ServerConnection::send_in_pieces(const std::function<bool(std::string&)>& next,
                                                             std::string& piece) {
  if (auto* p = std::get_if<plain_ws>(&impl_->ws)) co_return co_await send_pieces_on(*p, next, piece);
  co_return co_await send_pieces_on(std::get<tls_ws>(impl_->ws), next, piece);
}

asio::awaitable<error_code> ServerConnection::send_binary(std::string_view bytes) {
  // This lambda is itself a coroutine and reads `bytes` from its closure, so the closure must
  // outlive it. As a named local it stays in this frame until the co_await below is done.
  auto send = [bytes](auto& ws) -> asio::awaitable<error_code> {
    if (ws.write_buffer_bytes() < (64u << 10)) ws.write_buffer_bytes(64u << 10);
    ws.binary(true);
    auto [ec, n] = co_await ws.async_write(asio::buffer(bytes.data(), bytes.size()), use_tuple);
    co_return ec;
  };
  co_return co_await impl_->with_ws(send);
}

bool ServerConnection::streams_offered() const { return impl_->streams_offered; }

// Resets the silence before waiting, so time spent between two receives never counts against the
// server.
asio::awaitable<error_code> ServerConnection::receive(beast::flat_buffer& buffer, bool& is_text) {
  Impl& impl = *impl_;
  impl.heard();  // silence is counted from the start of the wait
  impl.receiving = true;
  auto heard = [&impl] { impl.heard(); };
  error_code ec = co_await impl.with_ws([&](auto& w) { return receive_on(w, buffer, is_text, heard); });
  impl.receiving = false;
  // A close frame outranks a timeout, and both replace whatever error the read itself gave.
  if (ec && impl.close_received)
    ec = websocket::error::closed;  // the server said goodbye first
  else if (ec && impl.timed_out)
    ec = beast::error::timeout;
  co_return ec;
}

void ServerConnection::set_deadline(std::chrono::milliseconds deadline) { impl_->tcp().expires_after(deadline); }

void ServerConnection::clear_deadline() { impl_->tcp().expires_never(); }

void ServerConnection::start_keep_alive(std::chrono::milliseconds idle) {
  // A limit of zero would count as reached at the first check; with 4 ms the two ping thresholds
  // remain distinct at 2 and 3 ms.
  impl_->idle = std::max(idle, std::chrono::milliseconds(4));
  impl_->arm_keep_alive();
}

// Zero means that no close frame has arrived; the stream's reason is read only once one has.
std::uint16_t ServerConnection::close_code() const {
  if (!impl_->close_received) return 0;
  return impl_->with_ws([](auto& w) { return static_cast<std::uint16_t>(w.reason().code); });
}

// Discards incoming messages until a receive fails. The deadline is set once for the whole wait,
// so further messages do not extend it, and it stays set afterwards. The result is 0 when the wait
// ended without a close frame.
asio::awaitable<std::uint16_t> ServerConnection::wait_for_close(std::chrono::milliseconds wait) {
  set_deadline(wait);
  beast::flat_buffer buffer;
  bool is_text = false;
  while (!co_await receive(buffer, is_text)) buffer.clear();
  co_return close_code();
}

// Covers a closing handshake, a plain end of the TCP stream and a TLS stream cut off without its
// closing alert. A timeout is not among them.
bool ServerConnection::is_end(const error_code& ec) {
  return ec == websocket::error::closed || ec == asio::error::eof || ec == ssl::error::stream_truncated;
}

}  // namespace tulvex::tunnel
