// The rules of reconnecting by itself: which ends are meant, which refusals are final, the waits.
#include "app/reconnect.hpp"

#include "tunnel/error.hpp"

#include <gtest/gtest.h>

namespace tulvex {
namespace {

using tunnel::SessionEnd;

// Pins down the three decisions behind reconnecting: whether an end was meant, whether a refusal
// is final, and how long to wait before the next attempt. An end counts as meant only when both
// its kind and its close code agree: `tunnel_closed` with 0 or 1000 does, while `closed` with 1000
// does not. The functions under test take all they need as arguments, so no connection is made and
// no time passes.
TEST(Reconnect, OnlyAMeantTunnelClosedEndsTheTunnel) {
  struct Case {
    SessionEnd end;
    std::uint16_t code;
    bool meant;
  };
  for (const Case& c : {Case{SessionEnd::tunnel_closed, 0, true}, Case{SessionEnd::tunnel_closed, 1000, true},
                        Case{SessionEnd::tunnel_closed, 1012, false}, Case{SessionEnd::tunnel_closed, 1001, false},
                        Case{SessionEnd::closed, 1000, false}, Case{SessionEnd::closed, 0, false},
                        Case{SessionEnd::receive_failed, 0, false}, Case{SessionEnd::send_failed, 0, false}}) {
    EXPECT_EQ(app::end_was_meant(c.end, c.code), c.meant) << static_cast<int>(c.end) << " " << c.code;
  }
}

TEST(Reconnect, RefusalsThatWillNotChangeAreFinal) {
  struct Case {
    tunnel::errc code;
    const char* text;
    bool final;
  };
  // The error code alone does not decide: server_error and connect_failed each appear with both
  // outcomes, so the message text has to be looked at. What another attempt cannot mend, such as a
  // bad token or URL, is final; a name in use or a server shutting down may pass.
  for (const Case& c : {
           Case{tunnel::errc::server_error, "Server error: Invalid auth token", true},
           Case{tunnel::errc::server_error, "Server error: Invalid subdomain: too long", true},
           Case{tunnel::errc::server_error, "Server error: TCP tunnels are not supported by this server", true},
           Case{tunnel::errc::server_error, "Server error: Subdomain app is already in use", false},
           Case{tunnel::errc::server_error, "Server error: Server is shutting down", false},
           Case{tunnel::errc::server_error, "Server error: Too many tunnels for this token", false},
           Case{tunnel::errc::connect_failed, "Failed to connect to server: Connection refused", false},
           Case{tunnel::errc::connect_failed, "Failed to connect to server: invalid URL: bad", true},
           Case{tunnel::errc::connect_failed, "Failed to connect to server: unsupported URL scheme: http", true},
           Case{tunnel::errc::server_disconnected, "Server disconnected", false},
           Case{tunnel::errc::answer_timed_out, "Timed out waiting for the server's answer (30 s)", false},
       }) {
    EXPECT_EQ(app::refusal_is_final(Failure{c.code, c.text}), c.final) << c.text;
  }
}

TEST(Reconnect, WaitsDoubleUpToTheBoundLessAQuarterAtMost) {
  tunnel::TunnelSettings settings;  // 1 s, doubled, at most 30 s
  // A fixed seed gives the same delays on every run.
  std::minstd_rand random(7);
  // The sixth wait would double to 32000 ms and is cut to the bound of 30000.
  const long nominal[] = {1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000};
  for (std::uint32_t attempt = 1; attempt <= 8; ++attempt) {
    bool varied = false;
    long first = -1;
    for (int i = 0; i < 50; ++i) {
      const long ms = app::retry_delay(settings, attempt, random).count();
      EXPECT_LE(ms, nominal[attempt - 1]) << attempt;
      // At the first attempt the wait lies between 750 and 1000 ms.
      EXPECT_GE(ms, nominal[attempt - 1] * 3 / 4) << attempt;
      if (first >= 0 && ms != first) varied = true;
      // Holds the previous delay rather than the first one, so neighbours are compared; one
      // difference among the 50 is enough.
      first = ms;
    }
    EXPECT_TRUE(varied) << "no jitter at attempt " << attempt;
  }
  // An attempt number this large would overflow a plain doubling for each attempt, yet the bound
  // must still hold.
  EXPECT_LE(app::retry_delay(settings, 4'000'000'000u, random).count(), 30000);
}

}  // namespace
}  // namespace tulvex
