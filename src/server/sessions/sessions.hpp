// The tunnel server's four kinds of connection: a client's tunnel (WebSocket, optionally over TLS), a
// public HTTP(S) client, a metrics scraper, and another node of the cluster. Each runs detached on the
// hub's loop until its peer or the hub ends it.
#pragma once

#include "server/hub/hub.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ssl/context.hpp>

#include <exception>
#include <string>
#include <string_view>

namespace tulvex::server {

/// Runs the coroutine that `session()` makes, detached on the hub's loop. An exception that escapes it
/// ends only that session and is logged as "<kind> session failed: <what>".
template <class MakeSession>
void spawn_session(Hub& hub, std::string_view kind, MakeSession session) {
  asio::co_spawn(hub.io, std::move(session), [&hub, kind = std::string(kind)](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      hub.error(kind + " session failed: " + x.what());
    }
  });
}

/// `tls` is null for plain connections.
void start_tunnel_session(Hub& hub, tcp::socket socket, asio::ssl::context* tls);
void start_public_session(Hub& hub, tcp::socket socket, asio::ssl::context* tls);
void start_metrics_session(Hub& hub, tcp::socket socket);
/// Another node of the cluster forwarding public requests (plain HTTP, with the cluster's secret).
void start_peer_session(Hub& hub, tcp::socket socket);

}  // namespace tulvex::server
