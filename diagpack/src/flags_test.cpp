#include "diagpack/src/flags.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "diagpack/src/random_suffix.hpp"

namespace zx::diagpack {
namespace {

TEST(Flags, OneOrTwoDashesValueAfterEqualsOrNextWordAndStopAtFirstNonOption) {
  struct Case {
    std::vector<std::string> args;
    std::string user, out;
    bool version;
  };
  const Case cases[] = {
      {{"dp", "-u", "DOM\\amy", "-o", "x"}, "DOM\\amy", "x", false},
      {{"dp", "--u=amy", "--o", "a=b"}, "amy", "a=b", false},
      {{"dp", "-v"}, "", "", true},
      {{"dp", "-v=false", "-o="}, "", "", false},
      {{"dp", "-o", "x", "rest", "-u", "ignored"}, "", "x", false},
      {{"dp", "--", "-u", "ignored"}, "", "", false},
      {{"dp", "-", "-u", "ignored"}, "", "", false},
  };
  for (const auto& c : cases) {
    std::ostringstream err;
    auto parsed = parseFlags(c.args, err);
    ASSERT_TRUE(std::holds_alternative<Flags>(parsed)) << c.args[1] << err.str();
    const auto& f = std::get<Flags>(parsed);
    EXPECT_EQ(f.Username, c.user) << c.args[1];
    EXPECT_EQ(f.Outpath, c.out) << c.args[1];
    EXPECT_EQ(f.ShowVersion, c.version) << c.args[1];
    EXPECT_EQ(err.str(), "");
  }
}

TEST(Flags, HelpAndParseFailuresWriteTheUsageAndEndWithTwo) {
  const std::string usage =
      "Usage of /bin/dp:\n"
      "  -o string\n    \tSet output filepath.\n"
      "  -u string\n    \tSet the caller user of this program. Default to current one.\n"
      "  -v\tDisplay the version and exits\n";
  struct Case {
    std::vector<std::string> args;
    std::string message;  // before the usage
  };
  const Case cases[] = {
      {{"/bin/dp", "-h"}, ""},
      {{"/bin/dp", "--help"}, ""},
      {{"/bin/dp", "-x"}, "flag provided but not defined: -x\n"},
      {{"/bin/dp", "-o"}, "flag needs an argument: -o\n"},
      {{"/bin/dp", "-v=maybe"}, "invalid boolean value \"maybe\" for -v: parse error\n"},
      {{"/bin/dp", "---o", "x"}, "bad flag syntax: ---o\n"},
  };
  for (const auto& c : cases) {
    std::ostringstream err;
    auto parsed = parseFlags(c.args, err);
    ASSERT_TRUE(std::holds_alternative<FlagsExit>(parsed)) << c.args[1];
    EXPECT_EQ(std::get<FlagsExit>(parsed).status, 2);
    EXPECT_EQ(err.str(), c.message + usage) << c.args[1];
  }
}

TEST(RandomSuffix, FollowsTheGeneratorWithNineDigitsLeadingZerosKept) {
  testing::SetRandomState(1);
  // 1 * 1664525 + 1013904223 = 1015568748; mod 1e9 = 15568748.
  EXPECT_EQ(nextRandom(), "015568748");
  // 1015568748 * 1664525 + 1013904223 mod 2^32 = 1586005467.
  EXPECT_EQ(nextRandom(), "586005467");
  testing::SetRandomState(0);
  auto fresh = nextRandom();
  EXPECT_EQ(fresh.size(), 9u);
  EXPECT_EQ(fresh.find_first_not_of("0123456789"), std::string::npos);
}

}  // namespace
}  // namespace zx::diagpack
