// What a tunnel set to show its public name changes on the way to and from the local service: the Host
// of each request, and the redirects that would send a visitor to the local address.
#pragma once

#include "tunnel/settings.hpp"
#include "wire/records.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tulvex::tunnel {

/// The Host field's value for the local service: `settings.local_host`, else 127.0.0.1:<port>.
std::string local_host_field(std::uint16_t port, const TunnelSettings& settings);

/// `value` with a leading http://127.0.0.1:<port>, http://localhost:<port> or http://<origin's host>:<port>
/// (any case, followed by the end, "/", "?" or "#") replaced by `origin`; none when it points elsewhere.
std::optional<std::string> location_to_public(std::string_view value, std::uint16_t port, std::string_view origin);

/// Rewrites the `location` fields of an answer's head (lower-case names) as `location_to_public` says,
/// when `settings.location_origin` is set.
void rewrite_locations(wire::HeaderList& fields, std::uint16_t port, const TunnelSettings& settings);

/// The public address's parts a tunnel passes on: the Host (host and port) and the origin (scheme,
/// host and port) of an http:// or https:// address; none for another address.
struct PublicName {
  std::string host;
  std::string origin;
};
std::optional<PublicName> public_name_of(std::string_view public_url);

}  // namespace tulvex::tunnel
