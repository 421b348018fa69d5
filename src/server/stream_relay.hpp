// A public HTTP/1.1 request on a streams tunnel: relayed as one HTTP/2 stream, its body passed on piece by
// piece as it arrives, the answer's head sent as soon as it comes, then its body, and an upgrade (101)
// turned into raw bytes both ways.
#pragma once

#include "server/growing_body.hpp"
#include "server/hub.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>

#include <string>

namespace tulvex::server {

/// The streams tunnel that a public request's head is for, or null: then it takes the buffered relay.
Tunnel* streams_tunnel(const Hub& hub, const boost::beast::http::request_header<>& head);

/// Relays the request whose head `parser` has read (its body not yet) through `tunnel`'s streams and
/// answers the public client on `stream`; `buffer` holds what was read past the head. Gives whether the
/// connection may carry another request; `origin` names the public client, and `may_upgrade` lets an
/// Upgrade request switch the connection to raw bytes. A response whose stream breaks after its head is ended as broken
/// (the connection closed, a chunked body left unterminated), never as a complete shorter body.
template <class Stream>
boost::asio::awaitable<bool> relay_stream(Hub& hub, Stream& stream, tcp::socket& socket,
                                          boost::beast::flat_buffer& buffer,
                                          boost::beast::http::request_parser<GrowingBody>& parser, Tunnel& tunnel,
                                          const Origin& origin, bool may_upgrade, Watch& watch,
                                          Clock::time_point started);

}  // namespace tulvex::server
