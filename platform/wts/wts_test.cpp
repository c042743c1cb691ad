#include "platform/wts/wts.hpp"

#include <stdlib.h>

#include <thread>

#include <gtest/gtest.h>

#include "common/test_dir.hpp"
#include "platform/win32/error.hpp"

namespace zx::platform::wts {
namespace {

class Wts : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("ZX_CONSOLE_STATE", (dir.path() + "/console").c_str(), 1);
    testing::SetSystemPrivilege(true);
  }
  void TearDown() override {
    testing::SetSystemPrivilege(false);
    ::unsetenv("ZX_CONSOLE_STATE");
  }
  zx::testing::TestDir dir;
};

TEST_F(Wts, TheConsoleStateNamesSessionAndUser) {
  EXPECT_EQ(WTSGetActiveConsoleSessionId(), 1u) << "a machine without state shows the logon screen";
  ASSERT_TRUE(testing::SetConsole({std::nullopt, ""}));
  EXPECT_EQ(WTSGetActiveConsoleSessionId(), kNoConsoleSession);
  ASSERT_TRUE(testing::SetConsole({DWORD{3}, "alice"}));
  EXPECT_EQ(WTSGetActiveConsoleSessionId(), 3u);
}

TEST_F(Wts, TokenQueriesFailAsWindowsDoes) {
  HANDLE token = nullptr;
  ASSERT_TRUE(testing::SetConsole({DWORD{1}, ""}));
  EXPECT_FALSE(WTSQueryUserToken(1, &token));
  EXPECT_EQ(win32::GetLastError(), 1008u) << "nobody logged on";

  ASSERT_TRUE(testing::SetConsole({DWORD{1}, "alice"}));
  EXPECT_FALSE(WTSQueryUserToken(2, &token));
  EXPECT_EQ(win32::GetLastError(), 87u) << "not the console's session";

  testing::SetSystemPrivilege(false);
  EXPECT_FALSE(WTSQueryUserToken(1, &token));
  EXPECT_EQ(win32::GetLastError(), 1314u);
  EXPECT_EQ(win32::FormatMessageW(1314), "A required privilege is not held by the client.\r\n");
  EXPECT_EQ(win32::FormatMessageW(4242), std::nullopt);
}

TEST_F(Wts, ImpersonationStaysOnTheThreadThatAskedForIt) {
  ASSERT_TRUE(testing::SetConsole({DWORD{1}, "alice"}));
  std::optional<ThreadIdentity> inside;
  std::thread worker([&] {
    HANDLE token = nullptr;
    ASSERT_TRUE(WTSQueryUserToken(1, &token));
    ASSERT_TRUE(ImpersonateLoggedOnUser(token));
    CloseHandle(token);
    inside = CurrentThreadIdentity();
  });
  worker.join();
  ASSERT_TRUE(inside);
  EXPECT_EQ(inside->user, "alice");
  EXPECT_EQ(inside->session_id, 1u);
  EXPECT_FALSE(CurrentThreadIdentity()) << "the calling thread keeps the process's account";
}

}  // namespace
}  // namespace zx::platform::wts
