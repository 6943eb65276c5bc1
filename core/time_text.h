// RFC 3339 time text and UTC dates, the one place where times become text and back; pure
// functions that any thread may call.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/clock.h"

namespace orvane {

using SystemTime = std::chrono::system_clock::time_point;

// "YYYY-MM-DDTHH:MM:SSZ": UTC, whole seconds (a fraction is dropped, rounding towards the
// past).
std::string format_rfc3339_utc(SystemTime t);

// The clock's current UTC time in the form of format_rfc3339_utc.
std::string now_rfc3339_utc(const platform::Clock& clock);

// The UTC date of `t` as "%Y-%m-%d".
std::string utc_date_text(SystemTime t);

// Reads an RFC 3339 date and time: "T", "t" or a blank between date and time, an optional
// fraction of seconds (digits past nanoseconds are dropped), and "Z", "z" or a numeric
// offset "+HH:MM"/"-HH:MM". A leap second (":60") counts as the first second of the next
// minute. Anything else, also a date that does not exist, gives nothing. Times outside the
// clock's range (before 1677 or after 2262) give SystemTime::min() or SystemTime::max().
std::optional<SystemTime> parse_rfc3339(std::string_view text);

}  // namespace orvane
