// Tunnels in the app: the create_tunnel command and the forwarding task that keeps a tunnel's figures.
#pragma once

#include "app/backend.hpp"
#include "app/state.hpp"
#include "common/result.hpp"
#include "tunnel/session.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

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
  /// Chosen in the form: the Host the local service is sent ("public": the public name), and whether
  /// redirects to the local address are rewritten to the public one.
  bool public_host = false;
  bool rewrite_location = false;
};

/// Registers a tunnel with the server, records it "active" and starts its forwarding task; fails with
/// one error text (and the failed step's code), leaving the state untouched.
boost::asio::awaitable<Result<TunnelInfo>> create_tunnel(const Backend& backend, CreateTunnelArgs args);

/// Counts a session's requests into a tunnel's figures.
class FigureKeeper final : public tunnel::SessionEvents {
 public:
  explicit FigureKeeper(std::shared_ptr<TunnelFigures> figures) : figures_(std::move(figures)) {}
  void request_started() override { ++figures_->connections; }
  void request_finished(const wire::HttpRequestData& request, const wire::HttpResponseData& response,
                        [[maybe_unused]] std::chrono::steady_clock::duration took) override {
    figures_->bytes_in += request.body.size();
    figures_->bytes_out += response.body.size();
#if TULVEX_CAPTURE
    figures_->exchanges.record(request, response, took);
#endif
  }
  void stream_finished(const wire::HttpRequestData& request, const wire::HttpResponseData& response,
                       [[maybe_unused]] std::chrono::steady_clock::duration took, std::uint64_t request_bytes,
                       std::uint64_t response_bytes) override {
    figures_->bytes_in += request_bytes;
    figures_->bytes_out += response_bytes;
#if TULVEX_CAPTURE
    auto exchange = capture(request, response, took, figures_->exchanges.limits());
    exchange->request_body_size = request_bytes;
    exchange->response_body_size = response_bytes;
    figures_->exchanges.add(std::move(exchange));
#else
    (void)request, (void)response;
#endif
  }
  void tcp_connection_finished([[maybe_unused]] const tunnel::TcpConnectionRecord& connection) override {
#if TULVEX_CAPTURE
    figures_->exchanges.add(capture_tcp(connection));
#endif
  }
  void bytes_passed(std::uint64_t in, std::uint64_t out) override {
    figures_->bytes_in += in;
    figures_->bytes_out += out;
  }
  void session_ending(std::string_view why) override { figures_->end_reason = why; }

 private:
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
