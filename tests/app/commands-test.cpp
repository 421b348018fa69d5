// State commands through the dispatcher, with the registry filled by hand.
#include "support/call.hpp"

#include "app/commands.hpp"

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>

#include <limits>

namespace tulvex {
namespace {

using test::Fixture;

// Checks the JSON form of a tunnel, its public address, and the commands that read or change the
// registry. The command tests build a Fixture, write entries straight into the locked state, then
// go through f.call and compare the answer's text or parsed fields. Where a test keeps a shared
// TunnelFigures, it changes the figures after registration and expects the next call to show it.
// `sample` supplies an active tunnel, from which tests alter just the fields they are about.
app::TunnelInfo sample(std::string id) {
  app::TunnelInfo t;
  t.id = std::move(id);
  t.protocol = "HTTPS";
  t.local_port = 3000;
  t.subdomain = "my-app";
  t.server_url = "127.0.0.1:8080";
  t.status = "active";
  t.created_at = "2024-05-01T12:00:00+00:00";
  return t;
}

/// Puts `t` in the registry with a task handle, as a successful creation does.
void insert(Fixture& f, app::TunnelInfo t, app::AbortHandle task = {}) {
  // Both maps are filled under one lock, held until the coroutine ends, so no command can see a
  // tunnel without its task. The null figures mean there is no live data to lay over the stored
  // info.
  f.run([&]() -> boost::asio::awaitable<void> {
    auto s = co_await f.backend.state->lock();
    s->tunnel_tasks[t.id] = app::TunnelTask{task, nullptr};
    s->tunnels[t.id] = t;
  });
}

TEST(TunnelInfoJson, KeysInOrderAndFiguresInFull) {
  auto t = sample("a04f7c2e-95b1-4d3a-8e6f-27c9d1b0f548");
  // The largest value shows that the counter is written as unsigned; a signed 64-bit path would
  // print -1.
  t.bytes_in = std::numeric_limits<std::uint64_t>::max();
  // This is 2^53 + 1. A trip through a double would give 9007199254740992, and the comparison
  // below would catch it.
  t.bytes_out = 9007199254740993ull;  // not representable as a double
  t.connections = std::numeric_limits<std::uint32_t>::max();
  t.subdomain = "q\"\\\n\x01é";
  // Compared as text, not parsed, because parsing would hide the order of keys and the exact
  // digits. Unset optionals appear as null instead of being left out.
  EXPECT_EQ(app::to_json(t), R"({"id":"a04f7c2e-95b1-4d3a-8e6f-27c9d1b0f548","protocol":"HTTPS","local_port":3000,)"
                             R"("subdomain":"q\"\\\n\u0001é","server_url":"127.0.0.1:8080","status":"active",)"
                             R"("created_at":"2024-05-01T12:00:00+00:00","bytes_in":18446744073709551615,)"
                             R"("bytes_out":9007199254740993,"connections":4294967295,)"
                             R"("public_url":null,"status_reason":null,"reconnect":null,"local_listening":null,)"
                             R"("bad_gateway":0})");
  t.status = "disconnected";
  t.status_reason = "Connection lost: \"reset\"";
  EXPECT_TRUE(app::to_json(t).ends_with(R"("connections":4294967295,"public_url":null,)"
                                        R"("status_reason":"Connection lost: \"reset\"","reconnect":null,)"
                                        R"("local_listening":null,"bad_gateway":0})"));
  // Attempt and delay travel in one nested object, so they are null or present together.
  t.reconnect = app::ReconnectView{3, 7200};
  EXPECT_TRUE(app::to_json(t).ends_with(R"("reconnect":{"attempt":3,"retry_in_ms":7200},)"
                                        R"("local_listening":null,"bad_gateway":0})"));
  // An attempt without a known delay keeps its object, and only retry_in_ms turns null.
  t.reconnect = app::ReconnectView{4, std::nullopt};
  EXPECT_TRUE(app::to_json(t).ends_with(R"("reconnect":{"attempt":4,"retry_in_ms":null},)"
                                        R"("local_listening":null,"bad_gateway":0})"));
  // False has to stay distinct from null: a checked port with no listener is not the same as an
  // unknown one.
  t.local_listening = false;
  t.bad_gateway = std::numeric_limits<std::uint32_t>::max();
  EXPECT_TRUE(app::to_json(t).ends_with(R"("local_listening":false,"bad_gateway":4294967295})"));
}

