// The cluster-wide registry in Redis: claims, renewals, releases, owner lookups, and the per-token
// tunnel counts. Each step that reads and writes is one Lua script, so it is atomic in Redis.
#include "server/cluster/cluster.hpp"

#include "common/spawn_task.hpp"
#include "common/use_tuple.hpp"
#include "server/rules/error.hpp"
#include "wire/protocol.hpp"

#include <boost/asio/co_spawn.hpp>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <fstream>
#include <sstream>

namespace tulvex::server::cluster {

namespace {

/// A claim lives this long unless renewed; renewed this often.
constexpr auto kClaimLife = std::chrono::milliseconds(30000);
constexpr auto kRenewEvery = std::chrono::seconds(10);
/// At shutdown, releases get this long to reach Redis.
constexpr auto kFinishWait = std::chrono::seconds(1);
/// How long a looked-up owner is believed.
constexpr auto kOwnerLife = std::chrono::milliseconds(2000);

// KEYS[1] the name's key (the owning node; empty while the name is kept for a resume secret), KEYS[2]
// its tunnel's resume hash (hex; a SHA-256 over the SHA-256 of the tunnel's token and its resume secret,
// never either of them), KEYS[3] (with a per-token bound)
// the token's set of live claims, scored by when each runs out. ARGV: node, life in ms, the bound, the
// set's member, the new tunnel's secret hash. A claim that already names this node is a leftover of its
// previous run (a crash, then a restart on the same address): this node holds no such tunnel (checked
// before asking), so it takes the name over.
constexpr std::string_view kClaim = R"lua(
local t = redis.call('TIME')
local now = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
if #KEYS > 2 then
  redis.call('ZREMRANGEBYSCORE', KEYS[3], '-inf', now)
  if redis.call('ZCARD', KEYS[3]) >= tonumber(ARGV[3]) then return -1 end
end
local owner = redis.call('GET', KEYS[1])
if owner and owner ~= ARGV[1] then return 0 end
redis.call('SET', KEYS[1], ARGV[1], 'PX', ARGV[2])
redis.call('SET', KEYS[2], ARGV[5], 'PX', ARGV[2])
if #KEYS > 2 then
  redis.call('ZADD', KEYS[3], now + tonumber(ARGV[2]), ARGV[4])
  redis.call('PEXPIRE', KEYS[3], ARGV[2])
end
return 1
)lua";

// A resumed tunnel takes a name held by another node's stale tunnel, or kept after a lost connection.
// Same keys and arguments as kClaim, then the owner and the secret hash that the node checked: the name
// changes hands only if neither changed meanwhile. The per-token bound is not checked: the tunnel being
// replaced leaves its slot when its node notices.
constexpr std::string_view kTakeOver = R"lua(
if (redis.call('GET', KEYS[1]) or '') ~= ARGV[6] then return 0 end
if (redis.call('GET', KEYS[2]) or '') ~= ARGV[7] then return 0 end
redis.call('SET', KEYS[1], ARGV[1], 'PX', ARGV[2])
redis.call('SET', KEYS[2], ARGV[5], 'PX', ARGV[2])
if #KEYS > 2 then
  local t = redis.call('TIME')
  local now = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
  redis.call('ZADD', KEYS[3], now + tonumber(ARGV[2]), ARGV[4])
  redis.call('PEXPIRE', KEYS[3], ARGV[2])
end
return 1
)lua";

// Same keys and arguments as kClaim. 1: renewed; 2: claimed again (the key was gone: Redis restarted, or
// the claim ran out); 0: another node holds the name.
constexpr std::string_view kRenew = R"lua(
local owner = redis.call('GET', KEYS[1])
local r = 1
if owner == ARGV[1] then
  redis.call('PEXPIRE', KEYS[1], ARGV[2])
  redis.call('SET', KEYS[2], ARGV[5], 'PX', ARGV[2])
elseif not owner then
  redis.call('SET', KEYS[1], ARGV[1], 'PX', ARGV[2])
  redis.call('SET', KEYS[2], ARGV[5], 'PX', ARGV[2])
  r = 2
