#include "provider/cli/instance_guard.hpp"

#include <cstdlib>
#include <sstream>

#include <gtest/gtest.h>

#include "common/test_dir.hpp"
#include "platform/kernelobj/mutex.hpp"
#include "platform/win32/file.hpp"
#include "provider/cli/info_commands.hpp"

namespace zx::skyfold::cli {
namespace {

const std::string kMe = "S-1-5-21-1-2-3-1001";

class InstanceGuard : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("ZX_WINDOWS_STATE_DIR", dir.path().c_str(), 1);
    ::setenv("ZX_USER_SID", kMe.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("ZX_WINDOWS_STATE_DIR");
    ::unsetenv("ZX_USER_SID");
  }
  zx::testing::TestDir dir{"guard"};
};

TEST_F(InstanceGuard, OnePerUserAndModeReleasedOnceAndThenFree) {
  EXPECT_EQ(currentWindowsUserSID().value_or(""), kMe);
  auto first = acquireDaemonInstanceGuard("dev");
  ASSERT_TRUE(first) << first.error().message();
  auto second = acquireDaemonInstanceGuard("dev");
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().is(errDaemonAlreadyRunning));
  EXPECT_EQ(second.error().message(), "skyfold daemon is already running for this Windows user in dev mode");
  auto staging = acquireDaemonInstanceGuard("staging");
  EXPECT_TRUE(staging) << "another mode is another object";

  EXPECT_TRUE(first->Release());
  EXPECT_TRUE(first->Release()) << "a second release does nothing";
  EXPECT_TRUE(daemonInstanceGuard().Release());
  auto again = acquireDaemonInstanceGuard("dev");
  EXPECT_TRUE(again) << "free once released";
}

// An object of this user's name that another account made first is never taken for this user's
// running provider: closed to this user, or open with a stranger as its owner.
TEST_F(InstanceGuard, AnotherAccountsObjectOfTheNameFailsWithItsOwnError) {
  const std::string name = daemonInstanceMutexName(kMe, "prod");
  EXPECT_EQ(name, "Global\\ZembrixSkyfoldDaemon-" + kMe + "-prod");
  const std::u16string wide(name.begin(), name.end());
  ::setenv("ZX_USER_SID", "S-1-5-21-9-9-9-2002", 1);
  platform::kernelobj::MutexSecurity everyone{{"S-1-5-21-9-9-9-2002", kMe}};
  auto squatter = platform::kernelobj::CreateMutexW(&everyone, 0, wide.c_str());
  ASSERT_NE(squatter, nullptr);
  ::setenv("ZX_USER_SID", kMe.c_str(), 1);

  auto opened = acquireDaemonInstanceGuard("prod");
  ASSERT_FALSE(opened);
  EXPECT_FALSE(opened.error().is(errDaemonAlreadyRunning));
  EXPECT_NE(opened.error().message().find("is held by another account (S-1-5-21-9-9-9-2002)"), std::string::npos)
      << opened.error().message();
  platform::win32::CloseHandle(squatter);

  ::setenv("ZX_USER_SID", "S-1-5-21-9-9-9-2002", 1);
  auto closed = platform::kernelobj::CreateMutexW(nullptr, 0, wide.c_str());
  ::setenv("ZX_USER_SID", kMe.c_str(), 1);
  auto denied = acquireDaemonInstanceGuard("prod");
  ASSERT_FALSE(denied);
  EXPECT_FALSE(denied.error().is(errDaemonAlreadyRunning));
  EXPECT_NE(denied.error().message().find("failed to create daemon instance mutex"), std::string::npos)
      << denied.error().message();
  platform::win32::CloseHandle(closed);
}

TEST(Version, EmptyValuesAreUnknown) {
  std::ostringstream out;
  ASSERT_TRUE(runVersion({}, out));
  EXPECT_EQ(out.str(), "Version:    unknown\nCommit:     unknown\nBuild Time: unknown\n");
}

TEST(PrintWithDelimln, JoinsWithTheDelimiterAndFailsOnABrokenWriter) {
  std::ostringstream out;
  ASSERT_TRUE(printWithDelimln(out, ","));
  ASSERT_TRUE(printWithDelimln(out, ",", "a,b", 7, 'c'));
  ASSERT_TRUE(printWithDelimln(out, "\t", "x", "y"));
  EXPECT_EQ(out.str(), "\na,b,7,c\nx\ty\n");
  std::ostringstream broken;
  broken.setstate(std::ios::badbit);
  auto failed = printWithDelimln(broken, ",", 1);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "failed to print with delimln");
}

}  // namespace
}  // namespace zx::skyfold::cli
