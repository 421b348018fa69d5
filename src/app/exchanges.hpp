// What the request inspector keeps of an exchange or a stream item, and how it is captured.
#pragma once

#include "wire/records.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tulvex::tunnel {
struct TcpConnectionRecord;
struct StreamWsMessage;
struct StreamSseEvent;
}  // namespace tulvex::tunnel

namespace tulvex::app {

/// What an exchange carried.
enum class ExchangeKind : std::uint8_t { http, websocket, tcp };

/// One relayed request and the answer it got, as captured. Immutable once in a log: an open stream's entry
/// is replaced by a fresh copy when it changes.
struct Exchange {
  std::uint64_t seq = 0;                   // 1, 2, ... per tunnel, as exchanges finished (streams: opened)
  std::optional<std::uint64_t> replay_of;  // the exchange this one replayed
  std::chrono::system_clock::time_point started_at;
  std::chrono::microseconds duration{0};
  std::string method;
  std::string path;
  wire::HeaderList request_headers;
  std::uint16_t status = 0;
  wire::HeaderList response_headers;
  std::uint64_t request_body_size = 0;  // the whole body's size; the preview may be shorter
  std::uint64_t response_body_size = 0;
  wire::Bytes request_body;  // the body's first bytes, up to the preview limit
  wire::Bytes response_body;
  bool request_head_cut = false;   // the method, the path or the headers were shortened
  bool response_head_cut = false;  // the headers were shortened
  bool edited = false;             // a replay whose request was changed before it was sent
  bool tcp_connection = false;     // a tcp tunnel's public connection: no request to send again, no bodies
  ExchangeKind kind = ExchangeKind::http;
  bool open = false;          // a stream still under way: its status is 0 until its answer's head
  std::string end;            // how a stream ended, in words ("completed", "reset by the local service", …)
  std::size_t footprint = 0;  // memory counted against the log's cap
  std::uint64_t added = 0;    // when it came into the log, counted with the stream items

  bool request_body_cut() const { return request_body.size() < request_body_size; }
  bool response_body_cut() const { return response_body.size() < response_body_size; }
  /// The captured request is the whole request, so it can be sent again as it was.
  bool request_complete() const { return !request_head_cut && !request_body_cut(); }
};

/// One WebSocket message or Server-Sent Event of a kept stream. Immutable once in a log.
struct StreamItem {
  std::uint64_t seq = 0;    // the exchange it belongs to
  std::uint64_t index = 0;  // 1, 2, ... per tunnel, in the order they were read
  std::uint64_t added = 0;  // when it came into the log, counted with the exchanges (oldest go first)
  std::chrono::system_clock::time_point at;
  bool event = false;         // a Server-Sent Event (else a WebSocket message)
  bool from_visitor = false;  // sent by the public side
  std::uint8_t opcode = 0;    // a message's: 1 text, 2 binary, 8 close, 9 ping, 10 pong
  std::uint64_t size = 0;     // the payload's (inflated) size, or the event data's
  bool compressed = false;
  bool cut = false;        // `data` is shorter than the payload
  bool undecoded = false;  // compressed bytes that could not be inflated
  wire::Bytes data;        // the payload's first bytes (unmasked, inflated), or the event's data
  std::optional<std::uint16_t> close_code;
  std::string close_reason;
  std::string id, name;  // an event's id and event type
  std::size_t footprint = 0;
};

/// The kept forms of a message or event read on the stream `seq` (whose preview is taken, not copied).
std::shared_ptr<StreamItem> item_of(std::uint64_t seq, tunnel::StreamWsMessage& message);
std::shared_ptr<StreamItem> item_of(std::uint64_t seq, tunnel::StreamSseEvent& event);

/// How much a log keeps.
struct CaptureLimits {
  std::size_t max_exchanges = 200;
  std::size_t max_bytes = std::size_t{16} << 20;     // footprints of all kept exchanges together
  std::size_t body_preview = std::size_t{64} << 10;  // of each body
  std::size_t header_bytes = std::size_t{64} << 10;  // of each side's headers, counted as on the wire
  std::size_t path_bytes = std::size_t{64} << 10;
  std::size_t method_bytes = 256;
  std::size_t max_items = 10000;  // WebSocket messages and Server-Sent Events, counted apart from exchanges
};

/// Builds the captured form of one exchange (copies at most the limits' worth of each part).
std::shared_ptr<Exchange> capture(const wire::HttpRequestData& request, const wire::HttpResponseData& response,
                                  std::chrono::steady_clock::duration took, const CaptureLimits& limits);

/// A tcp tunnel's public connection as the inspector lists it: method "TCP", the peer as its path
/// ("from 203.0.113.7:50412"), how it ended in a "tulvex-tcp-end" response field, the bytes each way as
/// the bodies' sizes.
std::shared_ptr<Exchange> capture_tcp(const tunnel::TcpConnectionRecord& connection);

/// A stream whose head has just passed, listed open: no answer yet (status 0), nothing passed. For a tcp
/// connection, `request`'s path is the public client's address.
std::shared_ptr<Exchange> capture_open(ExchangeKind kind, const wire::HttpRequestData& request,
                                       const CaptureLimits& limits);

}  // namespace tulvex::app
