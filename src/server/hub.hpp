// What the tunnel server's sessions share on its one event loop: the options, the tunnel registry, the
// deadlines swept by one periodic check, the counters and the logs. Everything here runs on that loop's
// thread, so nothing is locked.
#pragma once

#include "server/options.hpp"
#include "server/port_pool.hpp"
#include "server/rules.hpp"
#include "wire/records.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/uuid/uuid_hash.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace tulvex::server {

namespace cluster {
class Cluster;
}
class TunnelStreams;

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

class Hub;

/// What the server keeps of a tunnel's resume secret: a SHA-256 over the SHA-256 of the token that
/// registered the tunnel and the secret, so that the secret works with that token only.
using ResumeHash = std::array<unsigned char, 32>;
ResumeHash hash_resume_secret(std::string_view token, std::string_view secret);
/// Whether `presented` with `token` is the secret whose hash is `kept`, compared in constant time.
bool resume_secret_matches(const ResumeHash& kept, std::string_view token, std::string_view presented);

class Hub;

/// An answer's body bytes held for a public client, counted against its tunnel's share and the process's
/// bound from the moment the tunnel's message is read until the answer is sent or dropped.
class HeldAnswer {
 public:
  HeldAnswer() = default;
  HeldAnswer(Hub& hub, std::shared_ptr<std::size_t> tunnel, std::size_t bytes);
  HeldAnswer(HeldAnswer&& o) noexcept { *this = std::move(o); }
  HeldAnswer& operator=(HeldAnswer&& o) noexcept;
  ~HeldAnswer() { release(); }
  /// Gives the bytes back (once); paused tunnels then look again.
  void release() noexcept;

 private:
  Hub* hub_ = nullptr;
  std::shared_ptr<std::size_t> tunnel_;
  std::size_t bytes_ = 0;
};

/// How one public request ends: the tunnel's answer, or a failure status with its plain-text body.
struct Outcome {
  bool answered = false;
  wire::HttpResponseData response;  ///< when answered
  unsigned status = 0;              ///< when not
  std::string text;
  HeldAnswer held{};  ///< the answer's bytes, until they are sent
};

/// A public request waiting for its answer. It lives in the waiting session; its tunnel knows it until it
/// is woken.
struct Waiter {
  explicit Waiter(asio::any_io_executor ex) : wake(ex, Clock::time_point::max()) {}
  asio::steady_timer wake;  ///< never expires; cancelled to wake the session
  std::optional<Outcome> outcome;
  Clock::time_point deadline;
  /// Sets the outcome and wakes the session.
  void finish(Outcome o) {
    outcome.emplace(std::move(o));
    wake.cancel();
  }
};

/// A registered tunnel as the public side sees it.
class Tunnel {
 public:
  virtual ~Tunnel() = default;
  /// Queues one text message to the client; false when the tunnel is closing or its client has too
  /// much waiting already (it is not reading).
  virtual bool send(std::string text) = 0;
  /// Pings the client (one at a time).
  virtual void ping() = 0;
  /// Ends the connection at once; the session then unregisters itself.
  virtual void abort() = 0;
  /// Sends TunnelClosed and a close frame (server shutdown).
  virtual void shut_down() = 0;
  /// Ends the tunnel at once for `reason` (logged): its pending requests get 502 and the connection
  /// closes. Its name is kept for its resume secret when `keep_name`.
  virtual void end(std::string_view reason, bool keep_name) = 0;

  wire::Uuid id{};
  std::string subdomain;
  std::string token;  ///< never logged
  Clock::time_point last_heard;
  int pings = 0;  ///< sent since last heard
  ResumeHash resume_hash{};
  bool paused = false;  ///< not read: its answers held for public clients are over their share
  /// Answer body bytes of this tunnel held for public clients; shared with the answers, which may outlive
  /// the tunnel.
  std::shared_ptr<std::size_t> held = std::make_shared<std::size_t>(0);
  /// The tunnel's streams when its client accepted the streams extension; null for the JSON relay.
  TunnelStreams* streams = nullptr;
  /// A tcp tunnel: reached on its own public port, never by HTTP requests for its name.
  bool is_tcp = false;
  std::uint16_t local_port = 0;
  /// A tcp tunnel's public port, taken from the hub's pool; the hub gives it back (or keeps it with the
  /// name for the resume secret) when the tunnel is removed.
  std::uint16_t tcp_port = 0;

