// relay-bench: a fast stand-in tunnel server (synchronous Beast) that registers the real client, a
// tulvex-bridge child process, and sends it HttpRequests one at a time for files that nginx serves on
// loopback. Prints relayed rates next to a direct fresh-connection loop against the same nginx (and
// against an `ssh -R` forwarded port when given), the client's memory for a 16 MiB response, and the
// memory and CPU of 1000 idle tunnels. Ratios are taken inside one run; absolute figures drift.
#include "stand_in.hpp"

using namespace tulvex;
using namespace tulvex::bench;

namespace {

// Runs three measurements in turn: relayed against direct request rates, peak client memory for
// one large response, and the cost of idle tunnels. Each block starts its own Bridge, and leaving
// the block closes the tunnels and then waits for that child, so its memory and CPU figures cover
// one measurement. The Server is shared by all three, and a tunnel has to be registered with it
// before relay_once can use the stream. A failed request throws, which abandons the remaining
// measurements.
struct Options {
  std::string bridge = "build-release/tulvex-bridge";
  unsigned short nginx_port = 0;
  unsigned short ssh_port = 0;  // nginx through `ssh -R`, 0 when not measured
  double seconds = 1.5;         // per measuring round
  int rounds = 3;
  int idle_tunnels = 1000;
};

// Takes arguments in pairs of key and value. An unknown key throws, as does a number that cannot
// be parsed, and main prints the message.
Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--bridge")
      o.bridge = v;
    else if (k == "--nginx-port")
      o.nginx_port = static_cast<unsigned short>(std::stoi(v));
    else if (k == "--ssh-port")
      o.ssh_port = static_cast<unsigned short>(std::stoi(v));
    else if (k == "--seconds")
      o.seconds = std::stod(v);
    else if (k == "--rounds")
      o.rounds = std::stoi(v);
    else if (k == "--idle-tunnels")
      o.idle_tunnels = std::stoi(v);
    else
      throw std::runtime_error("unknown option " + k);
  }
  if (!o.nginx_port) throw std::runtime_error("--nginx-port is required");
  return o;
}

}  // namespace

