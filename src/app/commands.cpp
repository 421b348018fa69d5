// State commands: each takes the lock only for its copies and map operations.
#include "app/commands.hpp"

namespace tulvex::app {

namespace asio = boost::asio;

asio::awaitable<std::vector<TunnelInfo>> get_tunnels(AppStateHandle state) {
  std::vector<TunnelInfo> out;
  {
    auto s = co_await state->lock();
    out.reserve(s->tunnels.size());
    for (const auto& [id, info] : s->tunnels) {
      out.push_back(s->current(info));
      // The list is read while someone looks at it: the local services of the active tunnels are
      // checked when due, and the next read shows the results.
      if (out.back().status != "active") continue;
      // A record may have no task, and a task no figures or no local check; such a tunnel is
      // listed without asking.
      if (auto task = s->tunnel_tasks.find(id);
          task != s->tunnel_tasks.end() && task->second.figures && task->second.figures->local)
        task->second.figures->local->ask();
    }
  }
  co_return out;
}

asio::awaitable<Result<TunnelInfo>> get_tunnel_stats(AppStateHandle state, std::string tunnel_id) {
  std::optional<TunnelInfo> found;
  {
    auto s = co_await state->lock();
    if (auto it = s->tunnels.find(tunnel_id); it != s->tunnels.end()) found = s->current(it->second);
  }
  if (!found) co_return fail(errc::tunnel_not_found, "Tunnel not found");
  co_return std::move(*found);
}

asio::awaitable<bool> close_tunnel(AppStateHandle state, std::string tunnel_id) {
  // Declared outside the locked block, so the record's contents are destroyed only after the lock
  // is released.
  std::optional<TunnelInfo> removed;
  {
    auto s = co_await state->lock();
    // Task and record are looked up separately, so a tunnel with only one of them is still cleaned
    // up. The abort comes before the erase, which destroys the handle it goes through. Only the
    // record decides the result: a second close of the same id gives false.
    if (auto task = s->tunnel_tasks.find(tunnel_id); task != s->tunnel_tasks.end()) {
      task->second.abort.abort();
      s->tunnel_tasks.erase(task);
    }
    if (auto it = s->tunnels.find(tunnel_id); it != s->tunnels.end()) {
      removed = std::move(it->second);
      s->tunnels.erase(it);
    }
  }
  co_return removed.has_value();
}

asio::awaitable<std::optional<ServerConfig>> get_server_config(AppStateHandle state) {
  auto s = co_await state->lock();
  co_return s->server_config;
}

asio::awaitable<std::uint64_t> save_server_config(AppStateHandle state, std::string url, std::string auth_token) {
  // Held to the end, so that the settings and their new version change as one step for whoever
  // reads both under the lock.
  auto s = co_await state->lock();
  s->server_config = ServerConfig{std::move(url), std::move(auth_token)};
  co_return ++s->config_version;
}

std::string to_json(const std::vector<TunnelInfo>& tunnels) {
  std::string out = "[";
  for (const auto& t : tunnels) {
    // Only the opening bracket is there before the first tunnel, so no comma precedes it; an empty
    // list gives "[]".
    if (out.size() > 1) out += ',';
    out += to_json(t);
  }
  out += ']';
  return out;
}

}  // namespace tulvex::app
