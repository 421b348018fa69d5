// RFC 3339 on the standard calendar of <chrono>.
#include "wire/time.hpp"

#include "wire/error.hpp"

#include <algorithm>

namespace tulvex::wire {

namespace chr = std::chrono;

namespace {

// Earliest and latest instants that RFC 3339 can express (years 0000 to 9999).
constexpr chr::sys_seconds kMin = chr::sys_days{chr::year{0} / chr::January / 1};
// 86399 seconds reach 23:59:59 of the last day.
constexpr chr::sys_seconds kMax = chr::sys_days{chr::year{9999} / chr::December / 31} + chr::seconds{86399};

// The caller makes sure that at + n lies within `s`. On failure `v` holds a partial value and must
// not be used.
bool digits(std::string_view s, std::size_t at, std::size_t n, unsigned& v) {
  v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + static_cast<unsigned>(s[i] - '0');
  }
  return true;
}

// Needs v below 100; 7 gives "07".
void two(char* d, unsigned v) {
  d[0] = static_cast<char>('0' + v / 10);
  d[1] = static_cast<char>('0' + v % 10);
}

}  // namespace

// `offset` is appended as it stands and does not shift the time, so it has to be a spelling of
// UTC.
void append_rfc3339(std::string& out, UtcTime t, std::string_view offset) {
  const chr::sys_seconds s = std::clamp(t.seconds, kMin, kMax);
  // Floor rounds towards the past, which keeps the time of day non-negative before 1970: -1 s is
  // 1969-12-31 plus 23:59:59.
  const chr::sys_days day = chr::floor<chr::days>(s);
  const chr::year_month_day ymd{day};
  const chr::hh_mm_ss hms{s - day};
  // The longest text put here is 19 characters, a dot and 9 digits, 29 in all.
  char buf[32];
  const auto year = static_cast<unsigned>(static_cast<int>(ymd.year()));
  buf[0] = static_cast<char>('0' + year / 1000);
  buf[1] = static_cast<char>('0' + year / 100 % 10);
  buf[2] = static_cast<char>('0' + year / 10 % 10);
  buf[3] = static_cast<char>('0' + year % 10);
  buf[4] = '-';
  two(buf + 5, static_cast<unsigned>(ymd.month()));
  buf[7] = '-';
  two(buf + 8, static_cast<unsigned>(ymd.day()));
  buf[10] = 'T';
  two(buf + 11, static_cast<unsigned>(hms.hours().count()));
  buf[13] = ':';
  two(buf + 14, static_cast<unsigned>(hms.minutes().count()));
  buf[16] = ':';
  two(buf + 17, static_cast<unsigned>(hms.seconds().count()));
  std::size_t n = 19;
  // The shortest exact width is chosen: 120'000'000 gives ".120", while 1'500 is no whole number
  // of microseconds and gives ".000001500".
  if (std::uint32_t ns = t.nanoseconds % 1'000'000'000; ns != 0) {
    int width = 9;
    if (ns % 1'000'000 == 0) {
      ns /= 1'000'000;
      width = 3;
    } else if (ns % 1'000 == 0) {
      ns /= 1'000;
      width = 6;
    }
    buf[n++] = '.';
    // Filled from the right, so leading zeros come by themselves: 5 at width 3 is "005".
    for (int i = width - 1; i >= 0; --i) {
      buf[n + static_cast<std::size_t>(i)] = static_cast<char>('0' + ns % 10);
      ns /= 10;
    }
    n += static_cast<std::size_t>(width);
  }
  out.append(buf, n);
  out.append(offset);
}

std::string format_rfc3339(UtcTime t, std::string_view offset) {
  std::string out;
  out.reserve(40);
  append_rfc3339(out, t, offset);
  return out;
}

// YYYY-MM-DD, 'T', hh:mm:ss, an optional fraction of any length (digits past nanoseconds are dropped),
// then 'Z' or +hh:mm / -hh:mm. 't' and 'z' are accepted as RFC 3339 allows. A leap second (:60) reads
// as the last nanosecond of the second before it, since UtcTime has no leap seconds. Instants outside
// the years 0000 to 9999 after conversion to UTC are refused: they could not be written back.
boost::system::result<UtcTime> parse_rfc3339(std::string_view s) {
  const boost::system::error_code bad = errc::invalid_date_time;
  // 19 characters of date and time plus a 'Z' make 20, so the fixed indexes below, up to s[19],
  // are in range.
  if (s.size() < 20) return bad;
  unsigned year, month, day, hour, minute, second;
  if (!digits(s, 0, 4, year) || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' || !digits(s, 8, 2, day) ||
      (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, hour) || s[13] != ':' || !digits(s, 14, 2, minute) ||
      s[16] != ':' || !digits(s, 17, 2, second))
    return bad;
  const chr::year_month_day date{chr::year{static_cast<int>(year)}, chr::month{month}, chr::day{day}};
  // ok() knows month lengths and leap years: 2023-02-29 is refused.
  if (!date.ok() || hour > 23 || minute > 59 || second > 60) return bad;
  std::size_t i = 19;
  std::uint32_t ns = 0;
  if (s[i] == '.') {
    ++i;
    const std::size_t start = i;
    // ".5" gives 500'000'000. After nine digits the scale is 0, so further digits are checked but
    // add nothing.
    std::uint32_t scale = 100'000'000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      ns += static_cast<std::uint32_t>(s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start) return bad;
  }
  chr::seconds offset{0};
  // The size tests come first: they keep s[i] in range when the fraction ran to the end, and
  // refuse text after the offset.
  if (i + 1 == s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i + 6 == s.size() && (s[i] == '+' || s[i] == '-') && s[i + 3] == ':') {
    unsigned oh, om;
    if (!digits(s, i + 1, 2, oh) || !digits(s, i + 4, 2, om) || oh > 23 || om > 59) return bad;
    offset = (s[i] == '-' ? -1 : 1) * (chr::hours{oh} + chr::minutes{om});
  } else {
    return bad;
  }
  // Done after the fraction is read, since it replaces it: 23:59:60.3 becomes 23:59:59.999999999.
  if (second == 60) {
    second = 59;
    ns = 999'999'999;
  }
  // Local time minus offset is UTC: 12:00+02:00 is 10:00. This can leave the range, as
  // 0000-01-01T00:00:00+01:00 does.
  const chr::sys_seconds at =
      chr::sys_days{date} + chr::hours{hour} + chr::minutes{minute} + chr::seconds{second} - offset;
  if (at < kMin || at > kMax) return bad;
  return UtcTime{at, ns};
}

UtcTime utc_now() {
  const auto now = chr::system_clock::now();
  // Floor leaves a remainder of 0 to 999'999'999 ns, as UtcTime requires.
  const auto secs = chr::floor<chr::seconds>(now);
  const auto ns = chr::duration_cast<chr::nanoseconds>(now - secs).count();
  return UtcTime{chr::sys_seconds{secs.time_since_epoch()}, static_cast<std::uint32_t>(ns)};
}

}  // namespace tulvex::wire
