// Every text a public visitor can receive from this app, as the body of a failed answer: each one once,
// for both relays (the buffered one and the streams one) and the replay. The descriptions after "Build request error:
// ", "Cannot connect …" and "Read body error: " are what the local request's failing step reported.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tulvex::tunnel::visitor_text {

/// The request could not be built (it is never sent): `why` says what is wrong with it.
inline std::string build_request_error(std::string_view why) { return "Build request error: " + std::string(why); }

/// Sending the request or reading the answer's head failed: the text begins with `kCannotConnect`.
inline constexpr std::string_view kCannotConnect = "Cannot connect to localhost:";
inline std::string cannot_connect(std::uint16_t port, std::string_view why) {
  return std::string(kCannotConnect) + std::to_string(port) + ". Is your service running?\n" + std::string(why);
}

/// The answer's body could not be read whole (buffered relay), or its head was one no visitor can be given.
inline std::string read_body_error(std::string_view why) { return "Read body error: " + std::string(why); }

/// A local connection refused because too many are open: `tunnel_open` and `tunnel_share` are the
/// tunnel's figures when they are known (`tunnel_share` 0 otherwise), `app_open` and `app_budget` the app's.
inline std::string too_many_local_connections(std::uint16_t port, std::size_t tunnel_open, std::size_t tunnel_share,
                                              std::size_t app_open, std::size_t app_budget) {
  std::string text =
      "Too many connections to local services are open, so this one to localhost:" + std::to_string(port) +
      " was refused: ";
  if (tunnel_share != 0)
    text += "this tunnel holds " + std::to_string(tunnel_open) + " (one tunnel may hold " +
            std::to_string(tunnel_share) + "), ";
  text += "the app " + std::to_string(app_open) + " of at most " + std::to_string(app_budget) +
          " (its limit on open files less a reserve). Try again when some have closed.\n";
  return text;
}

/// A local service that answered 101 to a request that asked for no upgrade.
inline constexpr std::string_view kSwitchedUnasked = "the local service switched protocols unasked";

}  // namespace tulvex::tunnel::visitor_text
