#include "navwatch/src/watcher/windows/navigation.hpp"

#include "navwatch/src/watcher/windows/watcher_fixture.hpp"

namespace zx::navwatch::watcher::windows::test {
namespace navigation_test {

TEST(WindowsPathEquality, ComparesComponentByComponent) {
  struct Case {
    std::string_view a, b;
    bool same;
  } cases[] = {
      {R"(C:\Users\Ann)", R"(c:\Users\Ann)", true},
      {R"(C:\Users\Ann)", R"(C:/Users/Ann)", true},
      {R"(C:\Users\Ann)", R"(C:\\Users\\\Ann\)", true},
      {R"(C:\Users\Ann)", R"(C:\.\Users\.\Ann\.)", true},
      {R"(C:\Users\Ann)", R"(C:\users\Ann)", false},
      {R"(C:\Users\Ann)", R"(C:\Users\Ann\..)", false},
      {R"(C:\Users\Ann)", R"(D:\Users\Ann)", false},
      {R"(\\srv\share\dir)", R"(\\srv\share\dir\)", true},
      {R"(\\srv\share\dir)", R"(\\SRV\share\dir)", false},
      {R"(\\srv\share)", R"(srv\share)", false},
      {R"(.\a)", R"(.\a)", true},
      {R"(.\a)", R"(a)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(same_windows_path(c.a, c.b), c.same) << c.a << " vs " << c.b;
}

class NavigationTest : public WatcherTest {
 protected:
  void SetUp() override {
    WatcherTest::SetUp();
    BecomeWatcher();
  }
  // Moves the window and runs one check.
  void Show(std::uint64_t hwnd, const std::string& url) {
    ASSERT_TRUE(desktop::Navigate(hwnd, url));
    ASSERT_TRUE(run_location_check(*state_));
  }
  std::optional<StateCell> state_;
};

TEST_F(NavigationTest, OnlyARealChangeOfFolderEmits) {
  Open(0x70, FileUrl("C:/A"));
  state_.emplace(MakeState());
  ASSERT_TRUE(run_location_check(*state_));
  Show(0x70, FileUrl("c:/A"));
  Show(0x70, FileUrl("C:/a"));
  EXPECT_EQ(emitted.all(), (std::vector<Path>{"C:\\A", "C:\\a"}));
  auto unchanged = capture->with_message("Path unchanged, skipping emit");
  ASSERT_EQ(unchanged.size(), 1u);
  EXPECT_EQ(logging::field_names(unchanged[0]), (std::vector<std::string>{"window_key", "path"}));
  EXPECT_EQ(unchanged[0].target, "navwatch::watcher::windows::navigation");
  EXPECT_EQ(unchanged[0].level, logging::Level::trace);
}

TEST_F(NavigationTest, LeavingTheFileNamespaceAndComingBackEmitsTheFolderAgain) {
  Open(0x71, FileUrl("D:/Work"));
  state_.emplace(MakeState());
  ASSERT_TRUE(run_location_check(*state_));
  Show(0x71, "::{26EE0668-A00A-44D7-9371-BEB064C98683}");
  EXPECT_EQ(capture->count("Explorer window left the file namespace; clearing last emitted path"), 1u);
  Show(0x71, FileUrl("D:/Work"));
  EXPECT_EQ(emitted.all(), (std::vector<Path>{"D:\\Work", "D:\\Work"}));
  EXPECT_FALSE(check_flags().settle_timer_armed.load()) << "a window that left gets no settle retries";
}

TEST_F(NavigationTest, WindowGoneFromTheTableOrABusyStateEmitsNothing) {
  state_.emplace(MakeState());
  check_navigation(*state_, 0x99, "C:\\X");
  EXPECT_EQ(capture->count("Window not found, skipping emit"), 1u);
  {
    auto held = state_->try_shared();
    check_navigation(*state_, 0x99, "C:\\X");
  }
  EXPECT_EQ(capture->count("State borrowed, queueing location check"), 1u);
  EXPECT_EQ(TakeCheckMessages(), 1);
  EXPECT_TRUE(emitted.all().empty());
}

TEST(EmitNavigation, PrintsWithTheFlagLogsAndSendsWithoutWaiting) {
  logging::Capture capture;
  zx::BroadcastSender<std::string> sender(256);
  emit_navigation(sender, false, "C:\\Early");  // nobody subscribed: dropped
  auto client = sender.subscribe();
  ::testing::internal::CaptureStdout();
  emit_navigation(sender, true, "D:\\Projects");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "NAV:D:\\Projects\n");
  ::testing::internal::CaptureStdout();
  emit_navigation(sender, false, "E:\\Quiet");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");

  auto records = capture->with_message("Explorer navigated");
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[1].level, logging::Level::debug) << "with the flag only the NAV: line shows it by default";
  EXPECT_EQ(records[2].level, logging::Level::info);
  EXPECT_EQ(records[2].target, "navwatch");
  EXPECT_EQ(logging::field_names(records[2]), (std::vector<std::string>{"event", "path"}));
  EXPECT_EQ(logging::text_field(records[2], "event"), "explorer_navigation");
  EXPECT_EQ(client.try_receive().value, "D:\\Projects");
  EXPECT_EQ(client.try_receive().value, "E:\\Quiet");
  EXPECT_EQ(client.try_receive().kind, zx::BroadcastReceived<std::string>::Kind::empty) << "C:\\Early was not kept";
}

}  // namespace navigation_test
}  // namespace zx::navwatch::watcher::windows::test
