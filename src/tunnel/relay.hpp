// The local relay: performs one relayed HTTP request against 127.0.0.1 and gives the response record.
#pragma once

#include "tunnel/protocol.hpp"
#include "tunnel/settings.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>

namespace tulvex::tunnel {

/// Performs `request` against http://127.0.0.1:<port><path> over a fresh connection and returns the
/// local service's response; never fails: every failure becomes a 502 with a text/plain body.
boost::asio::awaitable<HttpResponseData> forward_to_local(const HttpRequestData& request, std::uint16_t port);

/// The same, writing into `out` and reusing the capacity of its body (the forwarding loop keeps one).
boost::asio::awaitable<void> forward_to_local(const HttpRequestData& request, std::uint16_t port,
                                              const TunnelSettings& settings, HttpResponseData& out);

/// Why `request` cannot be sent safely (path, method, header names and values, body size), as the
/// description that follows "Build request error: "; empty when it can.
std::string request_build_error(const HttpRequestData& request, const TunnelSettings& settings);

}  // namespace tulvex::tunnel
