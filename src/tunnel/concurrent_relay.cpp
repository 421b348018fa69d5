// Several requests of a tunnel relayed at once: one reader hands requests to a pool of workers, and the
// worker holding the send token sends its answer.
#include "tunnel/message_relay.hpp"

#include "common/use_tuple.hpp"
#include "tunnel/error.hpp"
#include "tunnel/relay.hpp"
#include "tunnel/text.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <exception>
#include <optional>
#include <vector>

namespace tulvex::tunnel {

namespace asio = boost::asio;
namespace beast = boost::beast;

using namespace message_relay;

namespace {

using Handoff = asio::experimental::channel<void(boost::system::error_code, wire::HttpRequestData)>;
using SendToken = asio::experimental::channel<void(boost::system::error_code)>;

/// What a concurrent session shares with its workers, which may outlive the session's frame by a moment:
/// once `over` is set they touch nothing else.
struct SharedWithWorkers {
  SharedWithWorkers(const asio::any_io_executor& ex, std::shared_ptr<ServerConnection> connection, std::uint16_t port,
                    const TunnelSettings& settings, SessionEvents& events, unsigned workers)
      : connection(std::move(connection)),
        port(port),
        settings(settings),
        events(&events),
        handoff(ex),
        send_token(ex, 1),
        stops(workers),
        kept_capacity(std::max(kept_buffer_capacity / workers, std::size_t{256} << 10)) {}

  /// Ends the session from a worker: the reader wakes wherever it waits and reports `why` (or rethrows).
  void end(SessionEnd why, std::exception_ptr error = nullptr, boost::system::error_code ec = {}) {
    if (failed || crashed) return;
    if (error)
      crashed = error;
    else
      failed = why;
    failure = ec;
    connection->close_now();
    // Cancelling wakes the reader if it waits to hand a request over (closing alone would not).
    handoff.cancel();
    handoff.close();
  }

  std::shared_ptr<ServerConnection> connection;
  const std::uint16_t port;
  const TunnelSettings settings;
  SessionEvents* const events;
  Handoff handoff;                               ///< unbuffered: a request waits for an idle worker
  SendToken send_token;                          ///< holds one token; its holder alone sends
  std::vector<asio::cancellation_signal> stops;  ///< one per worker
  const std::size_t kept_capacity;               ///< per worker's buffers, between requests
  bool over = false;
  std::optional<SessionEnd> failed;
  boost::system::error_code failure;  ///< what the failed send reported
  std::exception_ptr crashed;
};

/// One worker: takes requests from the reader, relays each on a fresh local connection and sends the
/// answer once it holds the send token, until the session is over.
asio::awaitable<void> relay_worker(std::shared_ptr<SharedWithWorkers> shared) {
  wire::HttpResponseData response;
  std::string outgoing;
  for (;;) {
    auto [taken, request] = co_await shared->handoff.async_receive(use_tuple);
    if (taken || shared->over) co_return;
    shared->events->request_started();
    const auto started = std::chrono::steady_clock::now();
    co_await forward_to_local(request, shared->port, shared->settings, response);
    if (shared->over) co_return;
    shared->events->request_finished(request, response, std::chrono::steady_clock::now() - started);
    request = wire::HttpRequestData();  // its body is no longer needed

    auto [closed] = co_await shared->send_token.async_receive(use_tuple);
    if (closed || shared->over) co_return;
    const auto sent = co_await send_answer(*shared->connection, response, outgoing, shared->kept_capacity);
    if (shared->over) co_return;
    shared->send_token.try_send(boost::system::error_code());
    if (sent) {
      shared->end(SessionEnd::send_failed, nullptr, sent);
      co_return;
    }
  }
}

/// Stops the workers when the session ends, however it ends: they are told at once, and each drops its
/// local connection as it wakes.
struct StopWorkersOnExit {
  SharedWithWorkers& shared;
  ~StopWorkersOnExit() {
    shared.over = true;
    shared.handoff.close();
    shared.send_token.close();
    for (auto& stop : shared.stops) stop.emit(asio::cancellation_type::terminal);
  }
};

}  // namespace

asio::awaitable<SessionEnd> relay_concurrently(std::shared_ptr<ServerConnection> connection, std::uint16_t local_port,
                                               TunnelSettings settings, SessionEvents& events, unsigned concurrency) {
  if (concurrency <= 1) co_return co_await relay_requests(*connection, local_port, settings, events);

  const auto executor = co_await asio::this_coro::executor;
  const auto cancellation = co_await asio::this_coro::cancellation_state;
  auto stop_if_cancelled = [&cancellation] {
    if (cancellation.cancelled() != asio::cancellation_type::none)
      throw boost::system::system_error(asio::error::operation_aborted);
  };
  auto shared = std::make_shared<SharedWithWorkers>(executor, connection, local_port, settings, events, concurrency);
  // The session's end as told to `events`: a worker's failure, or what the reader itself saw.
  auto ending = [&](SessionEnd why, const boost::system::error_code& ec) {
    return told_end(events, why, ec, settings.idle_timeout);
  };
  shared->send_token.try_send(boost::system::error_code());
  StopWorkersOnExit stop_workers{*shared};
  for (auto& stop : shared->stops) {
    asio::co_spawn(executor, relay_worker(shared),
                   asio::bind_cancellation_slot(stop.slot(), [shared](std::exception_ptr e) {
                     if (e && !shared->over) shared->end(SessionEnd::receive_failed, e);
                   }));
  }

  beast::flat_buffer incoming;
  bool is_text = false;
  wire::HttpRequestData request;
  SessionEnd end{};
  connection->start_keep_alive(settings.idle_timeout);
  for (;;) {
    auto ec = co_await connection->receive(incoming, is_text);
    stop_if_cancelled();
    if (shared->crashed) std::rethrow_exception(shared->crashed);
    if (shared->failed) co_return ending(*shared->failed, shared->failure);
    const Next next = take_message(ec, is_text, incoming, settings, request, end);
    if (next == Next::end) co_return ending(end, ec);
    if (next == Next::skip) continue;
    // Waits for an idle worker: requests beyond the limit keep their order, and the connection is not
    // read meanwhile.
    co_await shared->handoff.async_send(boost::system::error_code(), std::move(request), use_tuple);
    stop_if_cancelled();
    if (shared->crashed) std::rethrow_exception(shared->crashed);
    if (shared->failed) co_return ending(*shared->failed, shared->failure);
  }
}

}  // namespace tulvex::tunnel
