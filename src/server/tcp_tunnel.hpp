// The public port of a tcp tunnel: every connection accepted there becomes one stream through the
// tunnel (a plain CONNECT), raw bytes both ways with each side's end passed on.
#pragma once

#include "server/hub.hpp"

#include <memory>
#include <string>

namespace tulvex::server {

class TcpPort;

/// Listens for `tunnel` (a streams tunnel) on a port of the hub's range, the one `key` (token and name)
/// had last when it is free; null when none is free. The tunnel's streams must outlive the port's use of
/// them: `close_tcp_port` before they end.
std::shared_ptr<TcpPort> open_tcp_port(Hub& hub, Tunnel& tunnel, const std::string& key);

std::uint16_t port_of(const TcpPort& port);

/// Stops listening at once, gives the port back and ends every connection of the tunnel.
void close_tcp_port(TcpPort& port);

}  // namespace tulvex::server
