#include "platform/win32/wide.hpp"

#include <gtest/gtest.h>

namespace zx::platform::win32 {
namespace {

TEST(Wide, LoneSurrogatesFailOrBecomeReplacements) {
  const std::u16string broken = u"a\xD800" u"b\xDC00";
  EXPECT_FALSE(FromWide(broken));
  EXPECT_EQ(FromWideLossy(broken), "a\uFFFDb\uFFFD");
  const std::u16string pair = u"\xD83D\xDE00!";
  EXPECT_EQ(*FromWide(pair), "\U0001F600!");
  EXPECT_EQ(FromWideLossy(pair), "\U0001F600!");
}

}  // namespace
}  // namespace zx::platform::win32
