// A wake-up for one coroutine that waits on a condition kept elsewhere (bytes queued, room in a window,
// the end of a stream): the waiter sleeps on a timer that only a ring or its deadline ends, then looks
// at its condition again. Ringing a bell nobody waits on is free and is not remembered.
#pragma once

#include "common/use_tuple.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>

namespace tulvex::wire {

class Bell {
 public:
  explicit Bell(const boost::asio::any_io_executor& ex) : timer_(ex) {}

  /// Waits until rung or `deadline`; true when the deadline passed.
  boost::asio::awaitable<bool> wait(
      std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max()) {
    timer_.expires_at(deadline);
    auto [ec] = co_await timer_.async_wait(use_tuple);
    co_return !ec;
  }
  /// Waits until rung or `most` has passed; true when it passed.
  boost::asio::awaitable<bool> wait_at_most(std::chrono::steady_clock::duration most) {
    return wait(std::chrono::steady_clock::now() + most);
  }
  void ring() { timer_.cancel(); }

 private:
  boost::asio::steady_timer timer_;
};

}  // namespace tulvex::wire
