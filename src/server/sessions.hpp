// The tunnel server's four kinds of connection: a client's tunnel (WebSocket, optionally over TLS), a
// public HTTP(S) client, a metrics scraper, and another node of the cluster. Each runs detached on the
// hub's loop until its peer or the hub ends it.
#pragma once

#include "server/hub.hpp"

#include <boost/asio/ssl/context.hpp>

namespace tulvex::server {

/// `tls` is null for plain connections.
void start_tunnel_session(Hub& hub, tcp::socket socket, asio::ssl::context* tls);
void start_public_session(Hub& hub, tcp::socket socket, asio::ssl::context* tls);
void start_metrics_session(Hub& hub, tcp::socket socket);
/// Another node of the cluster forwarding public requests (plain HTTP, with the cluster's secret).
void start_peer_session(Hub& hub, tcp::socket socket);

}  // namespace tulvex::server
