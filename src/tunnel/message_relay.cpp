// The message relays: requests as JSON messages, answered one at a time (`relay_requests`), and what
// both message relays share.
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

namespace message_relay {

Next take_message(boost::system::error_code ec, bool is_text, beast::flat_buffer& incoming,
                  const TunnelSettings& settings, wire::HttpRequestData& request, SessionEnd& end) {
  if (ec) {
    end = ServerConnection::is_end(ec) ? SessionEnd::closed : SessionEnd::receive_failed;
    return Next::end;
  }
  auto done_with_buffer = [&incoming] {
    incoming.clear();
    if (incoming.capacity() > kept_buffer_capacity) incoming.shrink_to_fit();
  };
  // A binary message is dropped as a whole: left in the buffer, it would be read as the start of the next
  // message (and a large one kept).
  if (!is_text) {
    done_with_buffer();
    return Next::skip;
  }
  // Header pairs past the relay's limit are only counted: the request is refused either way.
  auto message = wire::read_message(as_text(incoming), settings.request_header_count_limit);
  done_with_buffer();
  if (!message) return Next::skip;
  if (std::holds_alternative<wire::TunnelClosed>(*message)) {
    end = SessionEnd::tunnel_closed;
    return Next::end;
  }
  auto* relayed = std::get_if<wire::HttpRequest>(&*message);
  if (!relayed) return Next::skip;
  request = std::move(relayed->request);
  return Next::relay;
}

asio::awaitable<boost::system::error_code> send_answer(ServerConnection& connection, wire::HttpResponseData& response,
                                                       std::string& piece, std::size_t kept) {
  wire::AnswerPieces pieces(response);
  auto ec = co_await connection.send_in_pieces([&pieces](std::string& p) { return pieces.next(p); }, piece);
  // Assigning an empty string would keep the old allocation; a swap gives it back.
  if (response.body.capacity() > kept) wire::Bytes().swap(response.body);
  if (piece.capacity() > kept) std::string().swap(piece);
  co_return ec;
}

}  // namespace message_relay

using namespace message_relay;

asio::awaitable<SessionEnd> relay_requests(ServerConnection& connection, std::uint16_t local_port,
                                           const TunnelSettings& settings, SessionEvents& events) {
  const auto cancellation = co_await asio::this_coro::cancellation_state;
  beast::flat_buffer incoming;
  std::string outgoing;
  wire::HttpResponseData response;
  bool is_text = false;
  connection.start_keep_alive(settings.idle_timeout);
  wire::HttpRequestData request;
  SessionEnd end{};
  for (;;) {
    auto ec = co_await connection.receive(incoming, is_text);
    if (cancellation.cancelled() != asio::cancellation_type::none)
      throw boost::system::system_error(asio::error::operation_aborted);
    const Next next = take_message(ec, is_text, incoming, settings, request, end);
    if (next == Next::end) co_return told_end(events, end, ec, settings.idle_timeout);
    if (next == Next::skip) continue;

    events.request_started();
    const auto started = std::chrono::steady_clock::now();
    // A slow local service is waited for: the keep-alive counts only time spent waiting for messages.
    co_await forward_to_local(request, local_port, settings, response);
    // Cancelled while the local service was working: the request is abandoned, nothing is reported.
    if (cancellation.cancelled() != asio::cancellation_type::none)
      throw boost::system::system_error(asio::error::operation_aborted);
    events.request_finished(request, response, std::chrono::steady_clock::now() - started);

    request.body = wire::Bytes();  // the request body is no longer needed
    if (auto sent = co_await send_answer(connection, response, outgoing, kept_buffer_capacity); sent)
      co_return told_end(events, SessionEnd::send_failed, sent, settings.idle_timeout);
  }
}

}  // namespace tulvex::tunnel