int main(int argc, char** argv) try {
  // Writing to a child that has exited then fails with an error instead of killing this process.
  // The child inherits the setting through exec.
  signal(SIGPIPE, SIG_IGN);
  const Options opt = parse(argc, argv);
  asio::io_context io;
  Server server;
  constexpr double mib = 1 << 20;

  {
    Bridge bridge(opt.bridge);
    auto ws = server.register_tunnel(bridge, opt.nginx_port);
    std::string buffer;
    const std::string small = get_request("/small"), large = get_request("/1m");
    relay_once(*ws, small, buffer);  // warm up
    // Either path throws here, before any timing, if /small is not answered with 200.
    direct_once(io, opt.nginx_port, "/small");

    std::vector<double> small_ratio, relayed_small, direct_small, relayed_large, direct_large, ssh_large;
    for (int r = 0; r < opt.rounds; ++r) {
      auto [dn, dt] = for_seconds(opt.seconds, [&] { direct_once(io, opt.nginx_port, "/small"); });
      auto [rn, rt] = for_seconds(opt.seconds, [&] { relay_once(*ws, small, buffer); });
      direct_small.push_back(dn / dt);
      relayed_small.push_back(rn / rt);
      // Taken per round from neighbouring measurements, so drift cancels: 8000 over 10000 and 4000
      // over 5000 both give 0.80. The median of these is printed, not the ratio of the two
      // medians.
      small_ratio.push_back((rn / rt) / (dn / dt));
      auto [ln, lt] = for_seconds(opt.seconds, [&] { relay_once(*ws, large, buffer); });
      relayed_large.push_back(ln / lt);  // 1 MiB each: requests/s == MiB/s
      auto [dln, dlt] = for_seconds(opt.seconds, [&] { direct_once(io, opt.nginx_port, "/1m"); });
      direct_large.push_back(dln / dlt);
      if (opt.ssh_port) {
        auto [sn, st] = for_seconds(opt.seconds, [&] { direct_once(io, opt.ssh_port, "/1m"); });
        ssh_large.push_back(sn / st);
      }
    }
    std::printf("small GET (100 B), one at a time, medians of %d rounds of %.1f s:\n", opt.rounds, opt.seconds);
    std::printf("  direct fresh connection: %8.0f req/s\n", median(direct_small));
    std::printf("  relayed through tunnel:  %8.0f req/s   ratio %.2fx direct   (goal >= 0.75x)\n",
                median(relayed_small), median(small_ratio));
    std::printf("1 MiB GET:\n");
    // Converts MiB/s to MB/s: 250 requests per second of 1 MiB print as 262.1.
    std::printf("  direct fresh connection: %8.1f MB/s\n", median(direct_large) * mib / 1e6);
    std::printf("  relayed through tunnel:  %8.1f MB/s of body   (goal >= 250 MB/s)\n",
                median(relayed_large) * mib / 1e6);
    // Without an ssh port the vector is empty, and median needs at least one element.
    if (opt.ssh_port) {
      std::printf("  through ssh -R:          %8.1f MB/s   tunnel/ssh %.1fx   (goal >= 10x)\n",
                  median(ssh_large) * mib / 1e6, median(relayed_large) / median(ssh_large));
    }
  }

  {
    // A new child is needed because VmHWM is the peak over a process's whole life and would
    // include the earlier traffic.
    Bridge bridge(opt.bridge);
    auto ws = server.register_tunnel(bridge, opt.nginx_port);
    std::string buffer;
    // Puts what the first relayed request allocates into the baseline.
    relay_once(*ws, get_request("/small"), buffer);
    const long before = bridge.status_kib("VmRSS");
    const std::size_t wire = relay_once(*ws, get_request("/16m"), buffer);
    const long peak = bridge.status_kib("VmHWM");
    const double body = 16 * mib;
    std::printf("16 MiB response (random bytes, %.1f MiB of JSON on the wire):\n", wire / mib);
    // The fields are in KiB: a rise of 65536 KiB is 64 MiB, or 4.00x a 16 MiB body.
    std::printf("  client RSS %.1f MiB before, peak %.1f MiB: %.2fx the body above the start   (goal < 6x)\n",
                before / 1024.0, peak / 1024.0, (peak - before) * 1024.0 / body);
  }

  {
    Bridge bridge(opt.bridge);
    std::vector<std::unique_ptr<Ws>> tunnels;
    // Opened before the baseline, so one-time costs are not charged to the others. The loop
    // therefore starts at 1 and the average divides by one less: 31968 KiB over 999 tunnels is 32
    // KiB each.
    auto first = server.register_tunnel(bridge, opt.nginx_port);
    const long before = bridge.status_kib("VmRSS");
    // Keeping the streams in the vector holds their connections open; dropping one would close its
    // tunnel.
    for (int i = 1; i < opt.idle_tunnels; ++i) tunnels.push_back(server.register_tunnel(bridge, opt.nginx_port));
    usleep(500 * 1000);
    const long after = bridge.status_kib("VmRSS");
    const long cpu0 = bridge.cpu_ticks();
    sleep(10);
    const long cpu1 = bridge.cpu_ticks();
    const double per_tunnel = (after - before) * 1024.0 / (opt.idle_tunnels - 1);
    std::printf("%d idle tunnels:\n", opt.idle_tunnels);
    std::printf("  client RSS %.1f MiB: %.1f KiB per tunnel   (goal < 64 KiB)\n", after / 1024.0, per_tunnel / 1024);
    // With 100 ticks per second, 5 ticks would mean 0.05 s of CPU in 10 s, or 0.5 %.
    std::printf("  CPU while idle for 10 s: %ld ticks of %ld per second   (no work but keep-alive pings)\n",
                cpu1 - cpu0, sysconf(_SC_CLK_TCK));
  }
  return 0;
} catch (const std::exception& e) {
  // The locals of the try block are already destroyed here, so the child has been ended and waited
  // for.
  std::fprintf(stderr, "relay-bench: %s\n", e.what());
  return 1;
}
