// A public HTTP/1.1 request on a streams tunnel: relayed as one HTTP/2 stream, its body passed on piece by
// piece as it arrives, the answer's head sent as soon as it comes, then its body, and an upgrade (101)
// turned into raw bytes both ways.
#pragma once

#include "server/hub/hub.hpp"
#include "server/rules/growing_body.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>

namespace tulvex::server {

/// The streams tunnel that a public request's head is for, or null: then it takes the buffered relay.
Tunnel* streams_tunnel(const Hub& hub, const boost::beast::http::request_header<>& head);

/// Where a public request relayed as a stream comes from and how it may go on.
struct PublicConnection {
  tcp::socket& socket;                ///< the connection under the stream (closed to end it)
  boost::beast::flat_buffer& buffer;  ///< what was read past the head
  Watch& watch;                       ///< the connection's deadline
  Origin origin;                      ///< the public client
  bool may_upgrade = false;           ///< an Upgrade request may switch the connection to raw bytes
};

/// Relays the request whose head `parser` has read (its body not yet) through `tunnel`'s streams and
/// answers the public client on `stream`. Gives whether the connection may carry another request. A
/// response whose stream breaks after its head is ended as broken (the connection closed, a chunked body
/// left unterminated), never as a complete shorter body.
template <class Stream>
boost::asio::awaitable<bool> relay_through_streams(Hub& hub, Stream& stream, PublicConnection connection,
                                                   boost::beast::http::request_parser<GrowingBody>& parser,
                                                   Tunnel& tunnel, Clock::time_point started);

}  // namespace tulvex::server
