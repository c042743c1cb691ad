#include "navwatch/src/watcher/windows/thread_main.hpp"

#include "navwatch/src/watcher/windows/listener.hpp"
#include "navwatch/src/watcher/windows/watcher_fixture.hpp"
#include "navwatch/src/watcher/windows/win_event.hpp"

namespace zx::navwatch::watcher::windows::test {
namespace thread_main_test {

namespace win32 = platform::win32;
using platform::winmsg::EVENT_OBJECT_NAMECHANGE;
using platform::winmsg::EVENT_OBJECT_VALUECHANGE;

class WatcherThreadTest : public WatcherTest {
 protected:
  void TearDown() override {
    EXPECT_TRUE(stop_listener());
    platform::winmsg::testing::FailWinEventHook(EVENT_OBJECT_VALUECHANGE, false);
    platform::winmsg::testing::FailWinEventHook(EVENT_OBJECT_NAMECHANGE, false);
    WatcherTest::TearDown();
  }
  zx::BroadcastSender<std::string> sender_{256};
};

TEST_F(WatcherThreadTest, CallbackLetsThroughNameAndValueChangesOfExplorerWindowsOnly) {
  BecomeWatcher();
  ASSERT_TRUE(desktop::Open({.hwnd = 0x80, .locationUrl = FileUrl("C:/A")}));
  ASSERT_TRUE(desktop::Open({.hwnd = 0x81, .parent = 0x80, .className = "DirectUIHWND"}));
  ASSERT_TRUE(desktop::Open({.hwnd = 0x82, .className = "Notepad"}));
  ASSERT_TRUE(desktop::Open({.hwnd = 0x83, .className = "cabinetwclass"}));
  struct Case {
    winmsg::DWORD event;
    std::uint64_t hwnd;
    std::int32_t id_object;
    bool queued;
  } cases[] = {
      {EVENT_OBJECT_NAMECHANGE, 0x80, winmsg::OBJID_WINDOW, true},
      {EVENT_OBJECT_VALUECHANGE, 0x81, winmsg::OBJID_CLIENT, true},  // a child of an Explorer window
      {EVENT_OBJECT_VALUECHANGE, 0x83, winmsg::OBJID_WINDOW, true},  // the class in any ASCII case
      {EVENT_OBJECT_NAMECHANGE, 0x82, winmsg::OBJID_WINDOW, false},
      {EVENT_OBJECT_NAMECHANGE, 0x80, -1, false},  // OBJID_SYSMENU
      {0x800B, 0x80, winmsg::OBJID_WINDOW, false},  // a location change
      {EVENT_OBJECT_NAMECHANGE, 0x0, winmsg::OBJID_WINDOW, false},
      {EVENT_OBJECT_NAMECHANGE, 0x999, winmsg::OBJID_WINDOW, false},  // gone
  };
  for (const auto& c : cases) {
    win_event_callback(nullptr, c.event, desktop::ToHwnd(c.hwnd), c.id_object, 0, 0, 0);
    EXPECT_EQ(TakeCheckMessages(), c.queued ? 1 : 0) << c.hwnd << " " << c.id_object;
    check_flags().check_pending = false;
  }
  auto queued = capture->with_message("Queueing Explorer location check");
  ASSERT_EQ(queued.size(), 3u);
  EXPECT_EQ(logging::field_names(queued[1]),
            (std::vector<std::string>{"event", "hwnd", "root_hwnd", "idobject", "idchild", "root_class"}));
  EXPECT_EQ(logging::int_field(queued[1], "hwnd"), 0x81);
  EXPECT_EQ(logging::int_field(queued[1], "root_hwnd"), 0x80);
  EXPECT_EQ(logging::int_field(queued[1], "idobject"), -4);
  EXPECT_EQ(logging::text_field(queued[1], "root_class"), "CabinetWClass");

  // A burst: one queued check, logged once, and one re-run after it.
  StateCell state = MakeState();
  for (int i = 0; i < 1000; ++i) win_event_callback(nullptr, EVENT_OBJECT_NAMECHANGE, desktop::ToHwnd(0x80), 0, 0, 0, 0);
  EXPECT_EQ(TakeCheckMessages(), 1);
  EXPECT_EQ(capture->count("Queueing Explorer location check"), 4u);
  handle_location_check_message(state);
  EXPECT_EQ(TakeCheckMessages(), 1);
  handle_location_check_message(state);
  EXPECT_EQ(TakeCheckMessages(), 0);
  EXPECT_EQ(capture->count("Syncing Explorer windows"), 2u);
}

TEST_F(WatcherThreadTest, CheckQueuedWhenTheStopBeginsIsDropped) {
  BecomeWatcher();
  StateCell state = MakeState();
  ASSERT_TRUE(request_location_check());
  check_flags().shutting_down = true;
  EXPECT_EQ(TakeCheckMessages(), 1);
  handle_location_check_message(state);
  EXPECT_FALSE(check_flags().check_pending.load());
  EXPECT_EQ(capture->count("Syncing Explorer windows"), 0u);
}

TEST_F(WatcherThreadTest, OneHookSufficesNoneFailsTheStart) {
  platform::winmsg::testing::FailWinEventHook(EVENT_OBJECT_VALUECHANGE, true);
  ASSERT_TRUE(start_listener(sender_, false));
  EXPECT_EQ(logging::int_field(*capture->wait_for("WinEvent hooks installed"), "hook_count"), 1);
  ASSERT_TRUE(stop_listener());
  EXPECT_EQ(logging::int_field(*capture->wait_for("Unhooking WinEvent hooks"), "hook_count"), 1);

  platform::winmsg::testing::FailWinEventHook(EVENT_OBJECT_NAMECHANGE, true);
  auto started = start_listener(sender_, false);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), "failed to install WinEvent hooks");
  EXPECT_EQ(started.error().cause()->message(), "failed to install any WinEvent hooks");
  EXPECT_EQ(check_flags().sta_thread_id.load(), 0u);
}

