// Registration, and the words and rules of a session.
#include "tunnel/session.hpp"

#include "tunnel/error.hpp"
#include "tunnel/message_relay.hpp"
#include "tunnel/relay.hpp"
#include "tunnel/text.hpp"
#include "wire/stream_session.hpp"

#include "common/use_tuple.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <exception>
#include <optional>

namespace tulvex::tunnel {

namespace asio = boost::asio;
namespace beast = boost::beast;

std::optional<std::string> public_url_of(const wire::TunnelConfig& config) {
  if (!config.public_url) return std::nullopt;
  const std::string& url = *config.public_url;
  if (url.size() > 2048) return std::nullopt;
  if (!url.starts_with("http://") && !url.starts_with("https://") && !url.starts_with("tcp://")) return std::nullopt;
  // The unsigned type matters: with a signed `char`, bytes of 0x80 and more would be negative. As
  // it stands they fail the upper bound, as DEL does.
  for (unsigned char c : url)
    if (c <= 0x20 || c >= 0x7f) return std::nullopt;
  return url;
}

// The parameters are taken by value so that they live in the coroutine's frame across its waits;
// `tls` in particular is kept alive while `open` uses the reference to it.
asio::awaitable<Result<Registration>> register_tunnel(asio::any_io_executor executor, std::string dial,
                                                      wire::CreateTunnel request, TunnelSettings settings,
                                                      std::shared_ptr<asio::ssl::context> tls) {
  auto opened = co_await ServerConnection::open(executor, dial, settings, *tls);
  if (!opened) co_return opened.error();
  std::unique_ptr<ServerConnection> connection = std::move(*opened);

  // Set once, before sending, and not renewed in the loop below, so messages that are skipped
  // there do not lengthen the wait for an answer.
  connection->set_deadline(settings.answer_timeout);
  // The streams extension is offered only to a server that said in its handshake that it speaks it:
  // any other server gets exactly the registration it always got.
  if (settings.offer_streams && connection->streams_offered()) request.streams = wire::kStreamsVersion;
  // Has to be read before the next line moves `request` away.
  const bool offered = request.streams.has_value();
  const std::string text = wire::write_message(wire::ClientMessage{std::move(request)});
  if (auto ec = co_await connection->send_text(text); ec)
    co_return fail(errc::send_failed, "Failed to send to server: " + ec.message());

  beast::flat_buffer buffer;
  bool is_text = false;
  for (;;) {
    auto ec = co_await connection->receive(buffer, is_text);
    // The timeout is tested first to get its own code and text; further down it would be reported
    // as a general WebSocket error. A plain end of the connection is likewise singled out before
    // other errors.
    if (ec == beast::error::timeout)
      co_return fail(errc::answer_timed_out,
                     "Timed out waiting for the server's answer (" + duration_text(settings.answer_timeout) + ")");
    if (ServerConnection::is_end(ec)) co_return fail(errc::server_disconnected, "Server disconnected");
    if (ec) co_return fail(errc::websocket_error, "WebSocket error: " + ec.message());
    if (!is_text) continue;  // binary data is not part of the protocol
    auto message = wire::read_message(message_relay::as_text(buffer));
    // An unreadable message does not fail the registration; the loop waits for the next one.
    if (!message) continue;
    if (auto* created = std::get_if<wire::TunnelCreated>(&*message)) {
      // The connection lives on in the `Registration`, and the limit meant for the answer must not
      // cut the session short.
      connection->clear_deadline();
      const auto& config = created->config;
      // Both sides must agree: a server that names the streams version without having been offered
      // it still gets the ordinary relay.
      const bool streams = offered && config.streams == wire::kStreamsVersion;
      // The values follow the order of `Registration`'s members, so a new member needs its place
      // here too. With streams, an absent `max_open_streams` counts as 100, 0 is raised to 1 and
      // 10000 is cut to 4096; without streams the figure is 0.
      co_return Registration{
          std::move(connection),
          wire::to_string(config.id),
          concurrency_of(config),
          streams,
          streams ? std::clamp<unsigned>(config.max_open_streams.value_or(100), 1, max_open_streams) : 0,
          config.subdomain.value_or(std::string()),
          config.resume_secret.value_or(std::string()),

          public_url_of(config)};
    }
    if (auto* error = std::get_if<wire::Error>(&*message))
      co_return fail(errc::server_error, "Server error: " + error->message);
    // HttpRequest and TunnelClosed before the answer are dropped.
  }
}

unsigned concurrency_of(const wire::TunnelConfig& config) {
  // An absent offer is read as 1, so a server that does not know the field gets its requests
  // relayed one by one; an offer of 1000 ends as 256.
  const std::uint32_t offer = config.max_concurrent_requests.value_or(1);
  return offer <= 1 ? 1u : std::min<unsigned>(offer, max_concurrency);
}

std::string end_reason(SessionEnd end, const boost::system::error_code& error, std::chrono::milliseconds idle) {
  // The two orderly ends return at once and ignore `error`; the two failures leave the switch, and
  // `error` then picks the words.
  switch (end) {
    case SessionEnd::tunnel_closed: return "The server closed the tunnel";
    case SessionEnd::closed: return "The server closed the connection";
    case SessionEnd::receive_failed:
    case SessionEnd::send_failed: break;
  }
  // Comes before the general case so that silence is told with its length, not with the library's
  // timeout text.
  if (error == beast::error::timeout) return "No answer from the server for " + duration_text(idle);
  // A session can fail without a system error, for example on a protocol breach; there is then no
  // message to append.
  if (!error) return "Connection lost";
  return "Connection lost: " + error.message();
}

// Reports before it returns, so the listener has the reason by the time the caller sees the
// session end.
SessionEnd told_end(SessionEvents& events, SessionEnd end, const boost::system::error_code& error,
                    std::chrono::milliseconds idle) {
  events.session_ending(end_reason(end, error, idle));
  return end;
}

std::string dial_url(std::string_view server_url) {
  if (server_url.starts_with("ws://") || server_url.starts_with("wss://")) return std::string(server_url);
  return "ws://" + std::string(server_url);
}

// Unknown text is not an error: "TCP" gives Tcp, but "udp" quietly gives Http, so a caller that
// wants to refuse it must check beforehand.
wire::TunnelType tunnel_type_of(std::string_view protocol) {
  if (lowercases_to(protocol, "https")) return wire::TunnelType::Https;
  if (lowercases_to(protocol, "tcp")) return wire::TunnelType::Tcp;
  return wire::TunnelType::Http;
}

}  // namespace tulvex::tunnel
