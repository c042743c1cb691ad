/*
 * Checks formatting and parsing against two fixed instants, one in winter and one in summer, so
 * that the same zone shows both its standard and its daylight offset. Formatted text is compared
 * literally, and in places parsed back to prove that it still names the same instant. Tests of the
 * local zone change the TZ variable, which the whole process shares, and unset it before they end
 * so that later tests do not inherit it.
 */
#include "common/rfc3339.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using zx::rfc3339::Fraction;
using zx::rfc3339::TimePoint;

// 2024-03-05T14:07:09Z
const TimePoint kWinter = TimePoint(1709647629s);
// 2024-07-01T12:00:00Z
const TimePoint kSummer = TimePoint(1719835200s);

// Half a second before the epoch must round down to 23:59:59 of the day before and keep a positive
// fraction of .5; rounding toward zero would give 00:00:00 of the wrong day.
TEST(Rfc3339, FormatsUtcWithAndWithoutFraction) {
  struct Case {
    TimePoint t;
    Fraction fraction;
    const char* text;
  };
  const Case cases[] = {
      {kWinter, Fraction::none, "2024-03-05T14:07:09Z"},
      {kWinter, Fraction::trimmed, "2024-03-05T14:07:09Z"},
      {kWinter + 250ms, Fraction::trimmed, "2024-03-05T14:07:09.25Z"},
      {kWinter + 999ms, Fraction::none, "2024-03-05T14:07:09Z"},  // truncated, not rounded
      {kWinter + 1ns, Fraction::trimmed, "2024-03-05T14:07:09.000000001Z"},
      {TimePoint(0s), Fraction::none, "1970-01-01T00:00:00Z"},
      {TimePoint(-500ms), Fraction::trimmed, "1969-12-31T23:59:59.5Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(zx::rfc3339::format_utc(c.t, c.fraction), c.text);
}

TEST(Rfc3339, FormatsLocalOffsetsOfNamedZones) {
  struct Case {
    const char* zone;
    TimePoint t;
    const char* text;
  };
  const Case cases[] = {
      {"Europe/Berlin", kWinter, "2024-03-05T15:07:09+01:00"},
      {"Europe/Berlin", kSummer, "2024-07-01T14:00:00+02:00"},
      {"Asia/Kolkata", kWinter, "2024-03-05T19:37:09+05:30"},
      {"America/St_Johns", kWinter, "2024-03-05T10:37:09-03:30"},
      {"America/New_York", kWinter, "2024-03-05T09:07:09-05:00"},
      {"UTC", kWinter, "2024-03-05T14:07:09Z"},
      {"Pacific/Kiritimati", kWinter, "2024-03-06T04:07:09+14:00"},  // the day changes
  };
  for (const auto& c : cases) {
    auto text = zx::rfc3339::format_in(c.t, c.zone);
    ASSERT_TRUE(text) << c.zone;
    EXPECT_EQ(*text, c.text);
    // The offset must be subtracted again on the way back: 15:07:09+01:00 and 09:07:09-05:00 both
    // return to 14:07:09Z.
    EXPECT_EQ(*zx::rfc3339::parse(*text), c.t);
  }
  EXPECT_TRUE(zx::rfc3339::format_in(kWinter, "Mars/Olympus").error().is(zx::rfc3339::kErrInvalid));
}

TEST(Rfc3339, LocalZoneFollowsTz) {
  setenv("TZ", "Asia/Tokyo", 1);
  EXPECT_EQ(zx::rfc3339::format_local(kWinter), "2024-03-05T23:07:09+09:00");
  // A leading colon before the zone name is accepted too.
  setenv("TZ", ":Europe/Berlin", 1);
  EXPECT_EQ(zx::rfc3339::format_local(kSummer + 5ms, Fraction::trimmed),
            "2024-07-01T14:00:00.005+02:00");
  // A zone that cannot be loaded falls back to UTC and is written with "Z", not reported as an
  // error.
  setenv("TZ", "Not/AZone", 1);
  EXPECT_EQ(zx::rfc3339::format_local(kWinter), "2024-03-05T14:07:09Z");
  unsetenv("TZ");
  // The machine's zone is not known here, so only the round trip is checked; kWinter has whole
  // seconds, so leaving out the fraction loses nothing.
  auto machine = zx::rfc3339::format_local(kWinter);
  EXPECT_EQ(*zx::rfc3339::parse(machine), kWinter) << machine;
}

TEST(Rfc3339, AGivenOffsetAndTheLocalZoneAtATime) {
  using zx::rfc3339::ZeroOffset;
  EXPECT_EQ(zx::rfc3339::format_with_offset(kWinter, 0s, Fraction::none, ZeroOffset::numeric),
            "2024-03-05T14:07:09+00:00");
  EXPECT_EQ(zx::rfc3339::format_with_offset(kWinter, 0s), "2024-03-05T14:07:09Z");
  // The sign covers hours and minutes together: -5h - 30min is written -05:30, and 14:07:09.25
  // becomes 08:37:09.25.
  EXPECT_EQ(zx::rfc3339::format_with_offset(kWinter + 250ms, -5h - 30min, Fraction::trimmed),
            "2024-03-05T08:37:09.25-05:30");
  setenv("TZ", "Europe/Berlin", 1);
  // Offset and abbreviation belong to the instant, not just to the zone: CET in March, CEST in
  // July.
  EXPECT_EQ(zx::rfc3339::local_zone_at(kWinter).offset, 1h);
  EXPECT_EQ(zx::rfc3339::local_zone_at(kWinter).abbrev, "CET");
  EXPECT_EQ(zx::rfc3339::local_zone_at(kSummer).offset, 2h);
  EXPECT_EQ(zx::rfc3339::local_zone_at(kSummer).abbrev, "CEST");
  setenv("TZ", "Not/AZone", 1);
  EXPECT_EQ(zx::rfc3339::local_zone_at(kWinter).offset, 0s);
  EXPECT_EQ(zx::rfc3339::local_zone_at(kWinter).abbrev, "UTC");
  unsetenv("TZ");
}

// A negative offset is added to reach UTC, so 10:37:09-03:30 is 14:07:09Z. Of thirteen fraction
// digits the first nine count, and the rest are cut without rounding.
TEST(Rfc3339, ParsesOffsetsAndFractions) {
  struct Case {
    const char* text;
    TimePoint want;
  };
  const Case cases[] = {
      {"2024-03-05T14:07:09Z", kWinter},
      {"2024-03-05t14:07:09z", kWinter},
      {"2024-03-05T15:07:09+01:00", kWinter},
      {"2024-03-05T10:37:09-03:30", kWinter},
      {"2024-03-05T14:07:09+00:00", kWinter},
      {"2024-03-05T14:07:09.5Z", kWinter + 500ms},
      {"2024-03-05T14:07:09.123456789Z", kWinter + 123456789ns},
      {"2024-03-05T14:07:09.1234567891234Z", kWinter + 123456789ns},
      {"2024-02-29T00:00:00Z", TimePoint(1709164800s)},
      {"1969-12-31T23:59:59.5Z", TimePoint(-500ms)},
  };
  for (const auto& c : cases) {
    auto r = zx::rfc3339::parse(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().message();
    EXPECT_EQ(*r, c.want) << c.text;
  }
  EXPECT_EQ(*zx::rfc3339::parse("2024-03-05T14:07:09", zx::rfc3339::Zone::optional_utc), kWinter);
  // The option only supplies a missing zone; an offset that is present still applies.
  EXPECT_EQ(*zx::rfc3339::parse("2024-03-05T15:07:09+01:00", zx::rfc3339::Zone::optional_utc),
            kWinter);
}

// Fields with a valid shape are also checked for range and calendar: 29 February fails in 2023,
// though the leap day of 2024 parses above. Text left over after a complete time is refused, even
// a single space.
TEST(Rfc3339, RefusesMalformedText) {
  for (const char* bad : {
           "",
           "2024-03-05T14:07:09",  // zone required
           "2024-03-05 14:07:09Z",
           "2024-3-05T14:07:09Z",
           "24-03-05T14:07:09Z",
           "2024-13-05T14:07:09Z",
           "2024-00-05T14:07:09Z",
           "2023-02-29T14:07:09Z",
           "2024-04-31T14:07:09Z",
           "2024-03-05T24:00:00Z",
           "2024-03-05T14:60:09Z",
           "2024-03-05T14:07:60Z",
           "2024-03-05T14:07:09.Z",
           "2024-03-05T14:07:09+0100",
           "2024-03-05T14:07:09+01:0",
           "2024-03-05T14:07:09+24:00",
           "2024-03-05T14:07:09+01:00 ",
           "2024-03-05T14:07:09ZZ",
           "2024-03-05T14:07:09UTC",
           "２０２４-03-05T14:07:09Z",
       }) {
    auto r = zx::rfc3339::parse(bad);
    // Stops here on an unexpected success, since the lines below read an error that would not
    // exist.
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().is(zx::rfc3339::kErrInvalid));
    EXPECT_NE(r.error().message().find("parsing time \""), std::string::npos);
  }
}

}  // namespace

// Many threads at the first use of the zone database, as a listing's parsing threads are; under
// ThreadSanitizer this shows any race in the lazy loading of zones.
TEST(Rfc3339, FormatsFromManyThreadsAtTheFirstUseOfAZone) {
  // Set before the first thread starts and unset after the last is joined, because changing the
  // environment while other threads read it is a data race.
  setenv("TZ", "Australia/Adelaide", 1);
  // Sized in advance so that each thread writes only its own elements and no vector reallocates
  // meanwhile.
  std::vector<std::string> local(50), named(50);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < local.size(); ++i)
    threads.emplace_back([&, i] {
      local[i] = zx::rfc3339::format_local(kWinter);
      // A failure becomes an empty string, which the comparison after the joins then reports.
      named[i] = zx::rfc3339::format_in(kWinter, "America/Sao_Paulo").value_or("");
    });
  for (auto& t : threads) t.join();
  unsetenv("TZ");
  for (std::size_t i = 0; i < local.size(); ++i) {
    // Adelaide still has daylight time in early March: 14:07:09 plus 10:30 passes midnight into 6
    // March.
    EXPECT_EQ(local[i], "2024-03-06T00:37:09+10:30");
    EXPECT_EQ(named[i], "2024-03-05T11:07:09-03:00");
  }
}
