// The tunnel server's command line.
#pragma once

#include "common/result.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tulvex::server {

/// A listening address.
struct Endpoint {
  std::string host;
  std::uint16_t port = 0;
};

using Seconds = std::chrono::duration<double>;

/// Everything the command line sets; defaults as documented in `help_text`.
struct Options {
  std::string domain;                       ///< public requests for <sub>.<domain>
  Endpoint tunnel_listen{"0.0.0.0", 8080};  ///< WebSocket endpoint for clients
  Endpoint http_listen{"0.0.0.0", 8081};    ///< public HTTP
  std::optional<Endpoint> https_listen;     ///< public HTTPS (needs the certificate)
  std::optional<Endpoint> metrics_listen;   ///< /metrics and /healthz
  /// The ports that public clients reach, when a load balancer in front differs from what is listened on;
  /// they go into the addresses that clients are told (`public_url`).
  std::optional<std::uint16_t> public_http_port, public_https_port;
  std::string tls_cert, tls_key;               ///< PEM files; both or neither
  std::string tokens_file;                     ///< empty: the server is open
  std::size_t max_body = 64u << 20;            ///< request and response bodies
  Seconds request_timeout{30};                 ///< a tunnel's answer
  std::size_t max_tunnels_per_token = 0;       ///< 0: unlimited
  std::size_t max_in_flight = 64;              ///< requests awaiting answers, per tunnel
  std::size_t max_concurrent_per_tunnel = 16;  ///< offered to clients: requests relayed at once
  bool quiet = false;                          ///< no access log
  bool streams = true;                         ///< offer the streams extension (--no-streams: not)
  std::size_t max_open_streams = 1000;         ///< per streams tunnel
  Seconds stream_idle_timeout{300};            ///< a stream without bytes either way this long ends
  /// TCP tunnels: the public ports handed out (none: refused), where they listen, the host named in their
  /// addresses (empty: the domain), the connections open at once per tunnel, and the ports one token may
  /// hold (its live tcp tunnels' and those kept for its lost ones).
  std::optional<std::pair<std::uint16_t, std::uint16_t>> tcp_ports;
  std::string tcp_listen_host = "0.0.0.0";
  std::string public_tcp_host;
  std::size_t max_tcp_connections = 100;
  std::size_t max_tcp_ports_per_token = 10;
  // Bounds that tests shorten; the defaults are the design's.
  Seconds register_timeout{10};                     ///< WebSocket handshake + CreateTunnel
  Seconds ping_interval{10};                        ///< silence before a ping; twice this ends the tunnel
  Seconds resume_grace{60};                         ///< a lost tunnel's name kept for its resume secret
  Seconds head_timeout{30};                         ///< a public request head, and each body read
  Seconds drain_timeout{5};                         ///< SIGTERM: exit at the latest after this
  std::size_t max_header_bytes = 64u << 10;         ///< a public request head
  std::size_t max_connections = 20000;              ///< open tunnel connections; open public ones, apart
  std::size_t max_buffered_per_tunnel = 32u << 20;  ///< answer bytes held for public clients, per tunnel
  std::size_t max_buffered = 512u << 20;            ///< the same, for the process
  std::chrono::milliseconds delay_outgoing{0};      ///< testing: each message to a client is held this long
  // Several servers sharing one name space (all three, or none).
  std::string cluster;              ///< redis://HOST:PORT[/DB]; empty: alone
  std::string node_address;         ///< HOST:PORT of this node's internal listener
  std::string cluster_secret_file;  ///< the node-to-node secret
};

/// Reads the arguments after the program name. `--help` gives `std::nullopt` (print `help_text`);
/// a bad option fails with `errc::bad_option` and a one-line text.
Result<std::optional<Options>> parse_options(const std::vector<std::string>& args);

/// The ports the public listeners listen on.
struct PublicPorts {
  std::uint16_t http = 0;
  std::optional<std::uint16_t> https;
};

/// The public address of an http(s) tunnel under `subdomain`: https when the tunnel asked for it and the
/// server serves HTTPS, else http; the port is --public-http(s)-port, else the one listened on, and is
/// left out when it is the scheme's default.
std::string public_http_url(const Options& o, const PublicPorts& listening, std::string_view subdomain, bool https);

/// The public address of a tcp tunnel on `port`: "tcp://<host>:<port>", the host --public-tcp-host or
/// else the domain.
std::string public_tcp_url(const Options& o, std::uint16_t port);

/// What `--help` prints.
std::string help_text();

}  // namespace tulvex::server
