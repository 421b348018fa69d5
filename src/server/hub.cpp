// The shared state of the tunnel server's sessions, and its periodic sweep.
#include "server/hub.hpp"

#include "wire/time.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <stdexcept>
#include <utility>

#include <unistd.h>

#include <cstdio>
#include <vector>

namespace tulvex::server {

namespace {

constexpr auto kSweepPeriod = std::chrono::milliseconds(250);

// A write may take only part of the text, so the loop goes on with the rest; an interrupted one is
// tried again. Any other failure drops what is left.
void write_all(int fd, std::string_view s) {
  while (!s.empty()) {
    const auto n = ::write(fd, s.data(), s.size());
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

/// The current time to the millisecond, for log lines.
std::string now_text() {
  auto t = wire::utc_now();
  t.nanoseconds -= t.nanoseconds % 1'000'000;
  return wire::format_rfc3339(t, "Z");
}

}  // namespace

ResumeHash hash_resume_secret(std::string_view token, std::string_view secret) {
  ResumeHash out{};
  unsigned int n = 0;
  EVP_Digest(token.data(), token.size(), out.data(), &n, EVP_sha256(), nullptr);
  // The token's digest has one length, so where it ends and the secret begins is never in doubt.
  std::string both(reinterpret_cast<const char*>(out.data()), out.size());
  both.append(secret);
  EVP_Digest(both.data(), both.size(), out.data(), &n, EVP_sha256(), nullptr);
  return out;
}

bool resume_secret_matches(const ResumeHash& kept, std::string_view token, std::string_view presented) {
  // Hashes of equal length are compared, so the time taken tells nothing of the secret.
  const ResumeHash h = hash_resume_secret(token, presented);
  return CRYPTO_memcmp(h.data(), kept.data(), h.size()) == 0;
}

// Registers its own address for sweep(), which closes the socket at the deadline; the destructor
// takes it out, so a Watch must stay where it was built.
Watch::Watch(Hub& hub, tcp::socket& socket) : socket(socket), hub_(hub) { hub_.watches.insert(this); }
Watch::~Watch() { hub_.watches.erase(this); }

// Adds the bytes to the tunnel's count and to the hub's total; release() takes the same amount off
// both. The tunnel's count is shared, so it can still be lowered when the tunnel itself is gone.
HeldAnswer::HeldAnswer(Hub& hub, std::shared_ptr<std::size_t> tunnel, std::size_t bytes)
    : hub_(&hub), tunnel_(std::move(tunnel)), bytes_(bytes) {
  *tunnel_ += bytes;
  hub.counters.held_answer_bytes += bytes;
}

// Gives back its own bytes first, then takes over the other's without touching the counts. The
// emptied source has a null hub_, so its release() does nothing and the bytes are not taken off
// twice.
HeldAnswer& HeldAnswer::operator=(HeldAnswer&& o) noexcept {
  if (this != &o) {
    release();
    hub_ = std::exchange(o.hub_, nullptr);
    tunnel_ = std::move(o.tunnel_);
    bytes_ = std::exchange(o.bytes_, 0);
  }
  return *this;
}

void HeldAnswer::release() noexcept {
  if (!hub_) return;
  *tunnel_ -= bytes_;
  hub_->counters.held_answer_bytes -= bytes_;
  bytes_ = 0;
  tunnel_.reset();
  std::exchange(hub_, nullptr)->answers_released();
}

// With bounds of 10 for a tunnel and 100 in all, a tunnel holding 10 is over at any total. Once
// the total is 100, one holding 1 is over too, but one holding nothing is not, so other tunnels'
// answers cannot shut it out.
bool Hub::over_share(const Tunnel& t) const {
  return *t.held >= options.max_buffered_per_tunnel ||
         (*t.held > 0 && counters.held_answer_bytes >= options.max_buffered);
}

void Hub::answers_released() {
  for (auto* timer : paused_readers) timer->cancel();
}

Hub::Hub(Options options) : options(std::move(options)) {
  if (this->options.tcp_ports) tcp_ports = PortPool(this->options.tcp_ports->first, this->options.tcp_ports->second);
}

Tunnel* Hub::find(const std::string& subdomain) const {
  auto it = tunnels_.find(subdomain);
  return it == tunnels_.end() ? nullptr : it->second;
}

bool Tunnel::answer(const wire::Uuid& id, Outcome o) {
  const auto it = pending_.find(id);
  if (it == pending_.end()) return false;
  Waiter* w = it->second;
  pending_.erase(it);
  w->finish(std::move(o));
  return true;
}

void Tunnel::fail_all(unsigned status, const std::string& text) {
  // Emptied before any waiter is finished, so that a waiter that reaches back into pending_ does
  // not disturb the loop.
  auto all = std::move(pending_);
  pending_.clear();
  for (auto& [id, w] : all) w->finish({false, {}, status, text});
}

std::size_t Tunnel::expire(Clock::time_point now) {
  std::size_t n = 0;
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->second->deadline <= now) {
      it->second->finish({false, {}, 504, "No answer from the tunnel in time"});
      it = pending_.erase(it);
      ++n;
    } else {
      ++it;
    }
  }
  return n;
}

// Keeps the address, not the tunnel, so remove() must run before the Tunnel goes. A tunnel already
// under the name is replaced in the map.
void Hub::add(Tunnel& t) {
  tunnels_[t.subdomain] = &t;
  ++per_token_[t.token];
}

bool Hub::remove(Tunnel& t, bool keep_name) {
  auto it = tunnels_.find(t.subdomain);
  // The pointer is compared, so a tunnel whose name has passed to another cannot remove its
  // successor, and a second call returns false with the port and the token's count left alone.
  if (it == tunnels_.end() || it->second != &t) return false;
  tunnels_.erase(it);
  // Taken out of the tunnel so that the port has one holder from here on: the reservation or the
  // pool.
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

// A reservation past its time counts as none even before sweep() erases it. The pointer leads into
// reservations_, so do not keep it across a change there.
const Hub::Reservation* Hub::reserved(const std::string& subdomain) const {
  auto it = reservations_.find(subdomain);
  if (it == reservations_.end() || it->second.until <= Clock::now()) return nullptr;
  return &it->second;
}

// Ends the reservation and hands its port to the caller, who must use it or give it back. 0 means
// there was no port, or the time had run out and the port is in the pool again.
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
  for (const auto& [name, t] : tunnels_) n += t->tcp_port != 0 && t->token == token;
  const auto now = Clock::now();
  for (const auto& [name, r] : reservations_) n += r.tcp_port != 0 && r.until > now && r.token == token;
  return n;
}

// Take a budget of 1000, so quarters of 250, with 100 tunnel, 700 public and 50 tcp descriptors. A
// public or tcp connection is refused: 150 are kept for tunnels, and 850 + 150 is not below 1000.
// A tunnel connection fits, since the public ones are past their quarter and nothing is kept from
// it. No quarter is kept for tcp.
bool Hub::fits(Kind kind) const {
  const std::size_t tunnel = counters.tunnel_connections, open_public = counters.public_connections,
                    tcp = counters.tcp_connections + tcp_listeners;
  const std::size_t quarter = descriptor_budget / 4;
  // What the other kinds may still claim of their quarters is not this kind's to take.
  std::size_t kept = 0;
  if (kind != Kind::tunnel && tunnel < quarter) kept += quarter - tunnel;
  if (kind != Kind::public_http && open_public < quarter) kept += quarter - open_public;
  return tunnel + open_public + tcp + kept < descriptor_budget;
}

// Only decides; no connection counter changes here. Tcp connections are held against public and
// tcp together: with a bound of 100, 60 public and 40 tcp ones refuse the next tcp connection,
// while a public one still passes this first test.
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

namespace {

/// Unpredictable bytes from OpenSSL's generator (seeded by the system): ids and names must not be guessable.
void random_bytes(unsigned char* out, int n) {
  if (RAND_bytes(out, n) != 1) throw std::runtime_error("no random bytes available");
}

}  // namespace

wire::Uuid Hub::new_id() {
  wire::Uuid id;
  random_bytes(id.data, 16);
  id.data[6] = static_cast<std::uint8_t>((id.data[6] & 0x0f) | 0x40);  // version 4
  id.data[8] = static_cast<std::uint8_t>((id.data[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return id;
}

std::string Hub::new_secret() {
  static constexpr char kHex[] = "0123456789abcdef";
  unsigned char bytes[32];
  random_bytes(bytes, sizeof bytes);
  std::string s;
  for (unsigned char b : bytes) {
    s.push_back(kHex[b >> 4]);
    s.push_back(kHex[b & 15]);
  }
  return s;
}

std::string Hub::random_subdomain() {
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  for (;;) {
    std::string s = "tunnel-";
    while (s.size() < 13) {
      unsigned char b;
      random_bytes(&b, 1);
      // Without the test, bytes 252 to 255 would map to 0 to 3 and make those digits likelier; 251
      // is the last one kept and gives z.
      if (b < 252) s.push_back(kDigits[b % 36]);  // 252 = 7 x 36: no bias
    }
    if (!taken(s)) return s;
  }
}

void Hub::access(std::string_view host, std::string_view method, std::string_view path, unsigned status,
                 std::uint64_t bytes, Clock::time_point started) {
  if (status >= 100 && status < 600) ++counters.responses[status / 100];
  if (options.quiet) return;
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
  char tail[96];
  std::snprintf(tail, sizeof tail, " %u %llu %.1fms\n", status, static_cast<unsigned long long>(bytes), ms);
  log_ += now_text();
  log_ += ' ';
  // Peer-chosen texts are written with anything but visible ASCII as '?', so fields stay one word each.
  auto append_safe = [this](std::string_view text) {
    for (char c : text) log_ += (c > 32 && c < 127) ? c : '?';
  };
  if (host.empty())
    log_ += '-';
  else
    append_safe(host);
  log_ += ' ';
  append_safe(method);
  log_ += ' ';
  append_safe(path);
  log_ += tail;
  if (log_.size() > (64u << 10)) flush();
}

void Hub::event(std::string_view text) {
  log_ += now_text();
  log_ += ' ';
  log_ += text;
  log_ += '\n';
  if (log_.size() > (64u << 10)) flush();
}

void Hub::error(std::string_view text) {
  // Buffered lines go out first, so that standard output and standard error keep the order of
  // events.
  flush();
  write_all(2, now_text() + " " + std::string(text) + "\n");
}

void Hub::flush() {
  if (log_.empty()) return;
  write_all(1, log_);
  log_.clear();
  if (log_.capacity() > (256u << 10)) log_.shrink_to_fit();
}

void Hub::start_sweep() {
  sweep_timer_.expires_after(kSweepPeriod);
  sweep_timer_.async_wait([this](boost::system::error_code ec) {
    if (ec) return;
    sweep();
    start_sweep();
  });
}

void Hub::sweep() {
  const auto now = Clock::now();
  for (Watch* w : watches) {
    if (w->deadline <= now) {
      w->deadline = Clock::time_point::max();
      boost::system::error_code ignored;
      w->socket.close(ignored);
    }
  }
  // Pinged after one interval of silence and again half an interval later; two pings unanswered by the
  // end of the second interval end the tunnel (a sweep later when the sweep's period delayed a ping).
  const auto interval = std::chrono::duration_cast<Clock::duration>(options.ping_interval);
  // Collected here and ended after the loop, because ending a tunnel may take it out of tunnels_
  // while the map is being walked.
  std::vector<Tunnel*> silent;
  for (auto& [name, t] : tunnels_) {
    if (t->paused) t->last_heard = now;  // not read by our choice: its silence is ours
    const auto quiet_for = now - t->last_heard;
    // With an interval of 20 s, pings go out at about 20 and 30 s of silence and the tunnel ends
    // at 40 s. If a sweep comes as late as 45 s with one ping sent, it sends the second and leaves
    // the end to a later sweep.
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
  // Waits for tunnel and public connections, not for tcp ones, and no longer than drain_deadline_.
  if (drained_ && ((counters.tunnel_connections == 0 && counters.public_connections == 0) || now >= drain_deadline_)) {
    // Moved out and cleared before the call, so that it runs once even if it leads to another
    // sweep.
    auto done = std::move(drained_);
    drained_ = nullptr;
    done();
  }
}

void Hub::drain(std::function<void()> done) {
  // Set before any tunnel is shut down, because remove() looks at it: from here on no name is
  // reserved and ports go straight back to the pool.
  draining = true;
  drain_deadline_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(options.drain_timeout);
  drained_ = std::move(done);
  std::vector<Tunnel*> all;
  for (auto& [name, t] : tunnels_) all.push_back(t);
  for (Tunnel* t : all) {
    t->fail_all(503, "Server shutting down");
    t->shut_down();
  }
  for (Watch* w : watches) {
    if (w->reading_head) w->deadline = Clock::now();
  }
  // Run now instead of at the next tick, so the heads just expired are closed at once. With no
  // tunnel or public connection open, done runs inside this call.
  sweep();
}

}  // namespace tulvex::server
