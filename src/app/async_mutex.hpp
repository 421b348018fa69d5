// An asynchronous mutex: waiting for it suspends the task, never a thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <utility>

namespace tulvex::app {

/// One permit, handed out in arrival order. `lock()` is a cancellable suspension point.
class AsyncMutex {
 public:
  explicit AsyncMutex(boost::asio::any_io_executor ex) : permit_(std::move(ex), 1) {}

  /// Releases the mutex when destroyed. Movable, not copyable.
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    ~Guard() { release(); }
    void release() {
      if (m_) std::exchange(m_, nullptr)->unlock();
    }

   private:
    AsyncMutex* m_ = nullptr;
  };

  /// Waits for the permit; throws `operation_aborted` if the waiting task is cancelled.
  boost::asio::awaitable<Guard> lock() {
    auto [ec] =
        co_await permit_.async_send(boost::system::error_code{}, boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) throw boost::system::system_error(boost::asio::error::operation_aborted);
    co_return Guard(this);
  }

 private:
  void unlock() {
    permit_.try_receive([](boost::system::error_code) {});
  }

  // Holding the mutex = owning the channel's single buffered slot.
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> permit_;
};

/// A value that is only reachable through its mutex.
template <class T>
class Locked {
 public:
  explicit Locked(boost::asio::any_io_executor ex) : mutex_(std::move(ex)) {}

  /// Access to the value while the lock is held.
  class Access {
   public:
    Access(AsyncMutex::Guard g, T& v) : guard_(std::move(g)), value_(&v) {}
    T* operator->() const { return value_; }
    T& operator*() const { return *value_; }

   private:
    AsyncMutex::Guard guard_;
    T* value_;
  };

  boost::asio::awaitable<Access> lock() {
    auto guard = co_await mutex_.lock();
    co_return Access(std::move(guard), value_);
  }

 private:
  AsyncMutex mutex_;
  T value_{};
};

}  // namespace tulvex::app
