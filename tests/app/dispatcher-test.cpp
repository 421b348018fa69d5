// The bridge conventions: argument checks in order, their texts, unknown commands, result forms.
#include "support/call.hpp"

#include <gtest/gtest.h>

namespace tulvex {
namespace {

using test::Answer;
using test::Fixture;

struct Case {
  std::string_view name;
  std::string_view command;
  std::string_view args;
  bool ok;
  std::string_view payload;
};

TEST(Dispatcher, ArgumentChecksAndFixedAnswers) {
  const Case cases[] = {
      {"empty registry", "get_tunnels", "{}", true, "[]"},
      {"no config yet", "get_server_config", "{}", true, "null"},
      {"unknown command", "get_tunnel", "{}", false, "Command get_tunnel not found"},
      {"names are case-sensitive", "Get_Tunnels", "{}", false, "Command Get_Tunnels not found"},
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
  };
  Fixture f;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer a = f.call(c.command, c.args);
    EXPECT_EQ(a.ok, c.ok);
    EXPECT_EQ(a.payload, c.payload);
  }
}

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
