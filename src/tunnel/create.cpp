// Tunnel creation.
#include "tunnel/create.hpp"

#include "app/runtime.hpp"

#include "tunnel/connection.hpp"
#include "tunnel/forward.hpp"
#include "tunnel/settings.hpp"
#include "tunnel/text.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>

namespace tulvex::tunnel {

namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

/// The outcome of registering: a connection and the tunnel id, or the error text.
struct Registered {
  std::unique_ptr<ServerConnection> connection;
  std::string id;
  std::string error;
};

Registered failed(std::string text) { return Registered{nullptr, {}, std::move(text)}; }

std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

/// Connects, sends CreateTunnel and waits for TunnelCreated or Error. Runs on `strand`, which the
/// connection keeps for life.
asio::awaitable<Registered> register_tunnel(asio::any_io_executor strand, std::string dial,
                                                      CreateTunnel request, TunnelSettings settings) {
  auto opened = co_await ServerConnection::open(strand, dial, settings);
  if (!opened) co_return failed("Failed to connect to server: " + opened.error());
  std::unique_ptr<ServerConnection> connection = std::move(*opened);

  connection->set_deadline(settings.answer_timeout);
  const std::string text = write_message(ClientMessage{std::move(request)});
  if (auto ec = co_await connection->send_text(text); ec)
    co_return failed("Failed to send to server: " + describe(ec));

  beast::flat_buffer buffer;
  bool is_text = false;
  for (;;) {
    auto ec = co_await connection->receive(buffer, is_text);
    if (ec == beast::error::timeout)
      co_return failed("Timed out waiting for the server's answer (" + duration_text(settings.answer_timeout) + ")");
    if (ServerConnection::is_end(ec)) co_return failed("Server disconnected");
    if (ec) co_return failed("WebSocket error: " + describe(ec));
    if (!is_text) continue;  // binary data is not part of the protocol
    auto d = buffer.data();
    auto message = read_message({static_cast<const char*>(d.data()), d.size()});
    if (!message) continue;
    if (auto* created = std::get_if<TunnelCreated>(&*message)) {
      connection->clear_deadline();
      co_return Registered{std::move(connection), to_string(created->config.id), {}};
    }
    if (auto* error = std::get_if<Error>(&*message)) co_return failed("Server error: " + error->message);
    // HttpRequest and TunnelClosed before the answer are dropped.
  }
}

}  // namespace

std::string dial_url(std::string_view server_url) {
  if (server_url.starts_with("ws://") || server_url.starts_with("wss://")) return std::string(server_url);
  return "ws://" + std::string(server_url);
}

TunnelType tunnel_type_of(std::string_view protocol) {
  if (lowercases_to(protocol, "https")) return TunnelType::Https;
  if (lowercases_to(protocol, "tcp")) return TunnelType::Tcp;
  return TunnelType::Http;
}

asio::awaitable<Expected<app::TunnelInfo>> create_tunnel(app::AppStateHandle state, CreateTunnelArgs args) {
  const TunnelSettings settings = tunnel_settings();
  CreateTunnel request{tunnel_type_of(args.protocol), args.local_port, args.subdomain, args.auth_token};

  // The connection and, later, its forwarding task live on one strand, over an event loop of their own.
  app::Runtime* runtime = app::Runtime::current();
  asio::any_io_executor strand =
      asio::make_strand(runtime ? runtime->loop_executor() : co_await asio::this_coro::executor);
  auto registered = co_await asio::co_spawn(
      strand, register_tunnel(strand, dial_url(args.server_url), std::move(request), settings), asio::use_awaitable);
  if (!registered.connection) co_return fail(std::move(registered.error));

  app::TunnelInfo info;
  info.id = registered.id;
  info.protocol = args.protocol;
  info.local_port = args.local_port;
  info.subdomain = args.subdomain;
  info.server_url = args.server_url;
  info.status = "active";
  info.created_at = format_rfc3339(utc_now());

  {
    // The task is started under the lock so that its first update finds its entry.
    auto s = co_await state->lock();
    app::AbortHandle task = app::spawn_task(
        strand, [id = info.id, connection = std::move(registered.connection), state, port = args.local_port,
                 settings]() mutable {
          return tunnel_forwarding_loop(std::move(id), std::move(connection), std::move(state), port, settings);
        });
    // A server that hands out an id already in the registry replaces that entry; the task behind the
    // replaced entry is stopped, so no connection keeps relaying to the local service unseen.
    if (auto it = s->tunnel_tasks.find(info.id); it != s->tunnel_tasks.end()) it->second.abort();
    s->tunnels.insert_or_assign(info.id, info);
    s->tunnel_tasks.insert_or_assign(info.id, std::move(task));
    s->server_config = app::ServerConfig{args.server_url, args.auth_token};
  }
  co_return info;
}

}  // namespace tulvex::tunnel
