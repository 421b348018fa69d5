// The pieces both message relays share (one request at a time, and several at once): reading what the
// server sent, and sending an answer in pieces.
#pragma once

#include "tunnel/connection.hpp"
#include "tunnel/session.hpp"
#include "tunnel/settings.hpp"
#include "wire/records.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace tulvex::tunnel::message_relay {

/// Message buffers are kept between requests (fresh large buffers are slow to touch) up to this size;
/// larger ones are given back after the request that needed them.
inline constexpr std::size_t kept_buffer_capacity = std::size_t{8} << 20;

/// A received message's bytes as text.
inline std::string_view as_text(const boost::beast::flat_buffer& b) {
  auto d = b.data();
  return {static_cast<const char*>(d.data()), d.size()};
}

enum class Next { relay, skip, end };

/// What the relay does with what `receive` gave (`ec`, and the message in `incoming`, which is emptied):
/// relay it (then in `request`), skip it, or end the session (then with `end`).
Next take_message(boost::system::error_code ec, bool is_text, boost::beast::flat_buffer& incoming,
                  const TunnelSettings& settings, wire::HttpRequestData& request, SessionEnd& end);

/// Sends the answer for `response`, its message written piece by piece into `piece` as it goes out (never
/// whole: its text is up to four times the body), then gives back the body's and the piece's memory
/// beyond `kept`.
boost::asio::awaitable<boost::system::error_code> send_answer(ServerConnection& connection,
                                                              wire::HttpResponseData& response, std::string& piece,
                                                              std::size_t kept);

}  // namespace tulvex::tunnel::message_relay