TEST_F(WatcherThreadTest, StartFailuresReportTheirStep) {
  com::testing::AnswerNextInitialization(com::RPC_E_CHANGED_MODE);
  auto no_com = start_listener(sender_, false);
  ASSERT_FALSE(no_com);
  EXPECT_EQ(no_com.error().message(), "CoInitializeEx failed");

  com::testing::FailCreateInstance(shell::CLSID_ShellWindows, win32::E_OUTOFMEMORY);
  auto no_windows = start_listener(sender_, false);
  ASSERT_FALSE(no_windows);
  EXPECT_EQ(no_windows.error().message(), "failed to create ShellWindows COM object");
  EXPECT_EQ(check_flags().sta_thread_id.load(), 0u);
}

TEST_F(WatcherThreadTest, FailingMessageLoopIsLoggedAndRaisedThenStopCannotPostQuit) {
  ASSERT_TRUE(start_listener(sender_, false));
  std::uint32_t thread = check_flags().sta_thread_id.load();
  EXPECT_FALSE(watcher_loop_failed().get());
  platform::winmsg::testing::FailNextGetMessage(thread, 1816);
  ASSERT_TRUE(watcher_loop_failed().wait_until([](bool failed) { return failed; }, std::chrono::seconds(10)));
  auto failed = capture->wait_for("watcher message loop failed");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->level, logging::Level::error);
  EXPECT_NE(logging::text_field(*failed, "error")->find("1816"), std::string::npos);
  ASSERT_TRUE(zx::testing::WaitFor([] { return check_flags().sta_thread_id.load() == 0; }));
  ASSERT_TRUE(capture->wait_for("STA thread exiting"));
  auto stopped = stop_listener();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), "failed to post quit message");
  EXPECT_TRUE(stop_listener()) << "the slot is empty again";
}

}  // namespace thread_main_test
}  // namespace zx::navwatch::watcher::windows::test
