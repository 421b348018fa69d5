// The connect sweep: an execution-context service holding the pending local connects.
#include "tunnel/local_connect.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/socket.h>

#include <cerrno>
#include <list>
#include <mutex>
#include <optional>

namespace tulvex::tunnel {

namespace asio = boost::asio;
using clock = std::chrono::steady_clock;

namespace {

/// Pending connects of one execution context, swept once a second while there are any (and for a while
/// after the last one, so that steady traffic never re-arms the timer).
class ConnectSweep final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit ConnectSweep(asio::execution_context& context) : service(context) {}

  struct Entry {
    asio::ip::tcp::socket* socket;
    clock::time_point deadline;
    bool timed_out = false;
  };
  using Handle = std::list<Entry>::iterator;

  Handle watch(asio::ip::tcp::socket& socket, clock::time_point deadline) {
    std::lock_guard lock(mutex_);
    last_watch_ = clock::now();
    auto handle = entries_.insert(entries_.end(), Entry{&socket, deadline});
    if (!ticking_) {
      ticking_ = true;
      if (!timer_) timer_.emplace(socket.get_executor());
      arm();
    }
    return handle;
  }

  /// Forgets the entry; true when the sweep abandoned its connect.
  bool unwatch(Handle handle) {
    std::lock_guard lock(mutex_);
    const bool timed_out = handle->timed_out;
    entries_.erase(handle);
    return timed_out;
  }

 private:
  void shutdown() override {
    std::lock_guard lock(mutex_);
    entries_.clear();
    timer_.reset();
  }

  void arm() {
    timer_->expires_after(std::chrono::seconds(1));
    timer_->async_wait([this](boost::system::error_code ec) {
      if (!ec) sweep();
    });
  }

  void sweep() {
    std::lock_guard lock(mutex_);
    const auto now = clock::now();
    for (auto& e : entries_) {
      if (e.timed_out || now < e.deadline) continue;
      e.timed_out = true;
      boost::system::error_code ignored;
      e.socket->close(ignored);  // the pending connect completes with operation_aborted
    }
    if (entries_.empty() && now - last_watch_ > std::chrono::seconds(30)) {
      ticking_ = false;
      return;
    }
    arm();
  }

  std::mutex mutex_;
  std::list<Entry> entries_;
  std::optional<asio::steady_timer> timer_;
  clock::time_point last_watch_{};
  bool ticking_ = false;
};

asio::execution_context::id ConnectSweep::id;

}  // namespace

asio::awaitable<boost::system::error_code> connect_within(asio::ip::tcp::socket& socket,
                                                          const asio::ip::tcp::endpoint& endpoint,
                                                          std::chrono::milliseconds bound) {
  boost::system::error_code ec;
  if (!socket.is_open()) socket.open(endpoint.protocol(), ec);
  if (!ec) socket.non_blocking(true, ec);
  if (ec) co_return ec;
  // On loopback the handshake usually completes within connect() itself, even on a non-blocking socket
  // that reports it as in progress: when the peer is already known, there is nothing to wait for.
  if (::connect(socket.native_handle(), endpoint.data(), static_cast<socklen_t>(endpoint.size())) == 0)
    co_return boost::system::error_code{};
  if (errno != EINPROGRESS) co_return boost::system::error_code(errno, boost::system::system_category());
  sockaddr_storage peer{};
  socklen_t peer_size = sizeof peer;
  if (::getpeername(socket.native_handle(), reinterpret_cast<sockaddr*>(&peer), &peer_size) == 0)
    co_return boost::system::error_code{};

  auto& sweep = asio::use_service<ConnectSweep>(asio::query(socket.get_executor(), asio::execution::context));
  struct Watch {
    ConnectSweep& sweep;
    ConnectSweep::Handle handle;
    bool done = false;
    bool finish() {
      done = true;
      return sweep.unwatch(handle);
    }
    ~Watch() {
      if (!done) sweep.unwatch(handle);
    }
  } watch{sweep, sweep.watch(socket, clock::now() + bound)};
  auto [wait_ec] = co_await socket.async_wait(asio::ip::tcp::socket::wait_write, asio::as_tuple(asio::use_awaitable));
  if (watch.finish()) co_return asio::error::timed_out;
  if (wait_ec) co_return wait_ec;
  int result = 0;  // SO_ERROR: how the connect ended
  socklen_t result_size = sizeof result;
  if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_ERROR, &result, &result_size) != 0) result = errno;
  co_return boost::system::error_code(result, boost::system::system_category());
}

}  // namespace tulvex::tunnel
