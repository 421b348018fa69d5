// The backend's multi-threaded asynchronous runtime and its task handles.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <exception>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

namespace tulvex::app {

namespace asio = boost::asio;

/// Worker threads for the commands, and single-threaded event loops for the tunnels.
class Runtime {
 public:
  /// Starts `threads` workers; 0 picks one per core, at least two.
  explicit Runtime(unsigned threads = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  /// Where command tasks run: any worker thread.
  asio::any_io_executor executor() { return pool_.get_executor(); }

  /// An event loop with one thread of its own, picked in turn. A tunnel's connections and its
  /// forwarding task live on one loop, so each step of a relayed request continues on the thread
  /// that saw it complete, with no hand-off between threads.
  asio::any_io_executor loop_executor();

 private:
  /// Stops the workers without waiting for running tasks; pending work is dropped.
  void stop();

  asio::thread_pool pool_;
  std::vector<std::unique_ptr<asio::io_context>> loops_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> loop_work_;
  std::vector<std::thread> loop_threads_;
  std::atomic<unsigned> next_loop_{0};
};

namespace detail {
struct TaskControl {
  explicit TaskControl(asio::strand<asio::any_io_executor> s) : strand(std::move(s)) {}
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal signal;  // touched only on `strand`
  std::atomic<bool> finished{false};
};
}  // namespace detail

/// Cancels one spawned task. Safe from any thread, any number of times, also after the task ended:
/// the cancellation is emitted on the task's own strand, so it never races the task itself.
class AbortHandle {
 public:
  AbortHandle() = default;
  explicit AbortHandle(std::shared_ptr<detail::TaskControl> control) : control_(std::move(control)) {}

  /// Requests cancellation; the task stops at its next suspension point.
  void abort() const;
  /// True once the task's coroutine has completed (normally, by exception or by cancellation).
  bool finished() const { return !control_ || control_->finished.load(std::memory_order_acquire); }

 private:
  std::shared_ptr<detail::TaskControl> control_;
};

/// Starts `task` on a strand of its own over `ex`, unobserved; returns its abort handle.
/// `task` is a callable returning `asio::awaitable<void>`; it must catch what it can recover from, since
/// an exception that escapes it only ends it.
template <class MakeTask>
AbortHandle spawn_task(asio::any_io_executor ex, MakeTask&& task) {
  auto control = std::make_shared<detail::TaskControl>(asio::make_strand(ex));
  asio::co_spawn(control->strand, std::forward<MakeTask>(task),
                 asio::bind_cancellation_slot(control->signal.slot(), [control](std::exception_ptr) {
                   control->finished.store(true, std::memory_order_release);
                 }));
  return AbortHandle(std::move(control));
}

}  // namespace tulvex::app
