// The origin of a URL, as the command bridge and the navigation policy compare it.
#include "shell/shell.hpp"

#include <algorithm>
#include <cctype>

namespace tulvex::shell {

std::string origin_of(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == 0 || colon == std::string_view::npos) return {};
  const std::string_view scheme = url.substr(0, colon);
  if (!std::isalpha(static_cast<unsigned char>(scheme[0])) || !std::all_of(scheme.begin(), scheme.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
      }))
    return {};
  std::string_view rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return {};  // data:, about:, blob: and the like have no origin of their own
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.empty()) return {};
  std::string out;
  for (char c : scheme) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  out += "://";
  for (char c : authority) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace tulvex::shell
