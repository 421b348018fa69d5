// The tunnel server as a whole: TLS context, tokens, listeners, signals, then the one event loop.
#include "server/program/server.hpp"

#include "common/spawn_task.hpp"
#include "common/use_tuple.hpp"

#include "server/cluster/cluster.hpp"
#include "server/hub/hub.hpp"
#include "server/sessions/sessions.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <malloc.h>
#include <sys/resource.h>

#include <csignal>
#include <list>
#include <memory>
#include <optional>
#include <utility>

namespace tulvex::server {

namespace {

using asio::awaitable;

enum class Kind { tunnel, public_http, public_https, metrics, peer };

struct Listener {
  Listener(asio::io_context& io, Kind kind) : acceptor(io), kind(kind) {}
  tcp::acceptor acceptor;
  Kind kind;
};

/// Descriptors kept out of the connections' budget: the public and tunnel listeners, the log, Redis, the
/// cluster's connections to other nodes, metrics scrapes. Tcp tunnels' listeners are in the budget.
constexpr std::size_t kKeptDescriptors = 64;

/// The descriptors that open connections share: the soft limit (raised to the hard one at start) less
/// those kept for the rest.
std::size_t descriptor_budget() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return std::size_t{1} << 20;
  const auto n = static_cast<std::size_t>(r.rlim_cur);
  return n > 2 * kKeptDescriptors ? n - kKeptDescriptors : n / 2;
}

/// The hub's kind of connection for the descriptor budget; none for metrics scrapes, which come one at a
/// time from the kept descriptors.
std::optional<Hub::Kind> budget_kind(Kind kind) {
  switch (kind) {
    case Kind::tunnel: return Hub::Kind::tunnel;
    case Kind::metrics: return std::nullopt;
    default: return Hub::Kind::public_http;
  }
}

awaitable<void> accept_loop(Hub& hub, Listener& l, asio::ssl::context* tls) {
  const auto kind = budget_kind(l.kind);
  asio::steady_timer backoff(hub.io);
  for (;;) {
    auto [ec, socket] = co_await l.acceptor.async_accept(use_tuple);
    if (!l.acceptor.is_open() || hub.draining) co_return;
    if (ec) {
      // Out of descriptors or memory: wait a little rather than spin.
      backoff.expires_after(std::chrono::milliseconds(50));
      co_await backoff.async_wait(use_tuple);
      continue;
    }
    if (kind && !hub.admit(*kind)) {
      ++hub.counters.connections_refused;
      continue;  // closed as `socket` goes
    }
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    switch (l.kind) {
      case Kind::tunnel: start_tunnel_session(hub, std::move(socket), tls); break;
      case Kind::public_http: start_public_session(hub, std::move(socket), nullptr); break;
      case Kind::public_https: start_public_session(hub, std::move(socket), tls); break;
      case Kind::metrics: start_metrics_session(hub, std::move(socket)); break;
      case Kind::peer: start_peer_session(hub, std::move(socket)); break;
    }
  }
}

Result<void> open(Listener& l, const Endpoint& e) {
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(e.host, ec);
  if (ec) return fail(ec, "cannot listen on " + e.host + ": not an IP address");
  const tcp::endpoint ep(address, e.port);
  l.acceptor.open(ep.protocol(), ec);
  if (!ec) l.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) l.acceptor.bind(ep, ec);
  if (!ec) l.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(ec, "cannot listen on " + e.host + ":" + std::to_string(e.port) + ": " + ec.message());
  return {};
}

/// As many open files as the hard limit allows: each connection is one.
void raise_file_limit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
    r.rlim_cur = r.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &r);
  }
}

/// Runs the loop until it stops. An exception that escapes a handler (memory refused inside a library's
/// operation, say) ends the operation it came from, never the process with every tunnel: it is logged and
/// the loop goes on.
void run_guarded(Hub& hub) {
  for (;;) {
    try {
      hub.io.run();
      return;
    } catch (const std::exception& x) {
      try {
        hub.error(std::string("an operation failed and was dropped: ") + x.what());
      } catch (...) {  // not even room for the line
      }
    }
  }
}

