// Tunnels in the app: the create_tunnel command and the forwarding task that keeps a tunnel's figures.
#pragma once

#include "app/backend.hpp"
#include "app/state.hpp"
#include "common/result.hpp"
#include "tunnel/session.hpp"
#include "tunnel/visitor_text.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

namespace tulvex::app {

/// The `create_tunnel` command's arguments, already read and type-checked by the dispatcher.
struct CreateTunnelArgs {
  std::string protocol;
  std::uint16_t local_port = 0;
  std::string subdomain;
  std::string server_url;
  std::string auth_token;
  std::string create_id;  // the window's name for this create, for cancel_create; empty: none
  /// Chosen in the form: the Host the local service is sent ("public": the public name), and whether
  /// redirects to the local address are rewritten to the public one.
  bool public_host = false;
  bool rewrite_location = false;
};

/// Registers a tunnel with the server, records it "active" and starts its forwarding task; fails with
/// one error text (and the failed step's code), leaving the state untouched. A create cancelled through
/// its `create_id` fails with "Cancelled" (`errc::create_cancelled`) and records nothing.
boost::asio::awaitable<Result<TunnelInfo>> create_tunnel(const Backend& backend, CreateTunnelArgs args);

/// Counts a session's requests into a tunnel's figures; an answer tells whether the local service
/// listens, and a failed one has it checked.
class FigureKeeper final : public tunnel::SessionEvents {
 public:
  explicit FigureKeeper(std::shared_ptr<TunnelFigures> figures) : figures_(std::move(figures)) {}
  void request_started() override { ++figures_->connections; }
  void request_finished(const wire::HttpRequestData& request, const wire::HttpResponseData& response,
                        [[maybe_unused]] std::chrono::steady_clock::duration took) override {
    outcome(response);
    figures_->bytes_in += request.body.size();
    figures_->bytes_out += response.body.size();
#if TULVEX_CAPTURE
    figures_->exchanges.record(request, response, took);
#endif
  }
  std::uint64_t stream_opened([[maybe_unused]] tunnel::StreamKind kind,
                              [[maybe_unused]] const wire::HttpRequestData& request) override {
#if TULVEX_CAPTURE
    const auto k = kind == tunnel::StreamKind::websocket ? ExchangeKind::websocket
                   : kind == tunnel::StreamKind::tcp     ? ExchangeKind::tcp
                                                         : ExchangeKind::http;
    return figures_->exchanges.add(capture_open(k, request, figures_->exchanges.limits()))->seq;
#else
    return 0;
#endif
  }
  void stream_answered(std::uint64_t live, const wire::HttpResponseData& response) override {
    // Captured outside the log's lock; only moved in under it.
    auto head = capture({}, response, {}, figures_->exchanges.limits());
    figures_->exchanges.update(live, [&](Exchange& e) {
      e.status = head->status;
      e.response_headers = std::move(head->response_headers);
      e.response_head_cut = head->response_head_cut;
      e.footprint += head->footprint - sizeof(Exchange);
    });
  }
  void stream_sender(std::uint64_t live, tunnel::StreamSender sender) override {
    figures_->exchanges.set_sender(live, std::move(sender));
  }
  void stream_progress(std::uint64_t live, std::uint64_t request_bytes, std::uint64_t response_bytes) override {
    figures_->exchanges.update(live, [&](Exchange& e) {
      e.request_body_size = request_bytes;
      e.response_body_size = response_bytes;
      e.duration =
          std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now() - e.started_at);
    });
  }
  void stream_messages(std::uint64_t live, std::vector<tunnel::StreamWsMessage>& messages) override {
    std::vector<std::shared_ptr<StreamItem>> items;
    items.reserve(messages.size());
    for (auto& m : messages) items.push_back(item_of(live, m));
    figures_->exchanges.add_items(std::move(items));
  }
  void stream_events(std::uint64_t live, std::vector<tunnel::StreamSseEvent>& events) override {
    std::vector<std::shared_ptr<StreamItem>> items;
    items.reserve(events.size());
    for (auto& e : events) items.push_back(item_of(live, e));
    figures_->exchanges.add_items(std::move(items));
  }
  void stream_finished(const wire::HttpRequestData& request, const wire::HttpResponseData& response,
                       [[maybe_unused]] std::chrono::steady_clock::duration took, std::uint64_t request_bytes,
                       std::uint64_t response_bytes, [[maybe_unused]] std::uint64_t live,
                       [[maybe_unused]] std::string_view how) override {
    outcome(response);
    figures_->bytes_in += request_bytes;
    figures_->bytes_out += response_bytes;
#if TULVEX_CAPTURE
    auto exchange = capture(request, response, took, figures_->exchanges.limits());
    exchange->request_body_size = request_bytes;
    exchange->response_body_size = response_bytes;
    exchange->end = how;
    if (live != 0)
      figures_->exchanges.finish(live, std::move(exchange));
    else
      figures_->exchanges.add(std::move(exchange));
#else
    (void)request, (void)response;
#endif
  }
  void tcp_connection_finished(const tunnel::TcpConnectionRecord& connection) override {
    const bool refused = connection.end.starts_with("refused");
    local_outcome(refused, !refused);
#if TULVEX_CAPTURE
    if (connection.live != 0)
      figures_->exchanges.finish(connection.live, capture_tcp(connection));
    else
      figures_->exchanges.add(capture_tcp(connection));
#endif
  }
  void bytes_passed(std::uint64_t in, std::uint64_t out) override {
    figures_->bytes_in += in;
    figures_->bytes_out += out;
  }
  void session_ending(std::string_view why) override { figures_->end_reason = why; }

