// What the tunnel server's sessions share on its one event loop: the options, the tunnel registry, the
// deadlines swept by one periodic check, the counters and the logs. Everything here runs on that loop's
// thread, so nothing is locked.
#pragma once

#include "server/hub/log.hpp"
#include "server/hub/tunnel.hpp"
#include "server/rules/options.hpp"
#include "server/rules/port_pool.hpp"
#include "server/rules/rules.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace tulvex::server {

namespace cluster {
class Cluster;
}

class Hub;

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
  std::uint64_t kept_read_bytes = 0;        ///< tunnels' large read buffers kept for their next message
};

class Hub final : public AnswerBudget {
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

  /// A random subdomain that no tunnel holds or keeps.
  std::string random_subdomain();

  /// One access-log line (unless quiet; the status counted either way), an event line, an error line.
  /// Buffered lines reach stdout at the next sweep.
  void access(std::string_view host, std::string_view method, std::string_view path, unsigned status,
              std::uint64_t bytes, Clock::time_point started);
  void event(std::string_view text) { log_.event(text); }
  void error(std::string_view text) { log_.error(text); }
  void flush() { log_.flush(); }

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
  // AnswerBudget
  std::uint64_t& held_answer_total() override { return counters.held_answer_bytes; }
  void answers_released() override;

 private:
  void sweep();

  std::unordered_map<std::string, Tunnel*> tunnels_;
  std::unordered_map<std::string, std::size_t> per_token_;
  std::unordered_map<std::string, Reservation> reservations_;
  bool bound_logged_[3] = {};
  ServerLog log_;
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
