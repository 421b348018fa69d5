// The inspector's commands through the dispatcher, with the registry and a tunnel's log filled by hand.
#include "app/exchange_json.hpp"
#include "support/call.hpp"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

namespace tulvex {
namespace {

using namespace std::chrono_literals;
using test::Fixture;

// Runs the inspector commands by name through the fixture's dispatcher and compares their JSON
// payloads or refusal texts. Each test first puts a tunnel into the registry under its lock and
// keeps a shared pointer to the same figures the registry holds, so an exchange recorded straight
// into that log is what the next command reads. Sequence numbers start at 1 and follow the order
// of recording, which is how the cases name an exchange. The last test drops its own pointer to
// learn when the registry lets go of the log.
constexpr std::string_view id = "11111111-1111-1111-1111-111111111111";

/// A registered tunnel on port 1 whose figures (and log) the test holds.
std::shared_ptr<app::TunnelFigures> insert(Fixture& f, std::string tunnel_id = std::string(id),
                                           bool with_figures = true) {
  // Null figures still leave a task entry in the registry, but one with no log behind it: listing
  // then gives [] and asking for a single exchange gives "Request not found".
  auto figures = with_figures ? std::make_shared<app::TunnelFigures>() : nullptr;
  // The coroutine refers to this function's locals, so it has to end before `insert` returns.
  f.run([&]() -> boost::asio::awaitable<void> {
    auto s = co_await f.backend.state->lock();
    app::TunnelInfo t;
    t.id = tunnel_id;
    t.local_port = 1;
    t.status = "active";
    s->tunnel_tasks[t.id] = app::TunnelTask{{}, figures};
    s->tunnels[t.id] = t;
  });
  return figures;
}

// Appends one exchange with a 200 answer whose body is "ok"; the request body is `body` bytes of
// 'b', so its size and its encoded form can be worked out by hand.
void record(app::TunnelFigures& figures, std::string path, std::size_t body = 0) {
  wire::HttpRequestData req;
  req.method = "POST";
  req.path = std::move(path);
  req.body.assign(body, 'b');
  wire::HttpResponseData res;
  res.status = 200;
  res.body = {'o', 'k'};
  figures.exchanges.record(req, res, 1ms);
}

// `rest` has to be empty or begin with a comma, since it is pasted straight after the id:
// `,"seq":2` gives {"tunnelId":"1111...","seq":2}.
std::string args(std::string_view rest) {
  return R"({"tunnelId":")" + std::string(id) + "\"" + std::string(rest) + "}";
}

// A refusal text passed here makes the parse throw, so it fails the test instead of passing for an
// empty list.
std::vector<std::int64_t> seqs(const std::string& payload) {
  std::vector<std::int64_t> out;
  const boost::json::value parsed = boost::json::parse(payload);
  for (const auto& e : parsed.as_array()) out.push_back(e.at("seq").as_int64());
  return out;
}

TEST(InspectorCommands, ListsNewerThanAfterAndGivesOneWithItsBodies) {
  Fixture f;
  auto figures = insert(f);
  EXPECT_EQ(f.call("get_tunnel_requests", args(R"(,"after":null)")).payload, "[]");
  for (int i = 1; i <= 3; ++i) record(*figures, "/" + std::to_string(i), 4);
  EXPECT_EQ(seqs(f.call("get_tunnel_requests", args(R"(,"after":null)")).payload),
            (std::vector<std::int64_t>{1, 2, 3}));
  // Leaving `after` out means the same as null: the list starts at the oldest exchange.
  EXPECT_EQ(seqs(f.call("get_tunnel_requests", args("")).payload), (std::vector<std::int64_t>{1, 2, 3}));
  // `after` is exclusive, so a caller can pass the last number it has seen: 1 gives 2 and 3.
  EXPECT_EQ(seqs(f.call("get_tunnel_requests", args(R"(,"after":1)")).payload), (std::vector<std::int64_t>{2, 3}));
  const auto list = f.call("get_tunnel_requests", args(R"(,"after":2)"));
  ASSERT_TRUE(list.ok);
  EXPECT_EQ(list.payload, "[" + app::summary_json(*figures->exchanges.find(3)) + "]");
  // The closing quote in the search text limits it to a key that ends there; a longer key that
  // merely begins with request_body would not match.
  EXPECT_EQ(list.payload.find("request_body\""), std::string::npos);  // no bodies in the list

  const auto one = f.call("get_tunnel_request", args(R"(,"seq":2)"));
  ASSERT_TRUE(one.ok) << one.payload;
  const boost::json::value parsed = boost::json::parse(one.payload);
  const auto& e = parsed.as_object();
  EXPECT_EQ(e.at("path").as_string(), "/2");
  // Bodies travel as base64: of the four 'b' bytes, three become YmJi and the last becomes Yg==;
  // the answer's "ok" becomes b2s=.
  EXPECT_EQ(e.at("request_body").as_string(), "YmJiYg==");
  EXPECT_EQ(e.at("response_body").as_string(), "b2s=");
}

TEST(InspectorCommands, RefusalsAndArgumentChecks) {
  Fixture f;
  auto figures = insert(f);
  insert(f, "22222222-2222-2222-2222-222222222222", false);  // a record without a task: nothing captured
  app::CaptureLimits small;
  record(*figures, "/whole");
  // One byte over the preview bound, 65536 + 1 = 65537, so exchange 2 is kept with a cut body and
  // cannot be replayed, while exchange 1 is whole.
  record(*figures, "/big", small.body_preview + 1);
  struct Case {
    std::string_view command;
    std::string args;
    bool ok;
    std::string payload;
  };
  const std::string range = "0 to 18446744073709551615";
  // The log holds exchanges 1 and 2, so 0, 3 and 9 are all unknown. The id ending in A differs
  // from the registered one in its last character alone and is answered as not found, not as a
  // malformed argument. Type and range errors quote the offending value as JSON; a missing key has
  // no value to quote.
  const Case cases[] = {
      {"get_tunnel_requests", R"({"tunnelId":"nope","after":null})", false, "Tunnel not found"},
      {"get_tunnel_requests", R"({"tunnelId":"11111111-1111-1111-1111-11111111111A"})", false, "Tunnel not found"},
      {"get_tunnel_requests", R"({"tunnelId":"22222222-2222-2222-2222-222222222222","after":null})", true, "[]"},
      {"get_tunnel_request", R"({"tunnelId":"22222222-2222-2222-2222-222222222222","seq":1})", false,
       "Request not found"},
      {"get_tunnel_request", args(R"(,"seq":3)"), false, "Request not found"},
      {"get_tunnel_request", args(R"(,"seq":0)"), false, "Request not found"},
      {"get_tunnel_request", R"({"tunnelId":"nope","seq":1})", false, "Tunnel not found"},
      {"replay_request", R"({"tunnelId":"nope","seq":1})", false, "Tunnel not found"},
      {"replay_request", args(R"(,"seq":9)"), false, "Request not found"},
      {"replay_request", args(R"(,"seq":2)"), false,
       "Cannot replay request 2: its body of 65537 bytes was captured only up to 64 KiB"},
      {"get_tunnel_requests", R"({"after":1})", false,
       "invalid args `tunnelId` for command `get_tunnel_requests`: command get_tunnel_requests missing required "
       "key tunnelId"},
      {"get_tunnel_requests", args(R"(,"after":"1")"), false,
       "invalid args `after` for command `get_tunnel_requests`: expected an integer from " + range +
           " or null, found a string `\"1\"`"},
      {"get_tunnel_requests", args(R"(,"after":-1)"), false,
       "invalid args `after` for command `get_tunnel_requests`: integer out of range: expected " + range + " `-1`"},
      {"get_tunnel_request", args(""), false,
       "invalid args `seq` for command `get_tunnel_request`: command get_tunnel_request missing required key seq"},
      {"get_tunnel_request", args(R"(,"seq":null)"), false,
       "invalid args `seq` for command `get_tunnel_request`: expected an integer from " + range +
           ", found null `null`"},
      {"replay_request", args(R"(,"seq":1.5)"), false,
       "invalid args `seq` for command `replay_request`: expected an integer from " + range +
           ", found a floating-point number `1.5`"},
      {"replay_request", R"({"seq":1})", false,
       "invalid args `tunnelId` for command `replay_request`: command replay_request missing required key tunnelId"},
  };
  for (const Case& c : cases) {
    const auto a = f.call(c.command, c.args);
    EXPECT_EQ(a.ok, c.ok) << c.command << " " << c.args;
    EXPECT_EQ(a.payload, c.payload) << c.command << " " << c.args;
  }
  // Refusals record nothing.
  EXPECT_EQ(figures->exchanges.size(), 2u);
}

TEST(InspectorCommands, AClosedTunnelsHistoryGoesWithIt) {
  Fixture f;
  auto figures = insert(f);
  record(*figures, "/a");
  // A weak pointer sees whether the log is still alive without keeping it so; once `figures` is
  // reset, only holders outside this test can do that.
  std::weak_ptr<app::TunnelFigures> watched = figures;
  figures.reset();
  EXPECT_EQ(seqs(f.call("get_tunnel_requests", args("")).payload), (std::vector<std::int64_t>{1}));
  EXPECT_EQ(f.call("close_tunnel", args("")).payload, "true");
  EXPECT_TRUE(watched.expired());  // the log is freed with the registry's last hold on it
  EXPECT_EQ(f.call("get_tunnel_requests", args("")).payload, "Tunnel not found");
  EXPECT_EQ(f.call("get_tunnel_request", args(R"(,"seq":1)")).payload, "Tunnel not found");
}

}  // namespace
}  // namespace tulvex
