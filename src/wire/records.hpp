// The records and messages of the tunnel protocol, as plain values.
#pragma once

#include "wire/time.hpp"

#include <boost/uuid/uuid.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tulvex::wire {

using Uuid = boost::uuids::uuid;
/// Ordered (name, value) pairs; duplicates and any order allowed.
using HeaderList = std::vector<std::pair<std::string, std::string>>;
using Bytes = std::vector<std::uint8_t>;

enum class TunnelType { Http, Https, Tcp };

/// A tunnel as registered by the server.
struct TunnelConfig {
  Uuid id{};
  TunnelType tunnel_type = TunnelType::Http;
  std::uint16_t local_port = 0;
  std::optional<std::string> subdomain;
  std::string auth_token;
  UtcTime created_at;
  /// The server's offer to take this many requests of the tunnel at once ("max_concurrent_requests", an
  /// extension that servers may leave out); absent when missing or not a non-negative integer.
  std::optional<std::uint32_t> max_concurrent_requests;
  /// The server's acceptance of the streams extension ("streams", the version it speaks) and its bound on
  /// streams open at once ("max_open_streams"); both absent unless the client offered streams.
  std::optional<std::uint32_t> streams = std::nullopt;
  std::optional<std::uint32_t> max_open_streams = std::nullopt;
  /// The tunnel's public address as the server publishes it ("public_url": "http://app.example.com",
  /// "tcp://example.com:40001"); absent when the server tells none or gives something other than a string.
  std::optional<std::string> public_url = std::nullopt;
  /// A secret with which this client may take the tunnel's name back at once from a connection that went
  /// stale ("resume_secret", an extension); absent when missing or not a string.
  std::optional<std::string> resume_secret = std::nullopt;
  bool operator==(const TunnelConfig&) const = default;
};

/// One public HTTP request relayed to the client.
struct HttpRequestData {
  Uuid request_id{};
  std::string method;
  std::string path;
  HeaderList headers;
  Bytes body;
  /// Header pairs the reader checked but did not keep, past the cap it was given (never on the wire).
  std::size_t headers_dropped = 0;
  bool operator==(const HttpRequestData&) const = default;
};

/// The client's answer to one request.
struct HttpResponseData {
  Uuid request_id{};
  std::uint16_t status = 0;
  HeaderList headers;
  Bytes body;
  bool operator==(const HttpResponseData&) const = default;
};

// Client to server.
struct CreateTunnel {
  TunnelType tunnel_type = TunnelType::Http;
  std::uint16_t local_port = 0;
  std::optional<std::string> subdomain;
  std::string auth_token;
  /// The streams extension offered ("streams", its version); absent: the JSON relay only.
  std::optional<std::uint32_t> streams = std::nullopt;
  /// The secret of an earlier registration of this name ("resume_secret"): its stale connection is
  /// replaced. Absent when missing or not a string.
  std::optional<std::string> resume_secret = std::nullopt;
  bool operator==(const CreateTunnel&) const = default;
};
struct HttpResponse {
  HttpResponseData response;
  bool operator==(const HttpResponse&) const = default;
};
struct CloseTunnel {
  Uuid id{};
  bool operator==(const CloseTunnel&) const = default;
};
struct Heartbeat {
  bool operator==(const Heartbeat&) const = default;
};
using ClientMessage = std::variant<CreateTunnel, HttpResponse, CloseTunnel, Heartbeat>;

// Server to client.
struct TunnelCreated {
  TunnelConfig config;
  bool operator==(const TunnelCreated&) const = default;
};
struct HttpRequest {
  HttpRequestData request;
  bool operator==(const HttpRequest&) const = default;
};
struct TunnelClosed {
  Uuid id{};
  bool operator==(const TunnelClosed&) const = default;
};
struct Error {
  std::string message;
  bool operator==(const Error&) const = default;
};
using ServerMessage = std::variant<TunnelCreated, HttpRequest, TunnelClosed, Error>;

/// "Http", "Https" or "Tcp".
std::string_view to_string(TunnelType type);

/// 36-character lower-case hyphenated form.
std::string to_string(const Uuid& id);

/// Reads any standard text form of a UUID: hyphenated, 32 hex digits, in braces, or after "urn:uuid:";
/// hex digits in either case. False when `text` is none of them.
bool parse_uuid(std::string_view text, Uuid& id);

}  // namespace tulvex::wire
