/*
 * Turns bytes into padded base64 text and back for bodies and frames. The decoder takes what the
 * encoder writes, and also the same text without its padding; a character outside the alphabet, an
 * impossible length or leftover set bits give none.
 */
#include "app/base64.hpp"

#include <array>
#include <cstdint>

namespace tulvex::app {

std::string base64(const wire::Bytes& bytes) {
  static constexpr char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Rounds up to whole groups of four digits: 4 bytes reserve (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += digits[v >> 18];
    out += digits[(v >> 12) & 63];
    out += digits[(v >> 6) & 63];
    out += digits[v & 63];
  }
  // One or two bytes are left. The single byte 0xFF gives digits 63 and 48, then padding: "/w==".
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    const std::uint32_t v = (bytes[i] << 16) | (rest == 2 ? bytes[i + 1] << 8 : 0);
    out += digits[v >> 18];
    out += digits[(v >> 12) & 63];
    out += rest == 2 ? digits[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<wire::Bytes> unbase64(std::string_view text) {
  static constexpr auto values = [] {
    std::array<std::int8_t, 256> t{};
    t.fill(-1);
    constexpr std::string_view digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < digits.size(); ++i)
      t[static_cast<unsigned char>(digits[i])] = static_cast<std::int8_t>(i);
    return t;
  }();
  if (!text.empty() && text.size() % 4 == 0 && text.back() == '=') {
    text.remove_suffix(1);
    if (text.back() == '=') text.remove_suffix(1);
  }
  // A lone last digit holds six bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  wire::Bytes out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (const char c : text) {
    const std::int8_t v = values[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    // At most 6 bits wait here between digits, so `acc` cannot overflow.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  if (acc != 0) return std::nullopt;  // the last digit's spare bits must be zero
  return out;
}

}  // namespace tulvex::app
