// relay-bench: a fast stand-in tunnel server (synchronous Beast) that registers the real client, a
// tulvex-bridge child process, and sends it HttpRequests one at a time for files that nginx serves on
// loopback. Prints relayed rates next to a direct fresh-connection loop against the same nginx (and
// against an `ssh -R` forwarded port when given), the client's memory for a 16 MiB response, and the
// memory and CPU of 1000 idle tunnels. Ratios are taken inside one run; absolute figures drift.
#include "wire/protocol.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/uuid/random_generator.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using clock_type = std::chrono::steady_clock;
using namespace tulvex;

namespace {

struct Options {
  std::string bridge = "build-release/tulvex-bridge";
  unsigned short nginx_port = 0;
  unsigned short ssh_port = 0;  // nginx through `ssh -R`, 0 when not measured
  double seconds = 1.5;         // per measuring round
  int rounds = 3;
  int idle_tunnels = 1000;
};

// ---- the client process ----

class Bridge {
 public:
  explicit Bridge(const std::string& path) {
    int in[2], out[2];
    if (pipe(in) || pipe(out)) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      execl(path.c_str(), path.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = fdopen(in[1], "w");
    from_ = fdopen(out[0], "r");
  }
  ~Bridge() {
    fclose(to_);  // end of input ends the bridge
    int status = 0;
    waitpid(pid_, &status, 0);
    fclose(from_);
  }
  void send(const std::string& line) {
    std::fputs((line + "\n").c_str(), to_);
    std::fflush(to_);
  }
  std::string answer() {
    std::string line;
    for (int c; (c = std::fgetc(from_)) != EOF && c != '\n';) line += static_cast<char>(c);
    return line;
  }
  pid_t pid() const { return pid_; }

  /// A field of /proc/<pid>/status in KiB (VmRSS, VmHWM).
  long status_kib(const std::string& field) const {
    std::ifstream f("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(f, line);)
      if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    return -1;
  }
  /// User + system CPU time in clock ticks.
  long cpu_ticks() const {
    std::ifstream f("/proc/" + std::to_string(pid_) + "/stat");
    std::string all((std::istreambuf_iterator<char>(f)), {});
    std::istringstream rest(all.substr(all.rfind(')') + 2));
    std::vector<std::string> fields;
    for (std::string x; rest >> x;) fields.push_back(x);
    return std::stol(fields[11]) + std::stol(fields[12]);  // utime, stime
  }

 private:
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

// ---- the stand-in tunnel server ----

using Ws = websocket::stream<tcp::socket>;

class Server {
 public:
  Server() : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {}
  unsigned short port() const { return acceptor_.local_endpoint().port(); }

  /// Asks the bridge for a tunnel to `local_port`, plays the server's side of the registration.
  std::unique_ptr<Ws> register_tunnel(Bridge& bridge, unsigned short local_port) {
    bridge.send(R"({"id":1,"cmd":"create_tunnel","args":{"protocol":"http","localPort":)" + std::to_string(local_port) +
                R"(,"subdomain":"bench","serverUrl":"ws://127.0.0.1:)" + std::to_string(port()) +
                R"(","authToken":""}})");
    auto ws = std::make_unique<Ws>(acceptor_.accept());
    ws->next_layer().set_option(tcp::no_delay(true));
    ws->accept();
    ws->read_message_max(std::size_t{512} << 20);
    ws->auto_fragment(false);
    beast::flat_buffer b;
    ws->read(b);
    wire::TunnelConfig config;
    config.id = boost::uuids::random_generator()();
    config.local_port = local_port;
    config.created_at = wire::utc_now();
    std::string text;
    wire::write_message(wire::ServerMessage{wire::TunnelCreated{config}}, text);
    ws->text(true);
    ws->write(asio::buffer(text));
    const std::string answer = bridge.answer();
    if (answer.find("\"ok\"") == std::string::npos) throw std::runtime_error("create_tunnel failed: " + answer);
    return ws;
  }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
};

/// The text of one HttpRequest for GET `path`, built once and reused.
std::string get_request(const std::string& path) {
  wire::HttpRequestData r;
  r.request_id = boost::uuids::random_generator()();
  r.method = "GET";
  r.path = path;
  r.headers = {{"accept", "*/*"}, {"user-agent", "relay-bench"}};
  std::string text;
  wire::write_message(wire::ServerMessage{wire::HttpRequest{r}}, text);
  return text;
}

/// Reads one client message straight from the socket, unmasking only its first bytes (enough to check
/// the answer): the stand-in server must cost as little as possible, so that the client is what is
/// measured. Control frames are skipped. Returns the payload size; `head` gets the first bytes.
std::size_t read_message_raw(tcp::socket& socket, std::string& head) {
  static std::vector<char> scratch(std::size_t{1} << 20);
  std::size_t total = 0;
  head.clear();
  for (;;) {
    unsigned char h[14];
    asio::read(socket, asio::buffer(h, 2));
    const bool fin = h[0] & 0x80;
    const int opcode = h[0] & 0x0f;
    std::uint64_t len = h[1] & 0x7f;
    if (len == 126) {
      asio::read(socket, asio::buffer(h + 2, 2));
      len = (std::uint64_t{h[2]} << 8) | h[3];
    } else if (len == 127) {
      asio::read(socket, asio::buffer(h + 2, 8));
      len = 0;
      for (int i = 2; i < 10; ++i) len = (len << 8) | h[i];
    }
    unsigned char mask[4] = {0, 0, 0, 0};
    if (h[1] & 0x80) asio::read(socket, asio::buffer(mask, 4));
    std::uint64_t done = 0;
    while (done < len) {
      const std::size_t n = asio::read(socket, asio::buffer(scratch.data(), std::min<std::uint64_t>(len - done, scratch.size())));
      if (opcode < 8 && head.size() < 256)
        for (std::size_t i = 0; i < n && head.size() < 256; ++i)
          head += static_cast<char>(scratch[i] ^ mask[(done + i) % 4]);
      done += n;
    }
    if (opcode == 8) throw std::runtime_error("the client closed the tunnel");
    if (opcode >= 8) continue;  // ping or pong
    total += len;
    if (fin) return total;
  }
}

/// One relayed request: send, wait for the HttpResponse, check it is a 200. Returns the message size.
std::size_t relay_once(Ws& ws, const std::string& request, std::string& head) {
  ws.text(true);
  ws.write(asio::buffer(request));
  const std::size_t n = read_message_raw(ws.next_layer(), head);
  if (head.rfind(R"({"HttpResponse":{"request_id":")", 0) != 0 || head.find(R"("status":200,)") == std::string::npos)
    throw std::runtime_error("unexpected answer: " + head);
  return n;
}

/// One direct GET over a fresh connection, read the way the relay reads (reserved 64 KiB buffer).
std::size_t direct_once(asio::io_context& io, unsigned short port, const std::string& path) {
  beast::tcp_stream stream(io);
  stream.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  stream.socket().set_option(tcp::no_delay(true));
  http::request<http::empty_body> req(http::verb::get, path, 11);
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  http::write(stream, req);
  beast::flat_buffer buffer;
  buffer.reserve(64 * 1024);
  http::response_parser<http::vector_body<std::uint8_t>> parser;
  parser.body_limit(std::size_t{64} << 20);
  http::read(stream, buffer, parser);
  if (parser.get().result_int() != 200) throw std::runtime_error("direct GET failed");
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  return parser.get().body().size();
}

/// Runs `once` for `seconds`; returns (operations, seconds).
template <class F>
std::pair<long, double> for_seconds(double seconds, F&& once) {
  const auto start = clock_type::now();
  long n = 0;
  double elapsed = 0;
  do {
    once();
    ++n;
    elapsed = std::chrono::duration<double>(clock_type::now() - start).count();
  } while (elapsed < seconds);
  return {n, elapsed};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--bridge") o.bridge = v;
    else if (k == "--nginx-port") o.nginx_port = static_cast<unsigned short>(std::stoi(v));
    else if (k == "--ssh-port") o.ssh_port = static_cast<unsigned short>(std::stoi(v));
    else if (k == "--seconds") o.seconds = std::stod(v);
    else if (k == "--rounds") o.rounds = std::stoi(v);
    else if (k == "--idle-tunnels") o.idle_tunnels = std::stoi(v);
    else throw std::runtime_error("unknown option " + k);
  }
  if (!o.nginx_port) throw std::runtime_error("--nginx-port is required");
  return o;
}

}  // namespace

int main(int argc, char** argv) try {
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
    direct_once(io, opt.nginx_port, "/small");

    std::vector<double> small_ratio, relayed_small, direct_small, relayed_large, direct_large, ssh_large;
    for (int r = 0; r < opt.rounds; ++r) {
      auto [dn, dt] = for_seconds(opt.seconds, [&] { direct_once(io, opt.nginx_port, "/small"); });
      auto [rn, rt] = for_seconds(opt.seconds, [&] { relay_once(*ws, small, buffer); });
      direct_small.push_back(dn / dt);
      relayed_small.push_back(rn / rt);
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
    std::printf("  direct fresh connection: %8.1f MB/s\n", median(direct_large) * mib / 1e6);
    std::printf("  relayed through tunnel:  %8.1f MB/s of body   (goal >= 250 MB/s)\n", median(relayed_large) * mib / 1e6);
    if (opt.ssh_port) {
      std::printf("  through ssh -R:          %8.1f MB/s   tunnel/ssh %.1fx   (goal >= 10x)\n",
                  median(ssh_large) * mib / 1e6, median(relayed_large) / median(ssh_large));
    }
  }

  {
    Bridge bridge(opt.bridge);
    auto ws = server.register_tunnel(bridge, opt.nginx_port);
    std::string buffer;
    relay_once(*ws, get_request("/small"), buffer);
    const long before = bridge.status_kib("VmRSS");
    const std::size_t wire = relay_once(*ws, get_request("/16m"), buffer);
    const long peak = bridge.status_kib("VmHWM");
    const double body = 16 * mib;
    std::printf("16 MiB response (random bytes, %.1f MiB of JSON on the wire):\n", wire / mib);
    std::printf("  client RSS %.1f MiB before, peak %.1f MiB: %.2fx the body above the start   (goal < 6x)\n",
                before / 1024.0, peak / 1024.0, (peak - before) * 1024.0 / body);
  }

  {
    Bridge bridge(opt.bridge);
    std::vector<std::unique_ptr<Ws>> tunnels;
    auto first = server.register_tunnel(bridge, opt.nginx_port);
    const long before = bridge.status_kib("VmRSS");
    for (int i = 1; i < opt.idle_tunnels; ++i) tunnels.push_back(server.register_tunnel(bridge, opt.nginx_port));
    usleep(500 * 1000);
    const long after = bridge.status_kib("VmRSS");
    const long cpu0 = bridge.cpu_ticks();
    sleep(10);
    const long cpu1 = bridge.cpu_ticks();
    const double per_tunnel = (after - before) * 1024.0 / (opt.idle_tunnels - 1);
    std::printf("%d idle tunnels:\n", opt.idle_tunnels);
    std::printf("  client RSS %.1f MiB: %.1f KiB per tunnel   (goal < 64 KiB)\n", after / 1024.0, per_tunnel / 1024);
    std::printf("  CPU while idle for 10 s: %ld ticks of %ld per second   (no work but keep-alive pings)\n",
                cpu1 - cpu0, sysconf(_SC_CLK_TCK));
  }
  return 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "relay-bench: %s\n", e.what());
  return 1;
}