 private:
  /// Every 502 that went back to a visitor is counted. One that says the local service could not be
  /// reached, or a refused tcp connection, has the service checked; a request refused before any
  /// connection (a build error) or by the relay itself (503, too many open) tells nothing of it, and any
  /// other answer came from the service.
  void outcome(const wire::HttpResponseData& response) {
    bool unreachable = false;
    const bool from_service = response.status != 502 && response.status != 503;
    if (response.status == 502) {
      ++figures_->bad_gateway;
      constexpr std::string_view cannot_connect = tunnel::visitor_text::kCannotConnect;
      unreachable = response.body.size() >= cannot_connect.size() &&
                    std::equal(cannot_connect.begin(), cannot_connect.end(), response.body.begin(), [](char c, auto b) {
                      return static_cast<unsigned char>(c) == static_cast<unsigned char>(b);
                    });
    }
    local_outcome(unreachable, from_service);
  }
  void local_outcome(bool unreachable, bool from_service) {
    if (!figures_->local) return;
    if (unreachable)
      figures_->local->ask();
    else if (from_service)
      figures_->local->answered();
  }

  std::shared_ptr<TunnelFigures> figures_;
};

/// A tunnel's forwarding task around `relay` (a callable taking `tunnel::SessionEvents&` and returning an
/// awaitable): the session's figures go to `figures`, and whenever it ends by itself, an unexpected
/// exception included, the tunnel is marked ended ("disconnected"). An aborted task writes nothing.
template <class Relay>
boost::asio::awaitable<void> forwarding_task(std::shared_ptr<TunnelFigures> figures, Relay relay) {
  const auto cancelled = co_await boost::asio::this_coro::cancellation_state;
  FigureKeeper events(figures);
  try {
    co_await relay(static_cast<tunnel::SessionEvents&>(events));
  } catch (const std::exception& e) {
    // A failure of ours (out of memory, say) ends the tunnel like a broken connection.
    if (figures->end_reason.empty()) figures->end_reason = std::string("Connection lost: ") + e.what();
  }
  if (cancelled.cancelled() != boost::asio::cancellation_type::none) co_return;
  figures->ended = true;
}

}  // namespace tulvex::app
