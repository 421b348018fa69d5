// The backend's whole memory: the tunnel registry, the forwarding tasks and the saved server settings.
#pragma once

#include "app/async_mutex.hpp"
#include "app/exchange_log.hpp"
#include "app/local_check.hpp"
#include "app/runtime.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tulvex::app {

/// A tunnel that reconnects by itself: which attempt, and in how long the next one starts (none while an
/// attempt is under way).
struct ReconnectView {
  std::uint32_t attempt = 0;
  std::optional<std::uint64_t> retry_in_ms;

  bool operator==(const ReconnectView&) const = default;
};

/// One tunnel as the UI sees it. Field order is the key order of its JSON form.
struct TunnelInfo {
  std::string id;        // lower-case hyphenated UUID assigned by the tunnel server; the registry key
  std::string protocol;  // as the UI passed it, unchanged
  std::uint16_t local_port = 0;
  std::string subdomain;                     // as the UI passed it
  std::string server_url;                    // as the UI passed it, unchanged
  std::string status;                        // "active", then "disconnected" once the forwarding task ended by itself
  std::string created_at;                    // RFC 3339, UTC, "+00:00" offset
  std::uint64_t bytes_in = 0;                // request bodies relayed to the local service (wraps)
  std::uint64_t bytes_out = 0;               // response bodies sent back (wraps)
  std::uint32_t connections = 0;             // requests relayed (wraps)
  std::optional<std::string> public_url;     // the address the server told; none when it told none
  std::optional<std::string> status_reason;  // why it ended, in words; none while active
  std::optional<ReconnectView> reconnect;    // while "connecting": the attempts
  std::optional<bool> local_listening;       // while active: whether the local port accepts connections
  std::uint32_t bad_gateway = 0;             // 502 answers sent back to visitors (wraps)
  bool public_host = false;       // the local service is sent the public name as Host (else 127.0.0.1:<port>)
  bool rewrite_location = false;  // redirects to the local address are rewritten to the public one

  bool operator==(const TunnelInfo&) const = default;
};

/// The tunnel server settings as the user entered them.
struct ServerConfig {
  std::string url;
  std::string auth_token;  // empty when there is none

  bool operator==(const ServerConfig&) const = default;
};

/// What a running forwarding task changes, shared by the task and the registry so that relaying a
/// request never waits for the state's lock.
struct TunnelFigures {
  std::atomic<std::uint64_t> bytes_in{0};
  std::atomic<std::uint64_t> bytes_out{0};
  std::atomic<std::uint32_t> connections{0};
  std::atomic<std::uint32_t> bad_gateway{0};  // 502 answers sent back to visitors
  std::atomic<bool> ended{false};             // the task ended by itself: the tunnel shows "disconnected"
  std::string end_reason;                     // why, in words; written by the task before it sets `ended`
  ExchangeLog exchanges;                      // the last relayed exchanges, for the request inspector
  std::shared_ptr<LocalCheck> local;          // the local service's check; none for a record made otherwise

  /// While the tunnel registers again by itself ("connecting"): set by its task, read by the commands.
  struct Reconnecting {
    std::uint32_t attempt = 0;
    std::optional<std::chrono::steady_clock::time_point> next_try;  // none while an attempt is under way
    std::string reason;                                             // why it is not active
  };
  std::optional<Reconnecting> reconnecting() const {
    std::lock_guard lock(link_mutex_);
    return reconnecting_;
  }
  void set_reconnecting(std::optional<Reconnecting> r) {
    std::lock_guard lock(link_mutex_);
    reconnecting_ = std::move(r);
    if (reconnecting_) stopped_.reset();
  }
  /// The user stopped the attempts: the tunnel shows "disconnected" with `reason` until it is
  /// reconnected.
  void stop_reconnecting(std::string reason) {
    std::lock_guard lock(link_mutex_);
    reconnecting_.reset();
    stopped_ = std::move(reason);
  }
  std::optional<std::string> stopped() const {
    std::lock_guard lock(link_mutex_);
    return stopped_;
  }
  /// The public address that the server told at the tunnel's latest registration (none: it told none).
  std::optional<std::string> public_url() const {
    std::lock_guard lock(link_mutex_);
    return public_url_;
  }
  void set_public_url(std::optional<std::string> url) {
    std::lock_guard lock(link_mutex_);
    public_url_ = std::move(url);
  }

 private:
  mutable std::mutex link_mutex_;
  std::optional<Reconnecting> reconnecting_;
  std::optional<std::string> stopped_;
  std::optional<std::string> public_url_;
};

struct TunnelLink;

/// A tunnel's forwarding task: its abort handle and its live figures (none for a record without a task).
struct TunnelTask {
  AbortHandle abort;
  std::shared_ptr<TunnelFigures> figures;
  std::shared_ptr<TunnelLink> link = nullptr;  // what it registers again with; none for a record made otherwise
};

struct AppState {
  std::unordered_map<std::string, TunnelInfo> tunnels;
  std::unordered_map<std::string, TunnelTask> tunnel_tasks;  // same keys as `tunnels`
  std::optional<ServerConfig> server_config;
  std::uint64_t config_version = 0;  // counts the changes of `server_config`, for the keeper

  /// The record as the UI sees it now: the stored fields with the task's live figures and status.
  TunnelInfo current(const TunnelInfo& info) const;
};

/// The one shared handle to the state; every command and forwarding task holds one.
using AppStateHandle = std::shared_ptr<Locked<AppState>>;

inline AppStateHandle make_app_state(boost::asio::any_io_executor ex) {
  return std::make_shared<Locked<AppState>>(std::move(ex));
}

/// The public addresses of the current tunnels, by tunnel id: what `open_public_url` may open. Guarded by
/// a plain mutex, not the state's lock, so that the window's thread can ask without waiting for a task.
class PublicAddresses {
 public:
  void set(const std::string& id, std::string url) {
    std::lock_guard lock(mutex_);
    urls_.insert_or_assign(id, std::move(url));
  }
  void remove(const std::string& id) {
    std::lock_guard lock(mutex_);
    urls_.erase(id);
  }
  /// How many tunnels there are.
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return urls_.size();
  }
  /// Whether `url` is exactly the public address of a current tunnel.
  bool contains(std::string_view url) const {
    std::lock_guard lock(mutex_);
    for (const auto& [id, u] : urls_)
      if (u == url) return true;
    return false;
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::string> urls_;
};

/// A tunnel's public address: the one the server told, else the one the window builds from the domain
/// and public port it was built with (`fallback_domain`, `fallback_port`, 0 for the scheme's default):
/// "<scheme>://<subdomain>.<domain>[:port]", the scheme https, tcp or http by the protocol, the host in
/// lower case.
std::string public_address(const TunnelInfo& t, std::string_view fallback_domain, std::uint16_t fallback_port);

/// Compact JSON, keys in field order, u64 figures in full; after the ten figures of a tunnel come
/// "public_url" (null: the server told none), "status_reason" (null while active), "reconnect" (null,
/// or while "connecting" `{"attempt":n,"retry_in_ms":ms}`, ms null during an attempt), "local_listening"
/// (null until checked and while not active) and "bad_gateway".
std::string to_json(const TunnelInfo& t);
std::string to_json(const ServerConfig& c);

}  // namespace tulvex::app
