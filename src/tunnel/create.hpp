// Tunnel creation: connect to the tunnel server, register, start the forwarding task, record the tunnel.
#pragma once

#include "app/state.hpp"
#include "common/expected.hpp"
#include "tunnel/protocol.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace tulvex::tunnel {

/// The `create_tunnel` command's arguments, already read and type-checked by the dispatcher.
struct CreateTunnelArgs {
  std::string protocol;
  std::uint16_t local_port = 0;
  std::string subdomain;
  std::string server_url;
  std::string auth_token;
};

/// Registers a tunnel with the server and records it; fails with one error text, leaving the state untouched.
boost::asio::awaitable<Expected<app::TunnelInfo>> create_tunnel(app::AppStateHandle state, CreateTunnelArgs args);

/// The URL actually dialled: `server_url` when it starts with exactly "ws://" or "wss://", else "ws://" + it.
std::string dial_url(std::string_view server_url);

/// "https" gives Https and "tcp" Tcp after full Unicode lower-casing; anything else Http.
TunnelType tunnel_type_of(std::string_view protocol);

}  // namespace tulvex::tunnel
