// The request inspector's memory: each tunnel's last relayed exchanges, kept in a bounded ring.
#pragma once

#include "wire/records.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tulvex::tunnel {
struct TcpConnectionRecord;
}

namespace tulvex::app {

/// One relayed request and the answer it got, as captured. Immutable once in a log.
struct Exchange {
  std::uint64_t seq = 0;                   // 1, 2, ... per tunnel, in the order the exchanges finished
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
  std::size_t footprint = 0;       // memory counted against the log's cap

  bool request_body_cut() const { return request_body.size() < request_body_size; }
  bool response_body_cut() const { return response_body.size() < response_body_size; }
  /// The captured request is the whole request, so it can be sent again as it was.
  bool request_complete() const { return !request_head_cut && !request_body_cut(); }
};

/// How much a log keeps.
struct CaptureLimits {
  std::size_t max_exchanges = 200;
  std::size_t max_bytes = std::size_t{16} << 20;     // footprints of all kept exchanges together
  std::size_t body_preview = std::size_t{64} << 10;  // of each body
  std::size_t header_bytes = std::size_t{64} << 10;  // of each side's headers, counted as on the wire
  std::size_t path_bytes = std::size_t{64} << 10;
  std::size_t method_bytes = 256;
};

/// Builds the captured form of one exchange (copies at most the limits' worth of each part).
std::shared_ptr<Exchange> capture(const wire::HttpRequestData& request, const wire::HttpResponseData& response,
                                  std::chrono::steady_clock::duration took, const CaptureLimits& limits);

/// A tcp tunnel's public connection as the inspector lists it: method "TCP", the peer as its path
/// ("from 203.0.113.7:50412"), how it ended in a "tulvex-tcp-end" response field, the bytes each way as
/// the bodies' sizes.
std::shared_ptr<Exchange> capture_tcp(const tunnel::TcpConnectionRecord& connection);

/// A tunnel's last exchanges, oldest first. Recording happens on the tunnel's event loop (and for
/// replays on a command's thread) while commands read it from others, so every access takes the
/// log's own mutex, held only for pointer moves: exchanges are built and written out outside it.
class ExchangeLog {
 public:
  explicit ExchangeLog(CaptureLimits limits = {}) : limits_(limits) {}
  ExchangeLog(const ExchangeLog&) = delete;
  ExchangeLog& operator=(const ExchangeLog&) = delete;

  const CaptureLimits& limits() const { return limits_; }

  /// Captures one finished exchange, gives it the next sequence number, evicts the oldest ones past the
  /// caps, and returns it.
  std::shared_ptr<const Exchange> record(const wire::HttpRequestData& request, const wire::HttpResponseData& response,
                                         std::chrono::steady_clock::duration took,
                                         std::optional<std::uint64_t> replay_of = std::nullopt);
  /// Adds an exchange already captured (its seq is assigned here).
  std::shared_ptr<const Exchange> add(std::shared_ptr<Exchange> exchange);

  /// The kept exchanges newer than `after` (all of them for none), oldest first.
  std::vector<std::shared_ptr<const Exchange>> newer_than(std::optional<std::uint64_t> after) const;
  /// The kept exchange `seq`, or null when it was never recorded or has been evicted.
  std::shared_ptr<const Exchange> find(std::uint64_t seq) const;

  /// Forgets every kept exchange; sequence numbers go on from where they were, so a reader asking for
  /// those newer than the last it saw misses nothing recorded afterwards.
  void clear();

  std::size_t size() const;
  std::size_t bytes() const;

 private:
  CaptureLimits limits_;
  mutable std::mutex mutex_;
  std::deque<std::shared_ptr<const Exchange>> ring_;  // consecutive sequence numbers
  std::size_t bytes_ = 0;
  std::uint64_t next_seq_ = 1;
};

/// JSON forms sent to the UI. The summary has no bodies; the detail adds "request_body" and
/// "response_body" as base64 text.
std::string summary_json(const Exchange& e);
std::string detail_json(const Exchange& e);
std::string summaries_json(const std::vector<std::shared_ptr<const Exchange>>& list);

/// Standard base64 with padding.
std::string base64(const wire::Bytes& bytes);
/// The bytes of standard base64 text (padding optional, no white space), or none for anything else.
std::optional<wire::Bytes> unbase64(std::string_view text);

}  // namespace tulvex::app
