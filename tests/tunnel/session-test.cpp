// One tunnel's session in process: registration and relaying against an in-process tunnel server and
// local service on loopback, all on one single-threaded io_context, with millisecond bounds.
#include "tunnel/session.hpp"
#include "app/state.hpp"
#include "app/tunnels.hpp"
#include "tunnel/error.hpp"
#include "tunnel/local_connect.hpp"
#include "tunnel/message_relay.hpp"
#include "tunnel/tls.hpp"
#include "wire/protocol.hpp"

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace tulvex::tunnel {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using namespace std::chrono_literals;
using ws_t = websocket::stream<beast::tcp_stream>;
// Failed operations come back as an error code beside the result instead of an exception, so a
// test coroutine can carry on after the other side has left.
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

// Bounds short enough to be reached in a test, set from scratch for each caller, so a test may
// change its own copy.
TunnelSettings fast_settings() {
  TunnelSettings s;
  s.connect_timeout = 2s;
  // The registration test expects this figure in the error text, "(300 ms)", so the two must
  // change together.
  s.answer_timeout = 300ms;
  // Quoted as "200 ms" in the reason that the silence case of the relay tests expects.
  s.idle_timeout = 200ms;
  s.close_timeout = 100ms;
  s.local_connect_timeout = 1s;
  s.body_limit = 1000;
  return s;
}

/// Runs `aw` on `io` to its end (or 60 s) and gives its value.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> aw) {
  // Stays empty until the coroutine succeeds, which lets the code below tell a timeout from a
  // result, and T needs no default value here.
  std::optional<T> out;
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(aw), [&](std::exception_ptr e, T v) {
    failure = e;
    if (!e) out.emplace(std::move(v));
    // Other coroutines, such as a server lingering for 60 s, may still be pending. Without the
    // stop, run_for would wait for them too.
    io.stop();
  });
  io.run_for(60s);
  // A stopped io_context runs nothing more until it is restarted, so this leaves it usable for
  // another run.
  io.restart();
  // The exception crosses from the loop to the caller here, so a failure inside the coroutine
  // fails the test that called run.
  if (failure) std::rethrow_exception(failure);
  if (!out) throw std::runtime_error("no result within 60 s");
  return std::move(*out);
}

// Port 0 makes the system choose a free port. The constructor also binds and listens, so a client
// can connect before anyone has called async_accept.
tcp::acceptor listener(asio::io_context& io) {
  return tcp::acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
}

std::string url_of(const tcp::acceptor& a) { return "ws://127.0.0.1:" + std::to_string(a.local_endpoint().port()); }

// Reads one whole message. A failed read gives the error's text in angle brackets, so it can't be
// mistaken for a JSON answer, which begins with a brace.
asio::awaitable<std::string> read_text(ws_t& ws) {
  beast::flat_buffer b;
  auto [ec, n] = co_await ws.async_read(b, tuple);
  if (ec) co_return "<" + ec.message() + ">";
  co_return beast::buffers_to_string(b.data());
}

// The text is taken by value because asio::buffer only points at it: the copy in the coroutine's
// frame lasts until the write has finished. A failed write is ignored.
asio::awaitable<void> send_text(ws_t& ws, std::string text) {
  ws.text(true);
  co_await ws.async_write(asio::buffer(text), tuple);
}

// Builds the server's TunnelCreated message as JSON text. The result of parsing the id is dropped,
// so callers must pass a well-formed UUID.
std::string created(std::string_view id) {
  std::string out;
  wire::TunnelConfig c;
  (void)wire::parse_uuid(id, c.id);
  c.local_port = 1;
  c.created_at = wire::utc_now();
  wire::write_message(wire::ServerMessage{wire::TunnelCreated{c}}, out);
  return out;
}

// Every request made here carries the same request_id, which the relay test expects to find again
// in the answer it reads.
std::string request_text(std::string path, std::string body = "") {
  wire::HttpRequestData r;
  (void)wire::parse_uuid("1e5c3a9d-4f27-4b8e-9c61-0d2a7f4b6e13", r.request_id);
  r.method = "POST";
  r.path = std::move(path);
  r.body.assign(body.begin(), body.end());
  std::string out;
  wire::write_message(wire::ServerMessage{wire::HttpRequest{r}}, out);
  return out;
}