  /// Public requests relayed and not answered yet.
  std::size_t waiting() const { return pending_.size(); }
  /// `w` waits for the answer to request `id`.
  void wait_for(const wire::Uuid& id, Waiter& w) { pending_.emplace(id, &w); }
  /// The answer to request `id` arrived: its waiter is woken with it. False when nobody waits for it
  /// (unknown, answered already, or timed out).
  bool answer(const wire::Uuid& id, Outcome o);
  /// Wakes every waiter with a failure.
  void fail_all(unsigned status, const std::string& text);
  /// Wakes the waiters whose deadline has passed with a 504; gives how many.
  std::size_t expire(Clock::time_point now);

 private:
  std::unordered_map<wire::Uuid, Waiter*, boost::hash<wire::Uuid>> pending_;
};

/// A connection with a deadline: the sweep closes its socket once the deadline has passed.
class Watch {
 public:
  Watch(class Hub& hub, tcp::socket& socket);
  ~Watch();
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;
  void expire_after(Clock::duration d) { deadline = Clock::now() + d; }
  void clear() { deadline = Clock::time_point::max(); }

  Clock::time_point deadline = Clock::time_point::max();
  tcp::socket& socket;
  bool reading_head = false;  ///< idle between requests: closed at once by a drain

 private:
  Hub& hub_;
};

/// Figures for /metrics.
struct Counters {
  std::uint64_t tunnels_opened = 0;
  std::uint64_t tunnels_closed = 0;
  std::uint64_t registrations_refused = 0;
  std::uint64_t requests = 0;
  std::uint64_t responses[6] = {};  ///< by status class, 1xx..5xx
  std::uint64_t answers_dropped = 0;
  std::uint64_t requests_timed_out = 0;
  std::uint64_t connections_refused = 0;
  std::uint64_t body_bytes_in = 0;   ///< public request bodies sent into tunnels
  std::uint64_t body_bytes_out = 0;  ///< answer bodies sent to public clients
  std::uint64_t tunnel_connections = 0;
  std::uint64_t public_connections = 0;
  std::uint64_t streams_opened = 0;
  std::uint64_t streams_broken = 0;         ///< public responses broken off: the stream was reset or lost
  std::uint64_t stream_framing_errors = 0;  ///< tunnels ended for breaking the streams framing
  std::uint64_t held_answer_bytes = 0;      ///< answer bodies read from tunnels, not yet sent
  std::uint64_t held_upload_bytes = 0;      ///< request bodies read from public clients, waiting for a window
  std::uint64_t stream_sessions_ended = 0;  ///< streams tunnels ended because their stream session ended
  std::uint64_t tunnel_pauses = 0;          ///< times a tunnel stopped being read for its held answers
  std::uint64_t tcp_connections = 0;        ///< public connections to tcp tunnels' ports, open now
  std::uint64_t tcp_connections_total = 0;  ///< accepted and passed into a tunnel
  std::uint64_t tcp_refused = 0;            ///< closed at once: the tunnel's bound, or its streams, were full
  std::uint64_t tcp_bytes_in = 0;           ///< bytes from public tcp clients into tunnels
  std::uint64_t tcp_bytes_out = 0;          ///< bytes from tunnels to public tcp clients
};

class Hub {
 public:
  explicit Hub(Options options);
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  const Options options;
  Counters counters;
  std::optional<TokenSet> tokens;  ///< none: open server
  bool draining = false;
  /// The ports the public listeners took (the options' unless they asked for any port), for the addresses
  /// that clients are told.
  PublicPorts public_ports;
  /// The public ports of tcp tunnels (empty without --tcp-ports).
  PortPool tcp_ports;
  /// With --cluster: the shared registry and forwarding to the other nodes; null when running alone.
  /// The hub never calls it: what sits above the hub is told through `released`.
  cluster::Cluster* cluster = nullptr;
  /// Told when a tunnel's name is given up (its tunnel removed): the cluster gives back its claim, or
  /// with `kept` (its connection was lost) keeps it for the tunnel's resume secret.
  std::function<void(const Tunnel&, bool kept)> released;

  /// The live tunnel under `subdomain`, or null.
  Tunnel* find(const std::string& subdomain) const;
  /// Held by a live tunnel, or kept for the resume secret of one whose connection was lost.
  bool taken(const std::string& subdomain) const { return find(subdomain) != nullptr || reserved(subdomain); }