else
  return 0
end
if #KEYS > 2 then
  local t = redis.call('TIME')
  local now = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
  redis.call('ZADD', KEYS[3], now + tonumber(ARGV[2]), ARGV[4])
  redis.call('PEXPIRE', KEYS[3], ARGV[2])
end
return r
)lua";

// Same keys and the first four arguments: the name goes only if it is still this node's.
constexpr std::string_view kRelease = R"lua(
if redis.call('GET', KEYS[1]) == ARGV[1] then redis.call('DEL', KEYS[1], KEYS[2]) end
if #KEYS > 2 then redis.call('ZREM', KEYS[3], ARGV[4]) end
return 1
)lua";

// Same keys; ARGV: node, the grace in ms, unused, the set's member, the secret hash. After a lost
// connection the name, if still this node's, is kept for the secret's holder (on any node) for the grace.
constexpr std::string_view kReserve = R"lua(
if redis.call('GET', KEYS[1]) == ARGV[1] then
  redis.call('SET', KEYS[1], '', 'PX', ARGV[2])
  redis.call('SET', KEYS[2], ARGV[5], 'PX', ARGV[2])
end
if #KEYS > 2 then redis.call('ZREM', KEYS[3], ARGV[4]) end
return 1
)lua";

std::array<unsigned char, 32> sha256(std::string_view text) {
  std::array<unsigned char, 32> out{};
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), out.data(), &n, EVP_sha256(), nullptr);
  return out;
}

}  // namespace

std::string hex(const std::array<unsigned char, 32>& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (unsigned char b : bytes) {
    s.push_back(kHex[b >> 4]);
    s.push_back(kHex[b & 15]);
  }
  return s;
}

namespace {

std::vector<std::string> script(std::string_view body, std::vector<std::string> keys, std::vector<std::string> argv) {
  std::vector<std::string> args{"EVAL", std::string(body), std::to_string(keys.size())};
  for (auto& k : keys) args.push_back(std::move(k));
  for (auto& a : argv) args.push_back(std::move(a));
  return args;
}

}  // namespace

Result<std::string> read_secret_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("cannot read the cluster secret file " + path);
  std::string line;
  std::getline(in, line);
  const auto first = line.find_first_not_of(" \t\r");
  const auto last = line.find_last_not_of(" \t\r");
  if (first == std::string::npos) return fail("the cluster secret file " + path + " holds no secret");
  return line.substr(first, last - first + 1);
}

Cluster::Cluster(Hub& hub, RedisUrl url, std::string node, std::string secret)
    : redis(hub.io, std::move(url)),
      hub_(hub),
      node_(std::move(node)),
      secret_digest_(sha256(secret)),
      secret_(std::move(secret)),
      renew_timer_(hub.io),
      finish_timer_(hub.io) {}

Cluster::~Cluster() = default;

void Cluster::start() {
  redis.log = [this](std::string_view text, bool error) {
    if (error)
      hub_.error(text);
    else
      hub_.event(text);
  };
  // After each (re)connection: names of tunnels that ended meanwhile are given back, and every live
  // tunnel claims its name again (after a Redis restart the keys are gone).
  redis.on_connected = [this] {
    for (const auto& [name, token] : unreleased_) {
      if (!hub_.find(name)) redis.send(script(kRelease, claim_keys(name, token), {node_, "0", "0", member(name)}));
    }
    unreleased_.clear();
    release_doubtful();
    renew_all();
  };
  redis.start();
  start_renewals();
}

std::vector<std::string> Cluster::claim_keys(const std::string& name, const std::string& token) const {
  std::vector<std::string> keys{"tulvex:sub:" + name, "tulvex:resume:" + name};
  // The token's own text never reaches Redis, only its digest.
  if (hub_.options.max_tunnels_per_token) keys.push_back("tulvex:token:" + hex(sha256(token)));
  return keys;
}

