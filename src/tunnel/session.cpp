// Registration and the relay loop.
#include "tunnel/session.hpp"

#include "tunnel/error.hpp"
#include "tunnel/relay.hpp"
#include "tunnel/text.hpp"
#include "wire/streams.hpp"

#include "common/use_tuple.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <exception>
#include <optional>
#include <vector>

namespace tulvex::tunnel {

namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

/// Message buffers are kept between requests (fresh large buffers are slow to touch) up to this size;
/// larger ones are given back after the request that needed them.
constexpr std::size_t kept_buffer_capacity = std::size_t{8} << 20;

std::string_view as_text(const beast::flat_buffer& b) {
  auto d = b.data();
  return {static_cast<const char*>(d.data()), d.size()};
}

enum class Next { relay, skip, end };

/// What the relay does with what `receive` gave (`ec`, and the message in `incoming`, which is emptied):
/// relay it (then in `request`), skip it, or end the session (then with `end`).
Next take_message(boost::system::error_code ec, bool is_text, beast::flat_buffer& incoming,
                  const TunnelSettings& settings, wire::HttpRequestData& request, SessionEnd& end) {
  if (ec) {
    end = ServerConnection::is_end(ec) ? SessionEnd::closed : SessionEnd::receive_failed;
    return Next::end;
  }
  if (!is_text) return Next::skip;
  // Header pairs past the relay's limit are only counted: the request is refused either way.
  auto message = wire::read_message(as_text(incoming), settings.request_header_count_limit);
  incoming.clear();
  if (incoming.capacity() > kept_buffer_capacity) incoming.shrink_to_fit();
  if (!message) return Next::skip;
  if (std::holds_alternative<wire::TunnelClosed>(*message)) {
    end = SessionEnd::tunnel_closed;
    return Next::end;
  }
  auto* relayed = std::get_if<wire::HttpRequest>(&*message);
  if (!relayed) return Next::skip;
  request = std::move(relayed->request);
  return Next::relay;
}

/// Sends the answer for `response`, its message written piece by piece into `piece` as it goes out (never
/// whole: its text is up to four times the body), then gives back the body's and the piece's memory
/// beyond `kept`.
asio::awaitable<boost::system::error_code> send_answer(ServerConnection& connection, wire::HttpResponseData& response,
                                                       std::string& piece, std::size_t kept) {
  wire::AnswerPieces pieces(response);
  auto ec = co_await connection.send_in_pieces([&pieces](std::string& p) { return pieces.next(p); }, piece);
  // Assigning an empty string would keep the old allocation; a swap gives it back.
  if (response.body.capacity() > kept) wire::Bytes().swap(response.body);
  if (piece.capacity() > kept) std::string().swap(piece);
  co_return ec;
}

}  // namespace

std::optional<std::string> public_url_of(const wire::TunnelConfig& config) {
  if (!config.public_url) return std::nullopt;
  const std::string& url = *config.public_url;
  if (url.size() > 2048) return std::nullopt;
  if (!url.starts_with("http://") && !url.starts_with("https://") && !url.starts_with("tcp://")) return std::nullopt;
  for (unsigned char c : url)
    if (c <= 0x20 || c >= 0x7f) return std::nullopt;
  return url;
}

asio::awaitable<Result<Registration>> register_tunnel(asio::any_io_executor executor, std::string dial,
                                                      wire::CreateTunnel request, TunnelSettings settings,
                                                      std::shared_ptr<asio::ssl::context> tls) {
  auto opened = co_await ServerConnection::open(executor, dial, settings, *tls);
  if (!opened) co_return opened.error();
  std::unique_ptr<ServerConnection> connection = std::move(*opened);

  connection->set_deadline(settings.answer_timeout);
  // The streams extension is offered only to a server that said in its handshake that it speaks it:
  // any other server gets exactly the registration it always got.
  if (settings.offer_streams && connection->streams_offered()) request.streams = wire::kStreamsVersion;
  const bool offered = request.streams.has_value();
  const std::string text = wire::write_message(wire::ClientMessage{std::move(request)});
  if (auto ec = co_await connection->send_text(text); ec)
    co_return fail(errc::send_failed, "Failed to send to server: " + ec.message());

  beast::flat_buffer buffer;
  bool is_text = false;
  for (;;) {
    auto ec = co_await connection->receive(buffer, is_text);
    if (ec == beast::error::timeout)
      co_return fail(errc::answer_timed_out,
                     "Timed out waiting for the server's answer (" + duration_text(settings.answer_timeout) + ")");
    if (ServerConnection::is_end(ec)) co_return fail(errc::server_disconnected, "Server disconnected");
    if (ec) co_return fail(errc::websocket_error, "WebSocket error: " + ec.message());
    if (!is_text) continue;  // binary data is not part of the protocol
    auto message = wire::read_message(as_text(buffer));
    if (!message) continue;
    if (auto* created = std::get_if<wire::TunnelCreated>(&*message)) {
      connection->clear_deadline();
      const auto& config = created->config;
      const bool streams = offered && config.streams == wire::kStreamsVersion;
      co_return Registration{
          std::move(connection),
          wire::to_string(config.id),
          concurrency_of(config),
          streams,
          streams ? std::clamp<unsigned>(config.max_open_streams.value_or(100), 1, max_open_streams) : 0,
          config.subdomain.value_or(std::string()),
          config.resume_secret.value_or(std::string()),

          public_url_of(config)};
    }
    if (auto* error = std::get_if<wire::Error>(&*message))
      co_return fail(errc::server_error, "Server error: " + error->message);
    // HttpRequest and TunnelClosed before the answer are dropped.
  }
}

