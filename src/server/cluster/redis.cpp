// The Redis connection: hiredis formats the commands and parses the answers; the socket, the timers and
// the reconnecting are Asio's.
#include "server/cluster/redis.hpp"

#include "common/spawn_task.hpp"
#include "common/use_tuple.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>

#include <hiredis/hiredis.h>

#include <array>
#include <charconv>
#include <memory>

namespace tulvex::server::cluster {

namespace {

/// The pause before connecting again.
constexpr auto kRetryPause = std::chrono::milliseconds(250);
/// A connection attempt, and an answer, may take this long; then the connection is given up.
constexpr auto kConnectTimeout = std::chrono::seconds(2);
constexpr auto kAnswerTimeout = std::chrono::seconds(3);

// Copies the whole hiredis tree, nested arrays included, so the caller may free the original at
// once. A type not named in the switch becomes nil.
Reply convert(const redisReply* r) {
  Reply out;
  switch (r->type) {
    case REDIS_REPLY_STRING: out.type = Reply::Type::string; break;
    case REDIS_REPLY_ARRAY: out.type = Reply::Type::array; break;
    case REDIS_REPLY_INTEGER: out.type = Reply::Type::integer; break;
    case REDIS_REPLY_STATUS: out.type = Reply::Type::status; break;
    case REDIS_REPLY_ERROR: out.type = Reply::Type::error; break;
    default: out.type = Reply::Type::nil; break;
  }
  out.integer = r->integer;
  if (r->str) out.text.assign(r->str, r->len);
  out.elements.reserve(r->elements);
  for (std::size_t i = 0; i < r->elements; ++i) out.elements.push_back(convert(r->element[i]));
  return out;
}

}  // namespace

Redis::Redis(asio::io_context& io, RedisUrl url)
    : io_(io),
      url_(std::move(url)),
      socket_(io),
      retry_(io),
      writer_wake_(io, Clock::time_point::max()),
      watchdog_(io) {}

Redis::~Redis() {
  if (reader_) redisReaderFree(reader_);
}

void Redis::start() {
  spawn_task(io_, run(), "redis");
  check_stalled();
}

// stopped_ is set first, so that run() and the watchdog find it set when the cancelled timers wake
// them.
void Redis::stop() {
  stopped_ = true;
  retry_.cancel();
  watchdog_.cancel();
  lose("stopped");
}

// Appends the bytes to out_ and the caller to calls_ with no suspension between, which keeps both
// in the same order; read_loop() pairs answers with callers by that order alone. False means
// nothing was queued and the call will not be woken.
bool Redis::enqueue(const std::vector<std::string>& args, std::shared_ptr<Call> call) {
  if (!connected_) return false;
  std::vector<const char*> argv;
  std::vector<std::size_t> lens;
  argv.reserve(args.size());
  lens.reserve(args.size());
  for (const auto& a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  char* formatted = nullptr;
  const int n = redisFormatCommandArgv(&formatted, static_cast<int>(args.size()), argv.data(), lens.data());
  if (n < 0 || !formatted) return false;
  out_.append(formatted, static_cast<std::size_t>(n));
  redisFreeCommand(formatted);
  // The time is when the command was queued, not when its bytes left, so the watchdog's limit also
  // covers a write that gets stuck.
  calls_.emplace_back(std::move(call), Clock::now());
  ++commands_sent;
  writer_wake_.cancel();
  return true;
}

// Nothing may suspend between enqueue() and the wait: a cancel that came earlier would wake
// nobody, and a timer set to the maximum does not run out. Whoever cancels wake fills in result
// first, so it can be dereferenced here.
asio::awaitable<Result<Reply>> Redis::command(std::vector<std::string> args) {
  auto call = std::make_shared<Call>(co_await asio::this_coro::executor);
  if (!enqueue(args, call)) co_return fail("Redis is not reachable");
  co_await call->wake.async_wait(use_tuple);
  co_return std::move(*call->result);
}

// The null caller still takes a place in calls_, so that the answer is matched and thrown away
// instead of going to the next caller.
bool Redis::send(const std::vector<std::string>& args) { return enqueue(args, nullptr); }

asio::awaitable<void> Redis::run() {
  asio::ip::tcp::resolver resolver(io_);
  while (!stopped_) {
    auto [rec, results] = co_await resolver.async_resolve(url_.host, std::to_string(url_.port), use_tuple);
    if (!rec) {
      // Covers the connect and the choice of database, since connected_ stays false until both are
      // done. Closing the socket makes whichever is pending fail.
      asio::steady_timer limit(io_, kConnectTimeout);
      limit.async_wait([this](boost::system::error_code ec) {
        // cancel() cannot call back a wait that has already run out and is queued, so connected_
        // is tested too; otherwise a late handler could close a fresh connection.
        if (!ec && !connected_) {
          boost::system::error_code ignored;
          socket_.close(ignored);
        }
      });
      auto [cec, ep] = co_await asio::async_connect(socket_, results, use_tuple);
      // A database Redis does not have must not quietly become database 0: nothing runs until it is chosen.
      bool selected = true;
      if (!cec && !stopped_ && url_.db != 0) selected = co_await select_database();
      if (!selected) cec = asio::error::access_denied;
      limit.cancel();
      if (!cec && !stopped_) {
        boost::system::error_code ignored;
        socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
        reader_ = redisReaderCreate();
        // Set before the writer is spawned and on_connected runs: while it is false, write_loop()
        // ends at once and enqueue() refuses.
        connected_ = true;
        if (log) log("cluster registry connected: Redis at " + url_.host + ":" + std::to_string(url_.port), false);
        was_connected_ = true;
        spawn_task(io_, write_loop(), "redis writer");
        if (on_connected) on_connected();
        co_await read_loop();
        // Reached once the connection is lost. The first new attempt is made without the pause,
        // which only follows a failed one.
        continue;
      }
      boost::system::error_code ignored;
      socket_.close(ignored);
    }
    // Said once when the connection is lost (or cannot be made at start), not at every retry.
    if ((was_connected_ || !tried_) && log) {
      log("cluster registry unreachable: Redis at " + url_.host + ":" + std::to_string(url_.port), true);
    }
    was_connected_ = false;
    tried_ = true;
    retry_.expires_after(kRetryPause);
    co_await retry_.async_wait(use_tuple);
  }
}

// Talks on the socket directly with a reader of its own, because neither loop runs yet and
// enqueue() refuses commands until connected_ is set.
asio::awaitable<bool> Redis::select_database() {
  const std::string db = std::to_string(url_.db);
  const char* argv[] = {"SELECT", db.c_str()};
  const std::size_t lens[] = {6, db.size()};
  char* formatted = nullptr;
  const int n = redisFormatCommandArgv(&formatted, 2, argv, lens);
  if (n < 0 || !formatted) co_return false;
  const std::string command(formatted, static_cast<std::size_t>(n));
  redisFreeCommand(formatted);
  auto [wec, wn] = co_await asio::async_write(socket_, asio::buffer(command), use_tuple);
  if (wec) co_return false;
  std::unique_ptr<redisReader, decltype(&redisReaderFree)> reader(redisReaderCreate(), &redisReaderFree);
  std::array<char, 512> buffer;
  for (;;) {
    void* raw = nullptr;
    // Asked before any read: the empty reader yields OK with a null reply, which leads to the
    // first read. A reply split over several reads goes round until it is complete.
    if (redisReaderGetReply(reader.get(), &raw) != REDIS_OK) co_return false;
    if (raw) {
      const auto* reply = static_cast<redisReply*>(raw);
      const bool ok = reply->type != REDIS_REPLY_ERROR;
      if (!ok && !select_refused_ && log)
        log("cluster registry: Redis refused database " + db + ": " + std::string(reply->str, reply->len), true);
      select_refused_ = select_refused_ || !ok;
      freeReplyObject(raw);
      co_return ok;
    }
    auto [rec, got] = co_await socket_.async_read_some(asio::buffer(buffer), use_tuple);
    if (rec || redisReaderFeed(reader.get(), buffer.data(), got) != REDIS_OK) co_return false;
  }
}

asio::awaitable<void> Redis::read_loop() {
  std::vector<char> buffer(16u << 10);
  while (connected_) {
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buffer), use_tuple);
    // lose() may have run during the wait, from the watchdog, the writer or stop(), and freed
    // reader_; so connected_ is tested before the reader is touched.
    if (ec || !connected_) {
      lose(ec ? ec.message() : "closed");
      co_return;
    }
    if (redisReaderFeed(reader_, buffer.data(), n) != REDIS_OK) {
      lose("unreadable answer");
      co_return;
    }
    // One read may hold several answers or part of one. With two and a half, two callers are
    // served, the null reply ends the loop, and the half stays in the reader for the next read.
    for (;;) {
      void* raw = nullptr;
      if (redisReaderGetReply(reader_, &raw) != REDIS_OK) {
        lose("unreadable answer");
        co_return;
      }
      if (!raw) break;
      Reply reply = convert(static_cast<redisReply*>(raw));
      freeReplyObject(raw);
      if (calls_.empty()) {
        lose("an answer nobody asked for");
        co_return;
      }
      auto call = std::move(calls_.front().first);
      calls_.pop_front();
      if (call) {
        call->result.emplace(std::move(reply));
        call->wake.cancel();
      }
    }
  }
}

