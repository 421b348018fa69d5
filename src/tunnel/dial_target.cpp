/*
 * Splits a tunnel URL into the pieces used to resolve, connect and shake hands, refusing bad input
 * before any network use.
 */
#include "tunnel/dial_target.hpp"

#include "tunnel/error.hpp"

#include <boost/url/parse.hpp>

#include <charconv>

namespace tulvex::tunnel {

Result<DialTarget> parse_dial_url(std::string_view dial_url) {
  auto url = boost::urls::parse_uri(dial_url);
  if (!url) return fail(errc::connect_failed, "invalid URL: " + url.error().message());
  DialTarget dial;
  dial.secure = url->scheme() == "wss";
  if (!dial.secure && url->scheme() != "ws")
    return fail(errc::connect_failed, "unsupported URL scheme: " + std::string(url->scheme()));
  dial.host = url->host_address();
  if (dial.host.empty()) return fail(errc::connect_failed, "invalid URL: no host");
  dial.port = dial.secure ? "443" : "80";
  const bool names_port = url->has_port() && !url->port().empty();
  if (names_port) {
    unsigned n = 0;
    auto p = url->port();
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), n);
    if (ec != std::errc{} || end != p.data() + p.size() || n > 65535)
      return fail(errc::connect_failed, "invalid URL: invalid port");
    // Reprinting the number drops leading zeros: "0080" becomes "80".
    dial.port = std::to_string(n);
  }
  dial.target = url->encoded_target();
  if (dial.target.empty()) dial.target = "/";
  dial.host_header = url->encoded_host();
  if (names_port) dial.host_header += ":" + dial.port;
  return dial;
}

}  // namespace tulvex::tunnel
