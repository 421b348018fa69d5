// Small text helpers shared by tunnel creation and the local relay.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace tulvex::tunnel {

/// True when the full Unicode lower-casing of the UTF-8 text `text` equals `ascii_lower`, an ASCII text
/// already in lower case.
///
/// Only two code points outside ASCII have a full lower-case mapping that holds an ASCII character:
/// U+0130 (capital I with dot above) becomes "i" followed by U+0307, which is not ASCII, and U+212A
/// (Kelvin sign) becomes "k". So a text whose lower-casing is pure ASCII can only consist of ASCII
/// characters and Kelvin signs, and comparing those (ASCII lower-cased, Kelvin sign as "k") is exact.
/// Any other byte of 0x80 or more, including malformed UTF-8, means no match.
bool lowercases_to(std::string_view text, std::string_view ascii_lower);

/// A control character in an HTTP field value: 0x00-0x1F but horizontal tab, and DEL.
inline bool is_control(unsigned char c) { return (c < 32 && c != '\t') || c == 127; }

/// "10 s" for whole seconds, else "1500 ms": how bounds appear in error texts.
std::string duration_text(std::chrono::milliseconds d);

/// True for a non-empty RFC 9110 token: letters, digits and ! # $ % & ' * + - . ^ _ ` | ~.
bool is_token(std::string_view text);

}  // namespace tulvex::tunnel
