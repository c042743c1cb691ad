#include "provider/usercontext/file_editing.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/win32/testing.hpp"

namespace zx::skyfold::usercontext {
namespace {

TEST(FileEditing, RefusalsAreTheInUseAndAccessDeniedTexts) {
  struct Case {
    const char* text;
    bool refusal;
  } cases[] = {
      {"Access is denied.", true},
      {"open: ACCESS IS DENIED", true},
      {"The process cannot access the file because it is being used by another process.", true},
      {"The system cannot find the file specified.", false},
  };
  for (const auto& c : cases) {
    zx::Error err(c.text);
    EXPECT_EQ(IsAccessDeniedError(&err), c.refusal) << c.text;
  }
  EXPECT_FALSE(IsAccessDeniedError(nullptr));
}

TEST(FileEditing, OnlyRefusalsOfIdentifiedFilesBecomeRecords) {
  platform::win32::testing::TempWindows win;
  win.volumes().Put("r/plain.txt", "data");
  FileEditingMap editing;
  auto log = zx::log::Entry();
  EXPECT_TRUE(CheckAndHandleAccessDenied(editing, "u1", {}, "C:\\r\\plain.txt", "t", log));
  zx::Status missing = zx::fail("The system cannot find the file specified.");
  auto passed = CheckAndHandleAccessDenied(editing, "u1", missing, "C:\\r\\plain.txt", "t", log);
  ASSERT_FALSE(passed);
  EXPECT_EQ(passed.error().message(), "The system cannot find the file specified.");
  // A plain file carries no identity: the refusal comes back and nothing is recorded.
  auto refused = CheckAndHandleAccessDenied(editing, "u1", zx::fail("Access is denied."), "C:\\r\\plain.txt", "t",
                                            log, {WithNeedDehydrate()});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("failed to get basic info from handle"), std::string::npos);
  EXPECT_FALSE(editing.Load("C:\\r\\plain.txt"));
}

TEST(FileUpdateTracker, AJobIsLockedThenDeletedWithItsWaitersReleased) {
  auto tracker = NewFileUpdateTracker(GetJobAndLockUpdate);
  auto none = tracker.GetJobAndLockUpdate(tracker, "C:\\r\\f");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "job not found for C:\\r\\f");
  EXPECT_FALSE(tracker.HasLock("C:\\r\\f"));
  EXPECT_EQ(tracker.GetDoneChannel("C:\\r\\f").error().message(), "done channel not found for C:\\r\\f");
  EXPECT_TRUE(tracker.DeleteJob("C:\\r\\f"));

  tracker.AddJob("C:\\r\\f", {10, {}, std::vector<std::uint8_t>(32, 1)});
  tracker.AddJob("C:\\r\\f", {20, {}, std::vector<std::uint8_t>(32, 2)});
  auto job = tracker.GetJobAndLockUpdate(tracker, "C:\\r\\f");
  ASSERT_TRUE(job);
  EXPECT_EQ(job->NewFileSize, 20u);
  EXPECT_TRUE(tracker.HasJob("C:\\r\\f"));
  EXPECT_TRUE(tracker.HasLock("C:\\r\\f"));
  auto done = tracker.GetDoneChannel("C:\\r\\f");
  ASSERT_TRUE(done);

  std::atomic<int> released{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&, ch = *done] {
      if (!ch->receive_for(std::chrono::seconds(60))) ++released;
    });
  }
  std::vector<std::thread> deleters;
  for (int i = 0; i < 4; ++i) deleters.emplace_back([&] { EXPECT_TRUE(tracker.DeleteJob("C:\\r\\f")); });
  for (auto& t : deleters) t.join();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(released.load(), 3);
  EXPECT_TRUE((*done)->closed());
  EXPECT_FALSE(tracker.HasJob("C:\\r\\f"));
  EXPECT_FALSE(tracker.HasLock("C:\\r\\f"));
}

}  // namespace
}  // namespace zx::skyfold::usercontext
