// Several tulvex-servers sharing one name space through Redis: each tunnel's subdomain is claimed
// cluster-wide (`tulvex:sub:<name>` = the owning node's internal address, 30 s, renewed every 10 s), and a
// public request for a tunnel held by another node is forwarded to that node's internal listener over a
// pooled keep-alive connection, with the node-to-node secret.
#pragma once

#include "server/cluster/redis.hpp"
#include "server/hub/hub.hpp"
#include "server/rules/public_http.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/vector_body.hpp>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

namespace tulvex::server::cluster {

/// Lower-case hex of a SHA-256.
std::string hex(const std::array<unsigned char, 32>& bytes);

/// The shared secret from its file: the first line, surrounding spaces trimmed; an empty or unreadable
/// file fails (the text never holds the secret).
Result<std::string> read_secret_file(const std::string& path);

/// Figures for /metrics.
struct ClusterCounters {
  std::uint64_t forwarded = 0;         ///< public requests sent on to the owning node
  std::uint64_t forward_failures = 0;  ///< of those, answered 502 (owner unreachable or gone mid-request)
  std::uint64_t from_peers = 0;        ///< requests received from other nodes
  std::uint64_t peers_refused = 0;     ///< internal requests without the secret
  std::uint64_t lookups = 0;           ///< owner lookups that a request waited for (not cached)
  std::uint64_t refreshes = 0;         ///< owners of names in use looked up again in the background
  std::uint64_t claims_lost = 0;       ///< tunnels ended because another node held their name
  std::uint64_t passed_open = 0;       ///< requests passed on to their owner as they come, open now
  std::uint64_t passed_bytes_in = 0;   ///< bytes passed on from public clients to owners (bodies, upgraded)
  std::uint64_t passed_bytes_out = 0;  ///< bytes passed back from owners to public clients
};

/// The head of a public request as the owner of its tunnel gets it, written into `out`: the public head
/// minus hop-by-hop headers, Expect and the public client's X-Forwarded-* and secret, its body's framing
/// kept (`length` where the client put its Content-Length, else chunked when it was), then `origin` as
/// X-Forwarded-For, -Proto and -Host and the cluster's secret.
void owner_head(const boost::beast::http::request_header<>& req, std::optional<std::uint64_t> length, bool chunked,
                const Origin& origin, const std::string& secret, boost::beast::http::request_header<>& out);

class Cluster {
 public:
  /// `node` is this node's internal address as the other nodes reach it (HOST:PORT).
  Cluster(Hub& hub, RedisUrl url, std::string node, std::string secret);
  ~Cluster();
  Cluster(const Cluster&) = delete;
  Cluster& operator=(const Cluster&) = delete;

  void start();
  const std::string& node() const { return node_; }

  /// Claims `name` for a new tunnel of `token` on this node, recording the hash `mine` of its resume
  /// secret (bound to `token`). A `presented` secret whose hash with `token` the name's record holds takes
  /// the name from another node's (stale) tunnel or from a name kept after a lost connection; that node
  /// ends its tunnel at its next renewal. The same secret with another token takes nothing. Fails with
  /// the registration's refusal: "Subdomain <name> is already in use", "Too many tunnels for this token",
  /// or the registry unreachable.
  asio::awaitable<Result<void>> claim(const std::string& name, const std::string& token, const ResumeHash& mine,
                                      std::optional<std::string> presented);
  /// Gives the name back (if it is still this node's); the tunnel has ended.
  void release(const std::string& name, const std::string& token);
  /// After a lost connection: the name (if still this node's) is kept for the holder of the secret whose
  /// hash is `hash`, on any node, for --resume-grace.
  void reserve(const std::string& name, const std::string& token, const ResumeHash& hash);

  /// Sends a public request for `sub` (not held here) to the node that holds it and returns its answer;
  /// 404 when no node does, 502 "Tunnel unavailable" when the owner cannot be reached.
  asio::awaitable<Outcome> forward(PublicRequest& req, const std::string& peer, bool tls, const std::string& host,
                                   const std::string& sub);

