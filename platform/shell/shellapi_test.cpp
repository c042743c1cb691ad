#include "platform/shell/shellapi.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "common/test_wait.hpp"
#include "platform/fs/process.hpp"
#include "platform/shell/shell_record.hpp"
#include "platform/win32/error.hpp"
#include "platform/win32/library.hpp"
#include "platform/win32/testing.hpp"

namespace zx::platform::shell {
namespace {

class ShellApi : public ::testing::Test {
 protected:
  void TearDown() override { testing::SetShellOpener(""); }
  win32::testing::TempWindows win;
};

TEST_F(ShellApi, NotificationsAndExecuteCallsAreRecordedThroughTheLoadedLibrary) {
  win32::HMODULE shell32 = win32::LoadLibraryExW(u"shell32.dll", nullptr, win32::LOAD_LIBRARY_SEARCH_SYSTEM32);
  ASSERT_NE(shell32, nullptr);
  auto notify = reinterpret_cast<decltype(&SHChangeNotify)>(win32::GetProcAddress(shell32, "SHChangeNotify"));
  ASSERT_NE(notify, nullptr);
  notify(SHCNE_UPDATEITEM, SHCNF_PATHW, u"C:\\r\\a.txt", nullptr);

  win.volumes().Put("r/a.txt", "x");
  EXPECT_GT(reinterpret_cast<std::intptr_t>(ShellExecuteW(nullptr, nullptr, u"C:\\r\\a.txt", nullptr, nullptr, SW_SHOWNORMAL)), 32);
  EXPECT_GT(reinterpret_cast<std::intptr_t>(ShellExecuteW(nullptr, u"open", u"https://example.test/a?b&c", nullptr, nullptr, SW_SHOWNORMAL)), 32);
  EXPECT_EQ(reinterpret_cast<std::intptr_t>(ShellExecuteW(nullptr, nullptr, u"C:\\r\\none.txt", nullptr, nullptr, SW_SHOWNORMAL)), SE_ERR_FNF);
  EXPECT_EQ(win32::GetLastError(), win32::ERROR_FILE_NOT_FOUND);

  auto calls = testing::RecordedShellCalls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].call, "SHChangeNotify");
  EXPECT_EQ(calls[0].event, SHCNE_UPDATEITEM);
  EXPECT_EQ(calls[0].flags, SHCNF_PATHW);
  EXPECT_EQ(calls[0].item, "C:\\r\\a.txt");
  EXPECT_EQ(calls[1].call, "ShellExecuteW");
  EXPECT_EQ(calls[1].item, "C:\\r\\a.txt");
  EXPECT_EQ(calls[1].show, SW_SHOWNORMAL);
  EXPECT_EQ(calls[2].verb, "open");
  EXPECT_EQ(calls[2].item, "https://example.test/a?b&c");
}

TEST_F(ShellApi, AnOpenerNamedByATestGetsTheItemAsOneArgument) {
  win.volumes().Put("r/a b;$(x).txt", "x");
  testing::SetShellOpener(std::string(ZX_BUILD_SYSTEM_ROOT) + "/explorer.exe");
  EXPECT_GT(reinterpret_cast<std::intptr_t>(
                ShellExecuteW(nullptr, nullptr, u"C:\\r\\a b;$(x).txt", nullptr, nullptr, SW_SHOWNORMAL)),
            32);
  EXPECT_TRUE(zx::testing::WaitFor([] { return testing::RecordedShellCalls().size() == 2; }));
  auto calls = testing::RecordedShellCalls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].call, "explorer.exe");
  EXPECT_EQ(calls[1].item, win.N("r/a b;$(x).txt"));
  EXPECT_EQ(calls[1].parameters, calls[1].item);
}

}  // namespace
}  // namespace zx::platform::shell
