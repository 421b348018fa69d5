// The JSON messages exchanged with the tunnel server: records, a writer and a strict reader.
#pragma once

#include "common/expected.hpp"

#include <boost/uuid/uuid.hpp>

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tulvex::tunnel {

using Uuid = boost::uuids::uuid;
/// Ordered (name, value) pairs; duplicates and any order allowed.
using HeaderList = std::vector<std::pair<std::string, std::string>>;
using Bytes = std::vector<std::uint8_t>;

/// An instant in UTC: whole seconds since the epoch plus nanoseconds (0..999'999'999).
struct UtcTime {
  std::chrono::sys_seconds seconds{};
  std::uint32_t nanoseconds = 0;
  bool operator==(const UtcTime&) const = default;
};

enum class TunnelType { Http, Https, Tcp };

/// A tunnel as registered by the server.
struct TunnelConfig {
  Uuid id{};
  TunnelType tunnel_type = TunnelType::Http;
  std::uint16_t local_port = 0;
  std::optional<std::string> subdomain;
  std::string auth_token;
  UtcTime created_at;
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

/// Writes `message` as compact JSON into `out`, replacing its content and reusing its capacity.
void write_message(const ClientMessage& message, std::string& out);
std::string write_message(const ClientMessage& message);

/// Reads one server message; any breach of the protocol's rules is a read error (its text reaches no user).
/// An `HttpRequest` keeps at most `header_cap` header pairs; the rest are read, checked and counted in
/// `headers_dropped`, so a message of many small pairs costs no more memory than the cap allows.
Expected<ServerMessage> read_message(std::string_view text,
                                     std::size_t header_cap = std::numeric_limits<std::size_t>::max());

/// The server-side writer, for tests and tools that play the tunnel server.
void write_message(const ServerMessage& message, std::string& out);

/// "Http", "Https" or "Tcp".
std::string_view to_string(TunnelType type);

/// 36-character lower-case hyphenated form.
std::string to_string(const Uuid& id);

/// RFC 3339 in UTC: seconds always, a fraction of 3, 6 or 9 digits only when non-zero, "+00:00" offset.
std::string format_rfc3339(UtcTime t);
/// Parses an RFC 3339 date-time with an offset (Z or +hh:mm / -hh:mm) into UTC.
Expected<UtcTime> parse_rfc3339(std::string_view text);
/// The current time.
UtcTime utc_now();

}  // namespace tulvex::tunnel