asio::awaitable<Result<void>> Cluster::claim(const std::string& name, const std::string& token, const ResumeHash& mine,
                                             std::optional<std::string> presented) {
  // One claim per name at a time from this node: a claim naming this node is taken over (see kClaim).
  if (!claiming_.insert(name).second) {
    co_return fail(errc::subdomain_in_use, "Subdomain " + name + " is already in use");
  }
  std::vector<std::string> argv{node_, std::to_string(kClaimLife.count()),
                                std::to_string(hub_.options.max_tunnels_per_token), member(name), hex(mine)};
  auto args = script(kClaim, claim_keys(name, token), argv);
  auto reply = co_await redis.command(std::move(args));
  if (reply && reply->type == Reply::Type::integer && reply->integer == 0 && presented) {
    // Held elsewhere, or kept after a lost connection: the holder of its resume secret takes it.
    if (co_await take_over(name, token, std::move(argv), *presented)) reply->integer = 1;
  }
  claiming_.erase(name);
  if (!reply || reply->type != Reply::Type::integer) {
    if (reply && reply->type == Reply::Type::error) hub_.error("cluster registry refused a claim: " + reply->text);
    if (!reply) doubtful_[name] = {token, Clock::now() + kClaimLife};
    co_return fail(errc::registry_unavailable, "The tunnel registry is unreachable; try again shortly");
  }
  if (reply->integer == 0) co_return fail(errc::subdomain_in_use, "Subdomain " + name + " is already in use");
  if (reply->integer < 0) co_return fail(errc::too_many_tunnels, "Too many tunnels for this token");
  if (hub_.draining) {
    release(name, token);
    co_return fail(errc::shutting_down, "Server is shutting down");
  }
  owners_.erase(name);
  co_return Result<void>();
}

asio::awaitable<bool> Cluster::take_over(const std::string& name, const std::string& token,
                                         std::vector<std::string> argv, const std::string& presented) {
  auto keys = claim_keys(name, token);
  // Named, not a braced temporary: g++ 12 mishandles those in a co_await.
  std::vector<std::string> get{"MGET", keys[0], keys[1]};
  auto held = co_await redis.command(std::move(get));
  if (!held || held->type != Reply::Type::array || held->elements.size() != 2 ||
      held->elements[1].type != Reply::Type::string)
    co_return false;
  // Hashes of one length are compared, in constant time: the time taken tells nothing of the secret.
  const std::string& kept = held->elements[1].text;
  // The hash binds the secret to the token that registered the name: another token's never matches.
  const std::string offered = hex(hash_resume_secret(token, presented));
  if (kept.size() != offered.size() || CRYPTO_memcmp(kept.data(), offered.data(), kept.size()) != 0) co_return false;
  argv.push_back(held->elements[0].type == Reply::Type::string ? held->elements[0].text : std::string());
  argv.push_back(kept);
  auto take = script(kTakeOver, std::move(keys), std::move(argv));
  auto reply = co_await redis.command(std::move(take));
  co_return reply && reply->type == Reply::Type::integer && reply->integer == 1;
}

void Cluster::release(const std::string& name, const std::string& token) {
  owners_.erase(name);
  if (!redis.send(script(kRelease, claim_keys(name, token), {node_, "0", "0", member(name)}))) {
    unreleased_[name] = token;
  }
}

void Cluster::reserve(const std::string& name, const std::string& token, const ResumeHash& hash) {
  owners_.erase(name);
  const auto grace = std::chrono::duration_cast<std::chrono::milliseconds>(hub_.options.resume_grace).count();
  if (grace <= 0 || hub_.draining) return release(name, token);
  if (!redis.send(
          script(kReserve, claim_keys(name, token), {node_, std::to_string(grace), "0", member(name), hex(hash)}))) {
    unreleased_[name] = token;
  }
}

void Cluster::start_renewals() {
  renew_timer_.expires_after(kRenewEvery);
  renew_timer_.async_wait([this](boost::system::error_code ec) {
    if (ec) return;
    renew_all();
    start_renewals();
  });
}

