// What every command needs: where its task runs, the shared state, and what tunnels are made with.
#pragma once

#include "app/keeper.hpp"
#include "app/pending_creates.hpp"
#include "app/runtime.hpp"
#include "app/state.hpp"
#include "tunnel/settings.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ssl/context.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tulvex::app {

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
