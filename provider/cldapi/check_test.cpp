#include "provider/cldapi/check.hpp"

#include <gtest/gtest.h>

namespace zx::skyfold::cldapi {
namespace {

TEST(CheckReturnValues, ZeroIsSuccessWhateverTheLastError) {
  EXPECT_TRUE(CheckReturnValues(0, 0).has_value());
  EXPECT_TRUE(CheckReturnValues(0, 5).has_value());
}

TEST(CheckReturnValues, TextNamesTheResultAndADifferentLastError) {
  struct Case {
    std::uint32_t ret, lastErr;
    std::string text;
  };
  const Case cases[] = {
      {0x8007017a, 0, "ret: 0x8007017a: The cloud sync root is already connected with another cloud sync provider."},
      {0x8007018e, 0x8007018e, "ret: 0x8007018e: The cloud operation was canceled by user."},
      {5, 2, "ret: 0x5, lastErr: The system cannot find the file specified.: Access is denied."},
      {0x80004005, 0, "ret: 0x80004005: winapi error #2147500037"},
  };
  for (const auto& c : cases) {
    auto st = CheckReturnValues(c.ret, c.lastErr);
    ASSERT_FALSE(st.has_value()) << c.text;
    EXPECT_EQ(st.error().message(), c.text);
    EXPECT_EQ(PlatformCodeOf(st.error()), c.ret);
  }
}

TEST(CheckReturnValues, CallersFindTheCodeThroughWrapping) {
  auto st = CheckReturnValues(0x8007018e, 0);
  ASSERT_FALSE(st.has_value());
  auto wrapped = st.error().wrap("failed to transfer data").wrap("fetch data");
  EXPECT_TRUE(HasPlatformCode(wrapped, 0x8007018e));
  EXPECT_FALSE(HasPlatformCode(wrapped, 0x8007017a));
  EXPECT_FALSE(PlatformCodeOf(zx::Error("plain")).has_value());
}

}  // namespace
}  // namespace zx::skyfold::cldapi
