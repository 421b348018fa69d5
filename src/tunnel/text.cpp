// Unicode-aware comparison with ASCII names, and the RFC 9110 token test.
#include "tunnel/text.hpp"

namespace tulvex::tunnel {

// Turns durations into short texts, compares UTF-8 text with lower-case ASCII names, and tests
// HTTP tokens; the three functions share no state, and both text checks walk the bytes and return
// false at the first one that does not fit.
std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

bool lowercases_to(std::string_view text, std::string_view ascii_lower) {
  std::size_t i = 0, j = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    char lower;
    if (c < 0x80) {
      lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : static_cast<char>(c);
      i += 1;
    } else if (text.substr(i, 3) == "\xE2\x84\xAA") {  // U+212A KELVIN SIGN
      lower = 'k';
      i += 3;
    } else {
      return false;  // lower-cases to something that is not ASCII (see the header)
    }
    // The bounds test must come first, because `text` may go on after `ascii_lower` is used up.
    if (j >= ascii_lower.size() || ascii_lower[j] != lower) return false;
    ++j;
  }
  // Catches a text that ends early: "hos" against "host" leaves j at 3 of 4, so it is no match.
  return j == ascii_lower.size();
}

bool is_token(std::string_view text) {
  if (text.empty()) return false;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (alnum) continue;
    switch (c) {
      case '!':
      case '#':
      case '$':
      case '%':
      case '&':
      case '\'':
      case '*':
      case '+':
      case '-':
      case '.':
      case '^':
      case '_':
      case '`':
      case '|':
      case '~': continue;
      default: return false;
    }
  }
  return true;
}

}  // namespace tulvex::tunnel
