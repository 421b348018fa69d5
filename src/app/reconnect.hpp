// A tunnel that stays connected: its task relays on the registered connection and, when that ends
// without the server meaning it and the user asked for it, registers the tunnel again by itself, with the
// same protocol, port and name on its own server, presenting its resume secret. The entry, its figures
// and its inspector are the same before and after.
#pragma once

#include "app/keeper.hpp"
#include "app/state.hpp"
#include "common/result.hpp"
#include "tunnel/session.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>

namespace tulvex::app {

/// What a tunnel is registered again with. Fixed at creation, but for the resume secret, which each
/// registration renews.
struct TunnelLink {
  wire::TunnelType type = wire::TunnelType::Http;
  std::uint16_t local_port = 0;
  std::string subdomain;  ///< the name the server gave it: asked for again
  std::string dial;       ///< the tunnel's own server, as dialled
  std::string auth_token;
  tunnel::TunnelSettings settings;
  /// The public-name choices, applied to each session's settings with the address its registration told
  /// (else `fallback_address`, the address shown when the server tells none).
  bool public_host = false;
  bool rewrite_location = false;
  std::string fallback_address;
  tunnel::TunnelSettings session_settings(const std::optional<std::string>& public_url) const;
  std::shared_ptr<boost::asio::ssl::context> tls;
  std::shared_ptr<Keeper> keeper;                 ///< where "Reconnect automatically" is read, at each end and each try
  boost::asio::any_io_executor loop;              ///< the tunnel's event loop: its connections and task live there
  std::atomic<bool> reconnecting_by_hand{false};  ///< a reconnect_tunnel call is under way
  /// Told the public address of each registration, the first included (none: the server told none).
  std::function<void(const std::optional<std::string>&)> told_address;

  std::string secret() const {
    std::lock_guard lock(mutex_);
    return secret_;
  }
  void set_secret(std::string s) {
    std::lock_guard lock(mutex_);
    secret_ = std::move(s);
  }

  /// Registers the tunnel again, presenting the secret; on success the new secret is kept.
  boost::asio::awaitable<Result<tunnel::Registration>> register_again(boost::asio::any_io_executor executor);

 private:
  mutable std::mutex mutex_;
  std::string secret_;
};

/// Whether a registration's failure will be the same on every try ("Invalid auth token", "Invalid
/// subdomain: …", a URL that cannot be dialled): retrying it would only hide it.
bool refusal_is_final(const Failure& failure);

/// Whether a session's end was the server's meaning: TunnelClosed with no close code, or one other than
/// 1012 (the server restarts) and 1001 (it goes away).
bool end_was_meant(tunnel::SessionEnd end, std::uint16_t close_code);

/// The wait before attempt `attempt` (from 1): the first delay doubled per earlier attempt, at most the
/// largest delay, less up to a quarter at random.
std::chrono::milliseconds retry_delay(const tunnel::TunnelSettings& settings, std::uint32_t attempt,
                                      std::minstd_rand& random);

/// A tunnel's task: relays on `registration` (none: it starts by registering again, after the first
/// wait), and goes on across reconnections as the user's setting says. It marks the tunnel ended
/// ("disconnected", with the reason) when it stops by itself: a meant end, the setting off, a final
/// refusal. Cancelled, it writes nothing. `reason` is why the tunnel is down when it starts without a
/// registration.
boost::asio::awaitable<void> tunnel_task(std::shared_ptr<TunnelFigures> figures, std::shared_ptr<TunnelLink> link,
                                         std::optional<tunnel::Registration> registration, std::string reason);

struct Backend;

/// The `reconnect_tunnel` command: registers the tunnel `tunnel_id` again now, on its own server with its
/// own protocol, port and name, presenting its resume secret, and keeps its entry (the id stays), its
/// figures and its inspector; a running attempt loop is replaced. Fails with the registration's text,
/// or "Tunnel not found", or "The tunnel is already reconnecting".
boost::asio::awaitable<Result<TunnelInfo>> reconnect_tunnel(const Backend& backend, std::string tunnel_id);

/// The `stop_reconnecting` command: ends the attempts of a "connecting" tunnel, which then shows
/// "disconnected"; false when it was not connecting.
boost::asio::awaitable<bool> stop_reconnecting(const Backend& backend, std::string tunnel_id);

}  // namespace tulvex::app
