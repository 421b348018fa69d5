// The UI commands that read and change the application state.
#pragma once

#include "app/error.hpp"
#include "app/state.hpp"
#include "common/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tulvex::app {

/// Copies of every registered tunnel, in the registry's (unspecified) order; the local services of the
/// active ones are checked when due (see `LocalCheck`).
boost::asio::awaitable<std::vector<TunnelInfo>> get_tunnels(AppStateHandle state);

/// A copy of one tunnel; fails with `errc::tunnel_not_found`, "Tunnel not found". Ids compare as exact text.
boost::asio::awaitable<Result<TunnelInfo>> get_tunnel_stats(AppStateHandle state, std::string tunnel_id);

/// Aborts the tunnel's forwarding task and removes it; true when a record was removed.
boost::asio::awaitable<bool> close_tunnel(AppStateHandle state, std::string tunnel_id);

/// The saved server settings, if any.
boost::asio::awaitable<std::optional<ServerConfig>> get_server_config(AppStateHandle state);

/// Replaces the saved server settings, unchanged and unvalidated; gives the change's version.
boost::asio::awaitable<std::uint64_t> save_server_config(AppStateHandle state, std::string url, std::string auth_token);

/// A JSON array of tunnels, compact.
std::string to_json(const std::vector<TunnelInfo>& tunnels);

}  // namespace tulvex::app
