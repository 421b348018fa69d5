// The bridge conventions: argument checks in order, their texts, unknown commands, result forms.
#include "support/call.hpp"

#include <gtest/gtest.h>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <future>
#include <thread>

namespace tulvex {
namespace {

using test::Answer;
using test::Fixture;

// One row of the table below. Both the success flag and the whole payload are compared, so a
// change of a single character in an error text fails its row. The first three fields are views:
// whatever they point at must outlive the loop, which is why strings built at run time have to be
// named locals, not temporaries inside a row. `payload` owns its text because some rows put it
// together by concatenation.
struct Case {
  std::string_view name;
  std::string_view command;
  std::string_view args;
  bool ok;
  std::string payload;
};

// Many rows leave out or spoil more than one argument, and the text then shows which check ran
// first. `{"localPort":"x"}` has a bad port and no protocol, and the protocol is what gets
// reported; with the port valid, the missing subdomain comes next, then serverUrl, then authToken.
// Reordering the checks changes these texts.
TEST(Dispatcher, ArgumentChecksAndFixedAnswers) {
  // 129 characters, one past the limit of 128, so the row sits just on the refusing side.
  const std::string long_id = R"({"createId":")" + std::string(129, 'x') + R"("})";
  const std::string huge_name(8u << 20, 'n');
  // 8 MiB where a number belongs: the answer shows its first 200 characters, cut between characters.
  const std::string huge_port = R"({"protocol":"http","localPort":")" + std::string(8u << 20, 'p') + "\u00e9" + R"("})";
  // The 200 are counted in bytes of the value's JSON text, opening quote included. Here the quote
  // and 198 `p` make 199, and the two bytes of `é` would be the 200th and 201st, so the whole
  // letter is dropped and 198 `p` remain. In `huge_port` the quote and 199 `p` fill the 200
  // exactly.
  const std::string utf8_port = R"({"protocol":"http","localPort":")" + std::string(198, 'p') + "\u00e9" + R"("})";
  const Case cases[] = {
      {"empty registry", "get_tunnels", "{}", true, "[]"},
      {"no config yet", "get_server_config", "{}", true, "null"},
      {"unknown command", "get_tunnel", "{}", false, "Command get_tunnel not found"},
      {"names are case-sensitive", "Get_Tunnels", "{}", false, "Command Get_Tunnels not found"},
      {"a huge unknown name is shown cut", huge_name, "{}", false, "Command " + std::string(200, 'n') + "… not found"},
      {"stats of unknown id", "get_tunnel_stats", R"({"tunnelId":"nope"})", false, "Tunnel not found"},
      {"close of unknown id", "close_tunnel", R"({"tunnelId":"nope"})", true, "false"},
      {"close without id", "close_tunnel", "{}", false,
       "invalid args `tunnelId` for command `close_tunnel`: command close_tunnel missing required key tunnelId"},
      {"stats with a number id", "get_tunnel_stats", R"({"tunnelId":5})", false,
       "invalid args `tunnelId` for command `get_tunnel_stats`: expected a string, found an integer `5`"},
      {"snake_case key is not the argument", "close_tunnel", R"({"tunnel_id":"x"})", false,
       "invalid args `tunnelId` for command `close_tunnel`: command close_tunnel missing required key tunnelId"},
      {"save: url checked before token", "save_server_config", R"({"authToken":null})", false,
       "invalid args `url` for command `save_server_config`: command save_server_config missing required key url"},
      {"save: null token", "save_server_config", R"({"url":"ws://x","authToken":null})", false,
       "invalid args `authToken` for command `save_server_config`: expected a string, found null `null`"},
      {"create: protocol first", "create_tunnel", R"({"localPort":"x"})", false,
       "invalid args `protocol` for command `create_tunnel`: command create_tunnel missing required key protocol"},
      {"create: fractional port", "create_tunnel", R"({"protocol":"http","localPort":3000.5})", false,
       "invalid args `localPort` for command `create_tunnel`: expected an integer from 0 to 65535, found a "
       "floating-point number `3000.5`"},
      {"create: negative port", "create_tunnel", R"({"protocol":"http","localPort":-1})", false,
       "invalid args `localPort` for command `create_tunnel`: integer out of range: expected 0 to 65535 `-1`"},
      {"create: port too big", "create_tunnel", R"({"protocol":"http","localPort":65536})", false,
       "invalid args `localPort` for command `create_tunnel`: integer out of range: expected 0 to 65535 `65536`"},
      {"create: port as text", "create_tunnel", R"({"protocol":"http","localPort":"3000"})", false,
       "invalid args `localPort` for command `create_tunnel`: expected an integer from 0 to 65535, found a string "
       "`\"3000\"`"},
      {"create: port null", "create_tunnel", R"({"protocol":"http","localPort":null})", false,
       "invalid args `localPort` for command `create_tunnel`: expected an integer from 0 to 65535, found null `null`"},
      {"create: port true", "create_tunnel", R"({"protocol":"http","localPort":true})", false,
       "invalid args `localPort` for command `create_tunnel`: expected an integer from 0 to 65535, found a boolean "
       "`true`"},
      {"create: subdomain after port", "create_tunnel", R"({"protocol":"http","localPort":0})", false,
       "invalid args `subdomain` for command `create_tunnel`: command create_tunnel missing required key subdomain"},
      {"create: serverUrl", "create_tunnel", R"({"protocol":"http","localPort":65535,"subdomain":""})", false,
       "invalid args `serverUrl` for command `create_tunnel`: command create_tunnel missing required key serverUrl"},
      {"create: authToken last", "create_tunnel",
       R"({"protocol":"http","localPort":1,"subdomain":"","serverUrl":"x","authToken":1})", false,
       "invalid args `authToken` for command `create_tunnel`: expected a string, found an integer `1`"},
      {"create: createId a text or null", "create_tunnel",
       R"({"protocol":"http","localPort":1,"subdomain":"","serverUrl":"x","authToken":"","createId":7})", false,
       "invalid args `createId` for command `create_tunnel`: expected a string or null, found an integer `7`"},
      {"cancel without id", "cancel_create", "{}", false,
       "invalid args `createId` for command `cancel_create`: command cancel_create missing required key createId"},
      {"cancel of a create that never came", "cancel_create", R"({"createId":"c0"})", true, "null"},
      {"cancel: a name of at most 128 characters", "cancel_create", long_id, false,
       "invalid args `createId` for command `cancel_create`: longer than 128 characters"},
      {"no start notice", "get_start_notice", "{}", true, "null"},
      {"a huge wrong value is shown cut", "create_tunnel", huge_port, false,
       "invalid args `localPort` for command `create_tunnel`: expected an integer from 0 to 65535, found a string `\"" +
           std::string(199, 'p') + "…`"},
      {"a cut keeps whole characters", "create_tunnel", utf8_port, false,
       "invalid args `localPort` for command `create_tunnel`: expected an integer from 0 to 65535, found a string `\"" +
           std::string(198, 'p') + "…`"},
  };
  // The rows share this fixture, so a row that really saved a config or created a tunnel would
  // change what later rows see. Every save and create row here is refused.
  Fixture f;
  for (const auto& c : cases) {
    // The expectations below do not stop the loop, so several rows can fail in one run; the trace
    // tells them apart.
    SCOPED_TRACE(c.name);
    const Answer a = f.call(c.command, c.args);
    EXPECT_EQ(a.ok, c.ok);
    EXPECT_EQ(a.payload, c.payload);
  }
}

/// Starts `create_tunnel` towards `server_url` under the name `create_id`; the answer comes later.
std::future<Answer> start_create(Fixture& f, const std::string& server_url, const std::string& create_id) {
  // A promise cannot be copied but a Responder can, so the callback holds it through a shared
  // pointer, which also keeps it alive after this function returns. A second `set_value` would
  // throw; this relies on the Responder passing on only the first answer.
  auto promise = std::make_shared<std::promise<Answer>>();
  auto future = promise->get_future();
  // The URL and the name are pasted in unescaped, so neither may contain a quote or a backslash.
  const std::string args = R"({"protocol":"http","localPort":3000,"subdomain":"s","serverUrl":")" + server_url +
                           R"(","authToken":"","createId":")" + create_id + R"("})";
  app::call(f.backend, "create_tunnel", args, app::Responder([promise](bool ok, std::string p) {
              promise->set_value(Answer{ok, std::move(p)});
            }));
  return future;
}

