// Every text that a public visitor can receive from the server itself, as the plain-text body of a
// failure (a newline follows it on the wire). Each is written once, here; what went wrong inside (a
// library's error text, a peer's address) goes to the log, never into these.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace tulvex::server::visitor_text {

// The request itself.
inline constexpr char kOneHostHeader[] = "A request needs exactly one Host header";
inline constexpr char kConnectNotServed[] = "CONNECT is not served here";
inline constexpr char kExpectationNotSupported[] = "Expectation not supported";
inline constexpr char kTargetNotPath[] = "The request target must be a path or an absolute http URL";
inline constexpr char kTargetOtherHost[] = "The request target names another host than the Host header";
inline constexpr char kHeaderTooLarge[] = "Request header too large";
inline constexpr char kBodyTooLarge[] = "Request body too large";
inline constexpr char kBadRequest[] = "Bad request";
inline constexpr char kCodingNotSupported[] = "Transfer coding not supported";
inline constexpr char kHeadTooLargeForTunnel[] = "The request's head is larger than the tunnel takes";
inline constexpr char kClusterSecretRequired[] = "Cluster secret required";

// The tunnel and the server.
inline constexpr char kNoTunnelAt[] = "No tunnel at ";  ///< followed by the Host
inline constexpr char kTunnelUnavailable[] = "Tunnel unavailable";
inline constexpr char kRegistryUnreachable[] = "The tunnel registry is unreachable";
inline constexpr char kShuttingDown[] = "Server shutting down";
inline constexpr char kTooManyInFlight[] = "Too many requests in flight for this tunnel";
inline constexpr char kTooManyStreams[] = "Too many open streams for this tunnel";
inline constexpr char kTunnelBusy[] = "Tunnel busy: its client is not reading";
inline constexpr char kNoAnswerInTime[] = "No answer from the tunnel in time";
inline constexpr char kTunnelClosed[] = "Tunnel closed";
inline constexpr char kStreamReset[] = "The tunnel reset the stream";
inline constexpr char kInvalidStatus[] = "The tunnel answered with an invalid status";
inline constexpr char kAnswerStatus[] = "The tunnel answered with status ";  ///< followed by it
inline constexpr char kAnswerTooLarge[] = "The tunnel's answer is larger than the body limit";

/// Every text above, for the checks that hold for all of them.
inline constexpr std::array<std::string_view, 24> kAll = {
    kOneHostHeader,
    kConnectNotServed,
    kExpectationNotSupported,
    kTargetNotPath,
    kTargetOtherHost,
    kHeaderTooLarge,
    kBodyTooLarge,
    kBadRequest,
    kCodingNotSupported,
    kHeadTooLargeForTunnel,
    kClusterSecretRequired,
    kNoTunnelAt,
    kTunnelUnavailable,
    kRegistryUnreachable,
    kShuttingDown,
    kTooManyInFlight,
    kTooManyStreams,
    kTunnelBusy,
    kNoAnswerInTime,
    kTunnelClosed,
    kStreamReset,
    kInvalidStatus,
    kAnswerStatus,
    kAnswerTooLarge,
};

/// "No tunnel at <host>".
inline std::string no_tunnel_at(std::string_view host) { return std::string(kNoTunnelAt).append(host); }
/// "The tunnel answered with status <status>".
inline std::string answer_status(unsigned status) { return std::string(kAnswerStatus).append(std::to_string(status)); }

}  // namespace tulvex::server::visitor_text
