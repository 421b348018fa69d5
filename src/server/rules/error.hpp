// Why the tunnel server refused something: its options, its tokens file, a registration, a request.
#pragma once

#include <boost/system/error_code.hpp>

#include <type_traits>

namespace tulvex::server {

enum class errc {
  bad_option = 1,        ///< an unknown option, a missing or malformed value
  tokens_unreadable,     ///< the tokens file cannot be read
  invalid_token,         ///< CreateTunnel with a token that is not listed
  invalid_subdomain,     ///< not a DNS label
  subdomain_in_use,      ///< held by a live tunnel
  tcp_unsupported,       ///< the protocol carries HTTP only
  too_many_tunnels,      ///< the token's tunnel count is at its bound
  expected_create,       ///< the first message was not CreateTunnel
  shutting_down,         ///< the server is draining
  registry_unavailable,  ///< the cluster's registry (Redis) cannot be reached
  unsupported_coding,    ///< a public request's transfer codings end in chunked but hold others (501)
  ambiguous_framing,     ///< a public request's body framing could be read two ways (400)
  tcp_needs_streams,     ///< a tcp tunnel from a client that did not accept the streams extension
  no_tcp_port,           ///< every port of the tcp range is taken, or no descriptor is left for one more
  too_many_tcp_ports,    ///< the token's tcp ports (live and kept) are at their bound
};

const boost::system::error_category& server_category() noexcept;

inline boost::system::error_code make_error_code(errc e) noexcept { return {static_cast<int>(e), server_category()}; }

}  // namespace tulvex::server

template <>
struct boost::system::is_error_code_enum<tulvex::server::errc> : std::true_type {};
