/*
 * Keeps exchanges and stream items in two deques that share one byte total, one mutex and one
 * counter of arrival order. New entries are numbered and counted under the lock, then evict drops
 * old ones until the caps hold or one exchange is left. An open exchange is added first, changed
 * by replacing its record, and given its final form by finish. Entries leave a deque from the
 * front or all at once, which keeps its numbers consecutive and lets lookups compute a position
 * instead of searching.
 */
#include "app/exchange_log.hpp"

#include <algorithm>

namespace tulvex::app {

std::shared_ptr<const Exchange> ExchangeLog::record(const wire::HttpRequestData& request,
                                                    const wire::HttpResponseData& response,
                                                    std::chrono::steady_clock::duration took,
                                                    std::optional<std::uint64_t> replay_of) {
  // Copying headers and bodies happens before add takes the lock, so it does not hold up readers.
  auto e = capture(request, response, took, limits_);
  e->replay_of = replay_of;
  return add(std::move(e));
}

std::shared_ptr<const Exchange> ExchangeLog::add(std::shared_ptr<Exchange> exchange) {
  // Evicted exchanges are released after the lock, so a large one's memory is not freed under it.
  std::vector<std::shared_ptr<const Exchange>> evicted;
  std::vector<std::shared_ptr<const StreamItem>> evicted_items;
  // Locals are destroyed in reverse order, so the lock must be declared after the two vectors to
  // be released before they free their contents.
  std::lock_guard lock(mutex_);
  exchange->seq = next_seq_++;
  exchange->added = next_added_++;
  bytes_ += exchange->footprint;
  ring_.push_back(exchange);
  evict(evicted, evicted_items);
  return exchange;
}

std::shared_ptr<const Exchange> ExchangeLog::finish(std::uint64_t seq, std::shared_ptr<Exchange> exchange) {
  std::vector<std::shared_ptr<const Exchange>> evicted;
  std::vector<std::shared_ptr<const StreamItem>> evicted_items;
  {
    std::lock_guard lock(mutex_);
    // Done even when the exchange is no longer kept: evict leaves senders alone, so the entry
    // would otherwise stay until clear.
    std::erase_if(senders_, [&](const auto& s) { return s.first == seq; });
    if (auto* slot = slot_of(seq)) {
      exchange->seq = seq;
      exchange->started_at = (*slot)->started_at;
      exchange->replay_of = (*slot)->replay_of;
      exchange->kind = (*slot)->kind;
      exchange->added = (*slot)->added;
      evicted.push_back(*slot);
      replace(*slot, exchange);
      evict(evicted, evicted_items);
      return exchange;
    }
  }
  // The lock is released by now, as it must be: add takes the same mutex, which is not recursive.
  // The exchange gets a new number here.
  return add(std::move(exchange));
}

// The caller must hold the lock, and must not use the pointer once the ring has changed. Position
// is the distance from the front: with 5 to 9 kept, 7 is at 2.
std::shared_ptr<const Exchange>* ExchangeLog::slot_of(std::uint64_t seq) {
  if (ring_.empty() || seq < ring_.front()->seq || seq > ring_.back()->seq) return nullptr;
  return &ring_[static_cast<std::size_t>(seq - ring_.front()->seq)];
}

void ExchangeLog::replace(std::shared_ptr<const Exchange>& slot, std::shared_ptr<const Exchange> by) {
  bytes_ = bytes_ - slot->footprint + by->footprint;
  slot = std::move(by);
}

void ExchangeLog::evict(std::vector<std::shared_ptr<const Exchange>>& evicted,
                        std::vector<std::shared_ptr<const StreamItem>>& evicted_items) {
  // Over the bytes, the oldest thing kept goes first, be it a stream's item or an exchange; but an open
  // stream stays while there are items to let go (its own among them). Over the count, exchanges go.
  for (;;) {
    const bool over_bytes = bytes_ > limits_.max_bytes;
    if (!over_bytes && ring_.size() <= limits_.max_exchanges) return;
    // The last exchange stays even when it alone is over the byte cap, so one just added is not
    // dropped at once.
    const bool exchange_may_go = ring_.size() > 1;
    // Say the bytes are over, the front exchange was added as 3 and the front item as 5: the
    // exchange goes. Were that exchange open, or the last one left, the item would go instead.
    if (over_bytes && !items_.empty() &&
        (!exchange_may_go || ring_.front()->open || items_.front()->added < ring_.front()->added)) {
      bytes_ -= items_.front()->footprint;
      evicted_items.push_back(std::move(items_.front()));
      items_.pop_front();
      continue;
    }
    if (!exchange_may_go) return;
    bytes_ -= ring_.front()->footprint;
    evicted.push_back(std::move(ring_.front()));
    ring_.pop_front();
  }
}

std::vector<std::shared_ptr<const Exchange>> ExchangeLog::newer_than(std::optional<std::uint64_t> after) const {
  std::lock_guard lock(mutex_);
  if (ring_.empty()) return {};
  const std::uint64_t first = ring_.front()->seq;
  // With 5 to 8 kept, an `after` of 7 starts at position 3 and gives 8; 20 is clamped to 4 and
  // gives nothing; 2, or none, gives all four.
  std::size_t from = 0;
  if (after && *after >= first)
    from = static_cast<std::size_t>(std::min<std::uint64_t>(*after - first + 1, ring_.size()));
  return {ring_.begin() + static_cast<std::ptrdiff_t>(from), ring_.end()};
}

std::shared_ptr<const Exchange> ExchangeLog::find(std::uint64_t seq) const {
  std::lock_guard lock(mutex_);
  if (ring_.empty() || seq < ring_.front()->seq || seq > ring_.back()->seq) return nullptr;
  return ring_[static_cast<std::size_t>(seq - ring_.front()->seq)];
}

void ExchangeLog::add_items(std::vector<std::shared_ptr<StreamItem>> items) {
  std::vector<std::shared_ptr<const Exchange>> evicted;
  std::vector<std::shared_ptr<const StreamItem>> dropped;
  std::lock_guard lock(mutex_);
  for (auto& item : items) {
    item->index = next_index_++;
    item->added = next_added_++;
    bytes_ += item->footprint;
    items_.push_back(std::move(item));
  }
  while (items_.size() > limits_.max_items) {
    bytes_ -= items_.front()->footprint;
    dropped.push_back(std::move(items_.front()));
    items_.pop_front();
  }
  evict(evicted, dropped);
}

std::vector<std::shared_ptr<const StreamItem>> ExchangeLog::items_of(std::uint64_t seq,
                                                                     std::optional<std::uint64_t> after) const {
  std::vector<std::shared_ptr<const StreamItem>> out;
  std::lock_guard lock(mutex_);
  // Items of all streams share the deque, so one stream's indexes can have gaps and the whole
  // deque is scanned.
  for (auto it = items_.begin(); it != items_.end(); ++it)
    if ((*it)->seq == seq && (!after || (*it)->index > *after)) out.push_back(*it);
  return out;
}

std::shared_ptr<const StreamItem> ExchangeLog::item(std::uint64_t seq, std::uint64_t index) const {
  std::lock_guard lock(mutex_);
  if (items_.empty() || index < items_.front()->index || index > items_.back()->index) return nullptr;
  auto found = items_[static_cast<std::size_t>(index - items_.front()->index)];
  // The index is found by position across all streams, so the item there may belong to another
  // exchange.
  return found->seq == seq ? found : nullptr;
}

void ExchangeLog::set_sender(std::uint64_t seq, std::function<bool(wire::Bytes)> sender) {
  std::lock_guard lock(mutex_);
  senders_.emplace_back(seq, std::move(sender));
}

// Returns a copy, so the caller can run it without holding the log's mutex. An empty function
// means there is no sender, and calling it would throw.
std::function<bool(wire::Bytes)> ExchangeLog::sender(std::uint64_t seq) const {
  std::lock_guard lock(mutex_);
  for (const auto& [of, sender] : senders_)
    if (of == seq) return sender;
  return {};
}

void ExchangeLog::clear() {
  std::deque<std::shared_ptr<const Exchange>> dropped;  // released after the lock, as evictions are
  std::deque<std::shared_ptr<const StreamItem>> dropped_items;
  std::lock_guard lock(mutex_);
  dropped.swap(ring_);
  dropped_items.swap(items_);
  senders_.clear();
  bytes_ = 0;
}

std::size_t ExchangeLog::size() const {
  std::lock_guard lock(mutex_);
  return ring_.size();
}

std::size_t ExchangeLog::bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

}  // namespace tulvex::app