asio::awaitable<void> Redis::write_loop() {
  std::string writing;
  while (connected_) {
    if (out_.empty()) {
      writer_wake_.expires_at(Clock::time_point::max());
      co_await writer_wake_.async_wait(use_tuple);
      continue;
    }
    writing.clear();
    // The swap keeps writing unchanged for the whole async write while enqueue() fills out_ anew;
    // commands queued meanwhile go out together in the next one.
    writing.swap(out_);
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(writing), use_tuple);
    if (ec) {
      lose(ec.message());
      co_return;
    }
  }
}

void Redis::lose(std::string_view) {
  if (connected_) {
    connected_ = false;
    boost::system::error_code ignored;
    socket_.close(ignored);
    if (reader_) {
      redisReaderFree(reader_);
      reader_ = nullptr;
    }
  }
  // Commands not yet written are dropped, not kept for the next connection. Their callers fail
  // like those whose command went out, so a failed caller cannot tell whether Redis carried it
  // out.
  out_.clear();
  writer_wake_.cancel();
  auto calls = std::move(calls_);
  calls_.clear();
  for (auto& [call, when] : calls) {
    if (!call) continue;
    call->result.emplace(fail("Redis connection lost"));
    call->wake.cancel();
  }
}

// Looking at the oldest call is enough, as answers come in order. At one look every 250 ms, a
// silent Redis is given up about 3 to 3.25 s after that call was queued.
void Redis::check_stalled() {
  watchdog_.expires_after(std::chrono::milliseconds(250));
  watchdog_.async_wait([this](boost::system::error_code ec) {
    if (ec || stopped_) return;
    // A Redis that stops answering (a hung process, a dead host whose connection has not failed yet) is
    // treated as gone, so that nobody waits on it for long.
    if (connected_ && !calls_.empty() && Clock::now() - calls_.front().second > kAnswerTimeout) lose("no answer");
    check_stalled();
  });
}

}  // namespace tulvex::server::cluster
