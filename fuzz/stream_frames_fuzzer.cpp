// Fuzz target for the streams reader: what a hostile peer sends into a streams tunnel. The input's first
// byte picks the side under test (the app's, which answers streams, or the server's, which opens them)
// and how the rest is cut into messages; the rest is the peer's bytes. Whatever arrives, the session
// must neither crash nor hand on more unread bytes than its windows allow (and the one frame that
// overruns them), and its output must stay
// bounded by what is asked of it.
#include "wire/stream_session.hpp"

#include <cstdint>
#include <cstdlib>
#include <map>
#include <span>
#include <string>

namespace {

using namespace tulvex::wire;

void check(bool ok) {
  if (!ok) std::abort();
}

constexpr std::uint32_t kStreamWindow = 65535;  // what a peer may assume before our settings are acknowledged
constexpr std::uint32_t kConnectionWindow = 100000;
/// nghttp2 hands on the frame that overruns a window before the stream's reset goes out: one frame at most.
constexpr std::size_t kLargestFrame = 16384;

/// Records what arrives; `answering` answers every request head at once with a short body.
struct Listener final : StreamListener {
  StreamSession* session = nullptr;
  bool answering = false;
  bool consuming = false;
  std::map<std::int32_t, std::size_t> unread;  ///< bytes per stream handed on and not consumed
  std::size_t unread_total = 0;

  void on_head(std::int32_t id, HeaderList head, bool ended) override {
    check(id > 0);
    if (answering) {
      check(!head.empty() && head.front().first.starts_with(":"));
      session->answer(id, {{":status", "200"}, {"content-type", "text/plain"}}, false);
      static constexpr std::uint8_t body[] = {'o', 'k'};
      session->write(id, body);
      if (ended) session->finish(id);
    }
  }
  void on_data(std::int32_t id, std::span<const std::uint8_t> bytes) override {
    check(id > 0);
    unread[id] += bytes.size();
    unread_total += bytes.size();
    check(unread[id] <= kStreamWindow + kLargestFrame && unread_total <= kConnectionWindow + kLargestFrame);
    if (consuming) {
      session->consume(id, bytes.size());
      unread_total -= bytes.size();
      unread[id] = 0;
    }
  }
  void on_end(std::int32_t id) override { check(id > 0); }
  void on_close(std::int32_t id, std::uint32_t) override {
    // Bytes of a closed stream still count against the connection until they are given back.
    if (const auto it = unread.find(id); it != unread.end()) {
      if (session) session->release(id);
      unread_total -= it->second;
      unread.erase(it);
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t mode = data[0];
  const bool server_role = mode & 1;  // the app's side: the peer is the tunnel server
  const std::size_t cut = 1 + (mode >> 2);
  std::span<const std::uint8_t> rest(data + 1, size - 1);

  StreamLimits limits;
  limits.max_open_streams = 8;
  limits.stream_window = kStreamWindow;
  limits.connection_window = kConnectionWindow;
  limits.max_head_bytes = 4096;
  limits.max_head_pairs = 64;
  Listener listener;
  listener.answering = server_role;
  listener.consuming = mode & 2;
  StreamSession session(server_role ? StreamSession::Role::server : StreamSession::Role::client, listener, limits);
  listener.session = &session;

  std::string out;
  session.take_output(out, 1 << 16);
  if (server_role) {
    static constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
    if (!session.receive({reinterpret_cast<const std::uint8_t*>(kPreface.data()), kPreface.size()})) return 0;
  } else {
    const std::int32_t id =
        session.open({{":method", "POST"}, {":scheme", "http"}, {":authority", "a.test"}, {":path", "/"}}, false);
    check(id > 0);
    static constexpr std::uint8_t body[] = {'h', 'i'};
    session.write(id, body);
    session.finish(id);
  }
  // The peer's bytes, in messages of `cut` bytes, our output taken after each as the connection would.
  while (!rest.empty()) {
    const auto piece = rest.first(std::min(cut, rest.size()));
    rest = rest.subspan(piece.size());
    const bool ok = session.receive(piece);
    out.clear();
    session.take_output(out, 4096);
    check(out.size() < 4096 + (1 << 15));  // one frame past the bound at most
    if (!ok) break;
  }
  return 0;
}
