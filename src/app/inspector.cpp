// Inspector commands: the state's lock is held only to find the tunnel; its log has a lock of its own.
#include "app/inspector.hpp"

#include "app/error.hpp"
#include "app/reconnect.hpp"
#include "tunnel/relay.hpp"
#include "tunnel/session.hpp"
#include "tunnel/text.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <random>

namespace tulvex::app {

namespace asio = boost::asio;

namespace {

struct Found {
  std::shared_ptr<ExchangeLog> log;  // null for a tunnel without a running task's figures
  std::uint16_t local_port = 0;
  /// Its session's settings (the Host and Location choices applied to the address it was told); none
  /// for a record made otherwise, which takes the app's.
  std::optional<tunnel::TunnelSettings> settings;
};

/// The tunnel's log (sharing ownership of its figures, so it outlives a close that happens meanwhile).
asio::awaitable<std::optional<Found>> find_tunnel(AppStateHandle state, const std::string& tunnel_id) {
  auto s = co_await state->lock();
  auto info = s->tunnels.find(tunnel_id);
  if (info == s->tunnels.end()) co_return std::nullopt;
  Found found;
  found.local_port = info->second.local_port;
  if (auto task = s->tunnel_tasks.find(tunnel_id); task != s->tunnel_tasks.end()) {
    if (task->second.figures)
      found.log = std::shared_ptr<ExchangeLog>(task->second.figures, &task->second.figures->exchanges);
    if (task->second.link) found.settings = task->second.link->session_settings(info->second.public_url);
  }
  co_return found;
}

Failure tunnel_not_found() { return fail(errc::tunnel_not_found, "Tunnel not found"); }
Failure request_not_found() { return fail(errc::request_not_found, "Request not found"); }

std::string size_text(std::uint64_t bytes) {
  if (bytes >= 1024 && bytes % 1024 == 0) return std::to_string(bytes / 1024) + " KiB";
  return std::to_string(bytes) + " bytes";
}

enum class Ending { answered, timed_out, tunnel_closed };

/// Watches a replay: ends when `log` is gone (its tunnel was closed) or at `deadline`, checking a few
/// times a second.
asio::awaitable<Ending> watch_replay(std::weak_ptr<ExchangeLog> log, std::chrono::steady_clock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    if (log.expired()) co_return Ending::tunnel_closed;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) co_return Ending::timed_out;
    timer.expires_after(std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(250), deadline - now));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

/// The relay of a replay, abandoned (with its local connection) when the watch ends first.
asio::awaitable<Ending> relay_replay(const wire::HttpRequestData& request, std::uint16_t port,
                                     const tunnel::TunnelSettings& settings, wire::HttpResponseData& response,
                                     std::weak_ptr<ExchangeLog> log) {
  using namespace asio::experimental::awaitable_operators;
  const auto deadline = std::chrono::steady_clock::now() + settings.answer_timeout;
  auto ended = co_await (tunnel::forward_to_local(request, port, settings, response) || watch_replay(log, deadline));
  if (ended.index() == 0) co_return Ending::answered;
  co_return std::get<1>(ended);
}

}  // namespace

asio::awaitable<Result<std::vector<std::shared_ptr<const Exchange>>>> get_tunnel_requests(
    AppStateHandle state, std::string tunnel_id, std::optional<std::uint64_t> after) {
  auto found = co_await find_tunnel(state, tunnel_id);
  if (!found) co_return tunnel_not_found();
  if (!found->log) co_return std::vector<std::shared_ptr<const Exchange>>{};
  co_return found->log->newer_than(after);
}

asio::awaitable<Result<std::shared_ptr<const Exchange>>> get_tunnel_request(AppStateHandle state, std::string tunnel_id,
                                                                            std::uint64_t seq) {
  auto found = co_await find_tunnel(state, tunnel_id);
  if (!found) co_return tunnel_not_found();
  auto exchange = found->log ? found->log->find(seq) : nullptr;
  if (!exchange) co_return request_not_found();
  co_return exchange;
}

asio::awaitable<Result<std::vector<std::shared_ptr<const StreamItem>>>> get_tunnel_messages(
    AppStateHandle state, std::string tunnel_id, std::uint64_t seq, std::optional<std::uint64_t> after) {
  auto found = co_await find_tunnel(state, tunnel_id);
  if (!found) co_return tunnel_not_found();
  if (!found->log) co_return std::vector<std::shared_ptr<const StreamItem>>{};
  co_return found->log->items_of(seq, after);
}

