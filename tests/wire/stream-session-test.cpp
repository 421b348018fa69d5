// The stream session on its own: two sessions, the tunnel server's (client role) and the app's (server
// role), joined in memory with no socket between them.
#include "wire/stream_session.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>

namespace tulvex::wire {
namespace {

struct Seen {
  HeaderList head;
  std::string data;
  bool ended = false;
  std::optional<std::uint32_t> closed;
};

/// One side: records what arrives; consumes it at once unless told not to.
struct Side final : StreamListener {
  Side(StreamSession::Role role, const StreamLimits& limits) : mux(role, *this, limits) {}
  void on_head(std::int32_t id, HeaderList head, bool ended) override {
    seen[id].head = std::move(head);
    seen[id].ended = ended;
    if (on_request) on_request(id);
  }
  void on_data(std::int32_t id, std::span<const std::uint8_t> bytes) override {
    seen[id].data.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (consuming) mux.consume(id, bytes.size());
  }
  void on_end(std::int32_t id) override { seen[id].ended = true; }
  void on_close(std::int32_t id, std::uint32_t error) override { seen[id].closed = error; }

  StreamSession mux;
  std::map<std::int32_t, Seen> seen;
  bool consuming = true;
  std::function<void(std::int32_t)> on_request;
};

/// Passes output both ways until neither side has any.
void pump(Side& a, Side& b) {
  for (int round = 0; round < 10'000; ++round) {
    std::string ab, ba;
    a.mux.take_output(ab, 1u << 20);
    b.mux.take_output(ba, 1u << 20);
    if (ab.empty() && ba.empty()) return;
    if (!ab.empty()) b.mux.receive({reinterpret_cast<const std::uint8_t*>(ab.data()), ab.size()});
    if (!ba.empty()) a.mux.receive({reinterpret_cast<const std::uint8_t*>(ba.data()), ba.size()});
  }
  FAIL() << "the sessions kept talking";
}

HeaderList get(std::string path) {
  return {{":method", "GET"}, {":scheme", "http"}, {":authority", "app.example.com"}, {":path", std::move(path)}};
}

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

/// A pair as a tunnel has it: `server` opens streams, `app` answers each with `answer_size` bytes.
struct Pair {
  explicit Pair(const StreamLimits& limits, std::size_t answer_size = 0)
      : server(StreamSession::Role::client, limits), app(StreamSession::Role::server, limits) {
    app.on_request = [this, answer_size](std::int32_t id) {
      app.mux.answer(id, {{":status", "200"}}, false);
      app.mux.write(id, bytes_of(std::string(answer_size, 'x')));
      app.mux.finish(id);
    };
    pump(server, app);
  }
  Side server, app;
};

StreamLimits small_windows() {
  StreamLimits limits;
  limits.stream_window = 64u << 10;
  limits.connection_window = 256u << 10;
  return limits;
}

TEST(StreamSession, StreamsThatEndUnreadGiveTheConnectionWindowBack) {
  // Forty readers that leave with a full stream window unread each: ten times the connection's window.
  const StreamLimits limits = small_windows();
  Pair p(limits, 1u << 20);
  p.server.consuming = false;
  for (int i = 0; i < 40; ++i) {
    const auto id = p.server.mux.open(get("/big"), true);
    ASSERT_GT(id, 0);
    pump(p.server, p.app);
    EXPECT_EQ(p.server.seen[id].data.size(), limits.stream_window) << "stream " << i << " got no window";
    p.server.mux.reset(id, StreamError::cancel);  // the public client left
    p.server.mux.release(id);
    pump(p.server, p.app);
  }
  EXPECT_EQ(p.server.mux.unconsumed(), 0u);

  // The connection's window is whole: a body past it passes, read as it comes.
  p.server.consuming = true;
  p.app.on_request = [&p, &limits](std::int32_t id) {
    p.app.mux.answer(id, {{":status", "200"}}, false);
    p.app.mux.write(id, bytes_of(std::string(3 * limits.connection_window, 'y')));
    p.app.mux.finish(id);
  };
  const auto id = p.server.mux.open(get("/after"), true);
  pump(p.server, p.app);
  EXPECT_EQ(p.server.seen[id].data.size(), 3 * limits.connection_window);
  EXPECT_TRUE(p.server.seen[id].ended);
}

TEST(StreamSession, ConsumingIsCountedOnceWhateverTheReaderSays) {
  const StreamLimits limits = small_windows();
  Pair p(limits, 10'000);
  p.server.consuming = false;
  const auto id = p.server.mux.open(get("/"), true);
  pump(p.server, p.app);
  ASSERT_EQ(p.server.seen[id].data.size(), 10'000u);
  EXPECT_EQ(p.server.mux.unconsumed(), 10'000u);
  p.server.mux.consume(id, 4'000);
  EXPECT_EQ(p.server.mux.unconsumed(), 6'000u);
  p.server.mux.consume(id, 1'000'000);  // more than it brought: only what it brought
  EXPECT_EQ(p.server.mux.unconsumed(), 0u);
  p.server.mux.release(id);  // after the reader gave it all back: nothing more
  p.server.mux.consume(id, 10);
  EXPECT_EQ(p.server.mux.unconsumed(), 0u);
  EXPECT_TRUE(p.server.mux.ended().empty());
}

TEST(StreamSession, ThousandsOfResetsAreOrdinary) {
  // Every public client that leaves before its answer is a reset of a stream the app holds open: far past
  // the library's default guard (about 1000 at once), the app's session still takes streams.
  Pair p(StreamLimits{}, 2);
  const auto answer = std::move(p.app.on_request);
  p.app.on_request = [](std::int32_t) {};  // a local service slow to answer
  for (int i = 0; i < 3000; ++i) {
    const auto id = p.server.mux.open(get("/slow"), true);
    ASSERT_GT(id, 0) << i;
    pump(p.server, p.app);  // the app has the stream open
    p.server.mux.reset(id, StreamError::cancel);
    p.server.mux.release(id);
  }
  pump(p.server, p.app);
  EXPECT_EQ(p.app.seen.size(), 3000u);
  EXPECT_EQ(p.app.seen.rbegin()->second.closed, std::optional<std::uint32_t>(8u));  // CANCEL
  EXPECT_EQ(p.app.mux.ended(), "");
  EXPECT_EQ(p.server.mux.ended(), "");
  p.app.on_request = answer;
  const auto id = p.server.mux.open(get("/after"), true);
  pump(p.server, p.app);
  EXPECT_EQ(p.server.seen[id].data, "xx");
  EXPECT_TRUE(p.server.seen[id].ended);
}

TEST(StreamSession, AGoodbyeEitherWayEndsTheSessionWithItsReason) {
  for (const bool app_says_it : {false, true}) {
    SCOPED_TRACE(app_says_it ? "the app says goodbye" : "the server says goodbye");
    Pair p(StreamLimits{}, 2);
    Side& sayer = app_says_it ? p.app : p.server;
    Side& hearer = app_says_it ? p.server : p.app;
    EXPECT_EQ(hearer.mux.ended(), "");
    sayer.mux.shut_down();
    pump(p.server, p.app);
    EXPECT_NE(hearer.mux.ended().find("the peer said goodbye: NO_ERROR"), std::string::npos) << hearer.mux.ended();
    EXPECT_NE(sayer.mux.ended().find("this side said goodbye"), std::string::npos) << sayer.mux.ended();
  }
}

TEST(StreamSession, APeerThatBreaksTheFramingIsToldWhy) {
  Pair p(StreamLimits{}, 2);
  const std::string garbage(64, '\xff');  // a frame longer than any frame may be
  p.app.mux.receive(bytes_of(garbage));
  std::string out;
  p.app.mux.take_output(out, 1u << 20);
  EXPECT_TRUE(p.app.mux.broken());
  EXPECT_NE(p.app.mux.ended().find("this side said goodbye: FRAME_SIZE_ERROR"), std::string::npos) << p.app.mux.ended();
  p.server.mux.receive(bytes_of(out));
  EXPECT_NE(p.server.mux.ended().find("the peer said goodbye: FRAME_SIZE_ERROR"), std::string::npos)
      << p.server.mux.ended();
}

TEST(StreamSession, AHeadAsLargeAsTheLimitPasses) {
  // 295 KB of fields: about eighteen CONTINUATION frames, where the library takes eight by default.
  StreamLimits limits;
  limits.max_head_bytes = 400'000;
  Pair p(limits, 2);
  HeaderList head = get("/");
  for (int i = 0; i < 59; ++i) head.emplace_back("x-big-" + std::to_string(i), std::string(5'000, 'a' + i % 26));
  const auto id = p.server.mux.open(head, true);
  pump(p.server, p.app);
  EXPECT_EQ(p.app.mux.ended(), "");
  EXPECT_EQ(p.app.seen[id].head.size(), head.size());
  EXPECT_EQ(p.server.seen[id].data, "xx");
}

TEST(StreamSession, QueuedBytesAreCountedUntilTheyLeave) {
  const StreamLimits limits = small_windows();
  Pair p(limits);
  p.app.on_request = [](std::int32_t) {};
  const auto id = p.server.mux.open(get("/"), true);
  pump(p.server, p.app);
  p.app.mux.answer(id, {{":status", "200"}}, false);
  p.app.mux.write(id, bytes_of(std::string(200'000, 'z')));
  EXPECT_EQ(p.app.mux.queued_total(), 200'000u);
  p.server.consuming = false;
  pump(p.server, p.app);
  EXPECT_EQ(p.app.mux.queued_total(), 200'000u - limits.stream_window);
  p.app.mux.reset(id, StreamError::cancel);
  EXPECT_EQ(p.app.mux.queued_total(), 0u);
}

}  // namespace
}  // namespace tulvex::wire
