// The local relay: performs one relayed HTTP request against 127.0.0.1 and gives the response record.
#pragma once

#include "common/result.hpp"
#include "tunnel/settings.hpp"
#include "wire/protocol.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>

namespace tulvex::tunnel {

/// Performs `request` against http://127.0.0.1:<port><path> over a fresh connection and writes the
/// local service's response into `out`, reusing the capacity of its body. Never fails: every failure
/// becomes a 502 with a text/plain body. The path, method, headers and body are checked first
/// (`check_request`), so an unsafe request never reaches the service.
boost::asio::awaitable<void> forward_to_local(const wire::HttpRequestData& request, std::uint16_t port,
                                              const TunnelSettings& settings, wire::HttpResponseData& out);

/// Whether `request` can be sent safely (path, method, header names and values, body size); a failure's
/// text is the description that follows "Build request error: ".
Result<void> check_request(const wire::HttpRequestData& request, const TunnelSettings& settings);

}  // namespace tulvex::tunnel
