// page-load: loads a "page" the way a browser does: R resources fetched over C keep-alive connections
// (opened by a first page that is not counted), each connection taking the next resource as soon as its last one
// arrived. Repeats for P pages and prints the median and mean time per page, and failures.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  std::string host_header, path = "/";
  unsigned short port = 0;
  int connections = 6, resources = 30, pages = 30;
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
    else if (k == "--resources")
      resources = std::stoi(v);
    else if (k == "--pages")
      pages = std::stoi(v);
    else {
      std::fprintf(stderr, "usage: page-load --port P --host HOST --path /x --connections C --resources R --pages P\n");
      return 2;
    }
  }
  if (host_header.empty()) host_header = "127.0.0.1:" + std::to_string(port);

  std::atomic<int> next{0}, failures{0};
  std::vector<double> took_ms;
  Clock::time_point page_start;
  // Every page starts and ends with all connections at the barrier; the last to arrive keeps the time.
  std::barrier start_line(connections, [&]() noexcept {
    next = 0;
    page_start = Clock::now();
  });
  bool warm = false;  // the first page opens the connections and is not counted
  std::barrier finish_line(connections, [&]() noexcept {
    if (!warm) {
      warm = true;
      return;
    }
    took_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - page_start).count());
  });
  std::vector<std::thread> threads;
  for (int c = 0; c < connections; ++c) {
    threads.emplace_back([&] {
      asio::io_context io;
      tcp::socket s(io);
      boost::beast::flat_buffer buffer;
      bool connected = false;
      for (int p = 0; p <= pages; ++p) {
        start_line.arrive_and_wait();
        for (int r; (r = next++) < resources;) {
          try {
            if (!connected) {
              s = tcp::socket(io);
              s.connect({asio::ip::make_address("127.0.0.1"), port});
              s.set_option(tcp::no_delay(true));
              connected = true;
            }
            http::request<http::empty_body> req{http::verb::get, path + "?r=" + std::to_string(r), 11};
            req.set(http::field::host, host_header);
            http::write(s, req);
            http::response_parser<http::string_body> parser;
            http::read(s, buffer, parser);
            if (parser.get().result_int() != 200) ++failures;
            if (!parser.get().keep_alive()) connected = false;
          } catch (const std::exception&) {
            ++failures;
            connected = false;
          }
        }
        finish_line.arrive_and_wait();
      }
    });
  }
  for (auto& t : threads) t.join();
  std::vector<double> sorted = took_ms;
  std::sort(sorted.begin(), sorted.end());
  double sum = 0;
  for (double t : took_ms) sum += t;
  std::printf("pages=%d median_ms=%.2f mean_ms=%.2f failures=%d\n", pages, sorted[sorted.size() / 2],
              sum / static_cast<double>(took_ms.size()), failures.load());
  return 0;
}
