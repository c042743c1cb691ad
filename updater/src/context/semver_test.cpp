#include "updater/src/context/semver.hpp"

#include <gtest/gtest.h>

namespace zx::updater::context {
namespace {

TEST(Version, ParsesAndPrintsBackUnchanged) {
  for (std::string_view text : {"1.4.0", "2.0.0-beta.1+5", "0.0.0", "1.2.3+build.7", "1.0.0-rc.1"}) {
    auto v = Version::parse(text);
    ASSERT_TRUE(v) << text << ": " << v.error().message();
    EXPECT_EQ(v->to_string(), text);
  }
  auto v = Version::parse("2.0.0-beta.1+5");
  EXPECT_EQ(v->major, 2u);
  EXPECT_EQ(v->pre, "beta.1");
  EXPECT_EQ(v->build, "5");
}

TEST(Version, RejectsWhatTheStandardRejects) {
  for (std::string_view text : {"", "1.2", "v1.2.3", "01.2.3", "1.02.3", "1.2.3-01", "1.2.3-", "1.2.3+", "1.2.3-a..b",
                                "1.2.3 ", "1.2.3.4", "18446744073709551616.0.0"})
    EXPECT_FALSE(Version::parse(text)) << text;
}

TEST(Version, OrdersPreReleaseThenBuildMetadata) {
  auto v = [](std::string_view t) { return *Version::parse(t); };
  EXPECT_LT(v("1.2.0"), v("1.3.0-rc.1"));
  EXPECT_LT(v("1.3.0-rc.1"), v("1.3.0"));
  EXPECT_LT(v("1.0.0-alpha"), v("1.0.0-alpha.1"));
  EXPECT_LT(v("1.0.0-alpha.1"), v("1.0.0-alpha.beta"));
  EXPECT_LT(v("1.0.0-beta.2"), v("1.0.0-beta.11"));
  EXPECT_LT(v("1.2.0+1"), v("1.2.0+2"));
  EXPECT_LT(v("1.2.0"), v("1.2.0+1"));
  EXPECT_LT(v("1.2.0-rc.1+9"), v("1.2.0"));
  EXPECT_NE(v("1.2.0+1"), v("1.2.0+2"));
  EXPECT_EQ(v("1.2.0+1"), v("1.2.0+1"));
}

}  // namespace
}  // namespace zx::updater::context
