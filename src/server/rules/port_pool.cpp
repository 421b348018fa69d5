// Handing out the public ports of tcp tunnels.
#include "server/rules/port_pool.hpp"

namespace tulvex::server {

namespace {
/// Keys remembered at most; past it the memory of old ones is dropped (they get fresh ports).
constexpr std::size_t kRemembered = 1u << 16;
}  // namespace

PortPool::PortPool(std::uint16_t low, std::uint16_t high)
    : low_(low), high_(high), taken_(static_cast<std::size_t>(high - low) + 1, false) {}

void PortPool::mark(const std::string& key, std::uint16_t port) {
  taken_[port - low_] = true;
  ++in_use_;
  if (last_.size() >= kRemembered && !last_.contains(key)) last_.clear();
  last_[key] = port;
}

std::optional<std::uint16_t> PortPool::take(const std::string& key, const std::function<bool(std::uint16_t)>& listen) {
  if (!enabled()) return std::nullopt;
  if (auto it = last_.find(key); it != last_.end() && free(it->second) && listen(it->second)) {
    mark(key, it->second);
    return it->second;
  }
  const std::size_t size = taken_.size();
  for (std::size_t i = 0; i < size; ++i) {
    const std::size_t at = (next_ + i) % size;
    if (taken_[at]) continue;
    const auto port = static_cast<std::uint16_t>(low_ + at);
    if (!listen(port)) continue;
    next_ = (at + 1) % size;
    mark(key, port);
    return port;
  }
  return std::nullopt;
}

void PortPool::give_back(std::uint16_t port) {
  if (!free(port) && port >= low_ && port <= high_) {
    taken_[port - low_] = false;
    --in_use_;
  }
}

}  // namespace tulvex::server
