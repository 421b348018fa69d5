// The server's log.
#include "server/hub/log.hpp"

#include "wire/time.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace tulvex::server {

namespace {

// One write may take only part of the text, so this loops until all of it is out. An interrupted
// call is retried; after another failure the rest is dropped and the caller is not told.
void write_all(int fd, std::string_view s) {
  while (!s.empty()) {
    const auto n = ::write(fd, s.data(), s.size());
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

/// The current time to the millisecond, for log lines.
std::string now_text() {
  auto t = wire::utc_now();
  // Cuts to whole milliseconds: 123'456'789 ns loses 456'789 and leaves 123'000'000.
  t.nanoseconds -= t.nanoseconds % 1'000'000;
  return wire::format_rfc3339(t, "Z");
}

}  // namespace

void ServerLog::access(std::string_view host, std::string_view method, std::string_view path, unsigned status,
                       std::uint64_t bytes, std::chrono::steady_clock::time_point started) {
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  char tail[96];
  std::snprintf(tail, sizeof tail, " %u %llu %.1fms\n", status, static_cast<unsigned long long>(bytes), ms);
  buffered_ += now_text();
  buffered_ += ' ';
  // Fields stay one word each.
  auto append_safe = [this](std::string_view text) {
    for (char c : text) buffered_ += (c > 32 && c < 127) ? c : '?';
  };
  // An empty host still fills its column.
  if (host.empty())
    buffered_ += '-';
  else
    append_safe(host);
  buffered_ += ' ';
  append_safe(method);
  buffered_ += ' ';
  append_safe(path);
  buffered_ += tail;
  // Bounds what gathers between two sweeps to about 64 KiB.
  if (buffered_.size() > (64u << 10)) flush();
}

void ServerLog::event(std::string_view text) {
  buffered_ += now_text();
  buffered_ += ' ';
  buffered_ += text;
  buffered_ += '\n';
  if (buffered_.size() > (64u << 10)) flush();
}

void ServerLog::error(std::string_view text) {
  flush();
  write_all(2, now_text() + " " + std::string(text) + "\n");
}

void ServerLog::flush() {
  if (buffered_.empty()) return;
  write_all(1, buffered_);
  buffered_.clear();
  // clear() keeps the capacity, so memory grown by an unusually long line is given back here.
  if (buffered_.capacity() > (256u << 10)) buffered_.shrink_to_fit();
}

}  // namespace tulvex::server