asio::awaitable<SessionEnd> relay_requests(ServerConnection& connection, std::uint16_t local_port,
                                           const TunnelSettings& settings, SessionEvents& events) {
  const auto cancellation = co_await asio::this_coro::cancellation_state;
  beast::flat_buffer incoming;
  std::string outgoing;
  wire::HttpResponseData response;
  bool is_text = false;
  connection.start_keep_alive(settings.idle_timeout);
  wire::HttpRequestData request;
  SessionEnd end{};
  for (;;) {
    auto ec = co_await connection.receive(incoming, is_text);
    if (cancellation.cancelled() != asio::cancellation_type::none)
      throw boost::system::system_error(asio::error::operation_aborted);
    const Next next = take_message(ec, is_text, incoming, settings, request, end);
    if (next == Next::end) {
      events.session_ending(end_reason(end, ec, settings.idle_timeout));
      co_return end;
    }
    if (next == Next::skip) continue;

    events.request_started();
    const auto started = std::chrono::steady_clock::now();
    // A slow local service is waited for: the keep-alive counts only time spent waiting for messages.
    co_await forward_to_local(request, local_port, settings, response);
    // Cancelled while the local service was working: the request is abandoned, nothing is reported.
    if (cancellation.cancelled() != asio::cancellation_type::none)
      throw boost::system::system_error(asio::error::operation_aborted);
    events.request_finished(request, response, std::chrono::steady_clock::now() - started);

    request.body = wire::Bytes();  // the request body is no longer needed
    if (auto sent = co_await send_answer(connection, response, outgoing, kept_buffer_capacity); sent) {
      events.session_ending(end_reason(SessionEnd::send_failed, sent, settings.idle_timeout));
      co_return SessionEnd::send_failed;
    }
  }
}

unsigned concurrency_of(const wire::TunnelConfig& config) {
  const std::uint32_t offer = config.max_concurrent_requests.value_or(1);
  return offer <= 1 ? 1u : std::min<unsigned>(offer, max_concurrency);
}

namespace {

using Handoff = asio::experimental::channel<void(boost::system::error_code, wire::HttpRequestData)>;
using SendToken = asio::experimental::channel<void(boost::system::error_code)>;

/// What a concurrent session shares with its workers, which may outlive the session's frame by a moment:
/// once `over` is set they touch nothing else.
struct SharedWithWorkers {
  SharedWithWorkers(const asio::any_io_executor& ex, std::shared_ptr<ServerConnection> connection, std::uint16_t port,
                    const TunnelSettings& settings, SessionEvents& events, unsigned workers)
      : connection(std::move(connection)),
        port(port),
        settings(settings),
        events(&events),
        handoff(ex),
        send_token(ex, 1),
        stops(workers),
        kept_capacity(std::max(kept_buffer_capacity / workers, std::size_t{256} << 10)) {}

  /// Ends the session from a worker: the reader wakes wherever it waits and reports `why` (or rethrows).
  void end(SessionEnd why, std::exception_ptr error = nullptr, boost::system::error_code ec = {}) {
    if (failed || crashed) return;
    if (error)
      crashed = error;
    else
      failed = why;
    failure = ec;
    connection->close_now();
    // Cancelling wakes the reader if it waits to hand a request over (closing alone would not).
    handoff.cancel();
    handoff.close();
  }

