// Worker pool and task cancellation.
#include "app/runtime.hpp"

#include <algorithm>
#include <thread>

namespace tulvex::app {

Runtime::Runtime(unsigned threads)
    : pool_(threads ? threads : std::max(2u, std::thread::hardware_concurrency())) {}

Runtime::~Runtime() {
  pool_.stop();
  pool_.join();
}

void Runtime::stop() { pool_.stop(); }

void AbortHandle::abort() const {
  if (!control_ || finished()) return;
  asio::post(control_->strand, [c = control_] {
    if (!c->finished.load(std::memory_order_acquire)) c->signal.emit(asio::cancellation_type::all);
  });
}

}  // namespace tulvex::app
