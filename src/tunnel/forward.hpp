// The forwarding loop: one task per tunnel relaying the server's requests to the local service.
#pragma once

#include "app/state.hpp"
#include "tunnel/connection.hpp"
#include "tunnel/settings.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace tulvex::tunnel {

/// Runs until the server ends the tunnel (close, end of stream, TunnelClosed, a receive or send
/// error, or silence past `settings.idle_timeout`), then marks the entry "disconnected". Relays one
/// request at a time, counting it in the tunnel's figures. Must run on the connection's strand.
/// Cancellation (close_tunnel) stops it at once: the connection is dropped and nothing is written.
boost::asio::awaitable<void> tunnel_forwarding_loop(std::string tunnel_id, std::unique_ptr<ServerConnection> connection,
                                                    app::AppStateHandle state, std::uint16_t local_port,
                                                    TunnelSettings settings);

}  // namespace tulvex::tunnel
