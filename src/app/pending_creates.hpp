// Creates under way that the window named, so that it can cancel them while they register.
#pragma once

#include "common/result.hpp"
#include "tunnel/session.hpp"
#include "tunnel/settings.hpp"
#include "wire/records.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace tulvex::app {

/// The creates under way that the window named (its "createId"), so that it can cancel them.
class PendingCreates {
 public:
  struct Entry;  // one create's cancel

  /// A create named `id` starts its registration on `loop`; null when it was cancelled already, or when
  /// another create of that name is under way (`duplicate` then says so, and that one is left alone).
  std::shared_ptr<Entry> start(const std::string& id, boost::asio::any_io_executor loop, bool& duplicate);
  /// Whether the create was cancelled; forgets it.
  bool finish(const std::string& id);
  /// Cancels the create named `id`: its registration stops, and a registration that succeeds anyway is
  /// dropped. A create not started yet is cancelled as it starts (at most `kEarlyCancels` such names are
  /// remembered: a cancel for a name that never comes must not be kept for ever).
  void cancel(const std::string& id);
  static constexpr std::size_t kEarlyCancels = 64;

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<Entry>> entries_;
};

/// Registers the tunnel on `loop` unless the create of `pending` is cancelled first. Runs on `loop`. A
/// cancel ends the wait at once (none is answered) whatever step the registration is at; a registration
/// that completes afterwards is dropped, with its connection.
boost::asio::awaitable<std::optional<Result<tunnel::Registration>>> register_unless_cancelled(
    boost::asio::any_io_executor loop, std::shared_ptr<PendingCreates::Entry> pending, std::string dial,
    wire::CreateTunnel request, tunnel::TunnelSettings settings, std::shared_ptr<boost::asio::ssl::context> tls);

}  // namespace tulvex::app
