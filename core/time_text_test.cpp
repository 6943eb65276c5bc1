/*
 * Checks the conversions between clock times and RFC 3339 text against tables of fixed cases. One
 * test goes from time to text and date, one from text to time, and one feeds in text that must be
 * refused. The first two build their times with at(), from seconds since the epoch.
 */
#include "core/time_text.h"

#include <gtest/gtest.h>

#include "platform/fake/fakes.h"

namespace orvane {
namespace {

using namespace std::chrono;

// The sum is formed in nanoseconds, then cut towards zero to the clock's own unit; on a coarser
// clock at(0, -1) would become the epoch itself.
SystemTime at(std::int64_t secs, std::int64_t nanos = 0) {
  return SystemTime(duration_cast<system_clock::duration>(seconds(secs) + nanoseconds(nanos)));
}

TEST(TimeTextTest, FormatsUtcWithWholeSecondsAndUtcDate) {
  struct Case {
    SystemTime t;
    std::string_view text;
    std::string_view date;
  };
  const Case cases[] = {
      {at(0), "1970-01-01T00:00:00Z", "1970-01-01"},
      {at(1'700'000'000, 999'999'999), "2023-11-14T22:13:20Z", "2023-11-14"},
      {at(1'709'251'199), "2024-02-29T23:59:59Z", "2024-02-29"},  // leap day, last second
      {at(0, -1), "1969-12-31T23:59:59Z", "1969-12-31"},          // before the epoch rounds down
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_rfc3339_utc(c.t), c.text);
    EXPECT_EQ(utc_date_text(c.t), c.date);
  }
  platform::fake::FakeClock clock(at(86'400));
  EXPECT_EQ(now_rfc3339_utc(clock), "1970-01-02T00:00:00Z");
}

TEST(TimeTextTest, ParsesOffsetsFractionsAndSeparators) {
  struct Case {
    std::string_view text;
    SystemTime t;
  };
  // An offset is subtracted to reach UTC: 05:13:20+07:00 is 22:13:20 of the day before, and
  // 12:43:20-09:30 is 22:13:20 of the same day. Of twelve fraction digits the first nine stay,
  // without rounding up.
  const Case cases[] = {
      {"2023-11-14T22:13:20Z", at(1'700'000'000)},
      {"2023-11-14t22:13:20z", at(1'700'000'000)},
      {"2023-11-14 22:13:20Z", at(1'700'000'000)},
      {"2023-11-15T05:13:20+07:00", at(1'700'000'000)},
      {"2023-11-14T12:43:20-09:30", at(1'700'000'000)},
      {"2023-11-14T22:13:20.5Z", at(1'700'000'000, 500'000'000)},
      {"2023-11-14T22:13:20.123456789987Z", at(1'700'000'000, 123'456'789)},
      {"2016-12-31T23:59:60Z", at(1'483'228'800)},  // leap second
      {"9999-12-31T23:59:59Z", SystemTime::max()},  // past the clock's range
      {"0001-01-01T00:00:00Z", SystemTime::min()},
  };
  for (const auto& c : cases) {
    auto got = parse_rfc3339(c.text);
    // Ends the test on a refusal, because the next line dereferences the optional.
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(*got, c.t) << c.text;
  }
}

TEST(TimeTextTest, RefusesTextThatIsNotATime) {
  // 2023 is no leap year, so its 29 February must fail; second 61 lies just past the accepted leap
  // second.
  for (std::string_view bad :
       {"", "not a date", "2023-11-14", "2023-11-14T22:13:20", "2023-11-14T22:13Z", "2023-02-29T00:00:00Z",
        "2023-13-01T00:00:00Z", "2023-11-14T24:00:00Z", "2023-11-14T22:60:00Z", "2023-11-14T22:13:61Z",
        "2023-11-14T22:13:20.Z", "2023-11-14T22:13:20+0700", "2023-11-14T22:13:20+24:00", "2023-11-14T22:13:20Z ",
        "2023-11-14X22:13:20Z", "+2023-11-14T22:13:20Z", "2023-1-14T22:13:20Z"}) {
    EXPECT_FALSE(parse_rfc3339(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace orvane
