// Argument extraction with the bridge's error texts, and one task per call.
#include "app/dispatcher.hpp"

#include "app/commands.hpp"
#include "common/expected.hpp"
#include "tunnel/create.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <charconv>
#include <exception>
#include <limits>

namespace tulvex::app {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

std::string_view kind_of(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: return "null";
    case json::kind::bool_: return "a boolean";
    case json::kind::int64:
    case json::kind::uint64: return "an integer";
    case json::kind::double_: return "a floating-point number";
    case json::kind::string: return "a string";
    case json::kind::array: return "an array";
    case json::kind::object: return "an object";
  }
  return "a value";
}

/// Reads the command's declared arguments in order; the first failure is the call's rejection.
class Args {
 public:
  Args(std::string_view command, const json::value& args) : command_(command), args_(args.if_object()) {}

  Expected<std::string> string(std::string_view key) const {
    auto v = find(key);
    if (!v) return missing(key);
    if (auto* s = v->if_string()) return std::string(*s);
    return invalid(key, "expected a string, found " + std::string(kind_of(*v)) + " `" + compact_json(*v) + "`");
  }

  Expected<std::uint16_t> port(std::string_view key) const {
    auto v = find(key);
    if (!v) return missing(key);
    if (auto* i = v->if_int64(); i && *i >= 0 && *i <= 65535) return static_cast<std::uint16_t>(*i);
    if (auto* u = v->if_uint64(); u && *u <= 65535) return static_cast<std::uint16_t>(*u);
    const bool integer = v->is_int64() || v->is_uint64();
    const std::string why = integer ? "integer out of range: expected 0 to 65535"
                                    : "expected an integer from 0 to 65535, found " + std::string(kind_of(*v));
    return invalid(key, why + " `" + compact_json(*v) + "`");
  }

 private:
  const json::value* find(std::string_view key) const { return args_ ? args_->if_contains(key) : nullptr; }
  Failure missing(std::string_view key) const {
    return invalid(key, "command " + std::string(command_) + " missing required key " + std::string(key));
  }
  Failure invalid(std::string_view key, const std::string& reason) const {
    return fail("invalid args `" + std::string(key) + "` for command `" + std::string(command_) + "`: " + reason);
  }

  std::string_view command_;
  const json::object* args_;
};

/// Runs `body` as its own task; an exception escaping it becomes the call's rejection.
template <class Body>
void start(const Backend& backend, Responder responder, Body body) {
  asio::co_spawn(backend.executor, std::move(body), [responder](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      responder.reject(std::string("Internal error: ") + ex.what());
    } catch (...) {
      responder.reject("Internal error");
    }
  });
}

}  // namespace

bool dispatch(const Backend& backend, std::string_view name, json::value args, Responder r) {
  auto state = backend.state;
  if (name == "get_tunnels") {
    start(backend, r, [state, r]() -> asio::awaitable<void> {
      r.resolve(to_json(co_await get_tunnels(state)));
    });
    return true;
  }
  if (name == "get_server_config") {
    start(backend, r, [state, r]() -> asio::awaitable<void> {
      auto config = co_await get_server_config(state);
      r.resolve(config ? to_json(*config) : "null");
    });
    return true;
  }

  const Args a(name, args);
  if (name == "get_tunnel_stats" || name == "close_tunnel") {
    auto id = a.string("tunnelId");
    if (!id) return r.reject(id.error()), true;
    if (name == "get_tunnel_stats") {
      start(backend, r, [state, r, id = std::move(*id)]() -> asio::awaitable<void> {
        auto info = co_await get_tunnel_stats(state, id);
        info ? r.resolve(to_json(*info)) : r.reject(info.error());
      });
    } else {
      start(backend, r, [state, r, id = std::move(*id)]() -> asio::awaitable<void> {
        r.resolve(co_await close_tunnel(state, id) ? "true" : "false");
      });
    }
    return true;
  }
  if (name == "save_server_config") {
    auto url = a.string("url");
    if (!url) return r.reject(url.error()), true;
    auto token = a.string("authToken");
    if (!token) return r.reject(token.error()), true;
    start(backend, r, [state, r, url = std::move(*url), token = std::move(*token)]() -> asio::awaitable<void> {
      co_await save_server_config(state, url, token);
      r.resolve("null");
    });
    return true;
  }
  if (name == "create_tunnel") {
    tunnel::CreateTunnelArgs c;
    auto protocol = a.string("protocol");
    if (!protocol) return r.reject(protocol.error()), true;
    auto port = a.port("localPort");
    if (!port) return r.reject(port.error()), true;
    auto subdomain = a.string("subdomain");
    if (!subdomain) return r.reject(subdomain.error()), true;
    auto server_url = a.string("serverUrl");
    if (!server_url) return r.reject(server_url.error()), true;
    auto token = a.string("authToken");
    if (!token) return r.reject(token.error()), true;
    c.protocol = std::move(*protocol);
    c.local_port = *port;
    c.subdomain = std::move(*subdomain);
    c.server_url = std::move(*server_url);
    c.auth_token = std::move(*token);
    start(backend, r, [state, r, c = std::move(c)]() -> asio::awaitable<void> {
      auto info = co_await tunnel::create_tunnel(state, c);
      info ? r.resolve(to_json(*info)) : r.reject(info.error());
    });
    return true;
  }
  return false;
}

void dispatch_or_reject(const Backend& backend, std::string_view name, json::value args, Responder responder) {
  if (!dispatch(backend, name, std::move(args), responder))
    responder.reject("Command " + std::string(name) + " not found");
}

std::string compact_json(const json::value& v) {
  switch (v.kind()) {
    case json::kind::double_: {
      char buf[64];
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v.get_double());
      return ec == std::errc{} ? std::string(buf, end) : json::serialize(v);
    }
    case json::kind::array: {
      std::string out = "[";
      for (const auto& e : v.get_array()) {
        if (out.size() > 1) out += ',';
        out += compact_json(e);
      }
      return out + "]";
    }
    case json::kind::object: {
      std::string out = "{";
      for (const auto& [k, e] : v.get_object()) {
        if (out.size() > 1) out += ',';
        out += json::serialize(json::string_view(k)) + ":" + compact_json(e);
      }
      return out + "}";
    }
    default:
      return json::serialize(v);
  }
}

json::value parse_args(std::string_view text, std::string& error) {
  if (text.empty()) return json::object{};
  boost::system::error_code ec;
  auto v = json::parse(text, ec);
  if (ec) error = ec.message();
  return v;
}

}  // namespace tulvex::app
