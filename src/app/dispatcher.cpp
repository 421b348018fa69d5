// Argument extraction with the bridge's error texts, and one task per call.
#include "app/dispatcher.hpp"

#include "app/commands.hpp"
#include "app/inspector.hpp"
#include "app/reconnect.hpp"
#include "app/tunnels.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <charconv>
#include <exception>
#include <limits>
#include <optional>
#include <utility>

namespace tulvex::app {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

/// Reads a command's declared arguments in the order they are asked for; the first one that fails
/// decides the call's rejection and later reads are skipped.
class Args {
 public:
  Args(std::string_view command, const json::value& args) : command_(command), args_(args.if_object()) {}

  std::string string(std::string_view key) {
    const json::value* v = find(key);
    if (!v) return {};
    if (const json::string* s = v->if_string()) return std::string(*s);
    invalid(key, "expected a string, found " + std::string(kind_of(*v)) + " `" + compact_json(*v) + "`");
    return {};
  }

  std::uint16_t port(std::string_view key) {
    const json::value* v = find(key);
    if (!v) return 0;
    if (const auto* i = v->if_int64(); i && *i >= 0 && *i <= 65535) return static_cast<std::uint16_t>(*i);
    if (const auto* u = v->if_uint64(); u && *u <= 65535) return static_cast<std::uint16_t>(*u);
    const bool integer = v->is_int64() || v->is_uint64();
    invalid(key, (integer ? std::string("integer out of range: expected 0 to 65535")
                          : "expected an integer from 0 to 65535, found " + std::string(kind_of(*v))) +
                     " `" + compact_json(*v) + "`");
    return 0;
  }

  /// A sequence number: an integer from 0 to 2^64 - 1.
  std::uint64_t sequence(std::string_view key) {
    const json::value* v = find(key);
    return v ? sequence_of(key, *v, "") : 0;
  }

  /// A sequence number or null; a missing key reads as null.
  std::optional<std::uint64_t> sequence_or_null(std::string_view key) {
    if (failure_) return std::nullopt;
    const json::value* v = args_ ? args_->if_contains(key) : nullptr;
    if (!v || v->is_null()) return std::nullopt;
    return sequence_of(key, *v, " or null");
  }

  /// One of `choices` (a missing key reads as the first).
  std::string choice(std::string_view key, std::initializer_list<std::string_view> choices) {
    if (failure_) return std::string(*choices.begin());
    const json::value* v = args_ ? args_->if_contains(key) : nullptr;
    if (!v) return std::string(*choices.begin());
    const json::string* s = v->if_string();
    if (s && std::find(choices.begin(), choices.end(), std::string_view(*s)) != choices.end()) return std::string(*s);
    std::string expected;
    for (auto c : choices) expected += (expected.empty() ? "\"" : " or \"") + std::string(c) + "\"";
    invalid(key, "expected " + expected + ", found " + std::string(kind_of(*v)) + " `" + compact_json(*v) + "`");
    return std::string(*choices.begin());
  }

  /// An optional truth value: a missing key reads as none.
  std::optional<bool> optional_bool(std::string_view key) {
    if (failure_) return std::nullopt;
    const json::value* v = args_ ? args_->if_contains(key) : nullptr;
    if (!v) return std::nullopt;
    if (const bool* b = v->if_bool()) return *b;
    invalid(key, "expected a boolean, found " + std::string(kind_of(*v)) + " `" + compact_json(*v) + "`");
    return std::nullopt;
  }

