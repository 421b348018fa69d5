// Whether something accepts connections on a tunnel's local port: a TCP connect to 127.0.0.1, closed
// at once with nothing sent.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace tulvex::app {

/// The shortest time between two checks of one tunnel's local service.
inline constexpr std::chrono::seconds kLocalCheckInterval{5};

/// The longest a check waits for its connect; a service that takes longer counts as not listening.
inline constexpr std::chrono::seconds kLocalCheckBound{3};

/// What is known of one tunnel's local service. Nothing here runs by itself: a check starts only when
/// asked (the window reads the tunnel list, a tunnel was just created, an answer to a visitor failed),
/// at most once per `kLocalCheckInterval` and one at a time, so a tunnel that nobody looks at and
/// nobody calls costs nothing. An answer from the service tells that it listens as well as a check does
/// and counts as one. Thread-safe.
class LocalCheck : public std::enable_shared_from_this<LocalCheck> {
 public:
  using clock = std::chrono::steady_clock;

  /// Checks 127.0.0.1:`port`, its connects made on `executor`.
  LocalCheck(boost::asio::any_io_executor executor, std::uint16_t port) : executor_(std::move(executor)), port_(port) {}

  /// Starts a check when one may start at `now` (see `begin`); the result comes later, through
  /// `listening`.
  void ask(clock::time_point now = clock::now());

  /// Checks now, whatever the timing rule says, and gives the result (a tunnel just created).
  boost::asio::awaitable<bool> check();

  /// The timing rule: whether a check may start at `now`, that is none is under way and the last one
  /// (or the last answer from the service) is at least `kLocalCheckInterval` old. When it may, it
  /// counts as started.
  bool begin(clock::time_point now);

  /// The check started by `begin` ended: something accepted the connection, or not.
  void finish(bool listening);

  /// The local service answered a request at `now`: it listens.
  void answered(clock::time_point now = clock::now());

  /// The last result: none before the first one.
  std::optional<bool> listening() const;

 private:
  const boost::asio::any_io_executor executor_;
  const std::uint16_t port_;
  mutable std::mutex mutex_;
  std::optional<clock::time_point> last_;  // the start of the last check, or the last answer
  bool running_ = false;
  std::optional<bool> listening_;
};

}  // namespace tulvex::app