// The phases share one backend and one silent server, and each uses its own name, `c1` to `c4`, so
// that a cancel left over from one phase cannot decide the next.
TEST(Dispatcher, ACreateIsCancelledWhileItWaitsAndRecordsNothing) {
  using namespace std::chrono_literals;
  // A server that takes the connection and never answers the opening handshake (another program on its
  // port): without a cancel the create would wait for its whole bound.
  boost::asio::io_context io;
  // Port 0 lets the system pick a free port, read back below for the URL. Nothing accepts and `io`
  // is never run: the system completes the TCP connection from the listen queue, and the client is
  // left waiting for a handshake answer.
  boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::address_v4::loopback(), 0});
  silent.listen();
  const std::string url = "ws://127.0.0.1:" + std::to_string(silent.local_endpoint().port());
  Fixture f;
  // A short bound, so that the cancelled registrations reach it while the test still runs: what they
  // leave behind must outlive them (a cancelled create's registration used to crash the app there).
  f.backend.settings.connect_timeout = 3s;

  auto waiting = start_create(f, url, "c1");
  // Still unanswered after 300 ms, so the create is really waiting and was not refused at the
  // start. The wait must stay well below the 3 s bound, or the create could end by itself.
  EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout);
  const auto cancelled_at = std::chrono::steady_clock::now();
  EXPECT_EQ(f.call("cancel_create", R"({"createId":"c1"})").payload, "null");
  // The limited wait turns a lost answer into a failure here; without it `get()` would block
  // forever.
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, 3s);
  const Answer a = waiting.get();
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.payload, "Cancelled");
  EXPECT_EQ(f.call("get_tunnels").payload, "[]");
  EXPECT_EQ(f.call("get_server_config").payload, "null");

  // A cancel that comes before its create: the create is refused as it starts.
  EXPECT_EQ(f.call("cancel_create", R"({"createId":"c2"})").payload, "null");
  // No create had this name when the cancel came, so the backend has to remember it until now;
  // otherwise this create would wait on the silent server.
  auto early = start_create(f, url, "c2");
  ASSERT_EQ(early.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(early.get().payload, "Cancelled");
  // Another name is not cancelled by either.
  auto other = start_create(f, url, "c3");
  EXPECT_EQ(other.wait_for(500ms), std::future_status::timeout);
  f.call("cancel_create", R"({"createId":"c3"})");
  ASSERT_EQ(other.wait_for(5s), std::future_status::ready);

  // Two creates of one name: whichever comes second is refused at once, and the other is left to its own
  // cancel.
  std::future<Answer> both[] = {start_create(f, url, "c4"), start_create(f, url, "c4")};
  // -1 means that neither has been answered. Which of the two is refused is not fixed, so the loop
  // takes whichever answers first, for at most 500 rounds of two 10 ms waits, about 10 s.
  int refused = -1;
  for (int i = 0; i < 500 && refused < 0; ++i)
    for (int k = 0; k < 2 && refused < 0; ++k)
      if (both[k].wait_for(10ms) == std::future_status::ready) refused = k;
  // Must stop the test on failure: -1 would index outside `both`.
  ASSERT_GE(refused, 0);
  EXPECT_EQ(both[refused].get().payload, "Another create named c4 is under way");
  f.call("cancel_create", R"({"createId":"c4"})");
  // `1 - refused` is the other create. That the cancel still reaches it shows that refusing the
  // duplicate did not remove the name's registration.
  ASSERT_EQ(both[1 - refused].wait_for(5s), std::future_status::ready);
  EXPECT_EQ(both[1 - refused].get().payload, "Cancelled");
  std::this_thread::sleep_for(3500ms);  // every cancelled registration reaches its bound
  EXPECT_EQ(f.call("get_tunnels").payload, "[]");
}

// The payload is JSON, so the notice comes back in quotes with its inner quotes escaped. When the
// field is not set the answer is `null`, as in the table above.
TEST(Dispatcher, TheStartNoticeAsAText) {
  Fixture f;
  f.backend.start_notice = "The local tulvex-server did not start: \"8080\" is taken";
  EXPECT_EQ(f.call("get_start_notice").payload, R"("The local tulvex-server did not start: \"8080\" is taken")");
}

// Later answers are dropped silently, whether they come through the same object or through a copy
// made after the first answer.
TEST(Dispatcher, ResponderAnswersOnce) {
  int calls = 0;
  std::string first;
  app::Responder r([&](bool, std::string p) {
    ++calls;
    first = p;
  });
  r.resolve("1");
  r.reject("late");
  app::Responder copy = r;
  copy.resolve("2");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(first, "1");
}

}  // namespace
}  // namespace tulvex