/// A tunnel server for one connection: accepts, reads the registration, answers with `answer` (none: no
/// answer), then runs `then` on the stream.
template <class Then>
asio::awaitable<void> serve_one(tcp::acceptor& a, std::optional<std::string> answer, Then then) {
  // One accept only: a second client on the same listener would connect but get no handshake.
  auto [ec, socket] = co_await a.async_accept(tuple);
  if (ec) co_return;
  ws_t ws(std::move(socket));
  co_await ws.async_accept(tuple);
  (void)co_await read_text(ws);
  // Without an answer the client is left waiting, or `then` sends messages of its own choice
  // first.
  if (answer) co_await send_text(ws, *answer);
  // The stream belongs to this coroutine, so it is destroyed as soon as `then` returns. A test
  // that needs the connection to stay open must therefore linger in `then`.
  co_await then(ws);
}

/// Stays silent for longer than any test waits.
asio::awaitable<void> linger(ws_t& ws) {
  // Nothing is read meanwhile, so pings and close frames from the client get no reaction either.
  asio::steady_timer t(ws.get_executor(), 60s);
  co_await t.async_wait(tuple);
}

/// Registers with the server at `url`. Coroutine arguments go in as named values: g++ 12 mishandles
/// class-type temporaries passed to a coroutine.
asio::awaitable<Result<Registration>> registration(asio::io_context& io, std::string url,
                                                   TunnelSettings settings = fast_settings()) {
  // The request is left at its defaults. The settings and the TLS context sit in this coroutine's
  // frame, so they last until register_tunnel has finished.
  wire::CreateTunnel request;
  auto tls = make_tls_context();
  co_return co_await register_tunnel(io.get_executor(), std::move(url), std::move(request), settings, tls);
}

// ---- registration ----

TEST(Registration, ReportsEachFailureWithItsStep) {
  // An answer is sent before hang_up is looked at. With no answer, hang_up decides between a close
  // frame and plain silence, which must give different errors.
  struct Case {
    std::string name;
    std::optional<std::string> answer;
    bool hang_up;
    errc expected;
    std::string text;
  } cases[] = {
      {"server error", R"({"Error":"Subdomain taken"})", false, errc::server_error, "Server error: Subdomain taken"},
      {"server ends the connection", std::nullopt, true, errc::server_disconnected, "Server disconnected"},
      {"no answer in time", std::nullopt, false, errc::answer_timed_out,
       "Timed out waiting for the server's answer (300 ms)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto a = listener(io);
    const bool hang_up = c.hang_up;
    // serve_one takes the lambda by value and keeps it in its frame. A coroutine lambda reads its
    // captures from the closure object, so that object has to live as long as the coroutine runs.
    asio::co_spawn(io,
                   serve_one(a, c.answer,
                             [hang_up](ws_t& ws) -> asio::awaitable<void> {
                               // The "server error" case lingers as well, so its failure can come
                               // only from the Error message and not from a lost connection.
                               if (hang_up)
                                 co_await ws.async_close(websocket::close_code::normal, tuple);
                               else
                                 co_await linger(ws);
                             }),
                   asio::detached);
    auto r = run(io, registration(io, url_of(a)));
    // The error may be read only when there is no value, hence ASSERT and not EXPECT.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, c.expected);
    EXPECT_EQ(r.error().text, c.text);
  }
}

TEST(Registration, NothingListeningIsAConnectFailure) {
  asio::io_context io;
  std::string url;
  {
    // Listening for a moment yields a port number that was free. When the acceptor goes out of
    // scope the port is closed again, and the url points at nothing.
    auto a = listener(io);
    url = url_of(a);
  }  // closed: nothing listens there now
  auto r = run(io, registration(io, url));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, errc::connect_failed);
  // Only the beginning is compared, because the rest is a description of the failed connect that
  // may differ between systems.
  EXPECT_TRUE(r.error().text.starts_with("Failed to connect to server: ")) << r.error().text;
}

