// The request inspector's memory: each tunnel's last exchanges and stream items, kept in a bounded ring.
#pragma once

#include "app/exchanges.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace tulvex::app {

/// A tunnel's last exchanges, oldest first. Recording happens on the tunnel's event loop (and for
/// replays on a command's thread) while commands read it from others, so every access takes the
/// log's own mutex, held only for pointer moves: exchanges are built and written out outside it.
class ExchangeLog {
 public:
  explicit ExchangeLog(CaptureLimits limits = {}) : limits_(limits) {}
  ExchangeLog(const ExchangeLog&) = delete;
  ExchangeLog& operator=(const ExchangeLog&) = delete;

  const CaptureLimits& limits() const { return limits_; }

  /// Captures one finished exchange, gives it the next sequence number, evicts the oldest ones past the
  /// caps, and returns it.
  std::shared_ptr<const Exchange> record(const wire::HttpRequestData& request, const wire::HttpResponseData& response,
                                         std::chrono::steady_clock::duration took,
                                         std::optional<std::uint64_t> replay_of = std::nullopt);
  /// Adds an exchange already captured (its seq is assigned here).
  std::shared_ptr<const Exchange> add(std::shared_ptr<Exchange> exchange);

  /// Changes the kept open exchange `seq` through a copy of it (`change` runs under the log's lock, so it
  /// must be short); false when it is no longer kept, or no longer open.
  template <class Change>
  bool update(std::uint64_t seq, Change&& change) {
    std::lock_guard lock(mutex_);
    auto* slot = slot_of(seq);
    if (!slot || !(*slot)->open) return false;
    auto copy = std::make_shared<Exchange>(**slot);
    change(*copy);
    replace(*slot, std::move(copy));
    return true;
  }
  /// Puts the finished form of the kept exchange `seq` in its place, with its number and start; adds it
  /// as a new one when that is no longer kept.
  std::shared_ptr<const Exchange> finish(std::uint64_t seq, std::shared_ptr<Exchange> exchange);

  /// The kept exchanges newer than `after` (all of them for none), oldest first.
  std::vector<std::shared_ptr<const Exchange>> newer_than(std::optional<std::uint64_t> after) const;
  /// The kept exchange `seq`, or null when it was never recorded or has been evicted.
  std::shared_ptr<const Exchange> find(std::uint64_t seq) const;

  /// Adds the messages or events read on the kept stream `seq` (numbered here), in the same bounds as the
  /// exchanges: the oldest of either go first.
  void add_items(std::vector<std::shared_ptr<StreamItem>> items);
  /// The kept items of exchange `seq` numbered after `after` (all of them for none), oldest first.
  std::vector<std::shared_ptr<const StreamItem>> items_of(std::uint64_t seq, std::optional<std::uint64_t> after) const;
  /// The kept item `index` of exchange `seq`, or null.
  std::shared_ptr<const StreamItem> item(std::uint64_t seq, std::uint64_t index) const;

  /// What sends frames to the local service of the open WebSocket stream `seq`, while it is open.
  void set_sender(std::uint64_t seq, std::function<bool(wire::Bytes)> sender);
  std::function<bool(wire::Bytes)> sender(std::uint64_t seq) const;

  /// Forgets every kept exchange; sequence numbers go on from where they were, so a reader asking for
  /// those newer than the last it saw misses nothing recorded afterwards.
  void clear();

  std::size_t size() const;
  std::size_t bytes() const;

 private:
  CaptureLimits limits_;
  std::shared_ptr<const Exchange>* slot_of(std::uint64_t seq);
  void replace(std::shared_ptr<const Exchange>& slot, std::shared_ptr<const Exchange> by);
  /// Evicts past the caps into `evicted` and `evicted_items`, to be let go of once the lock is released.
  void evict(std::vector<std::shared_ptr<const Exchange>>& evicted,
             std::vector<std::shared_ptr<const StreamItem>>& evicted_items);

  mutable std::mutex mutex_;
  std::deque<std::shared_ptr<const Exchange>> ring_;  // consecutive sequence numbers
  std::size_t bytes_ = 0;
  std::uint64_t next_seq_ = 1;
  std::deque<std::shared_ptr<const StreamItem>> items_;  // consecutive indexes
  std::uint64_t next_index_ = 1;
  std::uint64_t next_added_ = 1;
  std::vector<std::pair<std::uint64_t, std::function<bool(wire::Bytes)>>> senders_;  // of open streams
};

}  // namespace tulvex::app
