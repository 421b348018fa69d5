// A streams tunnel in process: the client's side against an in-process tunnel server speaking HTTP/2 in
// binary messages (the wire's own stream session, as the server uses it) and a scripted local service on
// loopback, all on one io_context.
#include "tunnel/local_slots.hpp"
#include "tunnel/session.hpp"
#include "tunnel/stream_tunnel.hpp"
#include "tunnel/tls.hpp"
#include "wire/protocol.hpp"
#include "wire/stream_session.hpp"

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <new>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

/// Fails the next allocation of at least this many bytes with std::bad_alloc (0: none), once.
static std::atomic<std::size_t> fail_allocation_from{0};

// Replaces the allocator of the whole test program, so an armed failure can hit any code on any
// thread. With the threshold at 200 KiB, a 1 KiB request passes and one of 256 KiB throws. The
// exchange back to 0 lets only one caller win, so the next large request succeeds again.
void* operator new(std::size_t n) {
  std::size_t from = fail_allocation_from.load();
  if (from != 0 && n >= from && fail_allocation_from.compare_exchange_strong(from, 0)) throw std::bad_alloc();
  // malloc may return null for a size of 0, while operator new must not, so at least one byte is
  // asked for.
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
// Goes through the operator above, so arrays are subject to the armed failure as well.
void* operator new[](std::size_t n) { return ::operator new(n); }
// Memory from malloc must go back through free, so the plain, array and sized forms of delete are
// all replaced together with new.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace tulvex::tunnel {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using namespace std::chrono_literals;
using ws_t = websocket::stream<beast::tcp_stream>;
// Gives errors as values, so a script or the peer can treat a lost connection as an ordinary end.
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

/// What the tunnel server's side saw of one stream.
struct Seen {
  wire::HeaderList head;
  std::string data;
  bool ended = false;
  std::optional<std::uint32_t> closed;  ///< the error code it closed with
};

/// The tunnel server: registers the client with streams, then plays the HTTP/2 client.
struct Peer final : wire::StreamListener {
  // The tunnel server is the HTTP/2 client, because it opens the streams on behalf of visitors.
  // The session calls back into this object from mux.receive, and the websocket is borrowed and
  // must outlive the peer.
  explicit Peer(ws_t& ws) : ws(ws), mux(wire::StreamSession::Role::client, *this, wire::StreamLimits{}) {}
  void on_head(std::int32_t id, wire::HeaderList head, bool ended) override {
    seen[id].head = std::move(head);
    // Already true here for an answer that has no body.
    seen[id].ended = ended;
  }
  void on_data(std::int32_t id, std::span<const std::uint8_t> bytes) override {
    if (keep_data) seen[id].data.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // Consuming gives the sender its window back. With `consuming` off the credit is withheld, and
    // the other side has to stop once the window is full.
    if (consuming) mux.consume(id, bytes.size());
  }
  void on_end(std::int32_t id) override { seen[id].ended = true; }
  void on_close(std::int32_t id, std::uint32_t error) override { seen[id].closed = error; }

  // Sends what the session has ready, at most 1 MiB, as one binary message. Only the test's own
  // coroutine calls this, not the read loop, so two writes never overlap on the websocket.
  asio::awaitable<void> flush() {
    std::string out;
    mux.take_output(out, 1u << 20);
    // Nothing due means no message, not an empty one.
    if (out.empty()) co_return;
    ws.binary(true);
    co_await ws.async_write(asio::buffer(out), tuple);
  }
  /// Feeds what arrives and sends what is due until `done()` holds (or 5 s pass, or the client leaves).
  asio::awaitable<bool> until(std::function<bool()> done, std::chrono::seconds most = 5s) {
    // Reading begins with the first call of until and is started only once. Until then nothing is
    // taken off the socket, which the out-of-memory test uses to let the windows fill.
    if (!reading) {
      reading = true;
      asio::co_spawn(ws.get_executor(), read_loop(this), asio::detached);
    }
    const auto end = std::chrono::steady_clock::now() + most;
    asio::steady_timer tick(ws.get_executor());
    // The condition is checked about every 5 ms, with a flush in each turn, so whatever the read
    // loop made the session want to send goes out soon after.
    while (!done() && !gone && std::chrono::steady_clock::now() < end) {
      co_await flush();
      tick.expires_after(5ms);
      co_await tick.async_wait(tuple);
    }
    // Sends what the last turn still left, such as a reset or window credit, before the caller
    // goes on.
    co_await flush();
    // Asked again rather than remembered, so a condition that became true during the final flush
    // still counts.
    co_return done();
  }
  // Takes the peer as a parameter and runs beside until. It only feeds the session, and replies
  // wait for the next flush.
  static asio::awaitable<void> read_loop(Peer* p) {
    for (;;) {
      beast::flat_buffer b;
      auto [ec, n] = co_await p->ws.async_read(b, tuple);
      if (ec) {
        // Any read error counts as the client having left, whether it closed in order or not.
        p->gone = true;
        co_return;
      }
      auto d = b.data();
      // Only binary messages carry HTTP/2. A text message is passed over.
      if (!p->ws.got_text()) p->mux.receive({static_cast<const std::uint8_t*>(d.data()), d.size()});
    }
  }

  ws_t& ws;
  wire::StreamSession mux;
  // Looking up an id creates an empty entry, so a test may poll a stream before anything has
  // arrived on it.
  std::map<std::int32_t, Seen> seen;
  bool consuming = true;
  bool keep_data = true;  ///< keeps what arrives on the streams for the test to look at
  bool reading = false;
  bool gone = false;
  std::string create_text;
};

/// One scripted local service connection: gets the socket, does what the test wants.
using Script = std::function<asio::awaitable<void>(tcp::socket&)>;

struct Events final : SessionEvents {
  void request_started() override { ++started; }
  void request_finished(const wire::HttpRequestData&, const wire::HttpResponseData&,
                        std::chrono::steady_clock::duration) override {}
  void stream_finished(const wire::HttpRequestData& request, const wire::HttpResponseData&,
                       std::chrono::steady_clock::duration, std::uint64_t in, std::uint64_t out, std::uint64_t live,
                       std::string_view how) override {
    http_finished.push_back(request.method + " " + request.path);
    // The log is kept only for tests that follow streams; the others look at http_finished or tcp
    // alone.
    if (follow)
      log.push_back("end " + std::to_string(live) + " " + std::to_string(in) + "/" + std::to_string(out) + " " +
                    std::string(how));
  }
  void tcp_connection_finished(const TcpConnectionRecord& connection) override {
    tcp.push_back(connection);
    if (follow)
      log.push_back("end " + std::to_string(connection.live) + " " + std::to_string(connection.bytes_in) + "/" +
                    std::to_string(connection.bytes_out) + " " + connection.end);
  }
  // Following open streams, when the test asks for it: each event in words, in order.
  std::uint64_t stream_opened(StreamKind kind, const wire::HttpRequestData& request) override {
    // Without following, each stream gets the number 0 and no line in the log.
    if (!follow) return 0;
    // Indexed by the value of StreamKind, so the order here must match the order of that
    // enumeration.
    static constexpr const char* kinds[] = {"http", "websocket", "tcp"};
    log.push_back("open " + std::to_string(next_live) + " " + kinds[static_cast<int>(kind)] + " " + request.method +
                  " " + request.path);
    return next_live++;
  }
  void stream_answered(std::uint64_t live, const wire::HttpResponseData& response) override {
    log.push_back("answered " + std::to_string(live) + " " + std::to_string(response.status));
  }
  void stream_sender(std::uint64_t, StreamSender s) override { sender = std::move(s); }
  void stream_progress(std::uint64_t live, std::uint64_t in, std::uint64_t out) override {
    progress.push_back({live, in, out});
  }
  void stream_messages(std::uint64_t live, std::vector<StreamWsMessage>& messages) override {
    // The messages are moved out, which leaves the caller's vector with emptied elements of the
    // same count.
    for (auto& m : messages) ws.push_back({live, std::move(m)});
  }
  void stream_events(std::uint64_t live, std::vector<StreamSseEvent>& events) override {
    for (auto& e : events) sse.push_back({live, std::move(e)});
  }
  bool follow = false;
  // The first followed stream gets 7, the number the expected log lines carry. It differs from 0,
  // so a number that was lost on the way would show.
  std::uint64_t next_live = 7;
  StreamSender sender;
  std::vector<std::string> log;
  struct Progress {
    std::uint64_t live, in, out;
  };
  std::vector<Progress> progress;
  std::vector<std::pair<std::uint64_t, StreamWsMessage>> ws;
  std::vector<std::pair<std::uint64_t, StreamSseEvent>> sse;
  void session_ending(std::string_view why) override { ending = why; }
  int started = 0;
  std::vector<std::string> http_finished;
  std::vector<TcpConnectionRecord> tcp;
  std::string ending;
};

// Everything a test needs on one loop: both listeners, the recorder and the two sides of the
// tunnel. The members above `io` are destroyed after it, so coroutines still suspended on the loop
// can refer to them until they go.
struct Fixture {
  Events events;  // outlives the loop's coroutines
  bool finished = false;
  std::optional<SessionEnd> end;  ///< how the client's session ended
  asio::io_context io;
  tcp::acceptor tunnel_listener{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  tcp::acceptor local_listener{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  // Taken once: the port stays known after a test closes the listener.
  const std::uint16_t port = local_listener.local_endpoint().port();
  std::uint16_t local_port() const { return port; }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(tunnel_listener.local_endpoint().port()); }

  void local_service(Script script) { asio::co_spawn(io, accept_loop(this, std::move(script)), asio::detached); }

  /// Runs the client (registration, then streams) and `test` as the tunnel server; `offer`: whether the
  /// server's handshake says it speaks streams.
  void run(std::function<asio::awaitable<void>(Peer&)> test, bool offer = true, std::string* create_text = nullptr,
           bool* streams = nullptr) {
    // Both sides are only queued here. The listener is already open, so it does not matter which
    // of them runs first.
    asio::co_spawn(io, server_side(this, std::move(test), offer, create_text), asio::detached);
    asio::co_spawn(io, client_side(this, streams), asio::detached);
    io.run_for(180s);  // stopped as soon as the test is done
    // False when the time ran out before the test body returned, or when nothing was left to run.
    EXPECT_TRUE(finished) << "the test did not finish";
  }

  // Coroutines take what they use as parameters: a lambda's captures would die with the lambda.
  static asio::awaitable<void> accept_loop(Fixture* f, Script script) {
    // Accepts as many connections as come, until a test closes the listener or the loop goes away.
    for (;;) {
      auto [ec, socket] = co_await f->local_listener.async_accept(tuple);
      if (ec) co_return;
      // Each connection runs in its own coroutine with its own copy of the script, so one that
      // waits does not hold up the next accept.
      asio::co_spawn(f->io, serve_local(std::make_shared<tcp::socket>(std::move(socket)), script), asio::detached);
    }
  }
  static asio::awaitable<void> serve_local(std::shared_ptr<tcp::socket> socket, Script script) {
    // The script gets only a reference. The socket and the script's captures stay alive in this
    // frame until it returns.
    co_await script(*socket);
  }
  static asio::awaitable<void> server_side(Fixture* f, std::function<asio::awaitable<void>(Peer&)> test, bool offer,
                                           std::string* create_text) {
    auto [ec, socket] = co_await f->tunnel_listener.async_accept(tuple);
    ws_t ws(std::move(socket));
    // The header has to be set before async_accept, which sends the handshake response.
    if (offer)
      ws.set_option(
          websocket::stream_base::decorator([](websocket::response_type& res) { res.set(wire::kStreamsHeader, "1"); }));
    co_await ws.async_accept(tuple);
    beast::flat_buffer b;
    co_await ws.async_read(b, tuple);
    const std::string text = beast::buffers_to_string(b.data());
    if (create_text) *create_text = text;
    wire::TunnelConfig c;
    c.created_at = wire::utc_now();
    // Streams are granted only when the client asked for them, which it does by putting
    // "streams":1 in its registration. Otherwise the answer keeps the defaults.
    if (text.find("\"streams\":1") != std::string::npos) c.streams = 1, c.max_open_streams = 100;
    std::string answer;
    wire::write_message(wire::ServerMessage{wire::TunnelCreated{c}}, answer);
    ws.text(true);
    co_await ws.async_write(asio::buffer(answer), tuple);
    // Created once the registration has been answered in text, so the session sees only what comes
    // afterwards.
    Peer peer(ws);
    co_await test(peer);
    f->finished = true;
    // Ends run_for at once. The client's coroutine may still be suspended at this point, which is
    // why f.end can be empty in a test that did not wait for it.
    f->io.stop();
  }
  static asio::awaitable<void> client_side(Fixture* f, bool* streams) {
    TunnelSettings settings;
    // Long enough not to strike during the waits of up to 5 s in which a test may keep the tunnel
    // quiet.
    settings.idle_timeout = 10s;
    auto tls = make_tls_context();
    // Named values: g++ 12 mishandles class-type temporaries passed to a coroutine.
    std::string url = f->url();
    wire::CreateTunnel request;
    auto r = co_await register_tunnel(f->io.get_executor(), std::move(url), std::move(request), settings, tls);
    if (!r) co_return;
    // Reported before the return below, so that a test also learns of a refusal.
    if (streams) *streams = r->streams;
    // Returning here releases the connection with the registration, and the peer sees the client
    // leave.
    if (!r->streams) co_return;
    std::shared_ptr<ServerConnection> connection(std::move(r->connection));
    // Set only when the session has ended by itself, so an empty optional means that the tunnel
    // was still being served.
    f->end = co_await serve_streams(connection, f->local_port(), settings, f->events, r->max_open_streams);
  }
};

/// Reads a request head from a local connection.
asio::awaitable<std::string> read_request_head(tcp::socket& s, std::string& rest) {
  // The read may take in more than the head, and the surplus goes into `rest`. For "GET /
  // HTTP/1.1", a blank line and "abc", n is 18 and rest becomes "abc".
  asio::streambuf buf;
  auto [ec, n] = co_await asio::async_read_until(s, buf, "\r\n\r\n", tuple);
  std::string all = beast::buffers_to_string(buf.data());
  // An empty string stands for a connection that ended before its head was complete.
  if (ec) co_return "";
  rest = all.substr(n);
  co_return all.substr(0, n);
}

// Owns the text for as long as the write runs, so callers can pass a string they have just put
// together.
asio::awaitable<void> write(tcp::socket& s, std::string text) {
  co_await asio::async_write(s, asio::buffer(text), tuple);
}

// The method comes first, and tests replace it through head[0].second. HTTP/2 wants these
// pseudo-headers ahead of ordinary fields, so further headers are appended.
wire::HeaderList get(std::string path) {
  return {{":method", "GET"}, {":scheme", "http"}, {":authority", "app.example.com"}, {":path", std::move(path)}};
}

std::string header(const wire::HeaderList& head, std::string_view name) {
  for (const auto& [n, v] : head)
    if (n == name) return v;
  return "<none>";
}

TEST(Streams, AServerThatDoesNotSayItSpeaksStreamsGetsThePlainRegistration) {
  Fixture f;
  std::string create;
  // Starts as true, so the false expected below must have been written by the client's side.
  bool streams = true;
  // The server does nothing but wait. With no streams agreed, the client drops the connection, and
  // that ends the test.
  f.run([](Peer& p) -> asio::awaitable<void> { co_await p.until([&p] { return p.gone; }); }, false, &create, &streams);
  // The whole message is compared, which shows that it holds no "streams" field at all.
  EXPECT_EQ(create, R"({"CreateTunnel":{"tunnel_type":"Http","local_port":0,"subdomain":null,"auth_token":""}})");
  EXPECT_FALSE(streams);
}

TEST(Streams, ARequestAndItsAnswerTravelAsAStreamWithTheRelaysRules) {
  Fixture f;
  std::string local_head, local_body;
  f.local_service([&](tcp::socket& s) -> asio::awaitable<void> {
    std::string rest;
    local_head = co_await read_request_head(s, rest);
    // The upload comes in chunks (no length was announced).
    asio::streambuf buf;
    // Body bytes that came along with the head are put in first, or the start of the upload would
    // be missing.
    buf.sputn(rest.data(), static_cast<std::streamsize>(rest.size()));
    co_await asio::async_read_until(s, buf, "0\r\n\r\n", tuple);
    local_body = beast::buffers_to_string(buf.data());
    co_await write(s,
                   "HTTP/1.1 201 Created\r\nContent-Length: 5\r\nConnection: x-private\r\nX-Private: 1\r\n"
                   "X-Kept: yes\r\n\r\nhello");
  });
  std::string create;
  f.run(
      [&](Peer& p) -> asio::awaitable<void> {
        auto head = get("/up?x=1");
        head[0].second = "POST";
        // Neither this Host nor the :authority may reach the local service, which gets its own
        // address instead.
        head.emplace_back("Host", "app.example.com");
        head.emplace_back("x-forwarded-for", "10.0.0.1");
        // False means that the request is not over yet: the body follows, and finish ends it.
        const auto id = p.mux.open(head, false);
        std::string body = "payload";
        p.mux.write(id, {reinterpret_cast<const std::uint8_t*>(body.data()), body.size()});
        p.mux.finish(id);
        // Waits for the close and not only for the head, so the head, the data and the error code
        // are all final when checked.
        EXPECT_TRUE(co_await p.until([&] { return p.seen[id].closed.has_value(); }));
        EXPECT_EQ(header(p.seen[id].head, ":status"), "201");
        EXPECT_EQ(header(p.seen[id].head, "x-kept"), "yes");
        EXPECT_EQ(header(p.seen[id].head, "x-private"), "<none>");  // named by Connection: hop-by-hop
        EXPECT_EQ(p.seen[id].data, "hello");
        // 0 is HTTP/2's NO_ERROR, the close of a complete exchange.
        EXPECT_EQ(*p.seen[id].closed, 0u);
      },
      true, &create);
  EXPECT_NE(create.find(R"("auth_token":"","streams":1})"), std::string::npos) << create;
  EXPECT_TRUE(local_head.starts_with("POST /up?x=1 HTTP/1.1\r\n")) << local_head;
  EXPECT_NE(local_head.find("Host: 127.0.0.1:" + std::to_string(f.local_port()) + "\r\n"), std::string::npos);
  EXPECT_EQ(local_head.find("app.example.com"), std::string::npos) << local_head;
  // HTTP/2 needs no length, but HTTP/1.1 must mark where a body ends, so an upload of unknown
  // length goes out in chunks.
  EXPECT_NE(local_head.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << local_head;
  EXPECT_NE(local_head.find("x-forwarded-for: 10.0.0.1\r\n"), std::string::npos) << local_head;
  // The 7 bytes of "payload" make one chunk, followed by the zero chunk that ends the body.
  EXPECT_EQ(local_body, "7\r\npayload\r\n0\r\n\r\n");
}

TEST(Streams, FailuresBeforeTheAnswerHeadAreTheRelays502s) {
  Fixture f;
  // Nothing listens on the local port: the connect fails.
  const auto port = f.local_port();
  // Closed before the run, so the connect is refused. The port number was stored when the fixture
  // was made and is still at hand.
  f.local_listener.close();
  f.run([&](Peer& p) -> asio::awaitable<void> {
    const auto down = p.mux.open(get("/"), true);
    EXPECT_TRUE(co_await p.until([&] { return p.seen[down].closed.has_value(); }));
    // The failure travels as an ordinary answer with a head and an explaining body.
    EXPECT_EQ(header(p.seen[down].head, ":status"), "502");
    EXPECT_TRUE(p.seen[down].data.starts_with("Cannot connect to localhost:" + std::to_string(port) +
                                              ". Is your service running?\n"))
        << p.seen[down].data;
  });
}

TEST(Streams, ASlowReaderSlowsTheLocalServiceInsteadOfGrowingABuffer) {
  Fixture f;
  constexpr std::size_t total = 16u << 20;
  // Counted by the local service and read by the server's side. Both run on the one loop.
  std::size_t written = 0;
  f.local_service([&](tcp::socket& s) -> asio::awaitable<void> {
    std::string rest;
    co_await read_request_head(s, rest);
    co_await write(s, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(total) + "\r\n\r\n");
    // 64 KiB at a time makes 256 writes for the whole body, and the count stops growing as soon as
    // one of them has to wait.
    std::string chunk(64u << 10, 'x');
    while (written < total) {
      auto [ec, n] = co_await asio::async_write(s, asio::buffer(chunk), tuple);
      if (ec) co_return;
      written += n;
    }
  });
  f.run([&](Peer& p) -> asio::awaitable<void> {
    p.consuming = false;  // nothing is passed on: the window stays shut
    const auto id = p.mux.open(get("/big"), true);
    // The condition is never true, so the full 5 s pass and the local service has ample time to
    // write as far as it can.
    co_await p.until([&] { return false; });  // 5 s of reading
    const std::size_t received = p.seen[id].data.size();
    // The stream's window (256 KiB) is all that crossed the tunnel; the local service is held back by
    // what the client queues (a bounded room) and the sockets' buffers, far short of the body.
    EXPECT_EQ(received, 256u << 10);
    // Half of the 16 MiB body. A client that buffered without a bound would have taken it all by
    // now.
    EXPECT_LT(written, std::size_t{8} << 20);
    p.consuming = true;
    // The data received so far was never credited, and with the window shut no new data would
    // arrive to trigger a credit. It has to be given back by hand once, after which on_data does
    // it again.
    p.mux.consume(id, received);
    // The rest of the body follows; a busy machine (or the sanitizers) may take a while over 16 MiB.
    EXPECT_TRUE(co_await p.until([&] { return p.seen[id].closed.has_value(); }, 120s));
    EXPECT_EQ(p.seen[id].data.size(), total);
    EXPECT_EQ(*p.seen[id].closed, 0u);
  });
}

TEST(Streams, AResetFromTheServerDropsTheLocalConnectionAtOnce) {
  Fixture f;
  std::optional<std::chrono::steady_clock::time_point> left;
  f.local_service([&](tcp::socket& s) -> asio::awaitable<void> {
    std::string rest;
    co_await read_request_head(s, rest);
    // Neither a length nor chunks, so the body lasts until the connection closes. The stream stays
    // open, as an event stream does.
    co_await write(s, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n");
    char c;
    co_await s.async_read_some(asio::buffer(&c, 1), tuple);  // until the client drops the connection
    left = std::chrono::steady_clock::now();
  });
  f.run([&](Peer& p) -> asio::awaitable<void> {
    const auto id = p.mux.open(get("/events"), true);
    EXPECT_TRUE(co_await p.until([&] { return !p.seen[id].head.empty(); }));
    // Taken before the reset is issued. It is sent by the flush in the until that follows, so the
    // measured time includes that step.
    const auto reset = std::chrono::steady_clock::now();
    p.mux.reset(id, wire::StreamError::cancel);
    EXPECT_TRUE(co_await p.until([&] { return left.has_value(); }));
    // An ASSERT macro contains a plain return, which a coroutine can't have, so the value is
    // guarded by hand before it is used.
    if (left) {
      EXPECT_LT(*left - reset, 500ms);
    }
  });
}

TEST(Streams, ALocalServiceThatFailsInMidBodyResetsTheStream) {
  Fixture f;
  f.local_service([&](tcp::socket& s) -> asio::awaitable<void> {
    std::string rest;
    co_await read_request_head(s, rest);
    // Promises 100 bytes and sends 10 before closing, so the client can tell that the body is
    // incomplete.
    co_await write(s, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
    s.close();
  });
  f.run([&](Peer& p) -> asio::awaitable<void> {
    const auto id = p.mux.open(get("/cut"), true);
    EXPECT_TRUE(co_await p.until([&] { return p.seen[id].closed.has_value(); }));
    EXPECT_EQ(header(p.seen[id].head, ":status"), "200");
    // What did arrive is still passed on before the stream is reset.
    EXPECT_EQ(p.seen[id].data, "0123456789");
    EXPECT_NE(*p.seen[id].closed, 0u) << "a broken body must not end like a complete one";
  });
}

TEST(Streams, AnUpgradeAnswered101CarriesRawBytesBothWays) {
  Fixture f;
  std::string local_head;
  f.local_service([&](tcp::socket& s) -> asio::awaitable<void> {
    std::string rest;
    local_head = co_await read_request_head(s, rest);
    // The "hi" is sent together with the head, so the client has to treat bytes behind the 101 as
    // the first of the raw stream.
    co_await write(s,
                   "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                   "Sec-WebSocket-Accept: abc\r\n\r\nhi");
    char buf[256];
    for (;;) {  // echoes until the other side ends
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), tuple);
      if (ec) break;
      co_await write(s, std::string(buf, n));
    }
    // Ends only its own sending direction, after the echo loop has seen the other side finish.
    s.shutdown(tcp::socket::shutdown_send);
  });
  f.run([&](Peer& p) -> asio::awaitable<void> {
    // An extended CONNECT: the :protocol field names the upgrade that the visitor asked for.
    wire::HeaderList head{{":method", "CONNECT"},
                          {":protocol", "websocket"},
                          {":scheme", "http"},
                          {":authority", "app.example.com"},
                          {":path", "/socket"},
                          {"sec-websocket-key", "k"},
                          {"sec-websocket-version", "13"}};
    const auto id = p.mux.open(head, false);
    EXPECT_TRUE(co_await p.until([&] { return p.seen[id].data == "hi"; }));
    // HTTP/2 has no status 101, so the stream says 200 and the upgrade's name travels in a header
    // of its own.
    EXPECT_EQ(header(p.seen[id].head, ":status"), "200");
    EXPECT_EQ(header(p.seen[id].head, "tulvex-upgrade"), "websocket");
    EXPECT_EQ(header(p.seen[id].head, "sec-websocket-accept"), "abc");
    // Looks like a websocket frame with five bytes of text, but the tunnel has to carry it
    // unchanged, and the echo is compared byte for byte behind the "hi".
    std::string bytes = "\x81\x05hello";
    p.mux.write(id, {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    EXPECT_TRUE(co_await p.until([&] { return p.seen[id].data == "hi" + bytes; }));
    p.mux.finish(id);  // closing one end closes the other
    EXPECT_TRUE(co_await p.until([&] { return p.seen[id].closed.has_value(); }));
    EXPECT_EQ(*p.seen[id].closed, 0u);
  });
  // Towards the local service the CONNECT has become an HTTP/1.1 GET with the upgrade headers of
  // that version.
  EXPECT_TRUE(local_head.starts_with("GET /socket HTTP/1.1\r\n")) << local_head;
  EXPECT_NE(local_head.find("Connection: Upgrade\r\nUpgrade: websocket\r\n"), std::string::npos) << local_head;
}

TEST(Streams, AGoodbyeFromTheServerEndsTheTunnelWithItsReason) {
  // A session that takes no more streams must not leave the tunnel looking active: every request would
  // be refused while nothing said so.
  Fixture f;
  f.run([&](Peer& p) -> asio::awaitable<void> {
    // Only prepares the goodbye. The until below flushes it to the client.
    p.mux.shut_down();
    EXPECT_TRUE(co_await p.until([&] { return p.gone; }));
    asio::steady_timer tick(p.ws.get_executor());
    // Waits up to 5 s more for the client's own coroutine to store its result. Returning right
    // after the connection has gone would stop the loop, perhaps before that.
    for (int i = 0; i < 500 && !f.end; ++i) {
      tick.expires_after(10ms);
      co_await tick.async_wait(tuple);
    }
  });
  ASSERT_TRUE(f.end.has_value());
  EXPECT_EQ(*f.end, SessionEnd::receive_failed);  // not meant: a tunnel set to reconnect does so
  EXPECT_EQ(f.events.ending, "The tunnel's stream session ended: the peer said goodbye: NO_ERROR");
}

// Kept-alive local connections. Each local service answers GET /one, then sees the second request (a GET,
// or a POST with a body or without) in its own way; both requests must be answered right, and a request that is not
// idempotent never reaches the service twice.
enum class Keeps {
  alive,                // an ordinary keep-alive service
  alive_chunked,        // the same, its answers chunked
  body_after_head,      // keep-alive, but it sends a body after its answer to a HEAD too
  closes_after_answer,  // closes each connection once it has answered, without saying so
  says_close,           // answers `Connection: close` and then leaves the connection open, answering nothing more
  resets_while_idle,    // resets the kept connection while it waits for the next request
  closes_on_next,       // takes the next request on a kept connection, then closes it unanswered (stale)
};

// One row of the table. `first` stands last with a default, so only rows that begin with a HEAD
// need to name it.
struct PoolCase {
  const char* name;
  Keeps keeps;
  const char* method;         // of the second request
  const char* body;           // the second request's body: none when empty
  int connections;            // local connections the service accepted
  int second_seen;            // times the second request reached the service
  const char* first = "GET";  // the first request's method
};

// GoogleTest finds this by argument-dependent lookup. Without it a failing case would be shown as
// the raw bytes of the struct.
void PrintTo(const PoolCase& c, std::ostream* os) { *os << c.name; }

/// One request as the local service read it.
struct LocalRequest {
  // Connections are numbered from 1 in the order they were accepted.
  int connection;
  std::string line, host, body;
};

// One object serves all the connections of a test, so the counters and the list of requests span
// them. serve runs once for each connection.
struct PoolService {
  explicit PoolService(Keeps keeps) : keeps(keeps) {}
  const Keeps keeps;
  int connections = 0;
  std::vector<LocalRequest> requests;
  bool idle_now = false;  // the test has the first answer: the connection waits
  bool reset_done = false;

  asio::awaitable<void> serve(tcp::socket& s) {
    const int connection = ++connections;
    // Lives as long as the connection, so bytes read beyond one request are kept for the next.
    asio::streambuf buf;
    // Counts the requests on this connection only, so `served > 0` means that the client reused
    // it.
    for (int served = 0;; ++served) {
      auto [ec, n] = co_await asio::async_read_until(s, buf, "\r\n\r\n", tuple);
      if (ec) co_return;
      std::string head(static_cast<const char*>(buf.data().data()), n);
      buf.consume(n);
      LocalRequest r{connection, head.substr(0, head.find("\r\n")), "", ""};
      std::size_t length = 0;
      // Walks the header lines from the one after the request line. The blank line at the end has
      // no colon and is skipped, after which `at` equals the head's size and the loop ends.
      for (std::size_t at = head.find("\r\n") + 2; at < head.size();) {
        const std::size_t end = head.find("\r\n", at);
        const std::string field = head.substr(at, end - at);
        at = end + 2;
        const std::size_t colon = field.find(':');
        if (colon == std::string::npos) continue;
        std::string name = field.substr(0, colon);
        // Header names are compared without regard to case, so they are put into lower case first.
        // The cast to unsigned char is needed because tolower is undefined for negative values.
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const std::string value = field.substr(field.find_first_not_of(' ', colon + 1));
        if (name == "host") r.host = value;
        if (name == "content-length") length = std::stoul(value);
      }
      // Reads only what is still missing: with a length of 4 and 1 byte already buffered, 3 more.
      if (buf.size() < length) co_await asio::async_read(s, buf, asio::transfer_exactly(length - buf.size()), tuple);
      r.body.assign(static_cast<const char*>(buf.data().data()), length);
      // Takes the body out of the buffer, or the next search for a head would begin inside it.
      buf.consume(length);
      // Recorded before it is decided whether to answer, so a request that is left unanswered
      // still counts as seen.
      requests.push_back(r);
      if (served > 0 && (keeps == Keeps::closes_on_next || keeps == Keeps::says_close)) {
        s.close();  // closes_on_next: stale. says_close: reuse would be a fault, so it is not answered.
        co_return;
      }
      // The first slash in the line belongs to the path, so "/one" gives "one" and "/two" gives
      // "two". Each answer thus names the request it belongs to.
      const std::string name = r.line.substr(r.line.find('/') + 1, 3);
      // Built before the co_await: g++ 12 mishandles temporaries in a coroutine's awaited expression.
      std::string answer;
      if (keeps == Keeps::alive_chunked) {
        // Splits the name into chunks of 2 and 1 bytes, "tw" and "o", so the client must find the
        // end of the chunked body before it can keep the connection.
        answer = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n" + name.substr(0, 2) + "\r\n1\r\n" +
                 name.substr(2) + "\r\n0\r\n\r\n";
      } else {
        answer = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n";
        if (keeps == Keeps::says_close) answer += "Connection: close\r\n";
        answer += "\r\n";
        // A HEAD is answered without a body although the length says 3. The body_after_head
        // service sends those bytes anyway, and on a reused connection they would be read as the
        // start of the next answer.
        if (!r.line.starts_with("HEAD") || keeps == Keeps::body_after_head) answer += name;
      }
      co_await write(s, answer);
      if (keeps == Keeps::closes_after_answer) {
        s.close();
        co_return;
      }
      if (keeps == Keeps::resets_while_idle) {
        // Holds the connection idle until the test has seen the first answer complete, so the
        // reset can't damage that answer.
        asio::steady_timer tick(s.get_executor());
        while (!idle_now) {
          tick.expires_after(5ms);
          co_await tick.async_wait(tuple);
        }
        // Lingering switched on with a time of 0 makes close send a reset instead of an orderly
        // end.
        s.set_option(asio::socket_base::linger(true, 0));
        s.close();
        // Tells the test that the reset is out, and only then does it send the second request.
        reset_done = true;
        co_return;
      }
    }
  }
};

class Pool : public ::testing::TestWithParam<PoolCase> {};

TEST_P(Pool, EachRequestIsAnsweredRightAndOnlyIdempotentOnesAreSentAgain) {
  const PoolCase& c = GetParam();
  Fixture f;
  PoolService service(c.keeps);
  // Not a coroutine itself: it hands on the one made by service.serve, so no captures have to
  // outlive the call.
  f.local_service([&](tcp::socket& s) { return service.serve(s); });
  f.run([&](Peer& p) -> asio::awaitable<void> {
    auto first = get("/one");
    first[0].second = c.first;
    const auto one = p.mux.open(first, true);
    EXPECT_TRUE(co_await p.until([&] { return p.seen[one].closed.has_value(); }));
    EXPECT_EQ(header(p.seen[one].head, ":status"), "200");
    // A HEAD's stream must carry no data, even when the local service sent a body after the head.
    EXPECT_EQ(p.seen[one].data, std::string_view(c.first) == "HEAD" ? "" : "one");
    service.idle_now = true;
    if (c.keeps == Keeps::resets_while_idle) {
      // Without this wait the second request could go out before the reset, and the case would
      // test something else.
      EXPECT_TRUE(co_await p.until([&] { return service.reset_done; }));
    }
    auto head = get("/two");
    std::int32_t two;
    head[0].second = c.method;
    const std::string body = c.body;
    // A body is announced with its length and then written to an open stream. Without one the
    // stream is opened as already ended, which is how the empty POST travels.
    if (!body.empty()) {
      head.emplace_back("content-length", std::to_string(body.size()));
      two = p.mux.open(head, false);
      p.mux.write(two, {reinterpret_cast<const std::uint8_t*>(body.data()), body.size()});
      p.mux.finish(two);
    } else {
      two = p.mux.open(head, true);
    }
    EXPECT_TRUE(co_await p.until([&] { return p.seen[two].closed.has_value(); }));
    EXPECT_EQ(header(p.seen[two].head, ":status"), "200") << p.seen[two].data;
    // The answer must be the second request's own. Leftover bytes of the first exchange would show
    // up here.
    EXPECT_EQ(p.seen[two].data, "two");
    EXPECT_EQ(*p.seen[two].closed, 0u);
  });
  // One connection means that the kept one was reused, two that the client opened another.
  EXPECT_EQ(service.connections, c.connections);
  int second_seen = 0;
  for (const auto& r : service.requests) {
    // A kept connection changes nothing the service sees of a request.
    EXPECT_EQ(r.host, "127.0.0.1:" + std::to_string(f.local_port())) << r.line;
    // Only the second request is counted. The first is there to leave a connection behind.
    if (r.line.find("/two") == std::string::npos) continue;
    ++second_seen;
    EXPECT_EQ(r.line, std::string(c.method) + " /two HTTP/1.1");
    EXPECT_EQ(r.body, c.body);
  }
  EXPECT_EQ(second_seen, c.second_seen);
}

// The two numbers are connections and arrivals of the second request. A GET that meets a stale
// connection reaches the service there, goes unanswered and is sent again on a new one: 2 and 2. A
// POST gives 2 and 1 even with a well-behaved service, because it does not go out on a kept
// connection at all.
INSTANTIATE_TEST_SUITE_P(
    Streams, Pool,
    ::testing::Values(
        PoolCase{"kept_alive", Keeps::alive, "GET", "", 1, 1},
        PoolCase{"kept_alive_after_a_chunked_answer", Keeps::alive_chunked, "GET", "", 1, 1},
        PoolCase{"kept_alive_after_a_head", Keeps::alive, "GET", "", 1, 1, "HEAD"},
        PoolCase{"sends_a_body_after_a_head", Keeps::body_after_head, "GET", "", 2, 1, "HEAD"},
        PoolCase{"post_on_a_kept_connection", Keeps::alive, "POST", "data", 2, 1},
        PoolCase{"closes_after_each_answer", Keeps::closes_after_answer, "GET", "", 2, 1},
        PoolCase{"answers_connection_close", Keeps::says_close, "GET", "", 2, 1},
        PoolCase{"resets_a_kept_connection_while_idle", Keeps::resets_while_idle, "GET", "", 2, 1},
        PoolCase{"get_after_a_stale_connection_is_sent_again", Keeps::closes_on_next, "GET", "", 2, 2},
        PoolCase{"post_after_a_stale_connection_is_never_sent_twice", Keeps::closes_on_next, "POST", "data", 2, 1},
        PoolCase{"empty_post_after_a_stale_connection_is_never_sent_twice", Keeps::closes_on_next, "POST", "", 2, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Streams, AKeptConnectionCountsAgainstTheBudgetUntilItsIdleTimeCloses) {
  Fixture f;
  // Both times are taken at the local service, so their difference is how long the client kept the
  // idle connection.
  std::optional<std::chrono::steady_clock::time_point> answered, closed;
  f.local_service([&](tcp::socket& s) -> asio::awaitable<void> {
    std::string rest;
    co_await read_request_head(s, rest);
    co_await write(s, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    answered = std::chrono::steady_clock::now();
    char c;
    co_await s.async_read_some(asio::buffer(&c, 1), tuple);  // until the client closes it
    closed = std::chrono::steady_clock::now();
  });
  // The counter is compared as a difference, so connections counted before this test do not
  // matter.
  const std::size_t before = local_connections_open();
  f.run([&](Peer& p) -> asio::awaitable<void> {
    const auto id = p.mux.open(get("/"), true);
    EXPECT_TRUE(co_await p.until([&] { return p.seen[id].closed.has_value(); }));
    EXPECT_EQ(p.seen[id].data, "ok");
    // The exchange is complete and its stream closed, yet the kept connection still takes one
    // place.
    EXPECT_EQ(local_connections_open(), before + 1) << "an idle kept connection holds its descriptor";
    // The client has to close the connection by itself within the 5 s that until allows.
    EXPECT_TRUE(co_await p.until([&] { return closed.has_value(); }));
    EXPECT_EQ(local_connections_open(), before);
  });
  ASSERT_TRUE(answered && closed);
  EXPECT_GE(*closed - *answered, 1s) << "closed before it could be reused";
}

TEST(Streams, ATcpConnectionIsReportedAsOneWithItsPeerBytesAndEnd) {
  Fixture f;
  f.local_service([&](tcp::socket& s) -> asio::awaitable<void> {
    // Exactly the size of "ping", so the service answers only after all four bytes have arrived.
    char buf[4];
    co_await asio::async_read(s, asio::buffer(buf), tuple);
    co_await write(s, "pong!");
    // The service ends its sending side first and the connection is then half open, waiting for
    // the public side.
    s.shutdown(tcp::socket::shutdown_send);
    co_await s.async_read_some(asio::buffer(buf), tuple);  // until the public side ends too
  });
  f.run([&](Peer& p) -> asio::awaitable<void> {
    // A CONNECT without :protocol stands for a plain TCP connection, and a header of the tunnel's
    // own carries the visitor's address.
    const auto id = p.mux.open({{":method", "CONNECT"},
                                {":authority", "127.0.0.1:" + std::to_string(f.local_port())},
                                {"tulvex-tcp-peer", "203.0.113.7:50412"}},
                               false);
    std::string ping = "ping";
    p.mux.write(id, {reinterpret_cast<const std::uint8_t*>(ping.data()), ping.size()});
    // The local end must come through as the end of the stream while the other direction is still
    // open.
    EXPECT_TRUE(co_await p.until([&] { return p.seen[id].data == "pong!" && p.seen[id].ended; }));
    EXPECT_EQ(header(p.seen[id].head, ":status"), "200");
    p.mux.finish(id);
    // The record is made when both directions are done, so the test waits for it and not only for
    // the stream.
    EXPECT_TRUE(co_await p.until([&] { return !f.events.tcp.empty(); }));
  });
  ASSERT_EQ(f.events.tcp.size(), 1u);
  const TcpConnectionRecord& c = f.events.tcp.front();
  EXPECT_EQ(c.peer, "203.0.113.7:50412");
  EXPECT_EQ(c.end, "closed");
  // Counted from the service's point of view: 4 bytes of "ping" in, 5 bytes of "pong!" out.
  EXPECT_EQ(c.bytes_in, 4u);
  EXPECT_EQ(c.bytes_out, 5u);
  EXPECT_TRUE(f.events.http_finished.empty()) << "a tcp connection is no HTTP exchange";
}

TEST(Streams, AWriterThatRunsOutOfMemoryEndsTheTunnelInsteadOfLeavingItDeaf) {
  // The writer is the only way out for every stream's answers: a tunnel whose writer died would go on
  // taking requests and answer none of them, while still looking active.
  Fixture f;
  // Built before the failure is armed and shared by all four connections, so sending it needs no
  // further large allocation.
  const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 1048576\r\n\r\n" + std::string(1u << 20, 'x');
  f.local_service([&](tcp::socket& s) -> asio::awaitable<void> {
    std::string rest;
    co_await read_request_head(s, rest);
    co_await asio::async_write(s, asio::buffer(answer), tuple);  // no copy: only the writer allocates this much
  });
  f.run([&](Peer& p) -> asio::awaitable<void> {
    // The writer gathers up to 256 KiB of several streams' answers into one message once their windows
    // open again; nothing else of the client allocates that much at once.
    p.keep_data = false;
    // Below the 256 KiB that the writer may gather, so its large message is what trips the
    // failure.
    fail_allocation_from = 200u << 10;
    for (int i = 0; i < 4; ++i) p.mux.open(get("/big"), true);
    // Sends the four requests without starting the read loop, which until would do.
    co_await p.flush();
    asio::steady_timer pause(p.ws.get_executor());  // the windows fill while nothing is read
    pause.expires_after(500ms);
    co_await pause.async_wait(tuple);
    // Reading starts only now. The credit it gives reopens the windows, the writer gathers its
    // large message, and the client is expected to leave.
    co_await p.until([&] { return p.gone; }, 20s);
  });
  // Disarmed before the checks, so that a failure that never struck can't hit a later test.
  fail_allocation_from = 0;
  ASSERT_TRUE(f.end.has_value()) << "the tunnel was left running";
  EXPECT_EQ(*f.end, SessionEnd::send_failed);
  EXPECT_NE(f.events.ending.find("out of memory"), std::string::npos) << f.events.ending;
}

/// Waits on the loop until `done()` holds (at most 5 s).
asio::awaitable<void> wait_until(std::function<bool()> done) {
  // For scripts on the local service's side, which have no peer to flush. It makes 1000 turns of 5
  // ms and returns in either case, so what follows must check the outcome itself.
  asio::steady_timer t(co_await asio::this_coro::executor);
  for (int i = 0; i < 1000 && !done(); ++i) {
    t.expires_after(5ms);
    co_await t.async_wait(tuple);
  }
}

TEST(Streams, AnOpenStreamIsReportedFromItsHeadWithItsBytesGrowingThenHowItEnded) {
  Fixture f;
  f.events.follow = true;
  // Two gates that the test opens one after the other, so it can look at the events while the
  // service holds its answer back.
  bool answer = false, rest = false;
  f.local_service([&](tcp::socket& s) -> asio::awaitable<void> {
    std::string more;
    co_await read_request_head(s, more);
    co_await wait_until([&] { return answer; });
    co_await write(s, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello");
    co_await wait_until([&] { return rest; });
    co_await write(s, "world");
  });
  f.run([&](Peer& p) -> asio::awaitable<void> {
    const auto id = p.mux.open(get("/slow"), true);
    // The gate for the answer is still shut, so the line in the log can come only from the
    // request's head.
    EXPECT_TRUE(co_await p.until([&] { return !f.events.log.empty(); }));
    EXPECT_EQ(f.events.log, (std::vector<std::string>{"open 7 http GET /slow"})) << "listed before any answer";
    answer = true;
    // Half of the body is out and the service waits at the second gate, so this figure was
    // reported while the stream was open.
    EXPECT_TRUE(co_await p.until([&] { return !f.events.progress.empty() && f.events.progress.back().out == 5; }))
        << "the bytes grow while the answer is open";
    EXPECT_EQ(f.events.log, (std::vector<std::string>{"open 7 http GET /slow", "answered 7 200"}));
    rest = true;
    // Waits for the third log line as well, since the stream's end at the peer and the report of
    // it are separate steps.
    EXPECT_TRUE(co_await p.until([&] { return p.seen[id].ended && f.events.log.size() == 3; }));
  });
  ASSERT_EQ(f.events.log.size(), 3u);
  // A GET without a body counts 0 bytes in, and "hello" and "world" make 10 out.
  EXPECT_EQ(f.events.log[2], "end 7 0/10 completed");
  for (const auto& r : f.events.progress) EXPECT_EQ(r.live, 7u);
}

TEST(Streams, AServerSentEventsAnswerIsReadAsItsEventsComeWhileOpen) {
  Fixture f;
  f.events.follow = true;
  bool second = false;
  f.local_service([&](tcp::socket& s) -> asio::awaitable<void> {
    std::string more;
    co_await read_request_head(s, more);
    // The chunk size b is 11: nine bytes of "data: one" and two line feeds. That is one whole
    // event, while the answer itself stays open.
    co_await write(s,
                   "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream; charset=utf-8\r\n"
                   "Transfer-Encoding: chunked\r\n\r\nb\r\ndata: one\n\n\r\n");
    co_await wait_until([&] { return second; });
    // The second event is split: 1c is 28 bytes for its three lines, and the blank line that
    // completes it comes in a chunk of its own. The reader must carry the unfinished event over.
    co_await write(s, "1c\r\nid: 2\nevent: tick\ndata: two\n\r\n1\r\n\n\r\n0\r\n\r\n");
  });
  f.run([&](Peer& p) -> asio::awaitable<void> {
    const auto id = p.mux.open(get("/events"), true);
    EXPECT_TRUE(co_await p.until([&] { return f.events.sse.size() == 1; })) << "the first event shows while open";
    // The service still waits at its gate, so the event was reported before the answer ended.
    EXPECT_FALSE(p.seen[id].ended);
    second = true;
    EXPECT_TRUE(co_await p.until([&] { return p.seen[id].ended && f.events.http_finished.size() == 1; }));
  });
  ASSERT_EQ(f.events.sse.size(), 2u);
  EXPECT_EQ(f.events.sse[0].second.event.data, "one");
  EXPECT_EQ(f.events.sse[0].second.event.event, "message");
  EXPECT_EQ(f.events.sse[1].second.event.id, "2");
  EXPECT_EQ(f.events.sse[1].second.event.event, "tick");
  EXPECT_EQ(f.events.sse[1].second.event.data, "two");
}

TEST(Streams, AnUpgradedWebSocketsMessagesAreReadEachWay) {
  Fixture f;
  f.events.follow = true;
  std::string got, after;
  f.local_service([&](tcp::socket& s) -> asio::awaitable<void> {
    std::string rest;
    co_await read_request_head(s, rest);
    co_await write(s,
                   "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                   "Sec-WebSocket-Accept: abc\r\n\r\n");
    // The frame has 2 bytes of header, 4 of mask and 5 of text, 11 in all.
    char buf[11];  // the visitor's masked "hello"
    co_await asio::async_read(s, asio::buffer(buf), tuple);
    got.assign(buf, sizeof buf);
    // A text message in two fragments with a ping between them, then a close with its code and reason.
    co_await write(s, std::string("\x01\x02hi\x89\x00\x80\x06 there", 14) + std::string("\x88\x05\x03\xe8"
                                                                                        "bye",
                                                                                        7));
    for (;;) {  // what else comes, until the public side ends
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), tuple);
      if (ec) break;
      // Collects whatever follows the first frame, in the order it arrives, so the test can see
      // where an injected frame was placed.
      after.append(buf, n);
    }
  });
  f.run([&](Peer& p) -> asio::awaitable<void> {
    wire::HeaderList head{{":method", "CONNECT"}, {":protocol", "websocket"},
                          {":scheme", "http"},    {":authority", "app.example.com"},
                          {":path", "/chat"},     {"sec-websocket-version", "13"}};
    const auto id = p.mux.open(head, false);
    EXPECT_TRUE(co_await p.until([&] { return header(p.seen[id].head, ":status") == "200"; }));
    // "hello" masked with 01 02 03 04.
    std::string frame = "\x81\x85\x01\x02\x03\x04";
    const std::string hello = "hello";
    // Each byte is combined with its mask byte, and i % 4 + 1 runs through 1, 2, 3, 4 and back to
    // 1.
    for (std::size_t i = 0; i < hello.size(); ++i) frame += static_cast<char>(hello[i] ^ (i % 4 + 1));
    p.mux.write(id, {reinterpret_cast<const std::uint8_t*>(frame.data()), frame.size()});
    // Four messages: the visitor's "hello", then the service's ping, its joined text and its
    // close.
    EXPECT_TRUE(co_await p.until([&] { return f.events.ws.size() == 4; })) << "messages show while open";
    EXPECT_TRUE(f.events.http_finished.empty());
    // A frame of ours goes to the local service only, and only between the visitor's messages: half a
    // frame of the visitor's holds it back until the frame is whole.
    const std::string half("\x81\x83\x00\x00\x00\x00", 6);
    // Only the header and the mask are sent. They announce 3 bytes of text, so the visitor's frame
    // stays unfinished. The mask of zeros lets the text follow later as plain "abc".
    p.mux.write(id, {reinterpret_cast<const std::uint8_t*>(half.data()), half.size()});
    EXPECT_TRUE(co_await p.until([&] { return after == half; }));
    const std::uint8_t mask[4] = {9, 8, 7, 6};
    const std::string again = "again";
    EXPECT_TRUE(f.events.sender);
    if (!f.events.sender) co_return;
    // The frame is accepted here although it can't go out yet, since the visitor's frame is still
    // open.
    EXPECT_TRUE(f.events.sender(
        ws_client_frame(WsOpcode::text, {reinterpret_cast<const std::uint8_t*>(again.data()), again.size()}, mask)));
    const std::size_t seen = p.seen[id].data.size();
    // Expected to run out after 1 s without the condition coming true. The check after it is the
    // one that counts.
    co_await p.until([&] { return after.size() > half.size(); }, 1s);
    EXPECT_EQ(after, half) << "nothing goes inside the visitor's frame";
    p.mux.write(id, {reinterpret_cast<const std::uint8_t*>("abc"), 3});
    // The 3 missing bytes of the visitor's frame come first, then the held frame of 11 bytes,
    // whose size adds up as that of "hello" does.
    EXPECT_TRUE(co_await p.until([&] { return after.size() == half.size() + 3 + 11; }));
    std::string expected = half + "abc" + "\x81\x85\x09\x08\x07\x06";
    for (std::size_t i = 0; i < again.size(); ++i) expected += static_cast<char>(again[i] ^ mask[i % 4]);
    EXPECT_EQ(after, expected);
    // The size is the same as before the frame was handed over.
    EXPECT_EQ(p.seen[id].data.size(), seen) << "the public side gets nothing of it";
    p.mux.finish(id);
    EXPECT_TRUE(co_await p.until([&] { return f.events.http_finished.size() == 1; }));
  });
  EXPECT_EQ(got.size(), 11u);
  ASSERT_EQ(f.events.log.size(), 3u);
  EXPECT_EQ(f.events.log[0], "open 7 websocket GET /chat");
  EXPECT_EQ(f.events.log[1], "answered 7 101");
  // In: the first frame's 11 bytes, the half frame's 6 and the 3 of "abc" make 20. Out: the two
  // fragments and the ping make 14, the close 7, together 21. The bytes of the head are in neither
  // figure.
  EXPECT_EQ(f.events.log[2], "end 7 20/21 completed") << "our frame is not counted as the visitor's bytes";
  ASSERT_EQ(f.events.ws.size(), 5u) << "our frame is not read as the visitor's";
  auto text = [](const WsMessage& m) { return std::string(m.preview.begin(), m.preview.end()); };
  const WsMessage& from_visitor = f.events.ws[0].second.message;
  EXPECT_TRUE(f.events.ws[0].second.from_visitor);
  EXPECT_EQ(from_visitor.opcode, WsOpcode::text);
  EXPECT_TRUE(from_visitor.masked);
  EXPECT_EQ(text(from_visitor), "hello");
  EXPECT_FALSE(f.events.ws[1].second.from_visitor);
  // Reported before the text that it interrupts, because a fragmented message is complete only
  // with its last fragment.
  EXPECT_EQ(f.events.ws[1].second.message.opcode, WsOpcode::ping);
  EXPECT_EQ(text(f.events.ws[2].second.message), "hi there");
  EXPECT_EQ(f.events.ws[3].second.message.opcode, WsOpcode::close);
  // The close frame's first two payload bytes, 03 e8, are the code 1000, and what follows them is
  // the reason.
  EXPECT_EQ(f.events.ws[3].second.message.close_code, 1000);
  EXPECT_EQ(f.events.ws[3].second.message.close_reason, "bye");
  EXPECT_EQ(text(f.events.ws[4].second.message), "abc");
  for (const auto& [live, m] : f.events.ws) EXPECT_EQ(live, 7u);
}

TEST(Streams, AnOpenTcpConnectionIsReportedWithItsPeerAndEndsUnderItsNumber) {
  Fixture f;
  f.events.follow = true;
  f.local_service([&](tcp::socket& s) -> asio::awaitable<void> {
    char buf[4];
    co_await asio::async_read(s, asio::buffer(buf), tuple);
    co_await write(s, "pong!");
    s.shutdown(tcp::socket::shutdown_send);
    co_await s.async_read_some(asio::buffer(buf), tuple);
  });
  f.run([&](Peer& p) -> asio::awaitable<void> {
    const auto id = p.mux.open({{":method", "CONNECT"},
                                {":authority", "127.0.0.1:" + std::to_string(f.local_port())},
                                {"tulvex-tcp-peer", "203.0.113.7:50412"}},
                               false);
    // Nothing has been written on the stream yet, so the connection is reported from its CONNECT
    // alone.
    EXPECT_TRUE(co_await p.until([&] { return !f.events.log.empty(); }));
    std::string ping = "ping";
    p.mux.write(id, {reinterpret_cast<const std::uint8_t*>(ping.data()), ping.size()});
    EXPECT_TRUE(co_await p.until([&] { return p.seen[id].ended; }));
    p.mux.finish(id);
    EXPECT_TRUE(co_await p.until([&] { return !f.events.tcp.empty(); }));
  });
  // A TCP connection has no method, which leaves the two spaces in the first line, and the peer's
  // address stands where a path would. Both lines carry the number 7, so the end can be matched to
  // its opening.
  EXPECT_EQ(f.events.log, (std::vector<std::string>{"open 7 tcp  203.0.113.7:50412", "end 7 4/5 closed"}));
}

}  // namespace
}  // namespace tulvex::tunnel