  /// An edited request to send in place of a captured one: {"method", "path", "headers" (an array of
  /// [name, value] texts), "body" (base64)}; a missing key or null reads as none.
  std::optional<wire::HttpRequestData> optional_request(std::string_view key) {
    if (failure_) return std::nullopt;
    const json::value* v = args_ ? args_->if_contains(key) : nullptr;
    if (!v || v->is_null()) return std::nullopt;
    const json::object* o = v->if_object();
    if (!o) {
      invalid(key, "expected an object or null, found " + std::string(kind_of(*v)) + " `" + compact_json(*v) + "`");
      return std::nullopt;
    }
    wire::HttpRequestData request;
    const auto text = [&](std::string_view field, std::string& to) {
      const json::value* f = o->if_contains(field);
      const json::string* s = f ? f->if_string() : nullptr;
      if (!s) return invalid(key, "`" + std::string(field) + "` must be a string");
      to.assign(s->data(), s->size());
    };
    text("method", request.method);
    text("path", request.path);
    std::string body;
    text("body", body);
    if (failure_) return std::nullopt;
    auto bytes = unbase64(body);
    if (!bytes) {
      invalid(key, "`body` must be base64");
      return std::nullopt;
    }
    request.body = std::move(*bytes);
    const json::value* headers = o->if_contains("headers");
    const json::array* pairs = headers ? headers->if_array() : nullptr;
    if (!pairs) {
      invalid(key, "`headers` must be an array of [name, value] texts");
      return std::nullopt;
    }
    for (const auto& pair : *pairs) {
      const json::array* p = pair.if_array();
      if (!p || p->size() != 2 || !(*p)[0].is_string() || !(*p)[1].is_string()) {
        invalid(key, "`headers` must be an array of [name, value] texts");
        return std::nullopt;
      }
      request.headers.emplace_back(std::string((*p)[0].get_string()), std::string((*p)[1].get_string()));
    }
    return request;
  }

  /// Fails on a key outside `known`: a setting under a misspelt name would otherwise change nothing
  /// and still be answered as saved.
  void only(std::initializer_list<std::string_view> known) {
    if (failure_ || !args_) return;
    for (const auto& [key, value] : *args_) {
      if (std::find(known.begin(), known.end(), std::string_view(key)) == known.end())
        invalid(key, "command " + std::string(command_) + " takes no key " + std::string(key));
    }
  }

  /// The rejection text, once a read has failed.
  const std::optional<std::string>& failure() const { return failure_; }

 private:
  const json::value* find(std::string_view key) {
    if (failure_) return nullptr;
    const json::value* v = args_ ? args_->if_contains(key) : nullptr;
    if (!v) invalid(key, "command " + std::string(command_) + " missing required key " + std::string(key));
    return v;
  }
  std::uint64_t sequence_of(std::string_view key, const json::value& v, std::string_view alternative) {
    if (const auto* u = v.if_uint64()) return *u;
    if (const auto* i = v.if_int64(); i && *i >= 0) return static_cast<std::uint64_t>(*i);
    const std::string range = "0 to " + std::to_string(std::numeric_limits<std::uint64_t>::max());
    invalid(key, (v.is_int64() ? "integer out of range: expected " + range
                               : "expected an integer from " + range + std::string(alternative) + ", found " +
                                     std::string(kind_of(v))) +
                     " `" + compact_json(v) + "`");
    return 0;
  }
  void invalid(std::string_view key, const std::string& reason) {
    if (failure_) return;  // the first failure decides
    failure_ = "invalid args `" + std::string(key) + "` for command `" + std::string(command_) + "`: " + reason;
  }