std::string address_text(const tcp::acceptor& a) {
  boost::system::error_code ec;
  const auto ep = a.local_endpoint(ec);
  if (ec) return "?";
  const auto addr = ep.address();
  return (addr.is_v6() ? "[" + addr.to_string() + "]" : addr.to_string()) + ":" + std::to_string(ep.port());
}

/// The TLS context of the tunnel and HTTPS listeners, or null without --tls-cert; fails with the line
/// to print.
Result<std::unique_ptr<asio::ssl::context>> make_tls(const Options& options) {
  if (options.tls_cert.empty()) return std::unique_ptr<asio::ssl::context>();
  auto tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
  tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                   asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1 |
                   asio::ssl::context::single_dh_use);
  boost::system::error_code ec;
  tls->use_certificate_chain_file(options.tls_cert, ec);
  if (ec) return fail(ec, "cannot use the certificate " + options.tls_cert + ": " + ec.message());
  tls->use_private_key_file(options.tls_key, asio::ssl::context::pem, ec);
  if (ec) return fail(ec, "cannot use the key " + options.tls_key + ": " + ec.message());
  return tls;
}

/// The internal listener of a cluster node: on the node address when it is an IP address, else on every
/// interface.
Endpoint internal_endpoint(const std::string& node_address) {
  const auto colon = node_address.rfind(':');
  Endpoint internal{node_address.substr(0, colon),
                    static_cast<std::uint16_t>(std::stoul(node_address.substr(colon + 1)))};
  if (auto& h = internal.host; h.size() > 2 && h.front() == '[') h = h.substr(1, h.size() - 2);
  boost::system::error_code ec;
  asio::ip::make_address(internal.host, ec);
  if (ec) internal.host = "0.0.0.0";
  return internal;
}

/// Joins the cluster named by the options: the hub's names are then shared through it.
Result<std::unique_ptr<cluster::Cluster>> join_cluster(Hub& hub) {
  const Options& o = hub.options;
  auto secret = cluster::read_secret_file(o.cluster_secret_file);
  if (!secret) return secret.error();
  auto shared =
      std::make_unique<cluster::Cluster>(hub, *parse_redis_url(o.cluster), o.node_address, std::move(*secret));
  hub.cluster = shared.get();
  hub.released = [&registry = *shared](const Tunnel& t, bool kept) {
    if (kept)
      registry.reserve(t.subdomain, t.token, t.resume_hash);
    else
      registry.release(t.subdomain, t.token);
  };
  return shared;
}

/// Opens every listener that the options ask for and starts accepting; false (the line printed) when one
/// cannot be opened.
bool open_listeners(Hub& hub, std::list<Listener>& listeners, asio::ssl::context* tls, bool internal) {
  const Options& o = hub.options;
  auto listen = [&](Kind kind, const Endpoint& e, asio::ssl::context* ctx, std::string_view what) -> bool {
    auto& l = listeners.emplace_back(hub.io, kind);
    if (auto r = open(l, e); !r) {
      std::fprintf(stderr, "tulvex-server: %s\n", r.error().text.c_str());
      return false;
    }
    hub.event("listening " + std::string(what) + " " + address_text(l.acceptor));
    boost::system::error_code ignored;
    if (kind == Kind::public_http) hub.public_ports.http = l.acceptor.local_endpoint(ignored).port();
    if (kind == Kind::public_https) hub.public_ports.https = l.acceptor.local_endpoint(ignored).port();
    spawn_task(hub.io, accept_loop(hub, l, ctx), "accept");
    return true;
  };
  return listen(Kind::tunnel, o.tunnel_listen, tls, tls ? "tunnels wss" : "tunnels ws") &&
         listen(Kind::public_http, o.http_listen, nullptr, "public http") &&
         (!o.https_listen || listen(Kind::public_https, *o.https_listen, tls, "public https")) &&
         (!o.metrics_listen || listen(Kind::metrics, *o.metrics_listen, nullptr, "metrics http")) &&
         (!internal || listen(Kind::peer, internal_endpoint(o.node_address), nullptr, "cluster http"));
}