asio::awaitable<Result<void>> resend_ws_message(AppStateHandle state, std::string tunnel_id, std::uint64_t seq,
                                                std::uint64_t index) {
  auto found = co_await find_tunnel(state, tunnel_id);
  if (!found) co_return tunnel_not_found();
  if (!found->log || !found->log->find(seq)) co_return request_not_found();
  auto item = found->log->item(seq, index);
  if (!item) co_return fail(errc::request_not_found, "Message not found");
  const std::string refused = "Cannot send message " + std::to_string(index) + " again: ";
  if (item->event || !item->from_visitor || (item->opcode != 1 && item->opcode != 2))
    co_return fail(errc::replay_refused, refused + "only text and binary messages from the public side are sent again");
  if (item->cut || item->undecoded) co_return fail(errc::replay_refused, refused + "it was kept only in part");
  auto send = found->log->sender(seq);
  std::uint8_t mask[4];
  static thread_local std::mt19937 random{std::random_device{}()};
  for (auto& b : mask) b = static_cast<std::uint8_t>(random());
  if (!send || !send(tunnel::ws_client_frame(static_cast<tunnel::WsOpcode>(item->opcode), item->data, mask)))
    co_return fail(errc::replay_refused, refused + "its connection has ended");
  co_return Result<void>{};
}

asio::awaitable<Result<void>> clear_tunnel_requests(AppStateHandle state, std::string tunnel_id) {
  auto found = co_await find_tunnel(state, tunnel_id);
  if (!found) co_return tunnel_not_found();
  if (found->log) found->log->clear();
  co_return Result<void>{};
}

asio::awaitable<Result<std::shared_ptr<const Exchange>>> replay_request(const Backend& backend, std::string tunnel_id,
                                                                        std::uint64_t seq,
                                                                        std::optional<wire::HttpRequestData> edited) {
  auto found = co_await find_tunnel(backend.state, tunnel_id);
  if (!found) co_return tunnel_not_found();
  auto original = found->log ? found->log->find(seq) : nullptr;
  if (!original) co_return request_not_found();
  const std::string refused = "Cannot replay request " + std::to_string(seq) + ": ";
  if (original->tcp_connection)
    co_return fail(errc::replay_refused, refused + "it is a TCP connection, whose bytes are not kept");

  wire::HttpRequestData request;
  if (edited) {
    // The user wrote the whole request: what was cut in the capture no longer matters.
    request = std::move(*edited);
  } else {
    // Only a request captured whole is sent again: a shortened one would not be the same request.
    if (original->request_body_cut())
      co_return fail(errc::replay_refused, refused + "its body of " + size_text(original->request_body_size) +
                                               " was captured only up to " + size_text(original->request_body.size()));
    if (original->request_head_cut)
      co_return fail(errc::replay_refused, refused + "its method, path or headers were captured only in part");
    request.method = original->method;
    request.path = original->path;
    request.headers = original->request_headers;
    request.body = original->request_body;
  }
  const bool was_edited = edited.has_value();
  wire::HttpResponseData response;
  // The relay runs on an event loop of its own, as a tunnel's requests do (its connect bound is swept
  // per single-threaded loop). Meanwhile only a weak hold on the log is kept: closing the tunnel lets
  // its history go and ends the replay, and a local service that never answers is given up on after
  // the answer bound.
  const asio::any_io_executor loop = backend.next_loop();
  // As the tunnel's own requests go: with the Host (and Location) its public-name choices give.
  const tunnel::TunnelSettings settings = found->settings ? *found->settings : backend.settings;
  const std::uint16_t port = found->local_port;
  std::weak_ptr<ExchangeLog> weak_log = found->log;
  found.reset();
  original.reset();
  const auto started = std::chrono::steady_clock::now();
  const Ending ending =
      co_await asio::co_spawn(loop, relay_replay(request, port, settings, response, weak_log), asio::use_awaitable);
  auto log = weak_log.lock();
  if (ending == Ending::tunnel_closed || !log) co_return tunnel_not_found();
  if (ending == Ending::timed_out)
    co_return fail(errc::replay_timed_out, "Replay of request " + std::to_string(seq) +
                                               " timed out: the local service did not answer within " +
                                               tunnel::duration_text(settings.answer_timeout));
  auto e = capture(request, response, std::chrono::steady_clock::now() - started, log->limits());
  e->replay_of = seq;
  e->edited = was_edited;
  co_return log->add(std::move(e));
}

}  // namespace tulvex::app
