// The public ports of tcp tunnels: which ones of the range are taken, and which port each token and name
// had last, so that registering again gets the same address back when it is free.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace tulvex::server {

class PortPool {
 public:
  PortPool() = default;
  PortPool(std::uint16_t low, std::uint16_t high);

  bool enabled() const { return !taken_.empty(); }
  /// A port for `key` (token and name): the one it had last when that is free, else the next free one in
  /// turn. `listen` is tried on each candidate and says whether it could listen there (another program may
  /// hold a port of the range). None when every port is taken or refused.
  std::optional<std::uint16_t> take(const std::string& key, const std::function<bool(std::uint16_t)>& listen);
  /// The port is free again (its tunnel ended); it stays remembered for its key.
  void give_back(std::uint16_t port);
  std::size_t in_use() const { return in_use_; }

 private:
  bool free(std::uint16_t port) const { return port >= low_ && port <= high_ && !taken_[port - low_]; }
  void mark(const std::string& key, std::uint16_t port);

  std::uint16_t low_ = 0, high_ = 0;
  std::vector<bool> taken_;
  std::size_t next_ = 0;  ///< where the search for a fresh port starts, as an offset from `low_`
  std::size_t in_use_ = 0;
  std::unordered_map<std::string, std::uint16_t> last_;
};

}  // namespace tulvex::server