// Three messages that do not answer the registration arrive first: broken JSON, a request and a
// TunnelClosed. The client must pass over each and still accept the fourth.
TEST(Registration, SkipsWhatComesBeforeTheAnswerAndGivesTheIdInLowerCase) {
  asio::io_context io;
  auto a = listener(io);
  asio::co_spawn(io,
                 serve_one(a, std::nullopt,
                           [](ws_t& ws) -> asio::awaitable<void> {
                             co_await send_text(ws, "{not json");
                             co_await send_text(ws, request_text("/early"));
                             co_await send_text(ws, R"({"TunnelClosed":"a04f7c2e-95b1-4d3a-8e6f-27c9d1b0f548"})");
                             co_await send_text(ws, created("A04F7C2E-95B1-4D3A-8E6F-27C9D1B0F548"));
                             // Keeps the connection open, so a disconnect can't be what ends the
                             // registration.
                             co_await linger(ws);
                           }),
                 asio::detached);
  auto r = run(io, registration(io, url_of(a)));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->tunnel_id, "a04f7c2e-95b1-4d3a-8e6f-27c9d1b0f548");
}

// ---- relaying ----

/// Records what the session reports.
struct Recorder final : SessionEvents {
  // Plain counters are enough: the session and the test's coroutines run on the one thread that
  // runs the io_context.
  int started = 0, finished = 0;
  std::uint64_t in = 0, out = 0;
  std::vector<std::string> endings;  // what session_ending was told, in order
  void request_started() override { ++started; }
  // The view is copied into a string, since the test looks at it long after the call has returned.
  void session_ending(std::string_view why) override { endings.emplace_back(why); }
  void request_finished(const wire::HttpRequestData& request, const wire::HttpResponseData& response,
                        std::chrono::steady_clock::duration) override {
    // Bytes are added up from the bodies alone: `in` from the visitor's request, `out` from the
    // local service's response. Headers do not count.
    ++finished;
    in += request.body.size();
    out += response.body.size();
  }
};

/// A local HTTP service for one connection: reads a request head and answers `response` (none: never).
asio::awaitable<void> local_service(tcp::acceptor& a, std::optional<std::string> response, bool* left = nullptr) {
  // Serves one connection and then ends, so a test with several requests in flight spawns one of
  // these for each.
  auto [ec, socket] = co_await a.async_accept(tuple);
  if (ec) co_return;
  asio::streambuf head;
  co_await asio::async_read_until(socket, head, "\r\n\r\n", tuple);
  // With a response the socket closes on return. The responses used here carry a Content-Length,
  // so the client knows the body is complete before it sees the close.
  if (response) {
    co_await asio::async_write(socket, asio::buffer(*response), tuple);
    co_return;
  }
  char byte;
  auto [rec, n] = co_await socket.async_read_some(asio::buffer(&byte, 1), tuple);  // until the client leaves
  // Set to true only when the client closed or reset the connection. A stray byte or another error
  // leaves it false.
  if (left) *left = rec == asio::error::eof || rec == asio::error::connection_reset;
}

/// Registers against a server that runs `then` after TunnelCreated, then relays to `local_port`.
template <class Then>
asio::awaitable<SessionEnd> register_and_relay(asio::io_context& io, tcp::acceptor& server, Then then,
                                               std::uint16_t local_port, Recorder& events,
                                               TunnelSettings settings = fast_settings(), unsigned concurrency = 1) {
  // The server side is spawned first, then this coroutine plays the client: registration, then the
  // relay loop until the session ends.
  asio::co_spawn(io, serve_one(server, created("a04f7c2e-95b1-4d3a-8e6f-27c9d1b0f548"), std::move(then)),
                 asio::detached);
  auto r = co_await registration(io, url_of(server), settings);
  // A failed registration is not what these tests are about, so it becomes an exception, which run
  // passes on to the test.
  if (!r) throw std::runtime_error(r.error().text);
  // relay_requests borrows the connection. It stays owned by `r` in this frame, which lasts until
  // the relay returns.
  if (concurrency == 1) co_return co_await relay_requests(*r->connection, local_port, settings, events);
  // The concurrent relay is given a shared pointer, so ownership is taken out of the registration
  // first.
  std::shared_ptr<ServerConnection> connection = std::move(r->connection);
  co_return co_await relay_concurrently(connection, local_port, settings, events, concurrency);
}

