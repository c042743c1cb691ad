#include "navwatch/src/watcher/windows/windows_sync.hpp"

#include "navwatch/src/watcher/windows/thread_main.hpp"
#include "navwatch/src/watcher/windows/watcher_fixture.hpp"

namespace zx::navwatch::watcher::windows::test {
namespace windows_sync_test {

using logging::int_field;
using logging::text_field;
using shell::testing::ShellWindowsCall;

class WindowsSyncTest : public WatcherTest {};

TEST_F(WindowsSyncTest, NewWindowsAreTrackedAndEmittedOnceAndClosedOnesRemoved) {
  BecomeWatcher();
  Open(0x10, FileUrl("C:/Users"));
  Open(0x11, FileUrl("C:/Users"));
  Open(0x12, FileUrl("C:/Tools"), "C:\\Program Files\\Other\\other.exe");
  StateCell state = MakeState();
  ASSERT_TRUE(run_location_check(state));
  EXPECT_EQ(emitted.all(), (std::vector<Path>{"C:\\Users", "C:\\Users"})) << "each window emits its folder once";
  EXPECT_EQ(capture->count("Tracking Explorer window"), 2u) << "another program's window is never tracked";
  EXPECT_EQ(int_field(*capture->wait_for("Syncing Explorer windows"), "count"), 3);
  ASSERT_TRUE(run_location_check(state));
  EXPECT_EQ(emitted.all().size(), 2u) << "the same folder again emits nothing";

  ASSERT_TRUE(desktop::Close(0x10));
  ASSERT_TRUE(desktop::Close(0x11));
  ASSERT_TRUE(desktop::Close(0x12));
  ASSERT_TRUE(run_location_check(state));
  EXPECT_EQ(capture->count("Removing stale window"), 2u);
  EXPECT_TRUE((*state.try_shared())->windows.empty());
  EXPECT_EQ(emitted.all().size(), 2u) << "a closed window produces no navigation";
}

TEST_F(WindowsSyncTest, EnumerationWhoseEveryEntryFailsIsAnErrorUnlessOneIsSkipped) {
  BecomeWatcher();
  for (std::uint64_t h : {0x20, 0x21, 0x22}) Open(h, FileUrl("C:/A"));
  auto windows = create_shell_windows();
  ASSERT_TRUE(windows);
  shell::testing::FailShellWindows(ShellWindowsCall::Hwnd, platform::win32::E_FAIL);
  auto failed = sync_explorer_windows(windows->get());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "IShellWindows enumeration returned 3 entries but no usable windows (item_errors=0, cast_errors=0, "
            "hwnd_errors=3, zero_hwnd_entries=0)");

  Open(0x21, FileUrl("C:/A"), "C:\\Apps\\viewer.exe");
  auto skipped = sync_explorer_windows(windows->get());
  ASSERT_TRUE(skipped);
  EXPECT_TRUE(skipped->empty());

  shell::testing::FailShellWindows(ShellWindowsCall::Hwnd, platform::win32::S_OK);
  shell::testing::FailShellWindows(ShellWindowsCall::QueryWebBrowser, com::E_NOINTERFACE);
  EXPECT_NE(sync_explorer_windows(windows->get()).error().message().find("cast_errors=3"), std::string::npos);
}

TEST_F(WindowsSyncTest, FailedEnumerationRecreatesTheShellWindowsObjectOnce) {
  BecomeWatcher();
  Open(0x30, FileUrl("D:/Work"));
  StateCell state = MakeState();
  long created = shell::testing::CreatedShellWindows();
  shell::testing::FailShellWindows(ShellWindowsCall::Count, com::RPC_E_DISCONNECTED, 1);
  ASSERT_TRUE(run_location_check(state));
  auto warned = capture->wait_for("ShellWindows enumeration failed; recreating COM object");
  ASSERT_TRUE(warned);
  EXPECT_EQ(text_field(*warned, "error"), "IShellWindows::Count failed: HRESULT 0x80010108");
  EXPECT_EQ(capture->count("ShellWindows COM object recreated successfully"), 1u);
  EXPECT_EQ(shell::testing::CreatedShellWindows(), created + 1);
  EXPECT_EQ(shell::testing::LiveShellWindows(), 1) << "the old object was released";
  EXPECT_EQ(emitted.all(), (std::vector<Path>{"D:\\Work"})) << "the new object's snapshot applied";

  // The new object fails as well: no third attempt.
  shell::testing::FailShellWindows(ShellWindowsCall::Count, com::RPC_E_DISCONNECTED, 2);
  auto second = run_location_check(state);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "failed to enumerate shell windows after refreshing ShellWindows COM object");
  EXPECT_EQ(second.error().cause()->message(), "IShellWindows::Count failed");

