// Worker pool and task cancellation.
#include "app/runtime.hpp"

#include "common/spawn_task.hpp"

#include <algorithm>
#include <thread>

namespace tulvex::app {

namespace {
/// Runs `loop` until it is stopped. An exception that escapes a completion handler is a fault of ours;
/// it must not end the process and every tunnel with it, so it is told and the loop goes on with its
/// other work.
void run_guarded(asio::io_context& loop) {
  for (;;) {
    try {
      loop.run();
      return;
    } catch (...) {
      tell_task_failure("event loop handler", std::current_exception());
    }
  }
}

unsigned thread_count(unsigned asked) { return asked ? asked : std::max(2u, std::thread::hardware_concurrency()); }
}  // namespace

Runtime::Runtime(unsigned threads) : pool_(thread_count(threads)) {
  for (unsigned i = 0; i < thread_count(threads); ++i) {
    loops_.push_back(std::make_unique<asio::io_context>(1));
    loop_work_.push_back(asio::make_work_guard(*loops_.back()));
  }
  for (auto& loop : loops_) loop_threads_.emplace_back([l = loop.get()] { run_guarded(*l); });
}

Runtime::~Runtime() {
  stop();
  pool_.join();
  for (auto& t : loop_threads_) t.join();
}

asio::any_io_executor Runtime::loop_executor() {
  return loops_[next_loop_.fetch_add(1, std::memory_order_relaxed) % loops_.size()]->get_executor();
}

void Runtime::stop() {
  pool_.stop();
  loop_work_.clear();
  for (auto& loop : loops_) loop->stop();
}

void AbortHandle::abort() const {
  if (!control_ || finished()) return;
  asio::post(control_->strand, [c = control_] {
    if (!c->finished.load(std::memory_order_acquire)) c->signal.emit(asio::cancellation_type::all);
  });
}

}  // namespace tulvex::app
