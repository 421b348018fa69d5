// The shared state of a streams tunnel's relays: its streams, the local connections kept alive
// between requests, and the bounds on queued answer bytes.
#include "tunnel/stream_state.hpp"

#include "common/spawn_task.hpp"
#include "common/use_tuple.hpp"
#include "wire/stream_protocol.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace tulvex::tunnel::streams {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;

namespace {

/// How often a stream held back by the process's bound looks again (other tunnels drain on other loops).
constexpr auto kHeldRecheck = std::chrono::milliseconds(20);

/// Answer bytes queued over every tunnel's streams.
std::atomic<std::size_t> process_held{0};

/// Kept-alive local connections: at most this many wait per tunnel, each for at most `kIdleFor` (well
/// under the shortest keep-alive timers of common servers, Node's 5 s, so that the service rarely closes
/// one just as a request goes out on it), swept every `kIdleSweep`.
constexpr std::size_t kIdleMax = 32;
constexpr auto kIdleFor = std::chrono::seconds(2);
constexpr auto kIdleSweep = std::chrono::seconds(1);

/// Whether nothing arrived on an idle connection: no end, no reset, no stray bytes.
bool still_quiet(tcp::socket& socket) {
  char c;
  const auto n = ::recv(socket.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

/// Closes the kept connections that waited too long, while there are any.
asio::awaitable<void> sweep_idle(std::shared_ptr<StreamTunnel> s) {
  while (!s->over && !s->idle.empty()) {
    s->idle_timer.expires_after(kIdleSweep);
    co_await s->idle_timer.async_wait(use_tuple);
    if (s->over) co_return;
    const auto now = std::chrono::steady_clock::now();
    while (!s->idle.empty() && now - s->idle.front().since >= kIdleFor) s->idle.pop_front();
  }
  s->sweeping = false;
}

}  // namespace

void LocalStream::drop() {
  closed = true;
  error_code ignored;
  socket.close(ignored);
  inbound_bell.ring();
  room_bell.ring();
}

StreamTunnel::StreamTunnel(const asio::any_io_executor& ex, std::shared_ptr<ServerConnection> connection,
                           std::uint16_t port, const TunnelSettings& settings, SessionEvents& events,
                           const wire::StreamLimits& limits)
    : executor(ex),
      connection(std::move(connection)),
      port(port),
      settings(settings),
      events(&events),
      mux(wire::StreamSession::Role::server, *this, limits),
      writer_bell(ex),
      idle_timer(ex),
      watch_timer(ex) {}

StreamTunnel::~StreamTunnel() { process_held -= held; }

void StreamTunnel::count_held() {
  const std::size_t now = mux.queued_total();
  if (now >= held)
    process_held += now - held;
  else
    process_held -= held - now;
  held = now;
}

bool StreamTunnel::has_room(const LocalStream& st) const {
  return mux.queued(st.id) <= wire::kStreamRoom && held <= kTunnelHeld && process_held.load() <= kProcessHeld;
}

bool StreamTunnel::take_idle(LocalStream& st) {
  const auto now = std::chrono::steady_clock::now();
  while (!idle.empty()) {
    IdleConnection c = std::move(idle.back());
    idle.pop_back();
    if (now - c.since >= kIdleFor || !still_quiet(c.socket)) continue;  // closed as it goes
    st.socket = std::move(c.socket);
    st.slot = std::move(c.slot);
    return true;
  }
  return false;
}

LocalSlot StreamTunnel::take_slot() {
  while (!idle.empty() && (slots.open() >= local_share() || local_connections_open() >= local_budget()))
    idle.pop_front();
  return slots.take();
}

void StreamTunnel::keep(LocalStream& st) {
  if (over || !st.socket.is_open()) return;
  if (idle.size() >= kIdleMax) idle.pop_front();
  idle.push_back(IdleConnection{std::move(st.socket), std::move(st.slot), std::chrono::steady_clock::now()});
  if (!sweeping) {
    sweeping = true;
    spawn_task(executor, sweep_idle(self.lock()), "idle local connections");
  }
}

void StreamTunnel::end_with_session() {
  if (failed) return;
  failed = SessionEnd::receive_failed;
  events->session_ending("The tunnel's stream session ended: " + mux.ended());
  connection->close_now();
  end_all();
}

void StreamTunnel::end_sending(std::string_view why) {
  if (failed) return;
  failed = SessionEnd::send_failed;
  if (!why.empty()) events->session_ending(why);
  connection->close_now();
  end_all();
}

void StreamTunnel::end_all() {
  over = true;
  for (auto& [id, st] : streams) st->drop();
  streams.clear();
  idle.clear();
  idle_timer.cancel();
  watch_timer.cancel();
  writer_bell.ring();
}

void StreamTunnel::on_data(std::int32_t id, std::span<const std::uint8_t> bytes) {
  auto it = streams.find(id);
  if (it == streams.end() || it->second->closed || it->second->discarding) {
    mux.release(id);  // nobody writes it onward: its window opens at once
    return;
  }
  it->second->inbound.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  it->second->inbound_bell.ring();
}

void StreamTunnel::on_end(std::int32_t id) {
  if (auto it = streams.find(id); it != streams.end()) {
    it->second->inbound_ended = true;
    it->second->inbound_bell.ring();
  }
}

void StreamTunnel::on_close(std::int32_t id, std::uint32_t error) {
  auto it = streams.find(id);
  if (it == streams.end()) return;
  auto st = it->second;
  streams.erase(it);
  if (error != 0) {
    st->drop();  // reset: the local connection goes at once
  } else {
    st->closed = true;
    st->inbound_bell.ring();
    st->room_bell.ring();
  }
}

asio::awaitable<bool> wait_for_room(StreamTunnel& s, LocalStream& st) {
  for (;;) {
    if (s.over || st.closed) co_return false;
    if (s.mux.queued(st.id) > wire::kStreamRoom || s.held > kTunnelHeld)
      co_await st.room_bell.wait();
    else if (process_held.load() > kProcessHeld)
      co_await st.room_bell.wait_at_most(kHeldRecheck);
    else
      co_return true;
  }
}

void send_body(StreamTunnel& s, LocalStream& st, std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  st.bytes_out += bytes.size();
  if (st.raw_tcp && !s.over) s.events->bytes_passed(0, bytes.size());
  if (st.preview) keep_preview(st.response.body, bytes);
  if (st.watch) st.watch->feed(false, bytes);
  s.mux.write(st.id, bytes);
  s.count_held();
  s.kick();
}

void finish_stream(StreamTunnel& s, LocalStream& st) {
  if (s.over) return;
  if (!st.uploading) {
    st.discarding = true;
    st.inbound.clear();
    s.mux.release(st.id);  // what nobody will write onward frees its window
    s.kick();
  }
  std::uint64_t live = 0;
  if (st.watch) {
    s.report(st);  // what was read last goes before the end
    live = st.watch->live;
  }
  if (!st.raw_tcp) {
    s.events->stream_finished(st.request, st.response, std::chrono::steady_clock::now() - st.started, st.bytes_in,
                              st.bytes_out, live, st.end);
  }
}

}  // namespace tulvex::tunnel::streams
