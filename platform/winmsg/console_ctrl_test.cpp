#include "platform/winmsg/console_ctrl.hpp"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/test_wait.hpp"
#include "platform/win32/error.hpp"

namespace zx::platform::winmsg {
namespace {

std::atomic<int> g_first{0}, g_second{0};
std::atomic<bool> g_second_takes{true};
std::thread::id g_on;

BOOL first(DWORD type) {
  if (type == CTRL_C_EVENT) ++g_first;
  return 1;
}
BOOL second(DWORD type) {
  g_on = std::this_thread::get_id();
  if (type == CTRL_C_EVENT) ++g_second;
  return g_second_takes.load() ? 1 : 0;
}

TEST(ConsoleCtrl, CtrlCReachesTheLastHandlerFirstOnAThreadOfItsOwn) {
  ASSERT_TRUE(SetConsoleCtrlHandler(first, 1));
  ASSERT_TRUE(SetConsoleCtrlHandler(second, 1));
  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  ASSERT_TRUE(zx::testing::WaitFor([] { return g_second.load() == 1; }));
  EXPECT_EQ(g_first.load(), 0);
  EXPECT_NE(g_on, std::this_thread::get_id());

  // A handler that answers FALSE passes the event on.
  g_second_takes = false;
  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  ASSERT_TRUE(zx::testing::WaitFor([] { return g_first.load() == 1; }));
  EXPECT_EQ(g_second.load(), 2);

  ASSERT_TRUE(SetConsoleCtrlHandler(second, 0));
  EXPECT_FALSE(SetConsoleCtrlHandler(second, 0));
  EXPECT_EQ(win32::GetLastError(), win32::ERROR_INVALID_PARAMETER);
  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  ASSERT_TRUE(zx::testing::WaitFor([] { return g_first.load() == 2; }));
  EXPECT_EQ(g_second.load(), 2);
  ASSERT_TRUE(SetConsoleCtrlHandler(first, 0));
}

TEST(ConsoleCtrl, RegistrationFailsWithAnInjectedFaultOrANullHandler) {
  EXPECT_FALSE(SetConsoleCtrlHandler(nullptr, 1));
  EXPECT_EQ(win32::GetLastError(), win32::ERROR_INVALID_PARAMETER);
  InjectConsoleCtrlFault(6);
  EXPECT_FALSE(SetConsoleCtrlHandler(first, 1));
  EXPECT_EQ(win32::GetLastError(), 6u);
  ASSERT_TRUE(SetConsoleCtrlHandler(first, 1));
  ASSERT_TRUE(SetConsoleCtrlHandler(first, 0));
}

}  // namespace
}  // namespace zx::platform::winmsg