void Cluster::release_doubtful() {
  const auto now = Clock::now();
  for (auto it = doubtful_.begin(); it != doubtful_.end();) {
    const auto& [name, claim] = *it;
    if (!hub_.find(name) && !claiming_.contains(name))
      redis.send(script(kRelease, claim_keys(name, claim.first), {node_, "0", "0", member(name)}));
    it = claim.second <= now ? doubtful_.erase(it) : std::next(it);
  }
}

void Cluster::renew_all() {
  if (!redis.connected()) return;
  release_doubtful();
  for (const auto& [name, t] : hub_.tunnels()) {
    spawn_task(hub_.io, renew(name, t->token, t->id, hex(t->resume_hash)), "claim renewal");
  }
}

asio::awaitable<void> Cluster::renew(std::string name, std::string token, wire::Uuid id, std::string hash) {
  std::vector<std::string> argv{node_, std::to_string(kClaimLife.count()), "0", member(name), std::move(hash)};
  auto args = script(kRenew, claim_keys(name, token), std::move(argv));
  auto reply = co_await redis.command(std::move(args));
  if (!reply || reply->type != Reply::Type::integer || reply->integer != 0) co_return;
  // Another node holds the name (possible only after this node lost Redis for longer than a claim
  // lives): this tunnel can no longer be reached, so it ends and its client may register again.
  Tunnel* t = hub_.find(name);
  if (!t || t->id != id) co_return;
  ++counters.claims_lost;
  hub_.error("tunnel " + name + " " + wire::to_string(id) + " ended: another node holds its name");
  t->end("another node holds its name (a resumed connection, or a lost claim)", false);
}

asio::awaitable<Result<std::string>> Cluster::lookup(const std::string& sub) {
  const auto now = Clock::now();
  if (auto it = owners_.find(sub); it != owners_.end()) {
    if (it->second.until > now) {
      // A name in use is looked up again in the background during the second half of its life, so that
      // steady traffic never waits for Redis.
      if (!it->second.refreshing && it->second.until - now < kOwnerLife / 2 && redis.connected()) {
        it->second.refreshing = true;
        ++counters.refreshes;
        spawn_task(hub_.io, refresh(sub), "owner refresh");
      }
      co_return it->second.node;
    }
    owners_.erase(it);
  }
  ++counters.lookups;
  co_return co_await refresh(sub);
}

asio::awaitable<Result<std::string>> Cluster::refresh(std::string sub) {
  std::vector<std::string> args{"GET", "tulvex:sub:" + sub};
  auto reply = co_await redis.command(std::move(args));
  if (!reply || (reply->type != Reply::Type::string && reply->type != Reply::Type::nil)) {
    owners_.erase(sub);
    co_return fail("The tunnel registry is unreachable");
  }
  // A known owner is kept for 2 s, a name nobody holds for 1 s: a new tunnel elsewhere is reachable within
  // a second, and a failed forward forgets the owner at once.
  std::string owner = reply->type == Reply::Type::string ? reply->text : std::string();
  const auto now = Clock::now();
  if (owners_.size() >= 100000) {
    std::erase_if(owners_, [&](const auto& e) { return e.second.until <= now; });
    if (owners_.size() >= 100000) owners_.clear();
  }
  owners_[sub] = Owner{owner, now + (owner.empty() ? kOwnerLife / 2 : kOwnerLife), false};
  co_return owner;
}

bool Cluster::secret_matches(std::string_view presented) const {
  // Digests have one length whatever was presented, so the comparison takes the same time throughout.
  const auto digest = sha256(presented);
  return CRYPTO_memcmp(digest.data(), secret_digest_.data(), digest.size()) == 0;
}

void Cluster::finish(std::function<void()> done) {
  renew_timer_.cancel();
  idle_.clear();
  spawn_task(hub_.io, flush_then(std::move(done)), "registry flush");
}

asio::awaitable<void> Cluster::flush_then(std::function<void()> done) {
  const auto until = Clock::now() + kFinishWait;
  while (redis.connected() && redis.waiting() > 0 && Clock::now() < until) {
    finish_timer_.expires_after(std::chrono::milliseconds(10));
    co_await finish_timer_.async_wait(use_tuple);
  }
  redis.stop();
  done();
}

}  // namespace tulvex::server::cluster