  std::string_view command_;
  const json::object* args_;
  std::optional<std::string> failure_;
};

/// Runs `body` as its own task; an exception escaping it becomes the call's rejection.
template <class Body>
void start(const Backend& backend, const Responder& responder, Body body) {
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

/// Reads the arguments (in the listed order) and starts the command's task. An argument failure
/// rejects the call before anything runs.
using Command = void (*)(const Backend&, Args&, const Responder&);

void run_get_tunnels(const Backend& b, Args&, const Responder& r) {
  start(b, r, [state = b.state, r]() -> asio::awaitable<void> { r.resolve(to_json(co_await get_tunnels(state))); });
}

void run_get_tunnel_stats(const Backend& b, Args& a, const Responder& r) {
  std::string id = a.string("tunnelId");
  if (a.failure()) return r.reject(*a.failure());
  start(b, r, [state = b.state, r, id = std::move(id)]() -> asio::awaitable<void> {
    auto info = co_await get_tunnel_stats(state, id);
    info ? r.resolve(to_json(*info)) : r.reject(info.error().text);
  });
}

void run_close_tunnel(const Backend& b, Args& a, const Responder& r) {
  std::string id = a.string("tunnelId");
  if (a.failure()) return r.reject(*a.failure());
  start(b, r, [state = b.state, addresses = b.addresses, r, id = std::move(id)]() -> asio::awaitable<void> {
    const bool closed = co_await close_tunnel(state, id);
    if (closed) addresses->remove(id);
    r.resolve(closed ? "true" : "false");
  });
}

void run_get_server_config(const Backend& b, Args&, const Responder& r) {
  start(b, r, [state = b.state, r]() -> asio::awaitable<void> {
    auto config = co_await get_server_config(state);
    r.resolve(config ? to_json(*config) : "null");
  });
}

void run_save_server_config(const Backend& b, Args& a, const Responder& r) {
  std::string url = a.string("url");
  std::string token = a.string("authToken");
  if (a.failure()) return r.reject(*a.failure());
  start(b, r, [b, r, url = std::move(url), token = std::move(token)]() -> asio::awaitable<void> {
    const std::uint64_t version = co_await save_server_config(b.state, url, token);
    auto kept = b.keeper->config_changed(version, ServerConfig{url, token});
    kept ? r.resolve("null") : r.reject(kept.error().text);
  });
}

void run_get_settings(const Backend& b, Args&, const Responder& r) {
  start(b, r, [keeper = b.keeper, r]() -> asio::awaitable<void> {
    r.resolve(to_json(keeper->settings()));
    co_return;
  });
}

void run_save_settings(const Backend& b, Args& a, const Responder& r) {
  std::optional<bool> auto_reconnect = a.optional_bool("autoReconnect");
  std::optional<bool> remember = a.optional_bool("remember");
  a.only({"autoReconnect", "remember"});
  if (a.failure()) return r.reject(*a.failure());
  start(b, r, [b, r, auto_reconnect, remember]() -> asio::awaitable<void> {
    std::optional<ServerConfig> config;
    std::uint64_t version = 0;
    {
      auto s = co_await b.state->lock();
      config = s->server_config;
      version = s->config_version;
    }
    // The file and the secret store are written after the lock is released.
    auto changed = b.keeper->change(remember, auto_reconnect, version, config);
    changed ? r.resolve(to_json(*changed)) : r.reject(changed.error().text);
  });
}

void run_create_tunnel(const Backend& b, Args& a, const Responder& r) {
  // Braced initialisation evaluates left to right: the arguments are read in their listed order.
  CreateTunnelArgs args{a.string("protocol"), a.port("localPort"), a.string("subdomain"), a.string("serverUrl"),
                        a.string("authToken")};
  args.public_host = a.choice("hostHeader", {"localhost", "public"}) == "public";
  args.rewrite_location = a.optional_bool("rewriteLocation").value_or(false);
  if (a.failure()) return r.reject(*a.failure());
  start(b, r, [b, r, args = std::move(args)]() -> asio::awaitable<void> {
    auto info = co_await create_tunnel(b, args);
    info ? r.resolve(to_json(*info)) : r.reject(info.error().text);
  });
}

void run_get_tunnel_requests(const Backend& b, Args& a, const Responder& r) {
  std::string id = a.string("tunnelId");
  std::optional<std::uint64_t> after = a.sequence_or_null("after");
  if (a.failure()) return r.reject(*a.failure());
  start(b, r, [state = b.state, r, id = std::move(id), after]() -> asio::awaitable<void> {
    auto list = co_await get_tunnel_requests(state, id, after);
    list ? r.resolve(summaries_json(*list)) : r.reject(list.error().text);
  });
}

void run_get_tunnel_request(const Backend& b, Args& a, const Responder& r) {
  std::string id = a.string("tunnelId");
  std::uint64_t seq = a.sequence("seq");
  if (a.failure()) return r.reject(*a.failure());
  start(b, r, [state = b.state, r, id = std::move(id), seq]() -> asio::awaitable<void> {
    auto exchange = co_await get_tunnel_request(state, id, seq);
    exchange ? r.resolve(detail_json(**exchange)) : r.reject(exchange.error().text);
  });
}

void run_replay_request(const Backend& b, Args& a, const Responder& r) {
  std::string id = a.string("tunnelId");
  std::uint64_t seq = a.sequence("seq");
  std::optional<wire::HttpRequestData> edited = a.optional_request("edited");
  if (a.failure()) return r.reject(*a.failure());
  start(b, r, [b, r, id = std::move(id), seq, edited = std::move(edited)]() mutable -> asio::awaitable<void> {
    auto exchange = co_await replay_request(b, id, seq, std::move(edited));
    exchange ? r.resolve(detail_json(**exchange)) : r.reject(exchange.error().text);
  });
}

void run_clear_tunnel_requests(const Backend& b, Args& a, const Responder& r) {
  std::string id = a.string("tunnelId");
  if (a.failure()) return r.reject(*a.failure());
  start(b, r, [state = b.state, r, id = std::move(id)]() -> asio::awaitable<void> {
    auto cleared = co_await clear_tunnel_requests(state, id);
    cleared ? r.resolve("null") : r.reject(cleared.error().text);
  });
}

void run_reconnect_tunnel(const Backend& b, Args& a, const Responder& r) {
  std::string id = a.string("tunnelId");
  if (a.failure()) return r.reject(*a.failure());
  start(b, r, [b, r, id = std::move(id)]() -> asio::awaitable<void> {
    auto info = co_await reconnect_tunnel(b, id);
    info ? r.resolve(to_json(*info)) : r.reject(info.error().text);
  });
}

void run_stop_reconnecting(const Backend& b, Args& a, const Responder& r) {
  std::string id = a.string("tunnelId");
  if (a.failure()) return r.reject(*a.failure());
  start(b, r, [b, r, id = std::move(id)]() -> asio::awaitable<void> {
    r.resolve(co_await stop_reconnecting(b, id) ? "true" : "false");
  });
}

constexpr std::pair<std::string_view, Command> commands[] = {
    {"get_tunnels", run_get_tunnels},
    {"get_tunnel_stats", run_get_tunnel_stats},
    {"close_tunnel", run_close_tunnel},
    {"get_server_config", run_get_server_config},
    {"save_server_config", run_save_server_config},
    {"get_settings", run_get_settings},
    {"save_settings", run_save_settings},
    {"create_tunnel", run_create_tunnel},
    {"get_tunnel_requests", run_get_tunnel_requests},
    {"get_tunnel_request", run_get_tunnel_request},
    {"replay_request", run_replay_request},
    {"clear_tunnel_requests", run_clear_tunnel_requests},
    {"reconnect_tunnel", run_reconnect_tunnel},
    {"stop_reconnecting", run_stop_reconnecting},
};

}  // namespace

void call(const Backend& backend, std::string_view name, CallArgs given, Responder responder) {
  json::value args = json::object{};
  if (auto* parsed = std::get_if<json::value>(&given)) {
    args = std::move(*parsed);
  } else if (const std::string_view text = std::get<std::string_view>(given); !text.empty()) {
    boost::system::error_code ec;
    args = json::parse(text, ec);
    if (ec) return responder.reject("invalid args for command `" + std::string(name) + "`: " + ec.message());
  }
  for (const auto& [command, run] : commands) {
    if (command != name) continue;
    Args reader(name, args);
    return run(backend, reader, responder);
  }
  responder.reject("Command " + std::string(name) + " not found");
}

}  // namespace tulvex::app
