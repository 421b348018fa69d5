// Registration and the relay loop.
#include "tunnel/session.hpp"

#include "tunnel/error.hpp"
#include "tunnel/relay.hpp"
#include "tunnel/text.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>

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

}  // namespace

asio::awaitable<Result<Registration>> register_tunnel(asio::any_io_executor executor, std::string dial,
                                                      wire::CreateTunnel request, TunnelSettings settings,
                                                      std::shared_ptr<asio::ssl::context> tls) {
  auto opened = co_await ServerConnection::open(executor, dial, settings, *tls);
  if (!opened) co_return opened.error();
  std::unique_ptr<ServerConnection> connection = std::move(*opened);

  connection->set_deadline(settings.answer_timeout);
  const std::string text = wire::write_message(wire::ClientMessage{std::move(request)});
  if (auto ec = co_await connection->send_text(text); ec)
    co_return fail(errc::send_failed, "Failed to send to server: " + ec.message());

  beast::flat_buffer buffer;
  bool is_text = false;
  for (;;) {
    auto ec = co_await connection->receive(buffer, is_text);
    if (ec == beast::error::timeout)
      co_return fail(errc::answer_timed_out, "Timed out waiting for the server's answer (" +
                                                 duration_text(settings.answer_timeout) + ")");
    if (ServerConnection::is_end(ec)) co_return fail(errc::server_disconnected, "Server disconnected");
    if (ec) co_return fail(errc::websocket_error, "WebSocket error: " + ec.message());
    if (!is_text) continue;  // binary data is not part of the protocol
    auto message = wire::read_message(as_text(buffer));
    if (!message) continue;
    if (auto* created = std::get_if<wire::TunnelCreated>(&*message)) {
      connection->clear_deadline();
      co_return Registration{std::move(connection), wire::to_string(created->config.id)};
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
  for (;;) {
    auto ec = co_await connection.receive(incoming, is_text);
    if (ec) co_return ServerConnection::is_end(ec) ? SessionEnd::closed : SessionEnd::receive_failed;
    if (!is_text) continue;
    // Header pairs past the relay's limit are only counted: the request is refused either way.
    auto message = wire::read_message(as_text(incoming), settings.request_header_count_limit);
    incoming.clear();
    if (incoming.capacity() > kept_buffer_capacity) incoming.shrink_to_fit();
    if (!message) continue;
    if (std::holds_alternative<wire::TunnelClosed>(*message)) co_return SessionEnd::tunnel_closed;
    auto* relayed = std::get_if<wire::HttpRequest>(&*message);
    if (!relayed) continue;
    const wire::HttpRequestData& request = relayed->request;

    events.request_started();
    const auto started = std::chrono::steady_clock::now();
    // A slow local service is waited for: the keep-alive counts only time spent waiting for messages.
    co_await forward_to_local(request, local_port, settings, response);
    // Cancelled while the local service was working: the request is abandoned, nothing is reported.
    if (cancellation.cancelled() != asio::cancellation_type::none)
      throw boost::system::system_error(asio::error::operation_aborted);
    events.request_finished(request, response, std::chrono::steady_clock::now() - started);

    wire::ClientMessage answer{wire::HttpResponse{std::move(response)}};
    wire::write_message(answer, outgoing);
    response = std::move(std::get<wire::HttpResponse>(answer).response);
    relayed->request.body = wire::Bytes();  // the request body is no longer needed
    if (response.body.capacity() > kept_buffer_capacity) response.body = wire::Bytes();
    if (auto sent = co_await connection.send_text(outgoing); sent) co_return SessionEnd::send_failed;
    if (outgoing.capacity() > kept_buffer_capacity) outgoing = std::string();
  }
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