  // Nor can it be made again.
  shell::testing::FailShellWindows(ShellWindowsCall::Count, com::RPC_E_DISCONNECTED, 1);
  com::testing::FailCreateInstance(shell::CLSID_ShellWindows, platform::win32::E_OUTOFMEMORY);
  auto third = run_location_check(state);
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().message(),
            "failed to recreate ShellWindows COM object after enumeration failure: IShellWindows::Count failed: "
            "HRESULT 0x80010108");
  EXPECT_EQ(third.error().cause()->message(), "failed to create ShellWindows COM object");
}

TEST_F(WindowsSyncTest, RequestsWhileACheckIsPendingCollapseIntoOneRerun) {
  EXPECT_FALSE(request_location_check()) << "no watcher thread";
  BecomeWatcher();
  StateCell state = MakeState();
  EXPECT_TRUE(request_location_check());
  for (int i = 0; i < 999; ++i) EXPECT_FALSE(request_location_check());
  EXPECT_EQ(TakeCheckMessages(), 1);
  handle_location_check_message(state);
  EXPECT_EQ(TakeCheckMessages(), 1) << "one re-run";
  handle_location_check_message(state);
  EXPECT_EQ(TakeCheckMessages(), 0);
  EXPECT_FALSE(check_flags().check_pending.load());

  check_flags().shutting_down = true;
  EXPECT_FALSE(request_location_check());
}

// Waits for the settle timer's check message and runs it, as the loop would.
bool RunTimerCheck(StateCell& state) {
  bool got = zx::testing::WaitFor([] { return TakeCheckMessages() == 1; }, std::chrono::seconds(5));
  if (got) handle_location_check_message(state);
  return got;
}

TEST_F(WindowsSyncTest, PathlessWindowGetsFiveSettleRetriesThenNoTimer) {
  BecomeWatcher();
  Open(0x40, "");  // a window that has just opened reports no location yet
  Open(0x41, "::{20D04FE0-3AEA-1069-A2D8-08002B30309D}");
  StateCell state = MakeState();
  ASSERT_TRUE(run_location_check(state));
  EXPECT_TRUE(check_flags().settle_timer_armed.load()) << "one timer for both windows";
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(RunTimerCheck(state)) << i;
  ASSERT_TRUE(zx::testing::WaitFor([] { return TakeCheckMessages() == 1; }));
  ASSERT_TRUE(zx::testing::WaitFor([] { return !check_flags().settle_timer_armed.load(); }));
  handle_location_check_message(state);
  std::vector<std::int64_t> retries;
  for (const auto& r : capture->with_message("Explorer window has not reported a file path yet; scheduled settle retry")) {
    if (int_field(r, "window_key") == 0x40) retries.push_back(*int_field(r, "retries_remaining"));
  }
  EXPECT_EQ(retries, (std::vector<std::int64_t>{4, 3, 2, 1, 0}));
  EXPECT_FALSE(check_flags().settle_timer_armed.load()) << "no timer once the retries are used up";
  EXPECT_EQ(capture->count("Explorer window has not reported a file path yet; scheduled settle retry"), 10u);
  EXPECT_TRUE(emitted.all().empty());
}

TEST_F(WindowsSyncTest, CheckWhileTheTimerIsArmedChargesNothingAndATimerThatCannotStartLeavesNoneArmed) {
  BecomeWatcher();
  Open(0x50, "");
  StateCell state = MakeState();
  check_flags().settle_timer_armed = true;  // another check's timer
  ASSERT_TRUE(run_location_check(state));
  EXPECT_EQ((*state.try_shared())->windows.at(0x50).retries_remaining, 5);
  check_flags().settle_timer_armed = false;

  testing::fail_next_timer_start();
  ASSERT_TRUE(run_location_check(state));
  EXPECT_FALSE(check_flags().settle_timer_armed.load());
  EXPECT_EQ((*state.try_shared())->windows.at(0x50).retries_remaining, 5);
}

TEST_F(WindowsSyncTest, BusyStateDefersTheStepAndRequestsAnotherCheck) {
  BecomeWatcher();
  Open(0x60, FileUrl("C:/A"));
  StateCell state = MakeState();
  {
    auto held = state.try_exclusive();
    ASSERT_TRUE(run_location_check(state));
    EXPECT_EQ(capture->count("State busy while starting sync, queueing retry"), 1u);
  }
  EXPECT_EQ(TakeCheckMessages(), 1);
  check_flags().check_pending = false;
  {
    auto reading = state.try_shared();
    ASSERT_TRUE(run_location_check(state));
    EXPECT_EQ(capture->count("State busy while applying snapshot, deferring sync"), 1u);
  }
  EXPECT_EQ(TakeCheckMessages(), 1);
  EXPECT_TRUE(emitted.all().empty()) << "nothing emitted from a busy state";
}

}  // namespace windows_sync_test
}  // namespace zx::navwatch::watcher::windows::test
