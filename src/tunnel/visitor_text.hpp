// Every text a public visitor can receive from this app, as the body of a failed answer: each one once,
// for both relays (the buffered one and the streams one). The descriptions after "Build request error: ",
// "Cannot connect …" and "Read body error: " are what the local request's failing step reported.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tulvex::tunnel::visitor_text {

/// The request could not be built (it is never sent): `why` says what is wrong with it.
inline std::string build_request_error(std::string_view why) { return "Build request error: " + std::string(why); }

/// Sending the request or reading the answer's head failed.
inline std::string cannot_connect(std::uint16_t port, std::string_view why) {
  return "Cannot connect to localhost:" + std::to_string(port) + ". Is your service running?\n" + std::string(why);
}

/// The answer's body could not be read whole (buffered relay), or its head was one no visitor can be given.
inline std::string read_body_error(std::string_view why) { return "Read body error: " + std::string(why); }

/// A local service that answered 101 to a request that asked for no upgrade.
inline constexpr std::string_view kSwitchedUnasked = "the local service switched protocols unasked";

}  // namespace tulvex::tunnel::visitor_text
