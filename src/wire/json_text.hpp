// JSON text pieces shared by the message writers and the reader: UTF-8, strings, integers, UUIDs.
#pragma once

#include "wire/records.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tulvex::wire {

/// Length of the well-formed UTF-8 sequence at `p` whose lead byte is >= 0x80, or 0 when it is not
/// well-formed; then `bad` is the length of its maximal ill-formed prefix (at least 1).
std::size_t utf8_sequence(const unsigned char* p, const unsigned char* end, std::size_t& bad);

/// The value of hex digit `c` (either case), or -1.
inline int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

/// Appends code point `cp` as UTF-8.
void append_utf8(std::string& out, std::uint32_t cp);

/// Appends `s` as a JSON string. Quotation mark, reverse solidus and control characters are escaped;
/// any ill-formed UTF-8 is written as U+FFFD, so the output is always valid JSON text.
void append_string(std::string& out, std::string_view s);

/// Appends `v` in plain decimal.
void append_uint(std::string& out, unsigned v);

/// Writes the 36 characters of `id`'s hyphenated lower-case form at `d`.
void append_uuid_text(char* d, const Uuid& id);

/// Appends `id` as a JSON string.
void append_uuid(std::string& out, const Uuid& id);

/// Appends a header list as a JSON array of [name, value] arrays.
void append_headers(std::string& out, const HeaderList& headers);

/// An upper bound of what `append_headers` writes for plain ASCII, to reserve room.
std::size_t headers_size(const HeaderList& headers);

}  // namespace tulvex::wire