// One full round: a POST with body "abc" goes to the local service, its "hello" comes back as an
// HttpResponse, and then TunnelClosed ends the session.
TEST(Relay, AnswersRequestsCountsThemAndEndsOnTunnelClosed) {
  asio::io_context io;
  auto server = listener(io), local = listener(io);
  const auto port = local.local_endpoint().port();
  asio::co_spawn(io, local_service(local, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-A: 1\r\n\r\nhello"),
                 asio::detached);
  std::string answer;
  Recorder events;
  const SessionEnd end =
      run(io, register_and_relay(
                  io, server,
                  [&answer](ws_t& ws) -> asio::awaitable<void> {
                    co_await send_text(ws, request_text("/x", "abc"));
                    // The answer is read before TunnelClosed is sent, so the close can't overtake
                    // the request and cut it off.
                    answer = co_await read_text(ws);
                    co_await send_text(ws, R"({"TunnelClosed":"a04f7c2e-95b1-4d3a-8e6f-27c9d1b0f548"})");
                    co_await linger(ws);
                  },
                  port, events));
  EXPECT_EQ(end, SessionEnd::tunnel_closed);
  EXPECT_EQ(events.endings, std::vector<std::string>{"The server closed the tunnel"});
  // The text is compared exactly: header names arrive in lower case, and the body is an array of
  // byte values, "hello" being 104, 101, 108, 108, 111.
  EXPECT_EQ(answer, R"({"HttpResponse":{"request_id":"1e5c3a9d-4f27-4b8e-9c61-0d2a7f4b6e13","status":200,)"
                    R"("headers":[["content-length","5"],["x-a","1"]],"body":[104,101,108,108,111]}})");
  EXPECT_EQ(events.started, 1);
  EXPECT_EQ(events.in, 3u);
  EXPECT_EQ(events.out, 5u);
}

TEST(Relay, AMessageThatIsReadGivesBackAnyLargeBufferItGrew) {
  // A binary message is dropped unread, as a text message that is not a request is: either way a buffer
  // that it grew past the kept bound is given back, not held until the next text message.
  for (bool is_text : {false, true}) {
    beast::flat_buffer incoming;
    // Measured from the kept bound itself plus 4 MiB, so the buffer has to grow past the bound
    // even if that constant changes.
    const std::size_t size = message_relay::kept_buffer_capacity + (4u << 20);
    const std::string text = R"({"Other":")" + std::string(size, 'x') + R"("})";
    // Prepare, copy and commit leave the buffer as a finished websocket read would: the whole
    // message readable in one piece.
    incoming.commit(asio::buffer_copy(incoming.prepare(text.size()), asio::buffer(text)));
    wire::HttpRequestData request;
    SessionEnd end{};
    const auto next = message_relay::take_message({}, is_text, incoming, fast_settings(), request, end);
    EXPECT_EQ(next, message_relay::Next::skip) << is_text;
    // The message must be used up as well, or the next read would append its bytes behind this
    // one.
    EXPECT_EQ(incoming.size(), 0u) << is_text;
    EXPECT_LE(incoming.capacity(), message_relay::kept_buffer_capacity) << is_text;
  }
}

// Each of the four endings runs under both relays, eight sessions in all, with a new io_context
// and Recorder for each so that nothing carries over.
TEST(Relay, EndsByHowTheServerLeavesAndSaysWhy) {
  struct Case {
    std::string name;
    int how;  // 0 close frame, 1 silence (no pong either), 2 a message over the limit, 3 TunnelClosed
    SessionEnd expected;
    std::string why;  // the reason given, or its beginning when it ends in "…"
  } cases[] = {
      {"close frame", 0, SessionEnd::closed, "The server closed the connection"},
      {"silence past the idle bound", 1, SessionEnd::receive_failed, "No answer from the server for 200 ms"},
      {"message over the limit", 2, SessionEnd::receive_failed, "Connection lost: …"},
      {"TunnelClosed", 3, SessionEnd::tunnel_closed, "The server closed the tunnel"},
  };
  // The one-at-a-time relay and the concurrent one end alike.
  for (unsigned concurrency : {1u, 4u}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + ", concurrency " + std::to_string(concurrency));
      asio::io_context io;
      auto server = listener(io);
      Recorder events;
      const int how = c.how;
      // Only the silence case is about the idle bound; the others get one that a busy machine's pauses
      // (a thread descheduled for longer than 200 ms) cannot reach first.
      TunnelSettings settings = fast_settings();
      if (how != 1) settings.idle_timeout = 30s;
      const auto started = std::chrono::steady_clock::now();
      const SessionEnd end =
          run(io, register_and_relay(
                      io, server,
                      [how](ws_t& ws) -> asio::awaitable<void> {
                        if (how == 0) co_await ws.async_close(websocket::close_code::normal, tuple);
                        if (how == 1) co_await linger(ws);  // reads nothing: pings go unanswered
                        if (how == 2) {
                          // One byte over the limit, so the case checks the exact boundary. Spaces
                          // will do, as the length alone has to end the session.
                          co_await send_text(ws, std::string(fast_settings().message_limit() + 1, ' '));
                          // Waits here until the client drops the connection, so the server does
                          // not close first and give the session a different reason to end.
                          co_await read_text(ws);
                        }
                        if (how == 3) {
                          co_await send_text(ws, R"({"TunnelClosed":"a04f7c2e-95b1-4d3a-8e6f-27c9d1b0f548"})");
                          co_await linger(ws);
                        }
                      },
                      1, events, settings, concurrency));
      EXPECT_EQ(end, c.expected);
      if (how == 1) {
        // The 200 ms bound, not the server's 60 s of silence (room for a busy machine in between).
        EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
      }
      EXPECT_EQ(events.started, 0);
      // Exactly one reason per session. The assertion also guards the indexing of endings[0]
      // below.
      ASSERT_EQ(events.endings.size(), 1u);
      if (c.why.ends_with("…")) {
        // The ellipsis takes several bytes in UTF-8, so its length is measured and not assumed to
        // be 1.
        const std::string prefix = c.why.substr(0, c.why.size() - std::string("…").size());
        EXPECT_TRUE(events.endings[0].starts_with(prefix)) << events.endings[0];
        EXPECT_GT(events.endings[0].size(), prefix.size()) << "a description follows";
      } else {
        EXPECT_EQ(events.endings[0], c.why);
      }
    }
  }
}

