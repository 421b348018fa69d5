// The forwarding loop.
#include "tunnel/forward.hpp"

#include "tunnel/protocol.hpp"
#include "tunnel/relay.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/buffers_to_string.hpp>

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

/// Relays until the connection ends (close, end of stream, TunnelClosed, a receive or send error) or the
/// task is aborted.
asio::awaitable<void> relay_until_end(const std::string& tunnel_id, ServerConnection& connection,
                                      const app::AppStateHandle& state, std::uint16_t local_port,
                                      const TunnelSettings& settings) {
  const auto cancel_state = co_await asio::this_coro::cancellation_state;
  auto aborted = [&] { return cancel_state.cancelled() != asio::cancellation_type::none; };

  beast::flat_buffer incoming;
  std::string outgoing;
  HttpResponseData response;
  bool is_text = false;
  connection.start_keep_alive(settings.idle_timeout);
  for (;;) {
    auto ec = co_await connection.receive(incoming, is_text);
    if (aborted() || ec) co_return;
    if (!is_text) continue;
    // Header pairs past the relay's limit are only counted: the request is refused either way.
    auto message = read_message(as_text(incoming), settings.request_header_count_limit);
    incoming.clear();
    if (incoming.capacity() > kept_buffer_capacity) incoming.shrink_to_fit();
    if (!message) continue;
    if (std::holds_alternative<TunnelClosed>(*message)) co_return;
    auto* relayed = std::get_if<HttpRequest>(&*message);
    if (!relayed) continue;
    const HttpRequestData& request = relayed->request;

    {
      auto s = co_await state->lock();
      if (auto it = s->tunnels.find(tunnel_id); it != s->tunnels.end()) ++it->second.connections;
    }
    // A slow local service is waited for: the keep-alive counts only time spent waiting for messages.
    co_await forward_to_local(request, local_port, settings, response);
    if (aborted()) co_return;
    {
      auto s = co_await state->lock();
      if (auto it = s->tunnels.find(tunnel_id); it != s->tunnels.end()) {
        it->second.bytes_in += request.body.size();
        it->second.bytes_out += response.body.size();
      }
    }
    ClientMessage answer{HttpResponse{std::move(response)}};
    write_message(answer, outgoing);
    response = std::move(std::get<HttpResponse>(answer).response);
    relayed->request.body = Bytes();  // the request body is no longer needed
    if (response.body.capacity() > kept_buffer_capacity) response.body = Bytes();
    auto sent = co_await connection.send_text(outgoing);
    if (aborted() || sent) co_return;
    if (outgoing.capacity() > kept_buffer_capacity) outgoing = std::string();
  }
}

}  // namespace

asio::awaitable<void> tunnel_forwarding_loop(std::string tunnel_id, std::unique_ptr<ServerConnection> connection,
                                             app::AppStateHandle state, std::uint16_t local_port,
                                             TunnelSettings settings) {
  const auto cancel_state = co_await asio::this_coro::cancellation_state;
  try {
    co_await relay_until_end(tunnel_id, *connection, state, local_port, settings);
  } catch (const std::exception&) {
    // An unexpected failure (out of memory, say) ends the tunnel like a broken connection.
  }
  if (cancel_state.cancelled() != asio::cancellation_type::none) co_return;  // closed: nothing is written
  connection->close_now();
  auto s = co_await state->lock();
  if (auto it = s->tunnels.find(tunnel_id); it != s->tunnels.end()) it->second.status = "disconnected";
}

}  // namespace tulvex::tunnel
