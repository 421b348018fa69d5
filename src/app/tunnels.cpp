// create_tunnel and the forwarding task.
#include "app/tunnels.hpp"

#include "app/error.hpp"
#include "app/pending_creates.hpp"
#include "app/reconnect.hpp"
#include "common/spawn_task.hpp"
#include "tunnel/connection.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdio>

namespace tulvex::app {

namespace asio = boost::asio;

Backend make_backend(Runtime& runtime, tunnel::TunnelSettings settings, std::shared_ptr<asio::ssl::context> tls) {
  return Backend{runtime.executor(), make_app_state(runtime.executor()), [&runtime] { return runtime.loop_executor(); },
                 settings, std::move(tls)};
}

namespace {

/// What the tunnel is registered again with: the same protocol and port, the name the server gave it,
/// its own server and token.
std::shared_ptr<TunnelLink> make_link(const Backend& backend, const CreateTunnelArgs& args,
                                      const tunnel::Registration& registered, const asio::any_io_executor& loop) {
  auto link = std::make_shared<TunnelLink>();
  link->type = tunnel::tunnel_type_of(args.protocol);
  link->local_port = args.local_port;
  link->subdomain = registered.subdomain.empty() ? args.subdomain : registered.subdomain;
  link->dial = tunnel::dial_url(args.server_url);
  link->auth_token = args.auth_token;
  link->settings = backend.settings;
  link->tls = backend.tls;
  link->keeper = backend.keeper;
  link->loop = loop;
  link->public_host = args.public_host;
  link->rewrite_location = args.rewrite_location;
  link->set_secret(registered.resume_secret);
  return link;
}

/// The registry's record of a tunnel just registered.
TunnelInfo record_of(const CreateTunnelArgs& args, const tunnel::Registration& registration) {
  TunnelInfo info;
  info.id = registration.tunnel_id;
  info.protocol = args.protocol;
  info.local_port = args.local_port;
  info.subdomain = args.subdomain;
  info.server_url = args.server_url;
  info.status = "active";
  info.created_at = wire::format_rfc3339(wire::utc_now());
  info.public_url = registration.public_url;
  info.public_host = args.public_host;
  info.rewrite_location = args.rewrite_location;
  return info;
}

}  // namespace

asio::awaitable<Result<TunnelInfo>> create_tunnel(const Backend& backend, CreateTunnelArgs args) {
  const tunnel::TunnelSettings settings = backend.settings;
  wire::CreateTunnel request{tunnel::tunnel_type_of(args.protocol), args.local_port, args.subdomain, args.auth_token};

  // The connection and, later, its forwarding task live on one event loop of their own.
  const asio::any_io_executor loop = backend.next_loop();
  // Arguments to a coroutine are passed as named values: g++ 12 mishandles class-type temporaries there.
  std::string dial = tunnel::dial_url(args.server_url);
  const auto cancelled = [] { return fail(errc::create_cancelled, "Cancelled"); };
  std::optional<Result<tunnel::Registration>> registered;
  if (args.create_id.empty()) {
    registered = co_await asio::co_spawn(
        loop, tunnel::register_tunnel(loop, std::move(dial), std::move(request), settings, backend.tls),
        asio::use_awaitable);
  } else {
    bool duplicate = false;
    auto pending = backend.creates->start(args.create_id, loop, duplicate);
    if (duplicate) co_return fail(errc::create_cancelled, "Another create named " + args.create_id + " is under way");
    if (!pending) {
      backend.creates->finish(args.create_id);
      co_return cancelled();
    }
    registered = co_await asio::co_spawn(
        loop, register_unless_cancelled(loop, pending, std::move(dial), std::move(request), settings, backend.tls),
        asio::use_awaitable);
    // Cancelled: a registration that succeeded all the same is dropped here, with its connection.
    if (backend.creates->finish(args.create_id) || !registered) co_return cancelled();
  }
  if (!*registered) co_return registered->error();
  auto& registration = **registered;

  TunnelInfo info = record_of(args, registration);
  auto figures = std::make_shared<TunnelFigures>();
  figures->local = std::make_shared<LocalCheck>(loop, args.local_port);
  // The answer says at once whether anything listens on the local port.
  info.local_listening = co_await figures->local->check();
  auto link = make_link(backend, args, registration, loop);
  {
    TunnelInfo untold = info;
    untold.public_url.reset();
    link->fallback_address = public_address(untold, backend.fallback_domain, backend.fallback_port);
  }
  figures->set_public_url(info.public_url);
  // A registration again may be told another address (the server moved, or restarted with other
  // options): the card and what open_public_url accepts follow it.
  link->told_address = [figures, addresses = backend.addresses, base = info, domain = backend.fallback_domain,
                        port = backend.fallback_port](const std::optional<std::string>& url) mutable {
    figures->set_public_url(url);
    base.public_url = url;
    addresses->set(base.id, public_address(base, domain, port));
  };
  std::uint64_t version = 0;
  {
    auto s = co_await backend.state->lock();
    // A server that hands out an id already in the registry replaces that entry; the task behind the
    // replaced entry is stopped, so no connection keeps relaying to the local service unseen.
    if (auto it = s->tunnel_tasks.find(info.id); it != s->tunnel_tasks.end()) it->second.abort.abort();
    AbortHandle task = spawn_task(loop, [figures, link, r = std::move(registration)]() mutable {
      return tunnel_task(figures, link, std::move(r), std::string());
    });
    s->tunnels.insert_or_assign(info.id, info);
    s->tunnel_tasks.insert_or_assign(info.id, TunnelTask{std::move(task), figures, link});
    backend.addresses->set(info.id, public_address(info, backend.fallback_domain, backend.fallback_port));
    s->server_config = ServerConfig{args.server_url, args.auth_token};
    version = ++s->config_version;
  }
  // Kept when the user asked; the tunnel stands whether or not the settings could be written.
  if (auto kept = backend.keeper->config_changed(version, ServerConfig{args.server_url, args.auth_token}); !kept)
    std::fprintf(stderr, "tulvex: %s\n", kept.error().text.c_str());
  co_return info;
}

}  // namespace tulvex::app
