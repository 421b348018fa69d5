// The public port of a tcp tunnel: every connection accepted there becomes one stream through the
// tunnel (a plain CONNECT), raw bytes both ways with each side's end passed on.
#pragma once

#include "common/result.hpp"
#include "server/hub/hub.hpp"

#include <memory>
#include <string>

namespace tulvex::server {

class TcpPort;

/// Listens for `tunnel` (a streams tunnel) on a port of the hub's range and sets `tunnel.tcp_port`: on
/// `kept` (a port kept for a resumed tunnel, taken already; 0: none) when it can still listen there, else
/// on the one `key` (token and name) had last when it is free, else on the next free one. Fails when no
/// port is free, or when the listener does not fit in the descriptors left for tcp tunnels. The hub gives
/// the port back when it removes the tunnel. The tunnel's streams must outlive the port's use of them:
/// `close_tcp_port` before they end.
Result<std::shared_ptr<TcpPort>> open_tcp_port(Hub& hub, Tunnel& tunnel, const std::string& key,
                                               std::uint16_t kept = 0);

std::uint16_t port_of(const TcpPort& port);

/// Stops listening at once and ends every connection of the tunnel (the port is the hub's to give back).
void close_tcp_port(TcpPort& port);

}  // namespace tulvex::server
