// Instants on the wire: RFC 3339 text in and out, in UTC.
#pragma once

#include <boost/system/result.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace tulvex::wire {

/// An instant in UTC: whole seconds since the epoch plus nanoseconds (0..999'999'999).
struct UtcTime {
  std::chrono::sys_seconds seconds{};
  std::uint32_t nanoseconds = 0;
  bool operator==(const UtcTime&) const = default;
};

/// RFC 3339 in UTC: seconds always, a fraction of 3, 6 or 9 digits only when non-zero, then `offset`
/// ("+00:00" unless told otherwise). Years are clamped to 0000..9999.
std::string format_rfc3339(UtcTime t, std::string_view offset = "+00:00");
void append_rfc3339(std::string& out, UtcTime t, std::string_view offset);

/// Parses an RFC 3339 date-time with an offset (Z or +hh:mm / -hh:mm) into UTC; fails with
/// `errc::invalid_date_time`.
boost::system::result<UtcTime> parse_rfc3339(std::string_view text);

/// The current time.
UtcTime utc_now();

}  // namespace tulvex::wire
