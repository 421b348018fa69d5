// Time bounds and size limits of tunnels.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace tulvex::tunnel {

/// Every bound a tunnel works within. The defaults are the product's; tests shorten the times.
struct TunnelSettings {
  /// Resolving, connecting, TLS and the opening handshake with the tunnel server, together.
  std::chrono::milliseconds connect_timeout{10'000};
  /// From sending the registration until the server's answer.
  std::chrono::milliseconds answer_timeout{30'000};
  /// Waiting for the server's side of a closing handshake (after its close frame, or after ours when it
  /// broke the protocol) before the connection is dropped.
  std::chrono::milliseconds close_timeout{10'000};
  /// A registered tunnel pings a quiet server after half of this, again after three quarters, and ends
  /// when it stays silent this long: two pings unanswered.
  std::chrono::milliseconds idle_timeout{20'000};
  /// Reconnecting: the wait before the first attempt, doubled after each failed one up to the second
  /// bound; each wait is shortened by up to a quarter at random, so that many clients do not come back at
  /// the same instant.
  std::chrono::milliseconds reconnect_first_delay{1'000};
  std::chrono::milliseconds reconnect_max_delay{30'000};
  /// A session that ends sooner than this after its registration does not start the waits again from
  /// the first: a server that takes each registration and drops it at once is not called every second.
  std::chrono::milliseconds reconnect_steady_after{30'000};
  /// Connecting to the local service (its answer itself is waited for without limit).
  std::chrono::milliseconds local_connect_timeout{10'000};
  /// Largest request or response body relayed.
  std::size_t body_limit = std::size_t{64} << 20;
  /// Largest response head (status line and headers) accepted from the local service; a chunked
  /// body's trailer section must fit in the same room.
  std::size_t header_limit = std::size_t{64} << 10;
  /// Most header pairs of a relayed request, and their largest size counted as on the wire
  /// (name, ": ", value, CRLF); past either the request is refused before anything is sent.
  std::size_t request_header_count_limit = 1000;
  std::size_t request_header_bytes_limit = std::size_t{64} << 10;
  /// Largest answer the tunnel server may give to the opening handshake (head and any body).
  std::size_t handshake_limit = std::size_t{16} << 10;

  /// Offer the streams extension to a server whose handshake says it speaks it.
  bool offer_streams = true;

  /// The Host the local service is sent; empty: its own address, 127.0.0.1:<port>. A tunnel set to pass
  /// its public name sets it to the public address's host and port.
  std::string local_host;
  /// Where a `Location` answer field that points at the local service (http://127.0.0.1:<port>/…,
  /// http://localhost:<port>/…) is sent instead: the public origin ("https://app.example.com"); empty:
  /// answers pass unchanged.
  std::string location_origin;

  /// Largest message accepted from the tunnel server: a body costs at most 4 bytes of JSON per byte,
  /// plus room for the headers and the envelope.
  std::size_t message_limit() const { return body_limit * 4 + (std::size_t{1} << 20); }
};

}  // namespace tulvex::tunnel
