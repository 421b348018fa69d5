// server-load: a public HTTP load generator for the server benchmark. N keep-alive connections, one thread
// each, send GET <path> with the given Host header for a number of seconds and read whole responses.
// Prints one line: requests, seconds, requests per second, MB/s of body, and failures.
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Starts one thread per connection, each with its own io_context and socket, and lets them send
// requests one after another until a common deadline. The inner loop reuses a connection; a
// response that ends keep-alive or an exception returns control to the outer loop, which connects
// again. Threads share the three atomic counters, and the totals are printed after all have been
// joined.
int main(int argc, char** argv) {
  std::string host = "127.0.0.1", host_header, path = "/";
  unsigned short port = 0;
  int connections = 1;
  double seconds = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--port")
      port = static_cast<unsigned short>(std::stoi(v));
    else if (k == "--host")
      host_header = v;
    else if (k == "--path")
      path = v;
    else if (k == "--connections")
      connections = std::stoi(v);
    else if (k == "--seconds")
      seconds = std::stod(v);
    else {
      std::fprintf(stderr, "usage: server-load --port P --host HOST --path /x --connections N --seconds S\n");
      return 2;
    }
  }
  if (host_header.empty()) host_header = host + ":" + std::to_string(port);
  std::atomic<long> requests{0}, failures{0};
  std::atomic<unsigned long long> bytes{0};
  // Set before the threads start, so connecting uses up part of the measured time.
  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  const auto started = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < connections; ++c) {
    threads.emplace_back([&] {
      asio::io_context io;
      while (Clock::now() < end) {
        try {
          tcp::socket s(io);
          s.connect({asio::ip::make_address(host), port});
          s.set_option(tcp::no_delay(true));
          // Lives as long as its connection, since a read may leave bytes of the following
          // response in it.
          boost::beast::flat_buffer buffer;
          buffer.reserve(64 << 10);
          http::request<http::empty_body> req{http::verb::get, path, 11};
          req.set(http::field::host, host_header);
          while (Clock::now() < end) {
            http::write(s, req);
            // A parser handles a single message, so each response needs a new one.
            http::response_parser<http::string_body> parser;
            parser.body_limit(1ull << 30);
            http::read(s, buffer, parser);
            // A status other than 200 still counts as a request with its bytes; an exception adds
            // a failure alone.
            if (parser.get().result_int() != 200) ++failures;
            bytes += parser.get().body().size();
            ++requests;
            if (!parser.get().keep_alive()) break;
          }
        } catch (const std::exception&) {
          ++failures;
          // Keeps a refused connection from spinning: at most about 100 failures per second per
          // thread.
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  // Measured after the joins, because a request begun just before the deadline is still read to
  // its end.
  const double took = std::chrono::duration<double>(Clock::now() - started).count();
  std::printf("requests=%ld seconds=%.2f rps=%.1f mbps=%.1f failures=%ld\n", requests.load(), took, requests / took,
              bytes / took / 1e6, failures.load());
  return 0;
}
