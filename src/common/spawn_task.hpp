// Spawning a coroutine that must not fail in silence. Boost's `detached` drops whatever exception a task
// lets escape; `spawn_task` tells it, with the task's name, where the program says (stderr by default;
// the server's own log). A cancelled task (`operation_aborted`) ended as asked and is not told.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <cstdio>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace tulvex {

/// Where a task's escaped exception is told: set once at start, before any task runs.
inline std::function<void(std::string_view)>& task_failure_log() {
  static std::function<void(std::string_view)> log = [](std::string_view line) {
    std::fprintf(stderr, "tulvex: %.*s\n", static_cast<int>(line.size()), line.data());
  };
  return log;
}

inline void tell_task_failure(std::string_view task, std::exception_ptr e) {
  if (!e) return;
  std::string what;
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& x) {
    if (x.code() == boost::asio::error::operation_aborted) return;
    what = x.what();
  } catch (const std::exception& x) {
    what = x.what();
  } catch (...) {
    what = "an unknown exception";
  }
  try {
    task_failure_log()(std::string("task ").append(task).append(" failed: ").append(what));
  } catch (...) {  // not even room for the line
  }
}

/// `co_spawn` (on an executor or an execution context) whose completion tells any exception the task let
/// escape, named `task`.
template <class ExecutorOrContext, class Awaitable>
void spawn_task(ExecutorOrContext&& where, Awaitable&& awaitable, const char* task) {
  boost::asio::co_spawn(std::forward<ExecutorOrContext>(where), std::forward<Awaitable>(awaitable),
                        [task](std::exception_ptr e, auto&&...) { tell_task_failure(task, e); });
}

}  // namespace tulvex
