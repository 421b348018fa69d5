// Argument extraction with the bridge's error texts, and one task per call.
#include "app/dispatcher.hpp"

#include "app/args.hpp"
#include "app/commands.hpp"
#include "app/exchange_json.hpp"
#include "app/inspector.hpp"
#include "app/reconnect.hpp"
#include "app/tunnels.hpp"
#include "common/shown_text.hpp"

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

/// Runs `body` as its own task; an exception escaping it becomes the call's rejection.
template <class Body>
void start(const Backend& backend, const Responder& responder, Body body) {
  // The callable is moved into the task and lives until it ends, so its captures stay valid across
  // every suspension. The completion handler keeps its own copy of the responder, because the one
  // in `body` may have been moved from by then.
  asio::co_spawn(backend.executor, std::move(body), [responder](std::exception_ptr e) {
    if (!e) return;
    try {
      // Rethrown only to reach the text: a standard exception adds its `what()`, anything else
      // gives the bare message.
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
  // Captures are copies, here and in the commands below: the task can outlive the call, and with
  // it the references to the backend, the arguments and the responder.
  start(b, r, [state = b.state, r]() -> asio::awaitable<void> { r.resolve(to_json(co_await get_tunnels(state))); });
}

// The pattern of most commands: read every argument, check `failure()` once, then start the task.
// The check must come before the start, since a failed read returns an empty or zero value that
// would otherwise be used as if it had been given.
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
    // The public address goes only when a record was really removed; closing an unknown id leaves
    // the addresses alone and answers false.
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
    // The state changes first and yields the version, then the keeper gets the same settings under
    // that version, with the lock already released. If the keeper fails, the call is rejected
    // although the running app already uses the new settings.
    const std::uint64_t version = co_await save_server_config(b.state, url, token);
    auto kept = b.keeper->config_changed(version, ServerConfig{url, token});
    kept ? r.resolve("null") : r.reject(kept.error().text);
  });
}

void run_get_settings(const Backend& b, Args&, const Responder& r) {
  start(b, r, [keeper = b.keeper, r]() -> asio::awaitable<void> {
    r.resolve(to_json(keeper->settings()));
    // Nothing is awaited here; this statement is what makes the lambda a coroutine.
    co_return;
  });
}

void run_save_settings(const Backend& b, Args& a, const Responder& r) {
  std::optional<bool> auto_reconnect = a.optional_bool("autoReconnect");
  std::optional<bool> remember = a.optional_bool("remember");
  // Runs after the typed reads, so a value of the wrong type is reported before an unknown key. A
  // setting that is left out stays none and reaches the keeper as such, distinct from false.
  a.only({"autoReconnect", "remember"});
  if (a.failure()) return r.reject(*a.failure());
  start(b, r, [b, r, auto_reconnect, remember]() -> asio::awaitable<void> {
    std::optional<ServerConfig> config;
    std::uint64_t version = 0;
    {
      auto s = co_await b.state->lock();
      // Settings and version are copied under one lock, so the pair belongs together even if
      // another save follows at once.
      config = s->server_config;
      version = s->config_version;
    }
    // The file and the secret store are written after the lock is released.
    auto changed = b.keeper->change(remember, auto_reconnect, version, config);
    changed ? r.resolve(to_json(*changed)) : r.reject(changed.error().text);
  });
}

/// The longest name the window may give a create (a few of them are remembered for a cancel).
constexpr std::size_t kCreateIdMax = 128;
// Gives the rejection text, worded like those of `Args`, or none when the id fits: a length of 128
// passes, 129 is refused.
std::optional<std::string> create_id_refused(std::string_view command, const std::string& id) {
  if (id.size() <= kCreateIdMax) return std::nullopt;
  return "invalid args `createId` for command `" + std::string(command) + "`: longer than " +
         std::to_string(kCreateIdMax) + " characters";
}

void run_create_tunnel(const Backend& b, Args& a, const Responder& r) {
  // Braced initialisation evaluates left to right: the arguments are read in their listed order.
  CreateTunnelArgs args{a.string("protocol"),  a.port("localPort"),   a.string("subdomain"),
                        a.string("serverUrl"), a.string("authToken"), a.optional_string("createId")};
  // Left out, `hostHeader` reads as its first choice, "localhost", so `public_host` is false.
  // These two reads follow the braced list, so a failure there wins over one here.
  args.public_host = a.choice("hostHeader", {"localhost", "public"}) == "public";
  args.rewrite_location = a.optional_bool("rewriteLocation").value_or(false);
  if (a.failure()) return r.reject(*a.failure());
  // Comes after the failure check, so the id is known to have been read. A missing or null
  // `createId` is empty and passes.
  if (auto refused = create_id_refused("create_tunnel", args.create_id)) return r.reject(*refused);
  start(b, r, [b, r, args = std::move(args)]() -> asio::awaitable<void> {
    auto info = co_await create_tunnel(b, args);
    info ? r.resolve(to_json(*info)) : r.reject(info.error().text);
  });
}

