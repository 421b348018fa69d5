// The local service's check: the timing rule and the connect.
#include "app/local_check.hpp"

#include "tunnel/local_connect.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tulvex::app {

namespace asio = boost::asio;

namespace {

/// Whether something accepts a connection on 127.0.0.1:`port`; the connection is closed at once.
asio::awaitable<bool> accepts(asio::any_io_executor executor, std::uint16_t port) {
  asio::ip::tcp::socket socket(executor);
  const asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  // Refused, unreachable and out of time all arrive here as an error code, so each of them reads
  // as "not listening".
  const auto ec = co_await tunnel::connect_within(socket, endpoint, kLocalCheckBound);
  // Closing reports into its own variable: a failed close neither throws nor changes the answer
  // held in `ec`.
  boost::system::error_code ignored;
  socket.close(ignored);
  co_return !ec;
}

}  // namespace

void LocalCheck::ask(clock::time_point now) {
  if (!begin(now)) return;
  // `begin` has set `running_`, so both the normal end and the exception path call `finish`;
  // otherwise no later `ask` could start a check. The captured `self` keeps the object alive until
  // then.
  asio::co_spawn(
      executor_,
      [self = shared_from_this()]() -> asio::awaitable<void> {
        self->finish(co_await accepts(self->executor_, self->port_));
      },
      [self = shared_from_this()](std::exception_ptr e) {
        if (e) self->finish(false);  // the socket could not even be made: nothing reachable there
      });
}

asio::awaitable<bool> LocalCheck::check() {
  {
    // The start counts for the timing rule, so an `ask` right after this check is refused. The
    // lock is released before the connect is awaited.
    std::lock_guard lock(mutex_);
    last_ = clock::now();
  }
  const bool listening = co_await asio::co_spawn(executor_, accepts(executor_, port_), asio::use_awaitable);
  std::lock_guard lock(mutex_);
  listening_ = listening;
  co_return listening;
}

bool LocalCheck::begin(clock::time_point now) {
  std::lock_guard lock(mutex_);
  // With a check begun at second 10, an ask at 14 is refused and one at 15 may start, unless the
  // first is still running.
  if (running_ || (last_ && now - *last_ < kLocalCheckInterval)) return false;
  running_ = true;
  last_ = now;
  return true;
}

void LocalCheck::finish(bool listening) {
  std::lock_guard lock(mutex_);
  running_ = false;
  listening_ = listening;
}

void LocalCheck::answered(clock::time_point now) {
  std::lock_guard lock(mutex_);
  listening_ = true;
  // While a check is under way `last_` stays at its start, and its `finish` still overwrites
  // `listening_`.
  if (!running_) last_ = now;
}

std::optional<bool> LocalCheck::listening() const {
  std::lock_guard lock(mutex_);
  return listening_;
}

}  // namespace tulvex::app
