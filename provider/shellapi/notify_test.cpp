#include "provider/shellapi/notify.hpp"

#include <gtest/gtest.h>

#include "platform/shell/shell_record.hpp"
#include "platform/win32/testing.hpp"

namespace zx::skyfold::shellapi {
namespace {

namespace shell = platform::shell;

TEST(ShellNotify, ItemAndFolderEventsReachTheShellAsWidePaths) {
  platform::win32::testing::TempWindows win;
  ASSERT_TRUE(NotifyShellUpdateItem("C:\\r\\caf\u00e9.txt").has_value());
  ASSERT_TRUE(NotifyShellUpdateDirContent("C:\\r").has_value());
  EXPECT_EQ(NotifyShellUpdateItem("").error().message(), "path cannot be empty");
  EXPECT_EQ(NotifyShellUpdateDirContent("").error().message(), "path cannot be empty");
  EXPECT_EQ(NotifyShellUpdateItem(std::string("C:\\a\0b", 6)).error().message(),
            "failed to convert path to UTF16: invalid argument");

  auto calls = shell::testing::RecordedShellCalls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].event, 0x2000);
  EXPECT_EQ(calls[0].flags, 5u);
  EXPECT_EQ(calls[0].item, "C:\\r\\caf\u00e9.txt");
  EXPECT_EQ(calls[1].event, 0x1000);
  EXPECT_EQ(calls[1].flags, 5u);
  EXPECT_EQ(calls[1].item, "C:\\r");
}

}  // namespace
}  // namespace zx::skyfold::shellapi
