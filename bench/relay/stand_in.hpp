// The pieces of the relay benchmarks: the real client (a tulvex-bridge child process) and a fast
// stand-in tunnel server (synchronous Beast) that registers it and sends it HttpRequests one at a time.
#pragma once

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

namespace tulvex::bench {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using clock_type = std::chrono::steady_clock;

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

/// The text of one HttpRequest for GET `path` (with a body of `body_size` bytes), built once and reused.
inline std::string get_request(const std::string& path, std::size_t body_size = 0) {
  wire::HttpRequestData r;
  r.request_id = boost::uuids::random_generator()();
  r.method = "GET";
  r.path = path;
  r.headers = {{"accept", "*/*"}, {"user-agent", "relay-bench"}};
  for (std::size_t i = 0; i < body_size; ++i) r.body.push_back(static_cast<std::uint8_t>(i * 131 + (i >> 8)));
  std::string text;
  wire::write_message(wire::ServerMessage{wire::HttpRequest{r}}, text);
  return text;
}

/// Reads one client message straight from the socket, unmasking only its first bytes (enough to check
/// the answer): the stand-in server must cost as little as possible, so that the client is what is
/// measured. Control frames are skipped. Returns the payload size; `head` gets the first bytes.
inline std::size_t read_message_raw(tcp::socket& socket, std::string& head) {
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
      const std::size_t n =
          asio::read(socket, asio::buffer(scratch.data(), std::min<std::uint64_t>(len - done, scratch.size())));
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
inline std::size_t relay_once(Ws& ws, const std::string& request, std::string& head) {
  ws.text(true);
  ws.write(asio::buffer(request));
  const std::size_t n = read_message_raw(ws.next_layer(), head);
  if (head.rfind(R"({"HttpResponse":{"request_id":")", 0) != 0 || head.find(R"("status":200,)") == std::string::npos)
    throw std::runtime_error("unexpected answer: " + head);
  return n;
}

/// One direct GET over a fresh connection, read the way the relay reads (reserved 64 KiB buffer).
inline std::size_t direct_once(asio::io_context& io, unsigned short port, const std::string& path) {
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

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace tulvex::bench
