#include "navwatch/src/watcher/windows/listener.hpp"

#include <cstdlib>

#include "common/child_process.hpp"
#include "common/test_dir.hpp"
#include "navwatch/src/watcher/windows/watcher_fixture.hpp"

namespace zx::navwatch::watcher::windows::test {
namespace listener_test {

using Kind = zx::BroadcastReceived<std::string>::Kind;

class ListenerTest : public WatcherTest {
 protected:
  void TearDown() override {
    EXPECT_TRUE(stop_listener());
    WatcherTest::TearDown();
  }
  zx::BroadcastSender<std::string> sender_{256};
};

TEST_F(ListenerTest, WindowsOpenAtStartAreEmittedBeforeTheStartReportAndNotAgain) {
  Open(0x90, FileUrl("C:/A"));
  Open(0x91, FileUrl("D:/B"));
  auto client = sender_.subscribe();
  ASSERT_TRUE(start_listener(sender_, false));
  EXPECT_EQ(client.try_receive().value, "C:\\A");
  EXPECT_EQ(client.try_receive().value, "D:\\B");
  auto records = capture->records();
  auto index = [&](std::string_view message) {
    for (std::size_t i = 0; i < records.size(); ++i) {
      if (records[i].message == message) return i;
    }
    return records.size();
  };
  EXPECT_LT(index("Explorer navigated"), index("Navwatch started successfully"));

  // A window event leads to a check that finds nothing new.
  ASSERT_TRUE(desktop::Navigate(0x90, FileUrl("C:/A")));
  ASSERT_TRUE(zx::testing::WaitFor([&] { return capture->count("Syncing Explorer windows") >= 2; }));
  ASSERT_TRUE(zx::testing::WaitFor([&] { return !check_flags().check_pending.load(); }));
  EXPECT_EQ(client.try_receive().kind, Kind::empty);

  ASSERT_TRUE(desktop::Navigate(0x91, FileUrl("D:/B/C")));
  EXPECT_EQ(client.receive_for(std::chrono::seconds(10)).value, "D:\\B\\C");
}

TEST_F(ListenerTest, OneWatcherPerProcessAndEachStartRunsANewThread) {
  auto stopped = stop_listener();
  EXPECT_TRUE(stopped);
  EXPECT_EQ(capture->count("Navwatch was not running"), 1u);
  ASSERT_TRUE(start_listener(sender_, false));
  std::uint32_t first = check_flags().sta_thread_id.load();
  auto again = start_listener(sender_, false);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "Navwatch is already running");
  EXPECT_EQ(check_flags().sta_thread_id.load(), first) << "the first keeps running";
  ASSERT_TRUE(stop_listener());
  EXPECT_EQ(check_flags().sta_thread_id.load(), 0u);
  EXPECT_EQ(platform::winmsg::testing::ActiveWinEventHooks(), 0) << "stop waited for the shut-down";
  EXPECT_FALSE(request_location_check());
  EXPECT_TRUE(stop_listener());
  EXPECT_EQ(capture->count("Navwatch was not running"), 2u);

  ASSERT_TRUE(start_listener(sender_, false));
  EXPECT_NE(check_flags().sta_thread_id.load(), first);
  EXPECT_FALSE(check_flags().shutting_down.load()) << "the new start cleared the flags";
  auto started = capture->with_message("Navwatch started successfully");
  ASSERT_EQ(started.size(), 2u);
  EXPECT_EQ(started[1].target, "navwatch::watcher::windows::listener");
  EXPECT_EQ(logging::int_field(started[1], "thread_id"), check_flags().sta_thread_id.load());
}

TEST_F(ListenerTest, FirstCheckFailureFailsTheStartAndLeavesTheSlotEmpty) {
  Open(0x92, FileUrl("C:/A"));
  shell::testing::FailShellWindows(shell::testing::ShellWindowsCall::Count, platform::win32::E_FAIL);
  auto started = start_listener(sender_, false);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), "failed to enumerate shell windows");
  EXPECT_EQ(started.error().cause()->message(),
            "failed to enumerate shell windows after refreshing ShellWindows COM object");
  EXPECT_EQ(check_flags().sta_thread_id.load(), 0u);
  shell::testing::ClearShellWindowsFaults();
  EXPECT_TRUE(start_listener(sender_, false)) << "nothing was left in the slot";
}

TEST_F(ListenerTest, AFaultWhileHoldingTheSlotPoisonsItForGood) {
  // The poison lasts for the process, so it is tried in a child of its own.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        testing::fault_while_holding_slot();
        auto started = start_listener(zx::BroadcastSender<std::string>(4), false);
        auto stopped = stop_listener();
        bool poisoned = !started && started.error().message() == "watcher state lock poisoned" && !stopped &&
                        stopped.error().message() == "watcher state lock poisoned";
        std::_Exit(poisoned ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The desktop change reaches the handler in well under a second on an idle machine; the deadline
// is generous because a loaded CI machine may take longer to schedule the hooking thread.
TEST_F(ListenerTest, NavigationInAnotherProcessReachesTheHandler) {
  constexpr auto kDeadline = std::chrono::seconds(30);
  zx::testing::TestDir dir("navwatch");
  std::string file = dir / "desktop";
  ::setenv("ZX_DESKTOP_FILE", file.c_str(), 1);
  auto client = sender_.subscribe();
  auto started = start_listener(sender_, false);
  auto driver = [&](std::vector<std::string> args) {
    args.insert(args.begin(), ZX_DESKTOP_DRIVER);
    auto child = zx::ChildProcess::Start(args, {.env = {"ZX_DESKTOP_FILE=" + file}});
    return child ? (*child)->Wait() : -1;
  };
  bool ok = started.has_value();
  ok = ok && driver({"open", "--hwnd", "4242", "--url", "file:///C:/Remote"}) == 0;
  auto opened = client.receive_for(kDeadline);
  ok = ok && driver({"navigate", "--hwnd", "4242", "--url", "file://srv/share/There"}) == 0;
  auto navigated = client.receive_for(kDeadline);
  std::string listed;
  if (auto lister = zx::ChildProcess::Start({ZX_DESKTOP_DRIVER, "list"}, {.env = {"ZX_DESKTOP_FILE=" + file}})) {
    listed = (*lister)->NextLine(std::chrono::seconds(10)).value_or("");
    (*lister)->Wait();
  }
  // A closed window raises no event that is hooked; the next check finds it gone.
  ok = ok && driver({"close", "--hwnd", "4242"}) == 0;
  ok = ok && driver({"open", "--hwnd", "4243", "--url", "file:///E:/"}) == 0;
  auto other = client.receive_for(kDeadline);
  bool removed = capture->wait_for("Removing stale window", kDeadline).has_value();
  ::unsetenv("ZX_DESKTOP_FILE");
  ASSERT_TRUE(ok);
  EXPECT_EQ(opened.value, "C:\\Remote");
  EXPECT_EQ(navigated.value, "\\\\srv\\share\\There");
  EXPECT_EQ(listed, "4242\tCabinetWClass\tC:\\Windows\\explorer.exe\tfile://srv/share/There");
  EXPECT_EQ(other.value, "E:\\");
  EXPECT_TRUE(removed) << "a window closed in another process is no longer tracked";
}

}  // namespace listener_test
}  // namespace zx::navwatch::watcher::windows::test