TEST(TunnelInfoJson, ThePublicUrlTheServerToldAndTheFallbackAddress) {
  auto t = sample("a04f7c2e-95b1-4d3a-8e6f-27c9d1b0f548");
  t.subdomain = "My-App";
  // Without an address from the server, the window's build settings give it, as the window builds it.
  EXPECT_EQ(app::public_address(t, "tulvex.dev", 0), "https://my-app.tulvex.dev");
  // The mixed-case subdomain is lower-cased in the host. Port 0 above leaves the port out, while
  // 8081 is appended.
  EXPECT_EQ(app::public_address(t, "localhost", 8081), "https://my-app.localhost:8081");
  t.protocol = "Tcp";
  EXPECT_EQ(app::public_address(t, "tulvex.dev", 0), "tcp://my-app.tulvex.dev");
  t.protocol = "http";
  EXPECT_EQ(app::public_address(t, "tulvex.dev", 0), "http://my-app.tulvex.dev");
  // The server's address wins, whatever the build's domain.
  t.public_url = "http://my-app.example.com:8081";
  EXPECT_EQ(app::public_address(t, "tulvex.dev", 0), "http://my-app.example.com:8081");
  EXPECT_TRUE(app::to_json(t).ends_with(
      R"("public_url":"http://my-app.example.com:8081","status_reason":null,"reconnect":null,)"
      R"("local_listening":null,"bad_gateway":0})"));

  app::PublicAddresses known;
  // What gets registered is the result of public_address, here the server's own URL, and not the
  // fallback.
  known.set(t.id, app::public_address(t, "tulvex.dev", 0));
  EXPECT_TRUE(known.contains("http://my-app.example.com:8081"));
  // Matching is on exact text: one trailing slash makes it a different address.
  EXPECT_FALSE(known.contains("http://my-app.example.com:8081/"));
  EXPECT_FALSE(known.contains("http://my-app.tulvex.dev"));
  // Removal goes by tunnel id, so the caller need not know which address was stored.
  known.remove(t.id);
  EXPECT_FALSE(known.contains("http://my-app.example.com:8081"));
}

TEST(TunnelCommands, AnEndedTaskGivesItsReason) {
  Fixture f;
  auto t = sample("44444444-4444-4444-4444-444444444444");
  // Shared between the test and the registry, so the test can play the part of the running task.
  auto figures = std::make_shared<app::TunnelFigures>();
  f.run([&]() -> boost::asio::awaitable<void> {
    auto s = co_await f.backend.state->lock();
    s->tunnel_tasks[t.id] = app::TunnelTask{{}, figures};
    s->tunnels[t.id] = t;
  });
  // Asks anew at each use, so each expectation sees the figures as they are at that moment.
  auto stats = [&] {
    return boost::json::parse(
               f.call("get_tunnel_stats", R"({"tunnelId":"44444444-4444-4444-4444-444444444444"})").payload)
        .as_object();
  };
  EXPECT_EQ(stats().at("status"), "active");
  EXPECT_TRUE(stats().at("status_reason").is_null());
  // The stored TunnelInfo still says "active" and the test does not touch it again; the new status
  // must come from the figures.
  figures->end_reason = "No answer from the server for 60 s";
  figures->ended = true;
  EXPECT_EQ(stats().at("status"), "disconnected");
  EXPECT_EQ(stats().at("status_reason"), "No answer from the server for 60 s");
  // An end without words still says something.
  figures->end_reason.clear();
  // `ended` is still set, so an empty reason selects the fallback text and does not bring the
  // tunnel back to "active".
  EXPECT_EQ(stats().at("status_reason"), "Connection lost");
}