TEST(Relay, AnswersPingsWhileWaiting) {
  asio::io_context io;
  auto server = listener(io);
  Recorder events;
  std::string pong;
  run(io, register_and_relay(
              io, server,
              [&pong](ws_t& ws) -> asio::awaitable<void> {
                // Beast calls the control callback only while a read is in progress, which is why
                // this server has to read something after its ping.
                ws.control_callback([&pong](websocket::frame_type kind, beast::string_view payload) {
                  if (kind == websocket::frame_type::pong) pong = std::string(payload);
                });
                co_await ws.async_ping(websocket::ping_data("abc"), tuple);
                // The answer to a request comes after the pong: reading it lets the pong in first.
                co_await send_text(ws, request_text("/x"));
                (void)co_await read_text(ws);
                // Ends the session, without which run would wait on.
                co_await send_text(ws, R"({"TunnelClosed":"a04f7c2e-95b1-4d3a-8e6f-27c9d1b0f548"})");
                co_await linger(ws);
              },
              1, events));
  EXPECT_EQ(pong, "abc");
}

TEST(Relay, CancellingWhileARequestIsInFlightReleasesTheLocalConnection) {
  asio::io_context io;
  auto server = listener(io), local = listener(io);
  const auto port = local.local_endpoint().port();
  // Written by the local service once its read ends with a close or a reset, which shows that the
  // client really let go of the socket.
  bool local_left = false;
  asio::co_spawn(io, local_service(local, std::nullopt, &local_left), asio::detached);
  Recorder events;
  asio::cancellation_signal cancel;
  bool answered = false;
  // Two layers: the optional tells whether the session ended at all, the exception pointer inside
  // it whether it ended by an exception.
  std::optional<std::exception_ptr> ended;
  asio::co_spawn(io,
                 register_and_relay(
                     io, server,
                     [&answered](ws_t& ws) -> asio::awaitable<void> {
                       co_await send_text(ws, request_text("/hang"));
                       // After the cancellation this read fails and gives a text in angle
                       // brackets, so only a real JSON answer sets the flag.
                       answered = (co_await read_text(ws)).starts_with("{");
                     },
                     port, events),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, SessionEnd) { ended = e; }));
  // Cancel once the request has reached the local service.
  asio::steady_timer wait(io, 5s);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // Polls every 5 ms until the session reports the request, as cancelling earlier would only
        // test an idle session.
        while (events.started == 0) {
          asio::steady_timer t(io, 5ms);
          co_await t.async_wait(tuple);
        }
        // A further 20 ms gives the request time to arrive at the local service, which then holds
        // it without answering.
        asio::steady_timer settle(io, 20ms);
        co_await settle.async_wait(tuple);
        // Emitted from a coroutine on the same loop as the session, because a cancellation_signal
        // must not be used from two threads at once.
        cancel.emit(asio::cancellation_type::all);
      },
      asio::detached);
  // Nothing stops this loop. It returns early when all the coroutines are done, otherwise after 5
  // s.
  io.run_for(5s);
  ASSERT_TRUE(ended.has_value());
  EXPECT_TRUE(*ended) << "a cancelled session ends by its cancellation";
  EXPECT_TRUE(local_left);
  EXPECT_FALSE(answered);
  EXPECT_EQ(events.finished, 0);
}

