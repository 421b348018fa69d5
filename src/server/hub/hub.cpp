// The shared state of the tunnel server's sessions, and its periodic sweep.
#include "server/hub/hub.hpp"
#include "server/rules/visitor_text.hpp"

#include <cstdio>
#include <utility>
#include <vector>

namespace tulvex::server {

namespace {

// Deadlines, pings, lapsed reservations and the end of a drain are acted on at a sweep, so up to
// about this much late: a deadline passing 10 ms after one sweep is noticed roughly 240 ms later.
constexpr auto kSweepPeriod = std::chrono::milliseconds(250);

}  // namespace

Watch::Watch(Hub& hub, tcp::socket& socket) : socket(socket), hub_(hub) { hub_.watches.insert(this); }
Watch::~Watch() { hub_.watches.erase(this); }

// The process's bound does not stop a tunnel that holds nothing, so others' held answers cannot
// keep it from being read.
bool Hub::over_share(const Tunnel& t) const {
  return *t.held >= options.max_buffered_per_tunnel ||
         (*t.held > 0 && counters.held_answer_bytes >= options.max_buffered);
}

void Hub::answers_released() {
  // Cancelling only queues the handlers on the loop, so none runs, or changes the set, during this
  // walk. All are woken whoever's bytes went, so each has to ask over_share again.
  for (auto* timer : paused_readers) timer->cancel();
}

Hub::Hub(Options options) : options(std::move(options)) {
  // Without `this->` the name would mean the parameter, which has already been moved from.
  if (this->options.tcp_ports) tcp_ports = PortPool(this->options.tcp_ports->first, this->options.tcp_ports->second);
}

Tunnel* Hub::find(const std::string& subdomain) const {
  auto it = tunnels_.find(subdomain);
  return it == tunnels_.end() ? nullptr : it->second;
}

void Hub::add(Tunnel& t) {
  // The map does not own the tunnel, and remove() finds it by these two strings, so they must stay
  // unchanged until then.
  tunnels_[t.subdomain] = &t;
  ++per_token_[t.token];
}

bool Hub::remove(Tunnel& t, bool keep_name) {
  auto it = tunnels_.find(t.subdomain);
  // The pointer is compared too, so a tunnel cannot remove another that now has its name, and a
  // second call changes nothing.
  if (it == tunnels_.end() || it->second != &t) return false;
  tunnels_.erase(it);
  // From here the port has one holder, the reservation or the pool, and the tunnel no longer
  // counts it.
  const std::uint16_t port = std::exchange(t.tcp_port, 0);
  if (keep_name && options.resume_grace.count() > 0 && !draining) {
    // An older reservation of the name (run out, not yet swept) gives its port back first.
    if (const auto old = unreserve(t.subdomain)) tcp_ports.give_back(old);
    reservations_[t.subdomain] = {t.resume_hash, t.token, port,
                                  Clock::now() + std::chrono::duration_cast<Clock::duration>(options.resume_grace)};
  } else if (port) {
    tcp_ports.give_back(port);
  }
  if (released) released(t, keep_name);
  if (auto c = per_token_.find(t.token); c != per_token_.end() && --c->second == 0) per_token_.erase(c);
  return true;
}

const Hub::Reservation* Hub::reserved(const std::string& subdomain) const {
  auto it = reservations_.find(subdomain);
  // A lapsed entry may stay until the next sweep, but already counts as absent.
  if (it == reservations_.end() || it->second.until <= Clock::now()) return nullptr;
  return &it->second;
}

std::uint16_t Hub::unreserve(const std::string& subdomain) {
  auto it = reservations_.find(subdomain);
  if (it == reservations_.end()) return 0;
  std::uint16_t port = it->second.tcp_port;
  if (port && it->second.until <= Clock::now()) {
    tcp_ports.give_back(port);  // run out: the port is anyone's again
    port = 0;
  }
  reservations_.erase(it);
  return port;
}

std::size_t Hub::tcp_ports_of(const std::string& token) const {
  std::size_t n = 0;
  // Adds 0 or 1. A port that moved into a reservation was zeroed in its tunnel, so it is not
  // counted twice.
  for (const auto& [name, t] : tunnels_) n += t->tcp_port != 0 && t->token == token;
  const auto now = Clock::now();
  for (const auto& [name, r] : reservations_) n += r.tcp_port != 0 && r.until > now && r.token == token;
  return n;
}

bool Hub::fits(Kind kind) const {
  const std::size_t tunnel = counters.tunnel_connections, open_public = counters.public_connections,
                    tcp = counters.tcp_connections + tcp_listeners;
  const std::size_t quarter = descriptor_budget / 4;
  // What the other kinds may still claim of their quarters is not this kind's to take.
  std::size_t kept = 0;
  // With a budget of 1000, 100 tunnels and 50 public connections, a tcp request leaves 150 + 200 =
  // 350 aside, so it fits while 150 + tcp + 350 < 1000, that is, below 500 tcp descriptors.
  if (kind != Kind::tunnel && tunnel < quarter) kept += quarter - tunnel;
  if (kind != Kind::public_http && open_public < quarter) kept += quarter - open_public;
  return tunnel + open_public + tcp + kept < descriptor_budget;
}

bool Hub::admit(Kind kind) {
  const std::size_t open = kind == Kind::tunnel        ? counters.tunnel_connections
                           : kind == Kind::public_http ? counters.public_connections
                                                       : counters.public_connections + counters.tcp_connections;
  const char* why = nullptr;
  if (open >= options.max_connections)
    why = "--max-connections";
  else if (!fits(kind))
    why = "the descriptors left for them";
  if (!why) return true;
  // The flag is set by the first refusal and not cleared here. It and kNames are indexed by Kind,
  // so their order must follow the enum.
  if (!std::exchange(bound_logged_[static_cast<int>(kind)], true)) {
    static constexpr const char* kNames[] = {"tunnel", "public", "tcp"};
    const std::size_t mine = kind == Kind::tcp ? counters.tcp_connections : open;
    event(std::string(kNames[static_cast<int>(kind)]) + " connections at their bound (" + std::to_string(mine) +
          " open, " + why + "): further ones are closed at accept");
  }
  return false;
}

std::size_t Hub::tunnels_of(const std::string& token) const {
  auto it = per_token_.find(token);
  return it == per_token_.end() ? 0 : it->second;
}

std::string Hub::random_subdomain() {
  // The name is only found free, not claimed; that takes add().
  for (;;) {
    std::string s = random_tunnel_name();
    if (!taken(s)) return s;
  }
}

void Hub::access(std::string_view host, std::string_view method, std::string_view path, unsigned status,
                 std::uint64_t bytes, Clock::time_point started) {
  // 404 counts in responses[4]; the range check keeps the index inside the array. Quiet mode still
  // counts.
  if (status >= 100 && status < 600) ++counters.responses[status / 100];
  if (!options.quiet) log_.access(host, method, path, status, bytes, started);
}

void Hub::start_sweep() {
  sweep_timer_.expires_after(kSweepPeriod);
  sweep_timer_.async_wait([this](boost::system::error_code ec) {
    // A cancelled wait ends the chain; otherwise the timer is set again only after the sweep, so
    // sweeps do not overlap.
    if (ec) return;
    sweep();
    start_sweep();
  });
}

void Hub::sweep() {
  const auto now = Clock::now();
  for (Watch* w : watches) {
    if (w->deadline <= now) {
      // Cleared so that later sweeps do not close the same socket again.
      w->deadline = Clock::time_point::max();
      boost::system::error_code ignored;
      w->socket.close(ignored);
    }
  }
  // Pinged after one interval of silence and again half an interval later; two pings unanswered by the
  // end of the second interval end the tunnel (a sweep later when the sweep's period delayed a ping).
  const auto interval = std::chrono::duration_cast<Clock::duration>(options.ping_interval);
  // Ended after the loop, because end() can lead to remove(), which would erase from the map being
  // walked.
  std::vector<Tunnel*> silent;
  for (auto& [name, t] : tunnels_) {
    if (t->paused) t->last_heard = now;  // not read by our choice: its silence is ours
    const auto quiet_for = now - t->last_heard;
    // With a 20 s interval, pings go out at 20 s and 30 s of silence and the tunnel ends at 40 s.
    if (quiet_for >= 2 * interval && t->pings >= 2) {
      silent.push_back(t);
    } else if ((quiet_for >= interval && t->pings == 0) || (quiet_for >= interval * 3 / 2 && t->pings == 1)) {
      ++t->pings;
      t->ping();
    }
    counters.requests_timed_out += t->expire(now);
  }
  if (!silent.empty()) {
    char text[64];
    std::snprintf(text, sizeof text, "client silent for %g s", 2 * options.ping_interval.count());
    for (Tunnel* t : silent) t->end(text, true);
  }
  std::erase_if(reservations_, [&](const auto& r) {
    if (r.second.until > now) return false;
    if (r.second.tcp_port) tcp_ports.give_back(r.second.tcp_port);  // the grace is over: anyone's again
    return true;
  });
  flush();
  if (drained_ && ((counters.tunnel_connections == 0 && counters.public_connections == 0) || now >= drain_deadline_)) {
    // Emptied before the call, so it runs once even if it leads back into a sweep or a drain.
    auto done = std::move(drained_);
    drained_ = nullptr;
    done();
  }
}

void Hub::drain(std::function<void()> done) {
  // Set before any tunnel closes, so remove() keeps no names or ports from here on.
  draining = true;
  drain_deadline_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(options.drain_timeout);
  drained_ = std::move(done);
  // A copy, since shutting a tunnel down may unregister it.
  std::vector<Tunnel*> all;
  for (auto& [name, t] : tunnels_) all.push_back(t);
  for (Tunnel* t : all) {
    // Waiters are answered first, so they get the 503 and not a failure from the closing
    // connection.
    t->fail_all(503, visitor_text::kShuttingDown);
    t->shut_down();
  }
  for (Watch* w : watches) {
    if (w->reading_head) w->deadline = Clock::now();
  }
  // Closes the idle connections now instead of at the next tick; with nothing open, `done` runs
  // before drain() returns.
  sweep();
}

}  // namespace tulvex::server
