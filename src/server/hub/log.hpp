// The server's log: access lines and events buffered for stdout, errors written to stderr at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace tulvex::server {

class ServerLog {
 public:
  /// One access-log line; peer-chosen texts are written with anything but visible ASCII as '?'.
  void access(std::string_view host, std::string_view method, std::string_view path, unsigned status,
              std::uint64_t bytes, std::chrono::steady_clock::time_point started);
  void event(std::string_view text);
  /// Flushes what is buffered first, so that the error follows what led to it.
  void error(std::string_view text);
  /// Buffered lines to stdout.
  void flush();

 private:
  std::string buffered_;
};

}  // namespace tulvex::server