  /// A kept-alive connection to another node's internal listener.
  struct Connection {
    explicit Connection(asio::io_context& io) : socket(io) {}
    tcp::socket socket;
    boost::beast::flat_buffer buffer;
    Clock::time_point idle_since;
  };
  using ConnectionPtr = std::unique_ptr<Connection>;

  /// Where a request for `sub` (not held here) is passed on as it comes: the node that holds it and a
  /// connection to that node (one kept from before only when `reuse`).
  struct Passage {
    std::string sub;
    std::string node;
    ConnectionPtr connection;
    bool reused = false;
  };
  /// The passage for `sub`, or the outcome that answers its request instead: 404 when no node holds it,
  /// 503 when the registry cannot be reached, 502 "Tunnel unavailable" when the owner cannot be reached.
  asio::awaitable<std::variant<Passage, Outcome>> passage_to(const std::string& sub, const std::string& host,
                                                             bool reuse);
  /// After a passed-on exchange: a connection that may carry another is kept; after a failure of the
  /// owner (counted), or when it no longer held the tunnel (`stale`), the name is looked up again next time.
  void passage_done(Passage& p, bool reusable, bool failed, bool stale);

  /// Whether a presented secret is the cluster's, compared in constant time.
  bool secret_matches(std::string_view presented) const;
  const std::string& secret() const { return secret_; }

  /// At shutdown: waits (briefly) until the releases of the ended tunnels have reached Redis.
  void finish(std::function<void()> done);

  ClusterCounters counters;
  Redis redis;

 private:
  struct Owner {
    std::string node;  ///< empty: nobody
    Clock::time_point until;
    bool refreshing = false;
  };
  std::vector<std::string> claim_keys(const std::string& name, const std::string& token) const;
  std::string member(const std::string& name) const { return node_ + " " + name; }
  void start_renewals();
  void renew_all();
  asio::awaitable<void> renew(std::string name, std::string token, wire::Uuid id, std::string hash);
  asio::awaitable<bool> take_over(const std::string& name, const std::string& token, std::vector<std::string> argv,
                                  const std::string& presented);
  /// The node holding `sub` (empty: none), from the cache or Redis.
  asio::awaitable<Result<std::string>> lookup(const std::string& sub);
  asio::awaitable<Result<std::string>> refresh(std::string sub);
  void forget(const std::string& sub) { owners_.erase(sub); }
  asio::awaitable<ConnectionPtr> connect(const std::string& node);
  /// A connection to `node`: a kept one still fresh when `reuse` allows (`reused`), else a new one; null
  /// when the node is down or cannot be reached (it is then taken for down a while).
  asio::awaitable<ConnectionPtr> connection_to(const std::string& node, bool reuse, bool& reused);
  void put_back(const std::string& node, ConnectionPtr c);
  asio::awaitable<void> flush_then(std::function<void()> done);

  Hub& hub_;
  std::string node_;
  std::array<unsigned char, 32> secret_digest_{};
  std::string secret_;
  asio::steady_timer renew_timer_;
  asio::steady_timer finish_timer_;
  std::unordered_map<std::string, Owner> owners_;
  std::unordered_map<std::string, Clock::time_point> down_;  ///< nodes that just failed to connect
  std::unordered_map<std::string, std::vector<ConnectionPtr>> idle_;
  std::unordered_set<std::string> claiming_;  ///< names whose claim is on its way to Redis
  /// Names of tunnels that ended while Redis was unreachable, released once it is back.
  std::unordered_map<std::string, std::string> unreleased_;
  /// Claims that went unanswered: Redis may still carry them out once it answers again, so until a
  /// claim's life has passed they are given back (unless this node holds the name) at each chance.
  std::unordered_map<std::string, std::pair<std::string, Clock::time_point>> doubtful_;
  void release_doubtful();
};

}  // namespace tulvex::server::cluster
