/*
 * Checks formatting and parsing against tables, then feeds formatted values back through the
 * parser. The tables reach both ends of the 64-bit range, where the positive and negative limits
 * differ by one. Failing text is checked for its exact message as well as its error kind.
 */
#include "common/duration.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace {

using namespace std::chrono_literals;
using ns = std::chrono::nanoseconds;

// Formatting and parsing have to reach both ends exactly: the magnitude of kMin is one more than
// that of kMax.
constexpr ns kMax = ns(std::numeric_limits<std::int64_t>::max());
constexpr ns kMin = ns(std::numeric_limits<std::int64_t>::min());

TEST(Duration, Formats) {
  struct Case {
    ns d;
    const char* text;
  };
  // Zero units are dropped only in front: 120 s keeps its "0s" and an hour its "0m0s". In 8min +
  // 1ns the zeros after the point stay, since they give the 1 its place.
  const Case cases[] = {
      {0s, "0s"},
      {1ns, "1ns"},
      {1100ns, "1.1\xc2\xb5s"},
      {2200us, "2.2ms"},
      {150ms, "150ms"},
      {1500ms, "1.5s"},
      {2s, "2s"},
      {64s, "1m4s"},
      {120s, "2m0s"},
      {1h, "1h0m0s"},
      {4min + 5001ms, "4m5.001s"},
      {5h + 6min + 7001ms, "5h6m7.001s"},
      {8min + 1ns, "8m0.000000001s"},
      {-1500ms, "-1.5s"},
      {-1ns, "-1ns"},
      {kMax, "2562047h47m16.854775807s"},
      {kMin, "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(zx::duration::format(c.d), c.text) << c.d.count();
}

TEST(Duration, Parses) {
  struct Case {
    const char* text;
    ns want;
  };
  // Units may come in any order, as in "10.5s4m". The long third of an hour has to come out as
  // exactly 20 minutes and not a nanosecond less. In the last entry the final 1 is worth far less
  // than a nanosecond and is cut to zero.
  const Case cases[] = {
      {"0", 0s},
      {"-0", 0s},
      {"+0", 0s},
      {"0s", 0s},
      {"90s", 90s},
      {"-5s", -5s},
      {"+5s", 5s},
      {"5.6s", 5600ms},
      {"5.s", 5s},
      {".5s", 500ms},
      {"1.004s", 1004ms},
      {"100.00100s", 100001ms},
      {"10ns", 10ns},
      {"11us", 11us},
      {"12\xc2\xb5s", 12us},  // micro sign
      {"12\xce\xbcs", 12us},  // Greek mu
      {"13ms", 13ms},
      {"15m", 15min},
      {"8h", 8h},
      {"3h30m", 210min},
      {"10.5s4m", 4min + 10500ms},
      {"-2m3.4s", -(2min + 3400ms)},
      {"1h2m3s4ms5us6ns", 1h + 2min + 3s + 4ms + 5us + 6ns},
      {"0.3333333333333333333h", 20min},
      {"9223372036854775807ns", kMax},
      {"9223372036.854775807s", kMax},
      {"-9223372036854775808ns", kMin},
      {"1.00000000000000000000000001s", 1s},  // digits past the precision are ignored
  };
  for (const auto& c : cases) {
    auto r = zx::duration::parse(c.text);
    // Stops the test here on an error, since the next check reads the value.
    ASSERT_TRUE(r) << c.text << ": " << r.error().message();
    EXPECT_EQ(r->count(), c.want.count()) << c.text;
  }
}

TEST(Duration, RefusesBadText) {
  struct Case {
    const char* text;
    const char* error;
  };
  // A number with nothing usable after it lacks a unit, while text that does not start with a
  // number is invalid. The unit runs up to the next digit or point, so " days" includes its space.
  // 2562048h exceeds the limit by its hours alone; the last entry adds up to 2^63 ns, which only a
  // negative value may have. The raw strings hold \xff as four characters, the escaped form of the
  // single byte in the input.
  const Case cases[] = {
      {"", R"(time: invalid duration "")"},
      {"3", R"(time: missing unit in duration "3")"},
      {"1h5", R"(time: missing unit in duration "1h5")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {".s", R"(time: invalid duration ".s")"},
      {"1..2s", R"(time: missing unit in duration "1..2s")"},
      {" 1s", R"(time: invalid duration " 1s")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"3 days", R"(time: unknown unit " days" in duration "3 days")"},
      {"1\xffs", R"(time: unknown unit "\xffs" in duration "1\xffs")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"2562048h", R"(time: invalid duration "2562048h")"},
      {"2562047h47m16.854775808s", R"(time: invalid duration "2562047h47m16.854775808s")"},
  };
  for (const auto& c : cases) {
    auto r = zx::duration::parse(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_TRUE(r.error().is(zx::duration::kErrInvalid));
  }
}

TEST(Duration, FormatThenParseGivesTheSameValue) {
  // Picks values with one unit, with a fraction and with zero units in the middle: 25h + 1ns
  // becomes "25h0m0.000000001s".
  for (ns d : std::initializer_list<ns>{1ns, 999ns, 1001us, 59999ms, 61s, 25h + 1ns, kMax, kMin, -3h - 7us}) {
    auto back = zx::duration::parse(zx::duration::format(d));
    ASSERT_TRUE(back) << d.count();
    EXPECT_EQ(*back, d);
  }
}

}  // namespace