TEST(TunnelCommands, AReconnectingTaskShowsItsAttemptsAndStopEndsThem) {
  Fixture f;
  auto t = sample("55555555-5555-4555-8555-555555555555");
  auto figures = std::make_shared<app::TunnelFigures>();
  f.run([&]() -> boost::asio::awaitable<void> {
    auto s = co_await f.backend.state->lock();
    s->tunnel_tasks[t.id] = app::TunnelTask{{}, figures};
    s->tunnels[t.id] = t;
  });
  const std::string id = R"({"tunnelId":"55555555-5555-4555-8555-555555555555"})";
  auto stats = [&] { return boost::json::parse(f.call("get_tunnel_stats", id).payload).as_object(); };
  EXPECT_EQ(f.call("stop_reconnecting", id).payload, "false");  // active: nothing to stop
  // The deadline is a point on the steady clock, while the answer gives the milliseconds left
  // until it.
  figures->set_reconnecting(app::TunnelFigures::Reconnecting{
      2, std::chrono::steady_clock::now() + std::chrono::seconds(8), "Connection lost: reset"});
  // One answer is kept for all the checks, so status, attempt and delay belong to the same moment.
  auto s = stats();
  EXPECT_EQ(s.at("status"), "connecting");
  EXPECT_EQ(s.at("status_reason"), "Connection lost: reset");
  EXPECT_EQ(s.at("reconnect").at("attempt"), 2);
  const auto left = s.at("reconnect").at("retry_in_ms").to_number<std::int64_t>();
  // The delay has been running down from 8000 since it was set. The lower bound allows the call
  // almost a second before the test fails.
  EXPECT_GT(left, 7000);
  EXPECT_LE(left, 8000);
  // Without a deadline there is nothing to count down, so retry_in_ms is null though the tunnel is
  // still reconnecting.
  figures->set_reconnecting(app::TunnelFigures::Reconnecting{3, std::nullopt, "Server disconnected"});
  EXPECT_TRUE(stats().at("reconnect").at("retry_in_ms").is_null());
  // True says that there was an attempt to end. The last reason survives the stop, while the
  // reconnect object disappears.
  EXPECT_EQ(f.call("stop_reconnecting", id).payload, "true");
  s = stats();
  EXPECT_EQ(s.at("status"), "disconnected");
  EXPECT_EQ(s.at("status_reason"), "Server disconnected");
  EXPECT_TRUE(s.at("reconnect").is_null());
  // Stopping twice is harmless: the second call finds nothing under way and answers false.
  EXPECT_EQ(f.call("stop_reconnecting", id).payload, "false");
  EXPECT_EQ(f.call("reconnect_tunnel", R"({"tunnelId":"nope"})").payload, "Tunnel not found");
}

