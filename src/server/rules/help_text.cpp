// What `tulvex-server --help` prints: every option, its default and what it bounds.
#include "server/rules/options.hpp"

namespace tulvex::server {

// Returns the whole usage text as one fixed string, with nothing computed or filled in at run
// time. Parsing does not read it: parse_options keeps its own table of option names and merely
// points to --help in some failures. The defaults are therefore written twice, here as plain
// decimals and in Options as initializers, and a change to one needs the same change in the other.
// For example, 67108864 here is 64u << 20 there, 33554432 is 32u << 20, 536870912 is 512u << 20
// and 65536 is 64u << 10.
std::string help_text() {
  // The raw literal keeps line breaks, indentation and quotes as typed, so the columns are aligned
  // by hand with spaces. It ends at the first closing parenthesis followed directly by a double
  // quote; a description containing that pair would cut the text short. The closing mark stands on
  // its own line, so the output ends with a newline. Some limits that the parser enforces are not
  // spelled out here and show up in its failure texts: 1073741824 for --max-body, 100000 for
  // --max-open-streams, 60000 for --delay-outgoing-ms. The unlimited default of
  // --max-tunnels-per-token comes from leaving the option out, since its parser refuses 0.
  return R"(Usage: tulvex-server --domain NAME [options]

Relays public HTTP requests for <subdomain>.NAME to the Tulvex client that registered that subdomain.

  --domain NAME                 public domain (required); the Host header picks the tunnel
  --tunnel-listen HOST:PORT     WebSocket endpoint for clients, any path (default 0.0.0.0:8080)
  --http-listen HOST:PORT       public HTTP (default 0.0.0.0:8081)
  --tls-cert PEM --tls-key PEM  the tunnel endpoint speaks wss:// with this (wildcard) certificate
  --https-listen HOST:PORT      public HTTPS with the same certificate (needs --tls-cert)
  --public-http-port PORT       the port public clients reach for HTTP, when a load balancer in
                                front differs (default: the --http-listen port); it goes into the
                                addresses that clients are told, left out when 80
  --public-https-port PORT      the same for HTTPS (default: the --https-listen port; left out when 443)
  --tokens-file PATH            one token per line, blank lines and # comments ignored; SIGHUP
                                re-reads it. Without it the server is open
  --max-body BYTES              request and response bodies (default 67108864)
  --request-timeout SECONDS     wait for a tunnel's answer, then 504 (default 30)
  --max-tunnels-per-token N     (default unlimited)
  --max-in-flight N             requests awaiting an answer per tunnel, then 503 (default 64)
  --max-concurrent-per-tunnel N requests a client is invited to relay at once (default 16;
                                1: one at a time)
  --no-streams                  do not offer clients the streams extension (offered by default:
                                each public request is an HTTP/2 stream in the tunnel, bodies of
                                any size pass piece by piece, WebSockets and other upgrades pass
                                through); every request then goes through the buffered relay.
                                --streams, the default, is still accepted
  --max-open-streams N          streams open at once per streams tunnel, then 503 (default 1000)
  --stream-idle-timeout SECONDS a stream with no bytes either way this long is ended (default 300)
  --tcp-ports LOW-HIGH          serve TCP tunnels (not with --no-streams): each gets a public port from
                                this range (default off: TCP tunnels are refused)
  --tcp-listen-host HOST        where the TCP tunnels' ports listen (default 0.0.0.0)
  --public-tcp-host NAME        the host named in TCP tunnels' addresses (default: the domain)
  --max-tcp-connections N       open connections per TCP tunnel; past it they are refused (default 100)
  --max-tcp-ports-per-token N   TCP ports one token may hold, its live TCP tunnels' and those kept for
                                resuming lost ones; past it a TCP tunnel is refused (default 10; on a
                                server without tokens every client shares one count)
  --metrics-listen HOST:PORT    Prometheus text at /metrics, "ok" at /healthz (default off)
  --quiet                       no access log
  --help                        this text
  --version                     the version (alone)

Bounds (defaults as shown):
  --register-timeout SECONDS    handshake and CreateTunnel after connecting (10)
  --ping-interval SECONDS       a tunnel silent this long is pinged, again after half as long, and
                                ended after twice as long: two pings unanswered (10)
  --resume-grace SECONDS        after a tunnel's connection is lost, its name stays reserved this
                                long for the client that holds its resume secret (60; 0: not kept)
  --head-timeout SECONDS        a public request head, and each wait for body bytes (30)
  --drain-timeout SECONDS       SIGTERM/SIGINT: exit after at most this (5)
  --max-header-bytes BYTES      a public request head (65536)
  --max-connections N           open tunnel connections, and apart from them open public ones
                                (HTTP, HTTPS and the cluster's internal listener together) (20000);
                                both also share the descriptors the process may open, each kind
                                leaving the other a quarter of them
  --max-buffered-per-tunnel BYTES  answer bytes of one tunnel held for public clients that have not
                                read them yet; at this bound the tunnel is not read until they go
                                (33554432)
  --max-buffered BYTES          the same for all tunnels together; at this bound a tunnel holding
                                any is not read (536870912)

Several servers behind one load balancer (all three together):
  --cluster redis://HOST:PORT[/DB]  share tunnel names through Redis; a public request for a tunnel
                                on another node is forwarded there
  --node-address HOST:PORT      this node's internal listener, as the other nodes reach it
  --cluster-secret-file PATH    the secret shared by all nodes (first line); internal requests
                                without it are refused

Testing:
  --delay-outgoing-ms MS        hold each message to a client this long, as a slow network would (0)
)";
}

}  // namespace tulvex::server
