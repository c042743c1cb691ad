/*
 * Checks both directions, empty input and refused texts.
 */
#include "common/hex.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Hex, LowerCaseOutAnyCaseIn) {
  // The explicit length is needed: the first byte is NUL and would end the literal at once.
  EXPECT_EQ(zx::hex::encode(std::string_view("\x00\x0f\xab\xff", 4)), "000fabff");
  EXPECT_EQ(zx::hex::encode(""), "");
  EXPECT_EQ(*zx::hex::decode("000FabfF"), std::string("\x00\x0f\xab\xff", 4));
  EXPECT_EQ(*zx::hex::decode(""), "");
  for (const char* bad : {"abc", "0g", "00 11", "0x00", "-1"}) {
    auto r = zx::hex::decode(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().is(zx::hex::kErrInvalid));
  }
}

}  // namespace
