// A streams tunnel's HTTP/2 client session and the public requests waiting on its streams.
#include "server/sessions/tunnel_streams.hpp"

#include "common/use_tuple.hpp"

namespace tulvex::server {

TunnelStreams::TunnelStreams(const wire::StreamLimits& limits, std::size_t max_open, StreamOutput& output,
                             HeldStreamBytes held)
    : mux_(wire::StreamSession::Role::client, *this, limits), held_(held), max_open_(max_open), output_(output) {}

TunnelStreams::~TunnelStreams() {
  end_all();
  // The totals are shared by all tunnels, so only this tunnel's own last counted share is taken
  // out.
  held_.answers -= counted_answers_;
  held_.uploads -= counted_uploads_;
}

// Swaps this tunnel's old share of the shared totals for its current one: with 100 counted before,
// 40 held now and a total of 500, the total becomes 440. Methods that change what the session
// holds call it afterwards.
void TunnelStreams::count_held() {
  const std::uint64_t answers = mux_.unconsumed(), uploads = mux_.queued_total();
  held_.answers = held_.answers - counted_answers_ + answers;
  held_.uploads = held_.uploads - counted_uploads_ + uploads;
  counted_answers_ = answers;
  counted_uploads_ = uploads;
}

std::optional<std::int32_t> TunnelStreams::open(const wire::HeaderList& head, bool ended, StreamWaiter& waiter) {
  // Only streams not yet closed count against the limit; waiters parked in `closed_` take no slot.
  if (waiters_.size() >= max_open_) return std::nullopt;
  const std::int32_t id = mux_.open(head, ended);
  if (id <= 0) return std::nullopt;
  waiters_.emplace(id, &waiter);
  output_.output_due();
  return id;
}

void TunnelStreams::forget(std::int32_t id) {
  closed_.erase(id);
  // Nothing is erased here when the stream has already closed, and then no reset is sent.
  if (waiters_.erase(id)) mux_.reset(id, wire::StreamError::cancel);
  // What the waiter held unwritten, and what is still on its way, opens the connection's window again.
  mux_.release(id);
  count_held();
  output_.output_due();
}

void TunnelStreams::write(std::int32_t id, std::string_view bytes) {
  if (!waiters_.contains(id)) return;
  mux_.write(id, {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  count_held();
  output_.output_due();
}

void TunnelStreams::finish(std::int32_t id) {
  if (!waiters_.contains(id)) return;
  mux_.finish(id);
  output_.output_due();
}

void TunnelStreams::reset(std::int32_t id, wire::StreamError error) {
  if (!waiters_.contains(id)) return;
  mux_.reset(id, error);
  count_held();
  output_.output_due();
}

// Unlike `write`, this has no check against `waiters_`: a closed stream's remaining bytes must
// still be given back to the connection's window.
void TunnelStreams::consume(std::int32_t id, std::size_t n) {
  mux_.consume(id, n);
  count_held();
  output_.output_due();
}

bool TunnelStreams::receive(std::string_view bytes) {
  const bool ok = mux_.receive({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  count_held();
  return ok;
}

void TunnelStreams::take_output(std::string& out, std::size_t bound) {
  mux_.take_output(out, bound);
  count_held();
  // Each open stream's upload is woken and checks its own queue again, whether or not its bytes
  // were taken.
  for (auto& [id, w] : waiters_) w->room_bell.ring();
}

void TunnelStreams::end_all() {
  // Both maps are emptied before anyone is woken, so a second call, such as the destructor's,
  // finds no waiter to touch.
  auto waiters = std::move(waiters_);
  waiters_.clear();
  waiters.merge(closed_);
  closed_.clear();
  for (auto& [id, w] : waiters) {
    // Set before the bells, so that a woken relay sees it must not use this object again.
    w->detached = true;
    w->answer_bell.ring();
    w->room_bell.ring();
  }
}

void TunnelStreams::on_head(std::int32_t id, wire::HeaderList head, bool ended) {
  auto it = waiters_.find(id);
  if (it == waiters_.end()) return;
  it->second->head = std::move(head);
  if (ended) it->second->ended = true;
  it->second->answer_bell.ring();
}

void TunnelStreams::on_data(std::int32_t id, std::span<const std::uint8_t> bytes) {
  auto it = waiters_.find(id);
  if (it == waiters_.end()) {
    mux_.release(id);  // nobody reads it: its window opens at once
    return;
  }
  // Bytes pile up here until the relay swaps them out; it calls `consume` only after writing them
  // to the public client.
  it->second->data.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  it->second->answer_bell.ring();
}

void TunnelStreams::on_end(std::int32_t id) {
  if (auto it = waiters_.find(id); it != waiters_.end()) {
    // The waiter stays in `waiters_`, as the request's side may still be sending.
    it->second->ended = true;
    it->second->answer_bell.ring();
  }
}

void TunnelStreams::on_close(std::int32_t id, std::uint32_t error) {
  auto it = waiters_.find(id);
  if (it == waiters_.end()) return;
  StreamWaiter* w = it->second;
  waiters_.erase(it);
  // Kept reachable so that `end_all` can still detach it while its relay passes on the remaining
  // bytes.
  closed_.emplace(id, w);
  w->closed = error;
  w->answer_bell.ring();
  w->room_bell.ring();
}

}  // namespace tulvex::server
