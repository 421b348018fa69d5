// The local service's check: when it may run, what a connect to a real loopback port finds, what the
// relayed answers tell, and how get_tunnels reports it.
#include "support/call.hpp"

#include "app/local_check.hpp"
#include "app/tunnels.hpp"

#include <gtest/gtest.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/json/parse.hpp>

#include <thread>

namespace tulvex {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using clock = std::chrono::steady_clock;

// Covers the check that tells whether a tunnel's local service listens. Its timing rules are
// played through with invented times, while the other tests make real connections to loopback
// ports. A result comes either from such a connection or from an answer relayed by the service,
// and is empty until one of them has told something. `FigureKeeper` feeds relayed answers into the
// check and counts the 502s, and get_tunnels starts checks for tunnels that have not ended and
// reports what they found.
enum class Op { begin, finish, answered };

struct Step {
  // Measured from the start of the case, not from the step before.
  std::chrono::milliseconds at;
  Op op;
  bool expected = false;  // what `begin` answers
};

// The check is handed its times as arguments, so a minute passes here without any waiting.
TEST(LocalCheckTiming, AtMostOneCheckPerIntervalAndOneAtATime) {
  struct {
    std::string_view name;
    // The interval is 5 s from the start of a check: 4999 ms is too early and 5 s is not. An
    // answer restarts it, so after answers at 4 s and 8 s the ask at 12 s is refused and the one
    // at 13 s allowed. An answer during a check does not: with a start at 0 s and an answer at 3
    // s, the next check may begin at 5 s, not 8 s.
    std::vector<Step> steps;
  } cases[] = {
      {"the first ask starts a check", {{0ms, Op::begin, true}}},
      {"none while one is under way, however late",
       {{0ms, Op::begin, true},
        {1ms, Op::begin, false},
        {60s, Op::begin, false},
        {60s, Op::finish},
        {60s, Op::begin, true}}},
      {"the interval counts from the start of the last check",
       {{0ms, Op::begin, true}, {10ms, Op::finish}, {4999ms, Op::begin, false}, {5s, Op::begin, true}}},
      {"an answer from the service counts as a check",
       {{0ms, Op::answered}, {4s, Op::begin, false}, {5s, Op::begin, true}}},
      {"answers keep a busy tunnel from being checked",
       {{0ms, Op::begin, true},
        {1s, Op::finish},
        {4s, Op::answered},
        {8s, Op::answered},
        {12s, Op::begin, false},
        {13s, Op::begin, true}}},
      {"an answer during a check does not move the next one",
       {{0ms, Op::begin, true}, {3s, Op::answered}, {4s, Op::finish}, {5s, Op::begin, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Never run, so no asynchronous work can take place on it; the steps test only what `begin`,
    // `finish` and `answered` do on the spot.
    asio::io_context io;
    app::LocalCheck check(io.get_executor(), 1);
    const auto t0 = clock::now();
    for (const auto& step : c.steps) {
      SCOPED_TRACE(step.at.count());
      switch (step.op) {
        case Op::begin: EXPECT_EQ(check.begin(t0 + step.at), step.expected); break;
        // `finish` is given no time, in keeping with an interval that counts from the start of a
        // check.
        case Op::finish: check.finish(true); break;
        case Op::answered: check.answered(t0 + step.at); break;
      }
    }
  }
}

/// A port on 127.0.0.1 where nothing listens (just released by a bound acceptor).
std::uint16_t closed_port(asio::io_context& io) {
  // Port 0 lets the system pick a free one; the acceptor closes on return, after the number has
  // been read.
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  return acceptor.local_endpoint().port();
}

// Polls for up to 500 x 10 ms = 5 s. On a timeout the result is still empty, which equals neither
// true nor false, so the caller's comparison fails. The check has to run on another thread, as
// this one sleeps.
std::optional<bool> wait_for_result(const app::LocalCheck& check) {
  for (int i = 0; i < 500 && !check.listening(); ++i) std::this_thread::sleep_for(10ms);
  return check.listening();
}

TEST(LocalCheck, ConnectsToTheRealPort) {
  test::Fixture f;
  asio::io_context io;
  asio::ip::tcp::acceptor listening(io, {asio::ip::address_v4::loopback(), 0});
  listening.listen();

  auto open = std::make_shared<app::LocalCheck>(f.runtime.executor(), listening.local_endpoint().port());
  EXPECT_EQ(open->listening(), std::nullopt);
  open->ask();
  EXPECT_EQ(wait_for_result(*open), true);
  // The connection was made (and closed at once, nothing sent).
  asio::ip::tcp::socket accepted(io);
  // The connection already waits in the acceptor's queue, since the check has reported success, so
  // this does not block.
  listening.accept(accepted);
  char byte = 0;
  boost::system::error_code ec;
  // Returns when a byte arrives or the other side closes; end of file therefore shows that the
  // check closed the connection without sending anything.
  accepted.read_some(asio::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, asio::error::eof);

  auto closed = std::make_shared<app::LocalCheck>(f.runtime.executor(), closed_port(io));
  closed->ask();
  EXPECT_EQ(wait_for_result(*closed), false);
}

wire::HttpResponseData answer(std::uint16_t status, std::string_view body = "") {
  wire::HttpResponseData r;
  r.status = status;
  r.body.assign(body.begin(), body.end());
  return r;
}

// Each part uses fresh figures, so a result left by one kind of answer cannot be mistaken for that
// of the next. The port is closed throughout: true can only come from a relayed answer, and false
// only from a real connect.
TEST(LocalCheck, RelayedAnswersCountTheBadGatewaysAndTellWhetherTheServiceListens) {
  test::Fixture f;
  asio::io_context io;
  const std::uint16_t port = closed_port(io);
  wire::HttpRequestData request;
  request.method = "GET";

  auto figures = std::make_shared<app::TunnelFigures>();
  figures->local = std::make_shared<app::LocalCheck>(f.runtime.executor(), port);
  app::FigureKeeper keeper(figures);
  // An answer from the service: it listens, known without a connect (the port is closed: a check would
  // say otherwise).
  keeper.request_finished(request, answer(404), 1ms);
  EXPECT_EQ(figures->local->listening(), true);
  // The relay's own refusal tells nothing of the service.
  auto busy = std::make_shared<app::TunnelFigures>();
  busy->local = std::make_shared<app::LocalCheck>(f.runtime.executor(), port);
  app::FigureKeeper(busy).request_finished(request, answer(503), 1ms);
  EXPECT_EQ(busy->local->listening(), std::nullopt);
  EXPECT_EQ(busy->bad_gateway.load(), 0u);

  // Every 502 is counted; one refused before connecting tells nothing of the service, and has nothing
  // checked.
  auto refusing = std::make_shared<app::TunnelFigures>();
  refusing->local = std::make_shared<app::LocalCheck>(f.runtime.executor(), port);
  // The status is the same 502 as in the unreachable case below; the body's text is what tells the
  // two apart.
  app::FigureKeeper(refusing).request_finished(request, answer(502, "Build request error: bad header"), 1ms);
  EXPECT_EQ(refusing->bad_gateway.load(), 1u);
  // That nothing was checked can only be seen by waiting: a check started by mistake would have
  // been refused on loopback and left false here.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(refusing->local->listening(), std::nullopt);

  // A 502 that could not reach the service has it checked.
  auto failing = std::make_shared<app::TunnelFigures>();
  failing->local = std::make_shared<app::LocalCheck>(f.runtime.executor(), port);
  app::FigureKeeper counting(failing);
  const auto unreachable = answer(502, "Cannot connect to localhost:1. Is your service running?\nConnection refused");
  counting.request_finished(request, unreachable, 1ms);
  // Plain and streamed answers both go into the same counter, hence the 2 below.
  counting.stream_finished(request, unreachable, 1ms, 0, 0, 0, "completed");
  EXPECT_EQ(failing->bad_gateway.load(), 2u);
  EXPECT_EQ(wait_for_result(*failing->local), false);

  // A refused tcp connection is no 502, but has the service checked too.
  tunnel::TcpConnectionRecord refused;
  // The beginning of this text is what marks the connection as refused by the service.
  refused.end = "refused: Connection refused";
  auto raw = std::make_shared<app::TunnelFigures>();
  raw->local = std::make_shared<app::LocalCheck>(f.runtime.executor(), port);
  app::FigureKeeper(raw).tcp_connection_finished(refused);
  EXPECT_EQ(raw->bad_gateway.load(), 0u);
  EXPECT_EQ(wait_for_result(*raw->local), false);
}

TEST(LocalCheck, GetTunnelsChecksTheActiveTunnelsAndReportsAfterTheirFigures) {
  test::Fixture f;
  asio::io_context io;
  const std::uint16_t port = closed_port(io);
  // Both tunnels are registered with the status "active"; only the `ended` flag in their figures
  // differs, so that flag is what must keep the second from being checked.
  auto put = [&](std::string id, bool ended) {
    auto figures = std::make_shared<app::TunnelFigures>();
    figures->local = std::make_shared<app::LocalCheck>(f.runtime.executor(), port);
    figures->ended = ended;
    figures->bad_gateway = 3;
    app::TunnelInfo t;
    t.id = id;
    t.protocol = "http";
    t.local_port = port;
    t.status = "active";
    f.run([&]() -> asio::awaitable<void> {
      auto s = co_await f.backend.state->lock();
      s->tunnel_tasks[id] = app::TunnelTask{{}, figures};
      s->tunnels[id] = t;
    });
    return figures;
  };
  auto active = put("a", false);
  auto ended = put("b", true);

  // Every use calls get_tunnels again, and so may itself start a check. An id not in the list
  // gives the string "missing", which is neither null nor false and fails the expectations below.
  auto listening_of = [&](std::string_view id) {
    const auto answer = f.call("get_tunnels");
    EXPECT_TRUE(answer.ok);
    const boost::json::value list = boost::json::parse(answer.payload);
    for (const auto& t : list.as_array())
      if (t.at("id").as_string() == id) {
        EXPECT_EQ(t.at("bad_gateway").as_int64(), 3);
        return t.at("local_listening");
      }
    return boost::json::value("missing");
  };
  EXPECT_TRUE(listening_of("a").is_null());  // the first read starts the check
  EXPECT_EQ(wait_for_result(*active->local), false);
  // This read reports the result that the check started by the first read has left.
  EXPECT_EQ(listening_of("a"), boost::json::value(false));
  // An ended tunnel is neither checked nor reported.
  EXPECT_TRUE(listening_of("b").is_null());
  // Three reads of the list have gone by, and none of them has started a check for this tunnel.
  EXPECT_EQ(ended->local->listening(), std::nullopt);
}

}  // namespace
}  // namespace tulvex
