// The asynchronous mutex and task cancellation.
#include "support/call.hpp"

#include "app/async_mutex.hpp"
#include "common/spawn_task.hpp"

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <thread>

namespace tulvex {
namespace {

namespace asio = boost::asio;

// Tests the pieces the asynchronous code stands on: spawned tasks and how their failures are told,
// the mutex that coroutines wait for without blocking a thread, handles that cancel a task, and
// the runtime's loops. Most tests start coroutines on the fixture's runtime, whose threads are not
// the test's own, and bring the outcome back through futures. The first one instead runs its own
// context on the test's thread, so the lines it collects need no lock.
TEST(SpawnTask, ATaskThatThrowsIsToldByNameAndACancelledOneIsNot) {
  std::vector<std::string> told;
  // The log is a global hook, so the old one is kept and put back below, before `told`, which the
  // new one refers to, goes away.
  auto before = std::exchange(task_failure_log(), [&told](std::string_view line) { told.emplace_back(line); });
  asio::io_context io;
  // Each throws from inside the coroutine, as a task does after its first wait.
  spawn_task(
      io,
      [](bool fail) -> asio::awaitable<void> {
        // The flag is a parameter, not a capture: parameters are copied into the coroutine's
        // frame, while the lambda itself is a temporary gone before the coroutine first runs.
        if (fail) throw std::runtime_error("out of luck");
        co_return;
      }(true),
      "relay");
  spawn_task(
      io,
      [](bool fail) -> asio::awaitable<int> {
        // This code is what a cancelled wait throws, so it counts as a cancellation and adds no
        // line.
        if (fail) throw boost::system::system_error(asio::error::operation_aborted);
        co_return 0;
      }(true),
      "cancelled");
  spawn_task(
      io, []() -> asio::awaitable<int> { co_return 1; }(), "fine");
  io.run();
  task_failure_log() = std::move(before);
  EXPECT_EQ(told, std::vector<std::string>{"task relay failed: out of luck"});
}

TEST(AsyncMutex, ExcludesAcrossThreads) {
  test::Fixture f;
  app::Locked<long> counter(f.runtime.executor());
  constexpr int tasks = 8, rounds = 2000;
  std::vector<std::future<void>> done;
  for (int i = 0; i < tasks; ++i) {
    done.push_back(asio::co_spawn(
        f.runtime.executor(),
        [&]() -> asio::awaitable<void> {
          for (int r = 0; r < rounds; ++r) {
            auto c = co_await counter.lock();
            const long seen = *c;
            // Going back to the queue between the read and the write gives the other tasks a
            // chance to run. Without exclusion two of them could both read 5 and both write 6, and
            // the total would fall short of 8 x 2000 = 16000.
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);  // yield while held
            *c = seen + 1;
          }
        },
        asio::use_future));
  }
  // Waits for every task and rethrows what it threw; the tasks refer to `counter`, which has to
  // outlive them.
  for (auto& d : done) d.get();
  long total = f.run([&]() -> asio::awaitable<long> { co_return *co_await counter.lock(); });
  EXPECT_EQ(total, long{tasks} * rounds);
}

TEST(AsyncMutex, WaitIsCancelledByAbort) {
  test::Fixture f;
  app::AsyncMutex mutex(f.runtime.executor());
  // The guard is moved out of the coroutine, so the mutex stays locked after that coroutine has
  // ended.
  auto held = f.run([&]() -> asio::awaitable<app::AsyncMutex::Guard> { co_return co_await mutex.lock(); });

  // Shared with the waiter, so the promise lives on even if this test leaves early.
  auto outcome = std::make_shared<std::promise<std::string>>();
  auto waiter = app::spawn_task(f.runtime.executor(), [&, outcome]() -> asio::awaitable<void> {
    try {
      auto g = co_await mutex.lock();
      outcome->set_value("acquired");
    } catch (const boost::system::system_error& e) {
      outcome->set_value(e.code() == asio::error::operation_aborted ? "aborted" : e.what());
    }
  });
  // Leaves the waiter time to start and queue for the mutex, so that the abort meets it while it
  // waits.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  waiter.abort();
  auto result = outcome->get_future();
  // The bounded wait makes a lost cancellation fail the test instead of hanging it in the `get`
  // below.
  ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(result.get(), "aborted");

  // The cancelled waiter left no trace: the next one gets the mutex after the holder releases it.
  held.release();
  auto again = f.run([&]() -> asio::awaitable<bool> {
    auto g = co_await mutex.lock();
    co_return true;
  });
  EXPECT_TRUE(again);
}

TEST(AbortHandle, HarmlessAfterTheTaskEndedAndFromManyThreads) {
  test::Fixture f;
  auto ran = std::make_shared<std::promise<void>>();
  auto task = app::spawn_task(f.runtime.executor(), [ran]() -> asio::awaitable<void> {
    ran->set_value();
    co_return;
  });
  // The promise is set from within the task, so the task may still be running at this point; the
  // loop after it waits for the real end.
  ran->get_future().wait();
  while (!task.finished()) std::this_thread::yield();
  std::vector<std::thread> threads;
  // Each thread gets its own copy of the handle, all of them for the same task.
  for (int i = 0; i < 4; ++i) threads.emplace_back([task] { task.abort(); });
  for (auto& t : threads) t.join();
  // A handle made without a task has nothing to abort and counts as finished.
  app::AbortHandle empty;
  empty.abort();
  EXPECT_TRUE(empty.finished());
}

}  // namespace
}  // namespace tulvex

namespace tulvex {
namespace {

TEST(Runtime, LoopsKeepATaskOnOneThreadAndTakeTurns) {
  test::Fixture f;
  // Suspends 20 times on a short timer and notes the thread before each wait, so a task that moved
  // to another thread would show. The closing `get` blocks, so the first task has ended before the
  // second loop is asked for.
  auto threads_of = [&](asio::any_io_executor ex) {
    return asio::co_spawn(
               ex,
               []() -> asio::awaitable<std::vector<std::thread::id>> {
                 std::vector<std::thread::id> seen;
                 for (int i = 0; i < 20; ++i) {
                   seen.push_back(std::this_thread::get_id());
                   asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::microseconds(50));
                   co_await t.async_wait(asio::use_awaitable);
                 }
                 co_return seen;
               },
               asio::use_future)
        .get();
  };
  const auto first = threads_of(f.runtime.loop_executor());
  const auto second = threads_of(f.runtime.loop_executor());
  for (const auto& id : first) EXPECT_EQ(id, first.front());
  for (const auto& id : second) EXPECT_EQ(id, second.front());
  EXPECT_NE(first.front(), second.front());  // two loops (the fixture has two), taken in turn
}

}  // namespace
}  // namespace tulvex
