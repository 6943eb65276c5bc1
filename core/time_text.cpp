/*
 * Converts between clock times and RFC 3339 text. Formatting splits a time into UTC calendar
 * fields and drops the fraction of a second. Parsing reads date, time, optional fraction and zone
 * by position from left to right, gives nothing at the first mismatch, and then combines the parts
 * into one UTC time, clamped to what the clock type can hold.
 */
#include "core/time_text.h"

#include <date/date.h>

#include <fmt/format.h>

namespace orvane {
namespace {

using namespace std::chrono;

struct Civil {
  date::year_month_day ymd;
  hours h;
  minutes m;
  seconds s;
};

// Rounds down rather than toward zero, so times before 1970 split correctly: one second before the
// epoch becomes day -1 plus 86399 seconds, 1969-12-31 23:59:59.
Civil split(SystemTime t) {
  const auto secs = floor<seconds>(t);
  const auto day = floor<date::days>(secs);
  const date::hh_mm_ss<seconds> hms(secs - day);
  return {date::year_month_day(day), hms.hours(), hms.minutes(), hms.seconds()};
}

// Reads exactly `n` ASCII digits at `pos`.
std::optional<int> digits(std::string_view s, std::size_t pos, std::size_t n) {
  // Checks the bounds itself, so the parser may ask for positions past the end of a short text.
  if (pos + n > s.size()) return std::nullopt;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

}  // namespace

std::string format_rfc3339_utc(SystemTime t) {
  const Civil c = split(t);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(c.ymd.year()),
                     static_cast<unsigned>(c.ymd.month()), static_cast<unsigned>(c.ymd.day()), c.h.count(), c.m.count(),
                     c.s.count());
}

std::string now_rfc3339_utc(const platform::Clock& clock) { return format_rfc3339_utc(clock.now_utc()); }

std::string utc_date_text(SystemTime t) {
  const Civil c = split(t);
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(c.ymd.year()), static_cast<unsigned>(c.ymd.month()),
                     static_cast<unsigned>(c.ymd.day()));
}

std::optional<SystemTime> parse_rfc3339(std::string_view s) {
  // YYYY-MM-DD
  const auto year = digits(s, 0, 4);
  const auto month = digits(s, 5, 2);
  const auto day = digits(s, 8, 2);
  if (!year || !month || !day || s.size() < 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  const date::year_month_day ymd{date::year(*year), date::month(static_cast<unsigned>(*month)),
                                 date::day(static_cast<unsigned>(*day))};
  // Refuses dates the calendar lacks, such as 2023-02-29 or month 13.
  if (!ymd.ok()) return std::nullopt;

  // separator, then HH:MM:SS
  if (s.size() < 19 || (s[10] != 'T' && s[10] != 't' && s[10] != ' ')) return std::nullopt;
  const auto hour = digits(s, 11, 2);
  const auto minute = digits(s, 14, 2);
  const auto second = digits(s, 17, 2);
  if (!hour || !minute || !second || s[13] != ':' || s[16] != ':') return std::nullopt;
  // Second 60 is let through for leap seconds; the sum below carries it over, so 23:59:60 becomes
  // 00:00:00 of the next day.
  if (*hour > 23 || *minute > 59 || *second > 60) return std::nullopt;

  std::size_t pos = 19;
  nanoseconds fraction{0};
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    std::int64_t ns = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits after the ninth are read but dropped, which truncates to nanoseconds and keeps `ns`
      // from overflowing.
      if (pos - start < 9) ns = ns * 10 + (s[pos] - '0');
      ++pos;
    }
    if (pos == start) return std::nullopt;
    // Scales a short fraction to nanoseconds: ".25" gives 25, then seven zeros make it 250000000.
    for (std::size_t n = pos - start; n < 9; ++n) ns *= 10;
    fraction = nanoseconds(ns);
  }

  // zone
  if (pos >= s.size()) return std::nullopt;
  minutes offset{0};
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    const auto oh = digits(s, pos + 1, 2);
    const auto om = digits(s, pos + 4, 2);
    if (!oh || !om || pos + 3 >= s.size() || s[pos + 3] != ':' || *oh > 23 || *om > 59) return std::nullopt;
    // The offset is local time minus UTC and is subtracted below, so 12:00:00+02:00 becomes
    // 10:00:00 UTC.
    offset = hours(*oh) + minutes(*om);
    if (s[pos] == '-') offset = -offset;
    pos += 6;
  } else {
    return std::nullopt;
  }
  // Text left after the zone makes the whole input invalid.
  if (pos != s.size()) return std::nullopt;

  // Whole seconds first: they cannot overflow for four-digit years, while the clock's
  // nanosecond ticks only reach from 1677 to 2262. Times beyond that are clamped, which
  // keeps their order against any time the clock can show.
  const seconds utc =
      date::sys_days(ymd).time_since_epoch() + hours(*hour) + minutes(*minute) + seconds(*second) - offset;
  // Both limits are rounded inward to whole seconds. As `utc` equal to a limit is already clamped,
  // a remaining value is at least a second below max_secs, and adding a fraction of less than a
  // second cannot overflow.
  constexpr auto max_secs = floor<seconds>(system_clock::duration::max());
  constexpr auto min_secs = ceil<seconds>(system_clock::duration::min());
  if (utc >= max_secs) return SystemTime::max();
  if (utc <= min_secs) return SystemTime::min();
  return SystemTime(duration_cast<system_clock::duration>(utc) + duration_cast<system_clock::duration>(fraction));
}

}  // namespace orvane
