#include "tunnel/public_name.hpp"

#include <cctype>

namespace tulvex::tunnel {

namespace {

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  return true;
}

}  // namespace

std::string local_host_field(std::uint16_t port, const TunnelSettings& settings) {
  return settings.local_host.empty() ? "127.0.0.1:" + std::to_string(port) : settings.local_host;
}

std::optional<std::string> location_to_public(std::string_view value, std::uint16_t port, std::string_view origin) {
  const std::string port_text = ":" + std::to_string(port);
  for (std::string_view host : {"http://127.0.0.1", "http://localhost"}) {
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
  host = host.substr(0, host.find_first_of("/?#"));
  if (host.empty()) return std::nullopt;
  return PublicName{std::string(host), std::string(scheme) + std::string(host)};
}

}  // namespace tulvex::tunnel