/// SIGHUP re-reads the tokens file; SIGTERM or SIGINT drains the server, and a second one stops it at once.
class SignalHandler {
 public:
  SignalHandler(Hub& hub, std::list<Listener>& listeners, cluster::Cluster* shared)
      : hub_(hub), listeners_(listeners), shared_(shared), signals_(hub.io, SIGTERM, SIGINT, SIGHUP) {}

  void wait() {
    signals_.async_wait([this](boost::system::error_code ec, int signo) {
      if (ec) return;
      if (signo == SIGHUP) {
        reread_tokens();
      } else if (hub_.draining) {
        hub_.io.stop();
        return;
      } else {
        shut_down();
      }
      wait();
    });
  }

 private:
  void reread_tokens() {
    const Options& o = hub_.options;
    if (o.tokens_file.empty()) return;
    if (auto tokens = read_tokens_file(o.tokens_file)) {
      hub_.tokens = std::move(*tokens);
      hub_.event("tokens re-read: " + std::to_string(hub_.tokens->size()) + " tokens");
    } else {
      hub_.error("tokens not re-read, the old ones stay: " + tokens.error().text);
    }
  }

  void shut_down() {
    hub_.event("shutting down");
    for (auto& l : listeners_) {
      boost::system::error_code ignored;
      l.acceptor.close(ignored);
    }
    hub_.drain([this] {
      auto stop = [this] {
        hub_.event("stopped");
        hub_.flush();
        signals_.cancel();
        hub_.io.stop();
      };
      // The names of the tunnels that just ended are given back before the loop stops.
      if (shared_)
        shared_->finish(stop);
      else
        stop();
    });
  }

  Hub& hub_;
  std::list<Listener>& listeners_;
  cluster::Cluster* shared_;
  asio::signal_set signals_;
};

}  // namespace

int run(Options options) {
  std::signal(SIGPIPE, SIG_IGN);
  // Buffers of a megabyte and more (messages, bodies) come from and go back to the system directly. The
  // allocator would otherwise raise this bound after the first large free and keep later ones in its
  // heap, where bodies held by slow public clients pin the freed space around them.
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
  raise_file_limit();

  // The TLS context outlives the hub's loop, whose streams refer to it.
  auto tls = make_tls(options);
  if (!tls) {
    std::fprintf(stderr, "tulvex-server: %s\n", tls.error().text.c_str());
    return 2;
  }
  Hub hub(std::move(options));
  hub.descriptor_budget = descriptor_budget();
  const Options& o = hub.options;
  // Tasks that fail are told in the server's log while the hub lives.
  struct TaskLog {
    std::function<void(std::string_view)> before = std::exchange(task_failure_log(), nullptr);
    ~TaskLog() { task_failure_log() = std::move(before); }
  } task_log;
  task_failure_log() = [&hub](std::string_view line) { hub.error(line); };
  if (!o.tokens_file.empty()) {
    auto tokens = read_tokens_file(o.tokens_file);
    if (!tokens) {
      std::fprintf(stderr, "tulvex-server: %s\n", tokens.error().text.c_str());
      return 2;
    }
    hub.tokens = std::move(*tokens);
  }
  // Declared after the hub, so it goes before the hub's loop does.
  std::unique_ptr<cluster::Cluster> shared;
  if (!o.cluster.empty()) {
    auto joined = join_cluster(hub);
    if (!joined) {
      std::fprintf(stderr, "tulvex-server: %s\n", joined.error().text.c_str());
      return 2;
    }
    shared = std::move(*joined);
  }
  std::list<Listener> listeners;
  if (!open_listeners(hub, listeners, tls->get(), shared != nullptr)) return 1;
  hub.event("serving *." + o.domain +
            (hub.tokens ? " with " + std::to_string(hub.tokens->size()) + " tokens"
                        : std::string(" openly (no tokens file)")));
  if (shared) {
    hub.event("cluster node " + o.node_address + " sharing names through " + o.cluster);
    shared->start();
  }
  hub.flush();
  hub.start_sweep();
  SignalHandler signals(hub, listeners, shared.get());
  signals.wait();
  run_guarded(hub);
  hub.flush();
  hub.cluster = nullptr;  // goes before the hub, whose loop still holds sessions
  return 0;
}

}  // namespace tulvex::server
