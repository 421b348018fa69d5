#include "app/pending_creates.hpp"

#include "common/spawn_task.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <functional>

namespace tulvex::app {

namespace asio = boost::asio;

struct PendingCreates::Entry {
  std::atomic<bool> cancelled{false};
  asio::any_io_executor loop;            // where the registration runs; none before it started
  asio::cancellation_signal signal;      // stops the registration's steps that can be stopped (on `loop`)
  std::function<void()> wake = nullptr;  // ends the wait for the registration (on `loop`)
};

std::shared_ptr<PendingCreates::Entry> PendingCreates::start(const std::string& id, asio::any_io_executor loop,
                                                             bool& duplicate) {
  std::lock_guard lock(mutex_);
  auto& entry = entries_[id];
  if (!entry) entry = std::make_shared<Entry>();
  duplicate = static_cast<bool>(entry->loop);
  if (duplicate || entry->cancelled) return nullptr;
  entry->loop = std::move(loop);
  return entry;
}

bool PendingCreates::finish(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return false;
  const bool cancelled = it->second->cancelled;
  entries_.erase(it);
  return cancelled;
}

void PendingCreates::cancel(const std::string& id) {
  std::lock_guard lock(mutex_);
  if (!entries_.contains(id)) {
    const auto early = std::count_if(entries_.begin(), entries_.end(), [](const auto& e) { return !e.second->loop; });
    if (static_cast<std::size_t>(early) >= kEarlyCancels) return;
  }
  auto& entry = entries_[id];
  if (!entry) entry = std::make_shared<Entry>();
  entry->cancelled = true;
  // The registration is stopped where it runs, never from this thread.
  if (entry->loop)
    asio::post(entry->loop, [entry] {
      if (entry->wake) entry->wake();
      entry->signal.emit(asio::cancellation_type::terminal);
    });
}

asio::awaitable<std::optional<Result<tunnel::Registration>>> register_unless_cancelled(
    asio::any_io_executor loop, std::shared_ptr<PendingCreates::Entry> pending, std::string dial,
    wire::CreateTunnel request, tunnel::TunnelSettings settings, std::shared_ptr<asio::ssl::context> tls) {
  struct Race {
    std::optional<Result<tunnel::Registration>> result;
    asio::steady_timer wake;
  };
  auto race =
      std::make_shared<Race>(Race{std::nullopt, asio::steady_timer(loop, asio::steady_timer::time_point::max())});
  pending->wake = [race] { race->wake.cancel(); };
  if (pending->cancelled) co_return std::nullopt;  // cancelled before the wake was in place
  asio::co_spawn(
      loop,
      // It holds `pending`: the cancellation signal its steps are bound to lives as long as they do, even
      // after a cancel has ended the wait and the create is forgotten.
      [race, pending, loop, dial = std::move(dial), request = std::move(request), settings,
       tls = std::move(tls)]() mutable -> asio::awaitable<void> {
        try {
          race->result = co_await tunnel::register_tunnel(loop, std::move(dial), std::move(request), settings, tls);
        } catch (const std::exception& e) {
          race->result = fail(std::string("Failed to connect to server: ") + e.what());
        }
        race->wake.cancel();
      },
      asio::bind_cancellation_slot(pending->signal.slot(),
                                   [](std::exception_ptr e) { tell_task_failure("tunnel registration", e); }));
  co_await race->wake.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return std::move(race->result);
}

}  // namespace tulvex::app