TEST(Relay, CancellingAConcurrentSessionReleasesEveryLocalConnectionAtOnce) {
  asio::io_context io;
  auto server = listener(io), local = listener(io);
  const auto port = local.local_endpoint().port();
  bool left[3] = {};
  // Three services share one listener and each accepts one connection, so every flag stands for a
  // different local connection.
  for (bool& l : left) asio::co_spawn(io, local_service(local, std::nullopt, &l), asio::detached);
  Recorder events;
  asio::cancellation_signal cancel;
  std::optional<std::exception_ptr> ended;
  asio::co_spawn(io,
                 register_and_relay(
                     io, server,
                     [](ws_t& ws) -> asio::awaitable<void> {
                       // The three requests are sent without waiting for answers, and with a
                       // concurrency of 3 all of them can be in flight together.
                       for (int i = 0; i < 3; ++i) co_await send_text(ws, request_text("/hang"));
                       co_await linger(ws);
                     },
                     port, events, fast_settings(), 3),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, SessionEnd) { ended = e; }));
  bool all_left = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // Reaches 3 only if the requests really run side by side, since none of them is ever
        // answered.
        while (events.started < 3) {
          asio::steady_timer t(io, 5ms);
          co_await t.async_wait(tuple);
        }
        asio::steady_timer settle(io, 20ms);
        co_await settle.async_wait(tuple);
        cancel.emit(asio::cancellation_type::all);
        // Every local connection is closed within a few turns of the loop, not by a timer.
        asio::steady_timer soon(io, 50ms);
        co_await soon.async_wait(tuple);
        // Sampled once, 50 ms after the cancellation. A connection released later leaves its flag
        // out of this result even if it closes before the loop stops.
        all_left = left[0] && left[1] && left[2];
        while (!ended) {
          asio::steady_timer t(io, 5ms);
          co_await t.async_wait(tuple);
        }
        // The server still lingers for 60 s, so the loop is stopped by hand once the session has
        // ended.
        io.stop();
      },
      asio::detached);
  io.run_for(5s);
  ASSERT_TRUE(ended.has_value());
  EXPECT_TRUE(*ended) << "a cancelled session ends by its cancellation";
  EXPECT_EQ(events.started, 3);
  EXPECT_TRUE(all_left) << left[0] << left[1] << left[2];
  EXPECT_EQ(events.finished, 0);
}

