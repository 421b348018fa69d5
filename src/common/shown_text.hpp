// Outside text quoted in a message: its first characters only, so that a value sent by mistake (or on
// purpose) in megabytes is not sent back whole.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tulvex {

/// The first `most` bytes of `text`, cut between UTF-8 characters, then "…" when anything was cut.
inline std::string shown_text(std::string_view text, std::size_t most = 200) {
  if (text.size() <= most) return std::string(text);
  std::size_t cut = most;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // whole characters
  std::string out(text.substr(0, cut));
  out += "…";
  return out;
}

}  // namespace tulvex
