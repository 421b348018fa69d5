// inspector-bench: what capturing exchanges for the request inspector costs. Two clients, one built
// with the capture and one without it (TULVEX_CAPTURE=OFF), each with a tunnel from the stand-in server
// to nginx; rounds alternate between them so that drift hits both alike. Then the memory of a tunnel
// whose ring is full of exchanges with large bodies, next to the same traffic without the capture.
#include "../relay/stand_in.hpp"

#include "app/exchange_log.hpp"

#include <cmath>

using namespace tulvex;
using namespace tulvex::bench;

namespace {

struct Options {
  std::string bridge;      // with the capture
  std::string bridge_off;  // without it
  unsigned short nginx_port = 0;
  double seconds = 1.5;
  int rounds = 7;
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--bridge")
      o.bridge = v;
    else if (k == "--bridge-off")
      o.bridge_off = v;
    else if (k == "--nginx-port")
      o.nginx_port = static_cast<unsigned short>(std::stoi(v));
    else if (k == "--seconds")
      o.seconds = std::stod(v);
    else if (k == "--rounds")
      o.rounds = std::stoi(v);
    else
      throw std::runtime_error("unknown option " + k);
  }
  if (!o.nginx_port || o.bridge.empty() || o.bridge_off.empty())
    throw std::runtime_error("--bridge, --bridge-off and --nginx-port are required");
  return o;
}

/// Exchanges the bridge lists for its one tunnel (counted by their "seq" keys).
long kept_exchanges(Bridge& bridge, const std::string& tunnel_id) {
  bridge.send(R"({"id":2,"cmd":"get_tunnel_requests","args":{"tunnelId":")" + tunnel_id + R"(","after":null}})");
  const std::string answer = bridge.answer();
  long n = 0;
  for (std::size_t at = 0; (at = answer.find("{\"seq\":", at)) != std::string::npos; ++at) ++n;
  return n;
}

std::string only_tunnel_id(Bridge& bridge) {
  bridge.send(R"({"id":3,"cmd":"get_tunnels"})");
  const std::string answer = bridge.answer();
  const auto at = answer.find("\"id\":\"");
  if (at == std::string::npos) throw std::runtime_error("no tunnel: " + answer);
  return answer.substr(at + 6, 36);
}

}  // namespace

int main(int argc, char** argv) try {
  signal(SIGPIPE, SIG_IGN);
  const Options opt = parse(argc, argv);
  Server server;

  {
    Bridge on(opt.bridge), off(opt.bridge_off);
    auto ws_on = server.register_tunnel(on, opt.nginx_port);
    auto ws_off = server.register_tunnel(off, opt.nginx_port);
    std::string buffer;
    const std::string small = get_request("/small");
    for (int i = 0; i < 200; ++i) {  // warm up both, and fill the ring: a full ring is the steady state
      relay_once(*ws_on, small, buffer);
      relay_once(*ws_off, small, buffer);
    }
    std::vector<double> rate_on, rate_off, ratio;
    for (int r = 0; r < opt.rounds; ++r) {
      // The order within a round alternates too, so that neither build always runs second.
      double a = 0, b = 0;
      for (int k = 0; k < 2; ++k) {
        if ((r + k) % 2 == 0) {
          auto [n, t] = for_seconds(opt.seconds, [&] { relay_once(*ws_on, small, buffer); });
          a = n / t;
        } else {
          auto [n, t] = for_seconds(opt.seconds, [&] { relay_once(*ws_off, small, buffer); });
          b = n / t;
        }
      }
      rate_on.push_back(a);
      rate_off.push_back(b);
      ratio.push_back(a / b);
    }
    std::printf("small GET (100 B) relayed one at a time, medians of %d alternating rounds of %.1f s:\n", opt.rounds,
                opt.seconds);
    std::printf("  without capture: %8.0f req/s\n", median(rate_off));
    std::printf("  with capture:    %8.0f req/s   %.1f %% %s   (goal: loses < 5 %%)\n", median(rate_on),
                std::abs(1 - median(ratio)) * 100, median(ratio) <= 1 ? "slower" : "faster");
    std::printf("  per-round ratios (with / without):");
    for (double x : ratio) std::printf(" %.3f", x);
    std::printf("\n");

    // The capture's own cost, measured in this process where the machine's noise is small: one small
    // exchange shaped like those above (nginx's answer headers included) recorded into a full ring.
    wire::HttpRequestData request;
    request.method = "GET";
    request.path = "/small";
    request.headers = {{"accept", "*/*"}, {"user-agent", "relay-bench"}};
    wire::HttpResponseData response;
    response.status = 200;
    response.headers = {{"Server", "nginx/1.22.1"},
                        {"Date", "Wed, 16 Dec 2026 08:00:00 GMT"},
                        {"Content-Type", "application/octet-stream"},
                        {"Content-Length", "100"},
                        {"Last-Modified", "Wed, 16 Dec 2026 07:59:00 GMT"},
                        {"Connection", "keep-alive"},
                        {"ETag", "\"6570f0b4-64\""},
                        {"Accept-Ranges", "bytes"}};
    response.body.assign(100, 'x');
    app::ExchangeLog log;
    for (int i = 0; i < 400; ++i) log.record(request, response, std::chrono::microseconds(200));
    auto [n, t] = for_seconds(1.0, [&] { log.record(request, response, std::chrono::microseconds(200)); });
    const double ns = t / n * 1e9;
    std::printf("  one capture into a full ring: %.0f ns, %.2f %% of a relayed small GET at the rate above\n", ns,
                ns * 1e-9 * median(rate_off) * 100);
  }

  // 200 exchanges of a 1 MiB request body and a 1 MiB response: each keeps two 64 KiB previews, so the
  // 16 MiB cap is what bounds the ring.
  const std::string large = get_request("/1m", std::size_t{1} << 20);
  std::printf("a tunnel after 200 exchanges of 1 MiB request and 1 MiB response bodies:\n");
  long rss_on = 0, rss_off = 0;
  for (const bool capture : {true, false}) {
    Bridge bridge(capture ? opt.bridge : opt.bridge_off);
    auto ws = server.register_tunnel(bridge, opt.nginx_port);
    std::string buffer;
    relay_once(*ws, get_request("/small"), buffer);
    const long before = bridge.status_kib("VmRSS");
    for (int i = 0; i < 200; ++i) relay_once(*ws, large, buffer);
    usleep(200 * 1000);
    const long after = bridge.status_kib("VmRSS");
    (capture ? rss_on : rss_off) = after - before;
    const std::string id = only_tunnel_id(bridge);
    std::printf("  %-16s RSS %.1f MiB before, %.1f MiB after: +%.1f MiB; %ld exchanges kept\n",
                capture ? "with capture:" : "without capture:", before / 1024.0, after / 1024.0,
                (after - before) / 1024.0, kept_exchanges(bridge, id));
  }
  std::printf("  the full ring costs %.1f MiB   (cap 16 MiB of kept exchanges per tunnel)\n",
              (rss_on - rss_off) / 1024.0);
  return 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "inspector-bench: %s\n", e.what());
  return 1;
}
