// A streams tunnel on the client: every public request arrives as an HTTP/2 stream inside the tunnel's
// binary messages and is relayed to the local service, on a kept-alive connection of the tunnel's pool
// when the request may be sent again, else on a fresh one; both bodies passed on piece by piece as they
// arrive, upgraded connections as raw bytes both ways.
#pragma once

#include "tunnel/connection.hpp"
#include "tunnel/session.hpp"
#include "tunnel/settings.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>

namespace tulvex::tunnel {

/// Serves the streams of a registered streams tunnel to 127.0.0.1:`local_port` until the connection
/// ends, and says why. At most `max_open` streams are open at once (the peer is told so). The local
/// service's side of each stream keeps the buffered relay's rules: the request is checked first, the
/// Host is the local address, and until the answer's head has arrived a failure is a 502 with the relay's
/// texts; after it, a failure resets the stream. A stream reset by the server drops its local connection
/// at once. Cancellation ends it as `relay_requests` ends (`operation_aborted` thrown, every local
/// connection dropped, nothing more reported).
boost::asio::awaitable<SessionEnd> serve_streams(std::shared_ptr<ServerConnection> connection, std::uint16_t local_port,
                                                 TunnelSettings settings, SessionEvents& events, unsigned max_open);

}  // namespace tulvex::tunnel
