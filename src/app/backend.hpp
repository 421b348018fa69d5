// What every command needs: where its task runs, the shared state, and what tunnels are made with.
#pragma once

#include "app/keeper.hpp"
#include "app/runtime.hpp"
#include "app/state.hpp"
#include "tunnel/settings.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ssl/context.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace tulvex::app {

/// The creates under way that the window named (its "createId"), so that it can cancel them.
class PendingCreates {
 public:
  struct Entry;  // one create's cancel: see tunnels.cpp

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

struct Backend {
  /// Where command tasks run.
  boost::asio::any_io_executor executor;
  AppStateHandle state;
  /// Gives the single-threaded event loop that a new tunnel's connection and task will live on.
  std::function<boost::asio::any_io_executor()> next_loop;
  tunnel::TunnelSettings settings;
  std::shared_ptr<boost::asio::ssl::context> tls;
  /// Where settings are kept when the user asks; the default keeps them in memory only.
  std::shared_ptr<Keeper> keeper = std::make_shared<Keeper>(std::filesystem::path(), no_secret_store());
  /// The current tunnels' public addresses, and what builds one when the server tells none: the public
  /// domain and port the window was built with (0: the scheme's default).
  std::shared_ptr<PublicAddresses> addresses = std::make_shared<PublicAddresses>();
  std::string fallback_domain = "tulvex.dev";
  std::uint16_t fallback_port = 0;
  std::shared_ptr<PendingCreates> creates = std::make_shared<PendingCreates>();
  /// What the program that started the app wants said on the window's first screen (`tools/run.sh`: its
  /// local server did not start, and why); none usually.
  std::optional<std::string> start_notice = std::nullopt;
};

/// A backend on `runtime` with an empty state: the app's own start, and the tests'.
Backend make_backend(Runtime& runtime, tunnel::TunnelSettings settings, std::shared_ptr<boost::asio::ssl::context> tls);

}  // namespace tulvex::app
