// The budget of local connections: two counters, the process's and the tunnel's.
#include "tunnel/local_slots.hpp"

#include "tunnel/visitor_text.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <utility>

namespace tulvex::tunnel {

namespace {

// Stands for "no limit" and also caps finite limits, so the budget never exceeds 1048576 less the
// reserve.
constexpr std::uint64_t kUnlimited = std::uint64_t{1} << 20;

// A limit of 1024 keeps back 256 and leaves 768; a limit of 400 keeps back only a quarter, 100,
// and leaves 300.
std::size_t budget_of(std::uint64_t soft_limit) {
  const std::uint64_t limit = std::min(soft_limit, kUnlimited);
  const std::uint64_t reserve = std::min<std::uint64_t>(kReservedDescriptors, limit / 4);
  return static_cast<std::size_t>(limit - reserve);
}

std::uint64_t current_soft_limit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return kUnlimited;
  return r.rlim_cur;
}

std::atomic<std::size_t>& budget_value() {
  // Built on first use, which is when the process's limit is read; a later `set_local_budget`
  // replaces the value.
  static std::atomic<std::size_t> budget{budget_of(current_soft_limit())};
  return budget;
}

std::atomic<std::size_t> process_open{0};
std::atomic<bool> refusal_logged{false};

/// Takes one of `counter` when it stays within `bound`.
bool take_one(std::atomic<std::size_t>& counter, std::size_t bound) {
  // A failed exchange reloads `n`, so the bound is checked again before each attempt and racing
  // callers cannot push the counter past it. Relaxed order is enough because the counter guards no
  // other data.
  std::size_t n = counter.load(std::memory_order_relaxed);
  do {
    if (n >= bound) return false;
  } while (!counter.compare_exchange_weak(n, n + 1, std::memory_order_relaxed));
  return true;
}

void log_first_refusal(bool tunnel_share) {
  // One flag serves both kinds of refusal, so a single line is logged per process, whichever bound
  // is hit first.
  if (refusal_logged.exchange(true)) return;
  std::fprintf(stderr,
               "tulvex: local connections at their bound (%s of %zu): further public requests are answered 503, "
               "a TCP tunnel's connections reset, until some close\n",
               tunnel_share ? "one tunnel's share" : "the process's budget",
               tunnel_share ? local_share() : local_budget());
}

}  // namespace

// Slots already held are not touched: after a lower budget is set, new ones are refused until
// enough have closed.
void set_local_budget(std::uint64_t soft_limit) { budget_value().store(budget_of(soft_limit)); }

std::size_t local_budget() { return budget_value().load(std::memory_order_relaxed); }

std::size_t local_share() {
  const std::size_t budget = local_budget();
  // A budget of 768 gives 576. The minimum of one matters only for a budget of 0, where the
  // process's own bound still refuses.
  return std::max<std::size_t>(1, budget - budget / 4);
}

std::size_t local_connections_open() { return process_open.load(std::memory_order_relaxed); }

LocalSlot::LocalSlot(LocalSlot&& other) noexcept
    : held_(std::exchange(other.held_, false)), tunnel_(std::move(other.tunnel_)) {}

LocalSlot& LocalSlot::operator=(LocalSlot&& other) noexcept {
  if (this != &other) {
    // The slot held so far must be given back before its fields are overwritten, or its counts
    // would never go down.
    release();
    held_ = std::exchange(other.held_, false);
    tunnel_ = std::move(other.tunnel_);
  }
  return *this;
}

void LocalSlot::release() {
  // Clearing the flag first makes a second call, or the destructor after an explicit release, do
  // nothing.
  if (!std::exchange(held_, false)) return;
  process_open.fetch_sub(1, std::memory_order_relaxed);
  if (tunnel_) tunnel_->fetch_sub(1, std::memory_order_relaxed);
  tunnel_.reset();
}

LocalSlot take_local_slot() {
  LocalSlot slot;
  if (!take_one(process_open, local_budget())) {
    log_first_refusal(false);
    return slot;
  }
  // `tunnel_` stays null, so the release lowers the process's counter alone.
  slot.held_ = true;
  return slot;
}

// The counter is shared with the slots handed out, so a slot may outlive this object and still
// count itself off.
LocalSlots::LocalSlots() : open_(std::make_shared<std::atomic<std::size_t>>(0)) {}

LocalSlot LocalSlots::take() {
  LocalSlot slot;
  if (!take_one(*open_, local_share())) {
    log_first_refusal(true);
    return slot;
  }
  if (!take_one(process_open, local_budget())) {
    // The tunnel's count was already raised; it is taken back here because the empty slot returned
    // will not do it.
    open_->fetch_sub(1, std::memory_order_relaxed);
    log_first_refusal(false);
    return slot;
  }
  slot.held_ = true;
  slot.tunnel_ = open_;
  return slot;
}

std::string local_refusal(std::uint16_t port, const LocalSlots* tunnel) {
  return visitor_text::too_many_local_connections(port, tunnel ? tunnel->open() : 0, tunnel ? local_share() : 0,
                                                  local_connections_open(), local_budget());
}

}  // namespace tulvex::tunnel