  std::shared_ptr<ServerConnection> connection;
  const std::uint16_t port;
  const TunnelSettings settings;
  SessionEvents* const events;
  Handoff handoff;                               ///< unbuffered: a request waits for an idle worker
  SendToken send_token;                          ///< holds one token; its holder alone sends
  std::vector<asio::cancellation_signal> stops;  ///< one per worker
  const std::size_t kept_capacity;               ///< per worker's buffers, between requests
  bool over = false;
  std::optional<SessionEnd> failed;
  boost::system::error_code failure;  ///< what the failed send reported
  std::exception_ptr crashed;
};

/// One worker: takes requests from the reader, relays each on a fresh local connection and sends the
/// answer once it holds the send token, until the session is over.
asio::awaitable<void> relay_worker(std::shared_ptr<SharedWithWorkers> shared) {
  wire::HttpResponseData response;
  std::string outgoing;
  for (;;) {
    auto [taken, request] = co_await shared->handoff.async_receive(use_tuple);
    if (taken || shared->over) co_return;
    shared->events->request_started();
    const auto started = std::chrono::steady_clock::now();
    co_await forward_to_local(request, shared->port, shared->settings, response);
    if (shared->over) co_return;
    shared->events->request_finished(request, response, std::chrono::steady_clock::now() - started);
    request = wire::HttpRequestData();  // its body is no longer needed

    auto [closed] = co_await shared->send_token.async_receive(use_tuple);
    if (closed || shared->over) co_return;
    const auto sent = co_await send_answer(*shared->connection, response, outgoing, shared->kept_capacity);
    if (shared->over) co_return;
    shared->send_token.try_send(boost::system::error_code());
    if (sent) {
      shared->end(SessionEnd::send_failed, nullptr, sent);
      co_return;
    }
  }
}

/// Stops the workers when the session ends, however it ends: they are told at once, and each drops its
/// local connection as it wakes.
struct StopWorkersOnExit {
  SharedWithWorkers& shared;
  ~StopWorkersOnExit() {
    shared.over = true;
    shared.handoff.close();
    shared.send_token.close();
    for (auto& stop : shared.stops) stop.emit(asio::cancellation_type::terminal);
  }
};

}  // namespace

asio::awaitable<SessionEnd> relay_concurrently(std::shared_ptr<ServerConnection> connection, std::uint16_t local_port,
                                               TunnelSettings settings, SessionEvents& events, unsigned concurrency) {
  if (concurrency <= 1) co_return co_await relay_requests(*connection, local_port, settings, events);

  const auto executor = co_await asio::this_coro::executor;
  const auto cancellation = co_await asio::this_coro::cancellation_state;
  auto stop_if_cancelled = [&cancellation] {
    if (cancellation.cancelled() != asio::cancellation_type::none)
      throw boost::system::system_error(asio::error::operation_aborted);
  };
  auto shared = std::make_shared<SharedWithWorkers>(executor, connection, local_port, settings, events, concurrency);
  // The session's end as told to `events`: a worker's failure, or what the reader itself saw.
  auto ending = [&](SessionEnd why, const boost::system::error_code& ec) {
    events.session_ending(end_reason(why, ec, settings.idle_timeout));
    return why;
  };
  shared->send_token.try_send(boost::system::error_code());
  StopWorkersOnExit stop_workers{*shared};
  for (auto& stop : shared->stops) {
    asio::co_spawn(executor, relay_worker(shared),
                   asio::bind_cancellation_slot(stop.slot(), [shared](std::exception_ptr e) {
                     if (e && !shared->over) shared->end(SessionEnd::receive_failed, e);
                   }));
  }

  beast::flat_buffer incoming;
  bool is_text = false;
  wire::HttpRequestData request;
  SessionEnd end{};
  connection->start_keep_alive(settings.idle_timeout);
  for (;;) {
    auto ec = co_await connection->receive(incoming, is_text);
    stop_if_cancelled();
    if (shared->crashed) std::rethrow_exception(shared->crashed);
    if (shared->failed) co_return ending(*shared->failed, shared->failure);
    const Next next = take_message(ec, is_text, incoming, settings, request, end);
    if (next == Next::end) co_return ending(end, ec);
    if (next == Next::skip) continue;
    // Waits for an idle worker: requests beyond the limit keep their order, and the connection is not
    // read meanwhile.
    co_await shared->handoff.async_send(boost::system::error_code(), std::move(request), use_tuple);
    stop_if_cancelled();
    if (shared->crashed) std::rethrow_exception(shared->crashed);
    if (shared->failed) co_return ending(*shared->failed, shared->failure);
  }
}

std::string end_reason(SessionEnd end, const boost::system::error_code& error, std::chrono::milliseconds idle) {
  switch (end) {
    case SessionEnd::tunnel_closed: return "The server closed the tunnel";
    case SessionEnd::closed: return "The server closed the connection";
    case SessionEnd::receive_failed:
    case SessionEnd::send_failed: break;
  }
  if (error == beast::error::timeout) return "No answer from the server for " + duration_text(idle);
  if (!error) return "Connection lost";
  return "Connection lost: " + error.message();
}

std::string dial_url(std::string_view server_url) {
  if (server_url.starts_with("ws://") || server_url.starts_with("wss://")) return std::string(server_url);
  return "ws://" + std::string(server_url);
}

wire::TunnelType tunnel_type_of(std::string_view protocol) {
  if (lowercases_to(protocol, "https")) return wire::TunnelType::Https;
  if (lowercases_to(protocol, "tcp")) return wire::TunnelType::Tcp;
  return wire::TunnelType::Http;
}

}  // namespace tulvex::tunnel
