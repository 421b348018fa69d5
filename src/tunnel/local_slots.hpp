// The descriptors that connections to local services may take. The tunnels of one process share one
// budget, the soft limit on open files less a reserve, and one tunnel may hold at most three quarters of
// it, so that one tunnel's long-lived connections (a thousand public WebSockets, say) never take the
// descriptors that the other tunnels' requests, the tunnel connections themselves and the window need.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace tulvex::tunnel {

/// The descriptors kept out of the local connections' budget: the tunnels' own connections, the event
/// loops, the window's (GTK, WebKit, D-Bus), the settings file. A quarter of a soft limit under 1024.
inline constexpr std::size_t kReservedDescriptors = 256;

/// Sets the budget from the process's soft limit on open files (`app::raise_file_limit` does, at start).
/// Until then the budget follows the limit the process was started with.
void set_local_budget(std::uint64_t soft_limit);

/// The local connections the process may hold at once: the soft limit less the reserve.
std::size_t local_budget();

/// The local connections one tunnel may hold at once: three quarters of the budget (at least one).
std::size_t local_share();

/// Local connections held by the whole process.
std::size_t local_connections_open();

/// One open connection to a local service, counted until it goes. Empty when it was refused.
class LocalSlot {
 public:
  LocalSlot() = default;
  LocalSlot(LocalSlot&& other) noexcept;
  LocalSlot& operator=(LocalSlot&& other) noexcept;
  LocalSlot(const LocalSlot&) = delete;
  LocalSlot& operator=(const LocalSlot&) = delete;
  ~LocalSlot() { release(); }
  explicit operator bool() const { return held_; }
  void release();

 private:
  friend class LocalSlots;
  friend LocalSlot take_local_slot();
  bool held_ = false;
  std::shared_ptr<std::atomic<std::size_t>> tunnel_;
};

/// A local connection counted against the process's budget only (the buffered relay, whose requests at
/// once are bounded per tunnel already); empty when the budget is spent.
LocalSlot take_local_slot();

/// The local connections of one tunnel. Thread-safe.
class LocalSlots {
 public:
  LocalSlots();
  /// A slot for one more local connection; empty when the tunnel holds its share or the process its
  /// budget (the first refusal is logged on stderr).
  LocalSlot take();
  std::size_t open() const { return open_->load(std::memory_order_relaxed); }

 private:
  std::shared_ptr<std::atomic<std::size_t>> open_;
};

/// The text of a refused local connection to `port` (the answer's body), with the figures of `tunnel`
/// when it is known.
std::string local_refusal(std::uint16_t port, const LocalSlots* tunnel = nullptr);

}  // namespace tulvex::tunnel