void run_get_tunnel_requests(const Backend& b, Args& a, const Responder& r) {
  std::string id = a.string("tunnelId");
  // None, from a missing key or null, is not the same as 0, which is passed on as a sequence
  // number.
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
    // The first star opens the result, the second follows the pointer it holds. The result lives
    // in this coroutine's frame, so the exchange stays reachable while its JSON is built.
    exchange ? r.resolve(detail_json(**exchange)) : r.reject(exchange.error().text);
  });
}

void run_get_tunnel_messages(const Backend& b, Args& a, const Responder& r) {
  std::string id = a.string("tunnelId");
  std::uint64_t seq = a.sequence("seq");
  std::optional<std::uint64_t> after = a.sequence_or_null("after");
  if (a.failure()) return r.reject(*a.failure());
  start(b, r, [state = b.state, r, id = std::move(id), seq, after]() -> asio::awaitable<void> {
    auto list = co_await get_tunnel_messages(state, id, seq, after);
    list ? r.resolve(items_json(*list)) : r.reject(list.error().text);
  });
}

void run_resend_ws_message(const Backend& b, Args& a, const Responder& r) {
  std::string id = a.string("tunnelId");
  std::uint64_t seq = a.sequence("seq");
  std::uint64_t index = a.sequence("index");
  if (a.failure()) return r.reject(*a.failure());
  start(b, r, [state = b.state, r, id = std::move(id), seq, index]() -> asio::awaitable<void> {
    auto sent = co_await resend_ws_message(state, id, seq, index);
    sent ? r.resolve("null") : r.reject(sent.error().text);
  });
}

void run_replay_request(const Backend& b, Args& a, const Responder& r) {
  std::string id = a.string("tunnelId");
  std::uint64_t seq = a.sequence("seq");
  // None when the key is missing or null. A malformed edit fails the whole call, so the captured
  // request is never replayed in its place by mistake.
  std::optional<wire::HttpRequestData> edited = a.optional_request("edited");
  if (a.failure()) return r.reject(*a.failure());
  // `mutable` lets the edited request be moved out of the capture; a const capture would make the
  // move below a copy of its whole body.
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
  // Takes a copy of the whole backend, since `reconnect_tunnel` needs more than the state; the
  // copy shares the keeper, addresses and pending creates through their pointers.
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

void run_cancel_create(const Backend& b, Args& a, const Responder& r) {
  // Required here, unlike in `create_tunnel`: without an id there is nothing to cancel.
  std::string id = a.string("createId");
  if (a.failure()) return r.reject(*a.failure());
  if (auto refused = create_id_refused("cancel_create", id)) return r.reject(*refused);
  // Done within the call itself, with no task to schedule and no state lock to wait for. The
  // answer is null whether or not a create of that name was waiting.
  b.creates->cancel(id);
  r.resolve("null");
}

void run_get_start_notice(const Backend& b, Args&, const Responder& r) {
  // The notice is plain text, so it is serialized to gain its quotes and escapes; `resolve` is
  // given JSON text throughout.
  r.resolve(b.start_notice ? json::serialize(json::string(*b.start_notice)) : "null");
}

// A command can be called only through its entry here. Names are compared as exact text, in this
// order.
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
    {"get_tunnel_messages", run_get_tunnel_messages},
    {"resend_ws_message", run_resend_ws_message},
    {"clear_tunnel_requests", run_clear_tunnel_requests},
    {"reconnect_tunnel", run_reconnect_tunnel},
    {"stop_reconnecting", run_stop_reconnecting},
    {"cancel_create", run_cancel_create},
    {"get_start_notice", run_get_start_notice},
};

}  // namespace

void call(const Backend& backend, std::string_view name, CallArgs given, Responder responder) {
  // Stays an empty object when the text is empty, so commands without required arguments still
  // run. It must outlive `reader`, which keeps a pointer into it; that suffices because each
  // command copies what it needs before it returns.
  json::value args = json::object{};
  if (auto* parsed = std::get_if<json::value>(&given)) {
    args = std::move(*parsed);
  } else if (const std::string_view text = std::get<std::string_view>(given); !text.empty()) {
    boost::system::error_code ec;
    // The error code form reports malformed text without throwing. Parsing comes before the
    // lookup, so bad text is rejected even for an unknown command. Valid JSON that is no object,
    // such as `[1]`, passes here; `Args` then finds no keys in it and a required one is reported
    // missing.
    args = json::parse(text, ec);
    if (ec) return responder.reject("invalid args for command `" + std::string(name) + "`: " + ec.message());
  }
  for (const auto& [command, run] : commands) {
    if (command != name) continue;
    Args reader(name, args);
    return run(backend, reader, responder);
  }
  // The name comes from the caller and may be of any length, so it is shown through `shown_text`.
  responder.reject("Command " + shown_text(name) + " not found");
}

}  // namespace tulvex::app