TEST(ServerConfigCommands, SaveGetAndReplace) {
  Fixture f;
  // Null stands for "nothing saved yet", which the empty strings saved next must not be confused
  // with.
  EXPECT_EQ(f.call("get_server_config").payload, "null");
  auto saved = f.call("save_server_config", R"({"url":"","authToken":""})");
  EXPECT_TRUE(saved.ok);
  EXPECT_EQ(saved.payload, "null");
  // Arguments use camel case (authToken), the answer snake case (auth_token).
  EXPECT_EQ(f.call("get_server_config").payload, R"({"url":"","auth_token":""})");
  f.call("save_server_config", R"({"url":"  WS://a b ","authToken":"t\u00e9"})");
  f.call("save_server_config", R"({"url":"ws://second:8080","authToken":"s3cret"})");
  // The second pair replaces the first as a whole; nothing of the earlier URL or token remains.
  EXPECT_EQ(f.call("get_server_config").payload, R"({"url":"ws://second:8080","auth_token":"s3cret"})");
}

TEST(TunnelCommands, ListStatsAndClose) {
  Fixture f;
  insert(f, sample("11111111-1111-1111-1111-111111111111"));
  auto gone = sample("22222222-2222-2222-2222-222222222222");
  gone.status = "disconnected";
  // A non-default figure, so the stats comparison below would notice an entry rebuilt from
  // defaults.
  gone.bytes_in = 10;
  insert(f, gone);

  auto list = boost::json::parse(f.call("get_tunnels").payload).as_array();
  // Just the count is checked, which leaves the order of the list open.
  ASSERT_EQ(list.size(), 2u);

  auto stats = f.call("get_tunnel_stats", R"({"tunnelId":"22222222-2222-2222-2222-222222222222"})");
  ASSERT_TRUE(stats.ok);
  // With null figures the answer is exactly the stored entry, so the texts can be compared whole.
  EXPECT_EQ(stats.payload, app::to_json(gone));

  // Ids are exact text: upper case finds nothing and closes nothing.
  EXPECT_EQ(f.call("get_tunnel_stats", R"({"tunnelId":"22222222-2222-2222-2222-22222222222A"})").payload,
            "Tunnel not found");
  // One digit short: a prefix of an existing id does not match it. An unknown id here is a normal
  // "false", whereas the stats call gives an error text.
  EXPECT_EQ(f.call("close_tunnel", R"({"tunnelId":"11111111-1111-1111-1111-11111111111"})").payload, "false");

  // A disconnected tunnel closes like any other, once.
  EXPECT_EQ(f.call("close_tunnel", R"({"tunnelId":"22222222-2222-2222-2222-222222222222"})").payload, "true");
  EXPECT_EQ(f.call("close_tunnel", R"({"tunnelId":"22222222-2222-2222-2222-222222222222"})").payload, "false");
  auto after = f.call("get_tunnel_stats", R"({"tunnelId":"22222222-2222-2222-2222-222222222222"})");
  EXPECT_FALSE(after.ok);
  EXPECT_EQ(after.payload, "Tunnel not found");
  // With one tunnel left the order no longer matters, so the complete text can be checked,
  // including that the survivor is unchanged.
  EXPECT_EQ(f.call("get_tunnels").payload, "[" + app::to_json(sample("11111111-1111-1111-1111-111111111111")) + "]");

  // A refused call changes nothing.
  EXPECT_FALSE(f.call("close_tunnel", "{}").ok);
  EXPECT_EQ(boost::json::parse(f.call("get_tunnels").payload).as_array().size(), 1u);
}

TEST(TunnelCommands, CloseAbortsTheTask) {
  Fixture f;
  // The promises are shared with the coroutine, so they stay valid for it even if the test
  // function returns early.
  auto started = std::make_shared<std::promise<void>>();
  auto ended = std::make_shared<std::promise<bool>>();
  // A task that would wait for a long time unless cancelled.
  auto task = app::spawn_task(f.runtime.executor(), [started, ended]() -> boost::asio::awaitable<void> {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
    started->set_value();
    // as_tuple delivers the cancellation as an error code. As an exception it would leave the
    // coroutine before `ended` is set.
    auto [ec] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    ended->set_value(ec == boost::asio::error::operation_aborted);
  });
  // Makes sure the coroutine is running before it is closed; a task aborted before its first step
  // would never report how it ended.
  started->get_future().wait();
  insert(f, sample("33333333-3333-3333-3333-333333333333"), task);
  EXPECT_EQ(f.call("close_tunnel", R"({"tunnelId":"33333333-3333-3333-3333-333333333333"})").payload, "true");
  auto result = ended->get_future();
  // The limit turns a missing cancellation into a failure after ten seconds, not an hour's wait.
  // It must be an ASSERT, because get() below would block if the result were not ready.
  ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // True means that the timer was cancelled and did not run out.
  EXPECT_TRUE(result.get());
}

}  // namespace
}  // namespace tulvex
