/*
 * Swaps names between the local service and the public address. A public URL is first split into a
 * Host value and an origin; the origin, kept in the settings, later replaces the local address at
 * the front of redirects. Requests take the opposite path, where the settings decide which Host
 * the service sees. The functions keep no state, and text that does not fit comes back as an empty
 * optional or is left as it was.
 */
#include "tunnel/public_name.hpp"

#include <algorithm>
#include <cctype>

namespace tulvex::tunnel {

namespace {

// Folds the case of `text` alone, so `prefix` has to be given in lower case.
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  return true;
}

/// A name (letters, digits, dots, hyphens) or a bracketed IPv6 address, then an optional port of 1 to
/// 65535: what a Host may be. No user info, no backslash, nothing empty.
bool is_host_and_port(std::string_view text) {
  // Without a colon the whole text stays the name and `port` stays empty, which later counts as
  // "no port given".
  std::string_view name = text, port;
  if (text.starts_with("[")) {
    const auto close = text.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    if (text.substr(1, close - 1).find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos) return false;
    name = {};
    port = text.substr(close + 1);
  } else if (const auto colon = text.find(':'); colon != std::string_view::npos) {
    // Splits at the first colon, so "a:b:80" leaves "b:80" as the port, which the digit check
    // refuses.
    name = text.substr(0, colon);
    port = text.substr(colon);
  }
  if (!text.starts_with("[") &&
      (name.empty() || name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-") !=
                           std::string_view::npos))
    return false;
  if (port.empty()) return true;
  port.remove_prefix(1);  // the colon
  // The five-digit bound comes before `std::stoul`, which therefore cannot throw; "99999" converts
  // and then fails the range check. "name:" is refused because nothing follows its colon.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) return false;
  const unsigned long n = std::stoul(std::string(port));
  return n >= 1 && n <= 65535;
}

}  // namespace

std::string local_host_field(std::uint16_t port, const TunnelSettings& settings) {
  return settings.local_host.empty() ? "127.0.0.1:" + std::to_string(port) : settings.local_host;
}

std::optional<std::string> location_to_public(std::string_view value, std::uint16_t port, std::string_view origin) {
  const std::string port_text = ":" + std::to_string(port);
  // A server sent the public name as Host builds its redirects from that name and its own port.
  std::string_view public_host = origin.substr(std::min(origin.find("//") + 2, origin.size()));
  // A bracketed IPv6 address holds colons of its own, so cutting at the first one would break it.
  if (!public_host.starts_with("[")) public_host = public_host.substr(0, public_host.find(':'));
  const std::string named = "http://" + std::string(public_host);
  for (std::string_view host :
       {std::string_view("http://127.0.0.1"), std::string_view("http://localhost"), std::string_view(named)}) {
    // An origin without a host leaves the bare scheme, which is no address to compare with.
    if (host == "http://") continue;
    const std::string local = std::string(host) + port_text;
    if (!starts_with_ignoring_case(value, local)) continue;
    const std::string_view rest = value.substr(local.size());
    if (!rest.empty() && rest.front() != '/' && rest.front() != '?' && rest.front() != '#') continue;
    return std::string(origin) + std::string(rest);
  }
  return std::nullopt;
}

void rewrite_locations(wire::HeaderList& fields, std::uint16_t port, const TunnelSettings& settings) {
  if (settings.location_origin.empty()) return;
  // A value without a local address in front, such as the relative "/login", gives no rewrite and
  // stays as the service sent it.
  for (auto& [name, value] : fields)
    if (name == "location")
      if (auto rewritten = location_to_public(value, port, settings.location_origin)) value = std::move(*rewritten);
}

std::optional<PublicName> public_name_of(std::string_view public_url) {
  std::string_view scheme;
  if (public_url.starts_with("http://"))
    scheme = "http://";
  else if (public_url.starts_with("https://"))
    scheme = "https://";
  else
    return std::nullopt;
  std::string_view host = public_url.substr(scheme.size());
  // Drops path, query and fragment. User info would remain in `host`, where its "@" makes the next
  // check fail.
  host = host.substr(0, host.find_first_of("/?#"));
  if (!is_host_and_port(host)) return std::nullopt;
  // The origin ends without a slash, so the rest of a redirect, which brings its own "/", can be
  // appended directly.
  return PublicName{std::string(host), std::string(scheme) + std::string(host)};
}

}  // namespace tulvex::tunnel