// ---- connecting to the local service ----

TEST(LocalConnect, AConnectThatHangsIsAbandonedAfterItsBound) {
  asio::io_context io;
  // A listener that never accepts, with its backlog filled: the next connect gets no answer at all.
  tcp::acceptor full(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  // Asks for the smallest queue of unaccepted connections, so that a few connects fill it.
  full.listen(0);
  std::vector<tcp::socket> queued;
  for (int i = 0; i < 2; ++i) {
    tcp::socket s(io);
    s.async_connect(full.local_endpoint(), [](boost::system::error_code) {});
    // The sockets are kept because destroying one would close it and might free its place in the
    // queue.
    queued.push_back(std::move(s));
  }
  io.poll();
  tcp::socket socket(io);
  const auto started = std::chrono::steady_clock::now();
  // The closure is a temporary that lives to the end of this full expression, beyond run's return,
  // so its reference captures hold while the coroutine runs.
  const auto ec = run(io, [&]() -> asio::awaitable<boost::system::error_code> {
    co_return co_await connect_within(socket, full.local_endpoint(), 300ms);
  }());
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(ec, asio::error::timed_out) << ec.message();
  // The lower limit shows that the bound ended the connect and not an immediate refusal.
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 5s);  // the sweep runs once a second
}

// ---- the app's forwarding task ----

TEST(ForwardingTask, AnUnexpectedFailureStillMarksTheTunnelDisconnected) {
  asio::io_context io;
  auto figures = std::make_shared<app::TunnelFigures>();
  // run stores its result in an optional, which can't hold void, so the task is wrapped in a
  // coroutine that gives a bool.
  run(io, [figures]() -> asio::awaitable<bool> {
    co_await app::forwarding_task(figures, [](SessionEvents& events) -> asio::awaitable<void> {
      events.request_started();
      throw std::bad_alloc();
      // Never reached, but it makes the lambda a coroutine. Without it the exception would leave
      // the plain call itself, before any awaitable existed.
      co_return;
    });
    co_return true;
  }());
  EXPECT_TRUE(figures->ended);
  // The request reported before the failure is still counted.
  EXPECT_EQ(figures->connections, 1u);
  EXPECT_EQ(figures->end_reason, "Connection lost: std::bad_alloc");
}

TEST(ForwardingTask, KeepsTheReasonTheSessionGave) {
  asio::io_context io;
  auto figures = std::make_shared<app::TunnelFigures>();
  run(io, [figures]() -> asio::awaitable<bool> {
    co_await app::forwarding_task(figures, [](SessionEvents& events) -> asio::awaitable<void> {
      // The session gives its reason and then returns normally, so the task must keep this text
      // and not replace it with one of its own.
      events.session_ending("The server closed the tunnel");
      co_return;
    });
    co_return true;
  }());
  EXPECT_TRUE(figures->ended);
  EXPECT_EQ(figures->end_reason, "The server closed the tunnel");
}

TEST(ForwardingTask, AnAbortedTaskWritesNothing) {
  asio::io_context io;
  auto figures = std::make_shared<app::TunnelFigures>();
  asio::cancellation_signal cancel;
  bool done = false;
  asio::co_spawn(io,
                 app::forwarding_task(figures,
                                      [](SessionEvents&) -> asio::awaitable<void> {
                                        asio::steady_timer t(co_await asio::this_coro::executor, 1h);
                                        // This wait throws when cancelled, unlike the tuple form
                                        // used elsewhere, so the cancellation travels out through
                                        // forwarding_task as an exception.
                                        co_await t.async_wait(asio::use_awaitable);
                                      }),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr) { done = true; }));
  // Posted so that the signal is emitted from inside the running loop, after the spawned task was
  // queued.
  asio::post(io, [&] { cancel.emit(asio::cancellation_type::all); });
  io.run_for(5s);
  EXPECT_TRUE(done);
  // The task has finished, yet the figures are untouched: an abort is not recorded as the tunnel's
  // end.
  EXPECT_FALSE(figures->ended);
}

}  // namespace
}  // namespace tulvex::tunnel
