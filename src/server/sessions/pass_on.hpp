// A public request for a tunnel that another node of the cluster holds, passed on to that node as it
// arrives: the head with the forwarding headers and the secret, the body piece by piece, the answer back
// the same way, and after a 101 raw bytes both ways. Nothing is held whole, so bodies of any size, event
// streams and WebSockets work through whichever node a load balancer picks.
#pragma once

#include "server/hub/hub.hpp"
#include "server/rules/growing_body.hpp"
#include "server/rules/request_parser.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <optional>
#include <string>

namespace tulvex::server {

/// Whether the request whose head `head` is goes on as it comes to another node: the cluster is on, its
/// Host names a tunnel that is not held here, and the head is one that the owner can take as it is.
bool passes_on(const Hub& hub, const boost::beast::http::request_header<>& head, bool from_peer);

/// Passes the request whose head `parser` has read on to the node that holds its tunnel and answers the
/// public client with what comes back. Gives whether the public connection may carry another request, or
/// nothing when no node could take it: the request then takes the whole-message path, which answers it.
template <class Stream>
boost::asio::awaitable<std::optional<bool>> pass_on(Hub& hub, Stream& stream, tcp::socket& socket,
                                                    boost::beast::flat_buffer& buffer,
                                                    RequestParser<GrowingBody>& parser, const std::string& peer,
                                                    bool tls, Watch& watch, Clock::time_point started);

}  // namespace tulvex::server