  /// A name kept after its tunnel's connection was lost, for the holder of its resume secret (with the
  /// same token), until `until` (--resume-grace); a tcp tunnel's port is kept with it.
  struct Reservation {
    ResumeHash hash{};
    std::string token;  ///< never logged
    std::uint16_t tcp_port = 0;
    Clock::time_point until;
  };
  /// The live reservation of `subdomain`, or null.
  const Reservation* reserved(const std::string& subdomain) const;
  /// Ends the reservation of `subdomain` (its secret's holder is back); gives the tcp port it kept, now
  /// the caller's to use or give back (0: none).
  std::uint16_t unreserve(const std::string& subdomain);
  void add(Tunnel& t);
  /// Removes `t` if it is registered; false when it was not. With `keep_name` (its connection was lost)
  /// the name, and a tcp tunnel's port, are kept for its resume secret, in the cluster too; otherwise the
  /// port goes back to the pool.
  bool remove(Tunnel& t, bool keep_name = false);
  std::size_t tunnel_count() const { return tunnels_.size(); }
  const std::unordered_map<std::string, Tunnel*>& tunnels() const { return tunnels_; }
  std::size_t tunnels_of(const std::string& token) const;
  /// The tcp ports that `token` holds: its live tcp tunnels' and those kept for its lost ones.
  std::size_t tcp_ports_of(const std::string& token) const;

  /// The kinds of connection that share the descriptors: clients' tunnels, public HTTP(S) clients (and
  /// the cluster's internal ones), and tcp tunnels' listeners and public connections.
  enum class Kind { tunnel, public_http, tcp };
  /// The descriptors that connections share: the soft limit less those kept for listeners, logs, Redis,
  /// the cluster's connections and metrics scrapes. Set once at start.
  std::size_t descriptor_budget = std::size_t{1} << 20;
  /// Whether one more connection of `kind` fits: under --max-connections (tcp connections count with the
  /// public ones there) and within the descriptor budget (`fits`). The first refusal of each kind is
  /// logged; counting it is the caller's.
  bool admit(Kind kind);
  /// Whether one more descriptor of `kind` (a connection, or a tcp tunnel's listener) fits in the budget:
  /// a quarter of it stays free for each of the other kinds, tunnel and public, while that kind uses less
  /// than its quarter; tcp has no quarter of its own, so tcp tunnels can take at most half of it.
  bool fits(Kind kind) const;
  /// Open tcp tunnels' listeners.
  std::size_t tcp_listeners = 0;

  /// A fresh random id, and a random free subdomain ("tunnel-" + 6 base-36 characters).
  wire::Uuid new_id();
  std::string random_subdomain();
  /// A fresh resume secret: 32 random bytes as 64 hex digits.
  std::string new_secret();

  /// One access-log line (unless quiet), an event line, an error line. Buffered lines reach stdout at
  /// the next sweep.
  void access(std::string_view host, std::string_view method, std::string_view path, unsigned status,
              std::uint64_t bytes, Clock::time_point started);
  void event(std::string_view text);
  void error(std::string_view text);
  void flush();

  /// Starts the periodic sweep: deadlines, liveness, request time-outs, log flushing.
  void start_sweep();
  /// Stops accepting work: every tunnel gets TunnelClosed, pending requests 503, idle public connections
  /// close; `done` runs when nothing is left or after the drain time-out.
  void drain(std::function<void()> done);

  std::unordered_set<Watch*> watches;

  /// True while `t` must not be read: the answers it has handed to public clients and that are not yet
  /// sent are at its share, or the process is at its bound and `t` holds some of it.
  bool over_share(const Tunnel& t) const;
  /// Tunnels waiting for held answers to go; woken (cancelled) whenever some do.
  std::unordered_set<asio::steady_timer*> paused_readers;
  void answers_released();

 private:
  void sweep();

  std::unordered_map<std::string, Tunnel*> tunnels_;
  std::unordered_map<std::string, std::size_t> per_token_;
  std::unordered_map<std::string, Reservation> reservations_;
  bool bound_logged_[3] = {};
  std::string log_;
  std::function<void()> drained_;
  Clock::time_point drain_deadline_;

 public:
  /// The one event loop. Declared after the state above, so the sessions that it destroys at exit still
  /// find that state; the sweep's timer goes first.
  asio::io_context io{1};

 private:
  asio::steady_timer sweep_timer_{io};
};

}  // namespace tulvex::server
