// One pipelined connection to Redis on the server's event loop: commands are formatted by hiredis
// (`redisFormatCommandArgv`) and answers parsed by its reply reader, over an Asio socket. Answers come
// back in the order the commands went out, so each waiting caller is simply the oldest one left. A lost
// connection fails what waits and is opened again after a short pause; `on_connected` runs each time it
// is (re)established.
#pragma once

#include "common/result.hpp"
#include "server/rules/rules.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct redisReader;

namespace tulvex::server::cluster {

namespace asio = boost::asio;

/// One answer, as hiredis' reader builds it.
struct Reply {
  enum class Type { string, array, integer, nil, status, error };
  Type type = Type::nil;
  long long integer = 0;
  std::string text;  ///< string, status and error answers
  std::vector<Reply> elements;
};

class Redis {
 public:
  using Clock = std::chrono::steady_clock;

  Redis(asio::io_context& io, RedisUrl url);
  ~Redis();
  Redis(const Redis&) = delete;
  Redis& operator=(const Redis&) = delete;

  /// Runs after each (re)connection, before any other command is answered.
  std::function<void()> on_connected;
  /// One line for the log when the connection comes or goes.
  std::function<void(std::string_view text, bool error)> log;

  /// Starts connecting (and reconnecting whenever the connection is lost).
  void start();
  /// Ends the connection for good; what waits fails.
  void stop();
  bool connected() const { return connected_; }

  /// Sends one command and waits for its answer. Fails at once while there is no connection, and when the
  /// connection is lost before the answer (an error answer is a reply, not a failure).
  asio::awaitable<Result<Reply>> command(std::vector<std::string> args);
  /// Sends one command whose answer nobody waits for; dropped while there is no connection.
  bool send(const std::vector<std::string>& args);
  /// Commands sent and not answered yet.
  std::size_t waiting() const { return calls_.size(); }

  std::uint64_t commands_sent = 0;

 private:
  struct Call {
    explicit Call(asio::any_io_executor ex) : wake(ex, Clock::time_point::max()) {}
    asio::steady_timer wake;
    std::optional<Result<Reply>> result;
  };

  bool enqueue(const std::vector<std::string>& args, std::shared_ptr<Call> call);
  asio::awaitable<void> run();
  asio::awaitable<void> read_loop();
  /// Selects the configured database on a fresh connection, before anything else is sent on it; false
  /// when Redis refuses it (said once) or the connection fails.
  asio::awaitable<bool> select_database();
  asio::awaitable<void> write_loop();
  void lose(std::string_view why);
  void check_stalled();

  asio::io_context& io_;
  RedisUrl url_;
  asio::ip::tcp::socket socket_;
  asio::steady_timer retry_;
  asio::steady_timer writer_wake_;
  asio::steady_timer watchdog_;
  redisReader* reader_ = nullptr;
  std::string out_;
  /// Sent commands in order, each with its caller (null when nobody waits) and when it went out.
  std::deque<std::pair<std::shared_ptr<Call>, Clock::time_point>> calls_;
  bool connected_ = false;
  bool stopped_ = false;
  bool was_connected_ = false;
  bool tried_ = false;
  bool select_refused_ = false;  ///< a refused database was reported
};

}  // namespace tulvex::server::cluster
