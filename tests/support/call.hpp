// Test helpers: run a coroutine to completion, call a command through the dispatcher and wait.
#pragma once

#include "app/dispatcher.hpp"
#include "app/runtime.hpp"
#include "tunnel/tls.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <string>
#include <string_view>

namespace tulvex::test {

/// The answer of one call: ok + JSON text, or !ok + error text.
struct Answer {
  bool ok = false;
  std::string payload;
};

/// A runtime and an empty state, as the app starts with.
struct Fixture {
  app::Runtime runtime{2};
  app::Backend backend = app::make_backend(runtime, tunnel::TunnelSettings{}, tunnel::make_tls_context());

  /// Calls `name` with the JSON text `args` and waits for its one answer.
  Answer call(std::string_view name, std::string_view args = "{}") {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    app::call(backend, name, args, app::Responder([promise](bool ok, std::string p) {
                promise->set_value(Answer{ok, std::move(p)});
              }));
    if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
      throw std::runtime_error("no answer to " + std::string(name));
    return future.get();
  }

  /// Runs `coro` (a callable returning an awaitable) on the runtime and waits for its result.
  template <class MakeCoro>
  auto run(MakeCoro&& coro) {
    return boost::asio::co_spawn(runtime.executor(), std::forward<MakeCoro>(coro), boost::asio::use_future).get();
  }
};

}  // namespace tulvex::test
