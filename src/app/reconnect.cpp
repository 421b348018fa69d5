// A tunnel's task across reconnections.
#include "app/reconnect.hpp"

#include "app/backend.hpp"
#include "app/error.hpp"
#include "app/tunnels.hpp"
#include "tunnel/connection.hpp"
#include "tunnel/error.hpp"
#include "tunnel/public_name.hpp"
#include "tunnel/stream_tunnel.hpp"

#include "common/use_tuple.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>

namespace tulvex::app {

namespace asio = boost::asio;

namespace {

/// After TunnelClosed, how long the close frame that says why (a restart?) is waited for.
constexpr std::chrono::milliseconds kCloseCodeWait{2'000};

// A `close_code` of 0 stands for no code received, which `end_was_meant` takes as a meant close
// when the session ended with tunnel_closed.
struct Ended {
  tunnel::SessionEnd end{};
  std::uint16_t close_code = 0;
};

/// Relays on one registered connection until it ends; the connection is dropped afterwards. After
/// TunnelClosed, the close frame's code is waited for only when it decides something (`want_code`).
asio::awaitable<Ended> relay_on(tunnel::Registration registration, std::uint16_t port,
                                const tunnel::TunnelSettings& settings, tunnel::SessionEvents& events,
                                const Keeper& keeper) {
  // The registration arrives by value and gives its connection up here, so this coroutine holds it
  // through the relaying and the wait for the close code.
  std::shared_ptr<tunnel::ServerConnection> connection(std::move(registration.connection));
  Ended out;
  if (registration.streams)
    out.end = co_await tunnel::serve_streams(connection, port, settings, events, registration.max_open_streams);
  else
    out.end = co_await tunnel::relay_concurrently(connection, port, settings, events, registration.concurrency);
  // Whatever code is already there is taken first; it stands when the wait below is skipped
  // because automatic reconnection is off or the session ended otherwise.
  out.close_code = connection->close_code();
  if (out.end == tunnel::SessionEnd::tunnel_closed && keeper.auto_reconnect())
    out.close_code = co_await connection->wait_for_close(kCloseCodeWait);
  connection->close_now();
  co_return out;
}

}  // namespace

// Works on a copy, so the link's own settings stay as created and a later session with another
// address starts from them again. When no name can be read from the address, the copy goes out
// unchanged.
tunnel::TunnelSettings TunnelLink::session_settings(const std::optional<std::string>& public_url) const {
  tunnel::TunnelSettings out = settings;
  const auto name = tunnel::public_name_of(public_url ? *public_url : fallback_address);
  if (!name) return out;
  if (public_host) out.local_host = name->host;
  if (rewrite_location) out.location_origin = name->origin;
  return out;
}

// Used by both the automatic attempts and `reconnect_tunnel`. The secret goes into the request
// only when there is one, and a reply without a new secret leaves the old one in place for the
// next try.
asio::awaitable<Result<tunnel::Registration>> TunnelLink::register_again(asio::any_io_executor executor) {
  wire::CreateTunnel request{type, local_port, subdomain, auth_token};
  if (auto s = secret(); !s.empty()) request.resume_secret = std::move(s);
  auto registered = co_await tunnel::register_tunnel(executor, dial, std::move(request), settings, tls);
  if (registered && !registered->resume_secret.empty()) set_secret(registered->resume_secret);
  co_return registered;
}

bool refusal_is_final(const Failure& failure) {
  const std::string_view text = failure.text;
  if (failure.code == tunnel::errc::server_error) {
    for (std::string_view final_text : {"Server error: Invalid auth token", "Server error: Invalid subdomain",
                                        "Server error: TCP tunnels are not supported"}) {
      // Only the beginning is compared, so "Server error: Invalid subdomain: abc" is final too,
      // whatever detail follows. Any other server error may be retried.
      if (text.starts_with(final_text)) return true;
    }
    return false;
  }
  // A URL that cannot be taken apart will not be dialled on the next try either.
  return failure.code == tunnel::errc::connect_failed &&
         (text.starts_with("Failed to connect to server: invalid URL") ||
          text.starts_with("Failed to connect to server: unsupported URL scheme"));
}

bool end_was_meant(tunnel::SessionEnd end, std::uint16_t close_code) {
  // tunnel_closed with code 0 or 1000 gives true; tunnel_closed with 1012, or receive_failed with
  // any code, gives false and leaves room for a retry.
  return end == tunnel::SessionEnd::tunnel_closed && close_code != 1012 && close_code != 1001;
}

std::chrono::milliseconds retry_delay(const tunnel::TunnelSettings& settings, std::uint32_t attempt,
                                      std::minstd_rand& random) {
  auto delay = settings.reconnect_first_delay;
  // Doubling stops once the bound is reached, so a high attempt number cannot overflow the delay.
  // With a first delay of 1000 ms and a bound of 30000 ms, attempt 4 gives 8000 ms and attempt 6
  // gives 32000 ms, cut to 30000 below.
  for (std::uint32_t i = 1; i < attempt && delay < settings.reconnect_max_delay; ++i) delay *= 2;
  delay = std::min(delay, settings.reconnect_max_delay);
  // The random cut keeps tunnels that lost the same server from all coming back at one moment. For
  // a delay of 8000 ms it takes off 0 to 2000 ms, so the wait is 6000 to 8000 ms.
  std::uniform_int_distribution<std::int64_t> cut(0, delay.count() / 4);
  return delay - std::chrono::milliseconds(cut(random));
}

// Each turn of the outer loop relays on a registration if there is one, then tries until it has
// the next. After each wait or session `stopped` is asked before anything is written to the
// figures, because whoever cancelled the task may already have written its own state there.
asio::awaitable<void> tunnel_task(std::shared_ptr<TunnelFigures> figures, std::shared_ptr<TunnelLink> link,
                                  std::optional<tunnel::Registration> registration, std::string reason) {
  const auto cancelled = co_await asio::this_coro::cancellation_state;
  const auto executor = co_await asio::this_coro::executor;
  auto stopped = [&cancelled] { return cancelled.cancelled() != asio::cancellation_type::none; };
  auto end_here = [&](std::string why) {
    figures->end_reason = std::move(why);
    figures->set_reconnecting(std::nullopt);
    figures->ended = true;
  };
  FigureKeeper events(figures);
  std::minstd_rand random(std::random_device{}());
  asio::steady_timer wait(executor);

  // The attempt the next round of registering starts from.
  std::uint32_t next_attempt = 1;
  for (;;) {
    if (registration) {
      if (link->told_address) link->told_address(registration->public_url);
      figures->set_reconnecting(std::nullopt);
      // Cleared so that the reason read after the relaying belongs to this session and not to an
      // earlier one.
      figures->end_reason.clear();
      const tunnel::TunnelSettings settings = link->session_settings(registration->public_url);
      Ended ended;
      const auto began = std::chrono::steady_clock::now();
      try {
        ended = co_await relay_on(std::move(*registration), link->local_port, settings, events, *link->keeper);
      } catch (const std::exception& e) {
        // An exception may be the cancellation itself showing up; then the task leaves without
        // recording a lost connection.
        if (stopped()) co_return;
        // A failure of ours (out of memory, say) ends the session like a broken connection.
        if (figures->end_reason.empty()) figures->end_reason = std::string("Connection lost: ") + e.what();
        // receive_failed is never a meant end, so the setting alone decides whether the tunnel is
        // registered again.
        ended.end = tunnel::SessionEnd::receive_failed;
      }
      // Moving the value out leaves the optional engaged. Without the reset the registering loop
      // below would be skipped and the next turn would relay on an emptied registration.
      registration.reset();
      if (stopped()) co_return;
      reason = figures->end_reason.empty() ? "Connection lost" : figures->end_reason;
      if (end_was_meant(ended.end, ended.close_code) || !link->keeper->auto_reconnect()) {
        end_here(reason);
        co_return;
      }
      // Only a session that lasted long enough starts the waits afresh. If attempt 3 succeeded and
      // the connection drops soon after, the next round begins at attempt 4 with its longer wait.
      if (std::chrono::steady_clock::now() - began >= link->settings.reconnect_steady_after) next_attempt = 1;
    }

    // Registering again, with waits that double up to the bound; after a session that did not last, the
    // waits go on from where the last round stopped.
    for (std::uint32_t attempt = next_attempt; !registration; ++attempt) {
      const auto delay = retry_delay(link->settings, attempt, random);
      // A time point here means waiting until then; the same record with no time, set after the
      // wait, means the attempt is being made now.
      figures->set_reconnecting(TunnelFigures::Reconnecting{attempt, std::chrono::steady_clock::now() + delay, reason});
      wait.expires_after(delay);
      co_await wait.async_wait(use_tuple);
      if (stopped()) co_return;
      // The setting is read again after the wait, which may have been long; the tunnel then ends
      // with the last known reason.
      if (!link->keeper->auto_reconnect()) {  // turned off meanwhile
        end_here(reason);
        co_return;
      }
      figures->set_reconnecting(TunnelFigures::Reconnecting{attempt, std::nullopt, reason});
      auto registered = co_await link->register_again(executor);
      if (stopped()) co_return;
      if (registered) {
        registration = std::move(*registered);
        next_attempt = attempt + 1;
        break;
      }
      // The newest failure replaces the reason, so the next wait shows why the last attempt failed
      // rather than why the session first ended.
      reason = registered.error().text;
      if (refusal_is_final(registered.error())) {
        end_here(reason);
        co_return;
      }
    }
  }
}

// Works in three steps: under the state's lock it claims the tunnel and stops its task, without
// the lock it registers, and under the lock again it checks that the tunnel is still there before
// installing a new task.
asio::awaitable<Result<TunnelInfo>> reconnect_tunnel(const Backend& backend, std::string tunnel_id) {
  std::shared_ptr<TunnelFigures> figures;
  std::shared_ptr<TunnelLink> link;
  {
    auto s = co_await backend.state->lock();
    auto task = s->tunnel_tasks.find(tunnel_id);
    if (task == s->tunnel_tasks.end() || !task->second.link) co_return fail(errc::tunnel_not_found, "Tunnel not found");
    figures = task->second.figures;
    link = task->second.link;
    // Setting and testing happen in one step, so of two simultaneous calls just one goes on. The
    // loser returns before `done` exists and so does not clear the winner's flag.
    if (link->reconnecting_by_hand.exchange(true))
      co_return fail(errc::already_reconnecting, "The tunnel is already reconnecting");
    // The running task (relaying, or waiting to try again) stops; this call takes over.
    task->second.abort.abort();
    figures->set_reconnecting(TunnelFigures::Reconnecting{1, std::nullopt, "Reconnecting"});
    figures->ended = false;
  }
  // Clears the flag on every way out, exceptions included. It is declared after `link`, so it is
  // destroyed first and its reference is still valid.
  struct Done {
    TunnelLink& link;
    ~Done() { link.reconnecting_by_hand = false; }
  } done{*link};

  const asio::any_io_executor loop = link->loop;
  // The registration runs on the tunnel's own loop, where its connection will live, while this
  // call waits on its own executor with the state unlocked.
  auto registered = co_await asio::co_spawn(loop, link->register_again(loop), asio::use_awaitable);

  auto s = co_await backend.state->lock();
  // Looked up afresh, since the maps may have changed while the lock was released. Comparing
  // `figures` also catches an entry that has the same id but belongs to another tunnel.
  auto task = s->tunnel_tasks.find(tunnel_id);
  auto info = s->tunnels.find(tunnel_id);
  // Closed meanwhile: the new connection is dropped with `registered`.
  if (task == s->tunnel_tasks.end() || task->second.figures != figures || info == s->tunnels.end())
    co_return fail(errc::tunnel_not_found, "Tunnel not found");
  // Whatever task the entry holds now is stopped before its handle is overwritten, so two tasks
  // never work on the same figures.
  task->second.abort.abort();
  if (!registered) {
    // Copied because the failure is needed twice: as the reason for the further attempts and as
    // this call's answer, which is a failure even when retries go on.
    Failure failure = registered.error();
    if (link->keeper->auto_reconnect() && !refusal_is_final(failure)) {
      // The user asked for retries: they go on from here.
      task->second.abort = spawn_task(loop, [figures, link, why = failure.text]() mutable {
        return tunnel_task(figures, link, std::nullopt, std::move(why));
      });
    } else {
      figures->stop_reconnecting(failure.text);
    }
    co_return failure;
  }
  // `tunnel_task` tells the same address once more when it starts, so the callback is called twice
  // for this registration.
  if (link->told_address) link->told_address(registered->public_url);
  task->second.abort = spawn_task(loop, [figures, link, r = std::move(*registered)]() mutable {
    return tunnel_task(figures, link, std::move(r), std::string());
  });
  // Shown "active" at once: the new task clears the attempts when it starts relaying.
  figures->set_reconnecting(std::nullopt);
  TunnelInfo out = s->current(info->second);
  co_return out;
}

asio::awaitable<bool> stop_reconnecting(const Backend& backend, std::string tunnel_id) {
  auto s = co_await backend.state->lock();
  auto task = s->tunnel_tasks.find(tunnel_id);
  if (task == s->tunnel_tasks.end() || !task->second.figures) co_return false;
  // The reason is taken from the current attempt before the task is stopped, and becomes the one
  // shown for the disconnected tunnel.
  auto attempts = task->second.figures->reconnecting();
  if (!attempts || task->second.figures->ended) co_return false;
  // Stopped first, then marked: a cancelled task writes nothing more, so it does not undo the
  // mark. The entry and its link stay, so `reconnect_tunnel` can still bring the tunnel back.
  task->second.abort.abort();
  task->second.figures->stop_reconnecting(attempts->reason);
  co_return true;
}

}  // namespace tulvex::app
