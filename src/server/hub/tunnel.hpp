// A registered tunnel as the public side sees it, the public requests waiting for its answers, and the
// random ids, names and secrets that tunnels and requests are given.
#pragma once

#include "server/rules/outcome.hpp"
#include "wire/records.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/uuid/uuid_hash.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tulvex::server {

class TunnelStreams;

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

/// What the server keeps of a tunnel's resume secret: a SHA-256 over the SHA-256 of the token that
/// registered the tunnel and the secret, so that the secret works with that token only.
using ResumeHash = std::array<unsigned char, 32>;
ResumeHash hash_resume_secret(std::string_view token, std::string_view secret);
/// Whether `presented` with `token` is the secret whose hash is `kept`, compared in constant time.
bool resume_secret_matches(const ResumeHash& kept, std::string_view token, std::string_view presented);

/// A fresh random id (version 4).
wire::Uuid new_id();
/// A fresh resume secret: 32 random bytes as 64 hex digits.
std::string new_secret();
/// A random tunnel name: "tunnel-" + 6 base-36 characters.
std::string random_tunnel_name();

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
  /// The tunnel's streams while it is registered and its client accepted the streams extension; null for
  /// the JSON relay and once the tunnel has ended.
  virtual TunnelStreams* streams() const = 0;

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

}  // namespace tulvex::server
