/*
 * Drives the swap completion on a manual clock against a simulated sync root, and checks the order
 * of the shell calls made by the notification helpers. The completion runs on a second thread
 * while the test thread advances the clock whenever a sleep is pending, so two minutes of waiting
 * take little real time.
 */
#include "provider/drive_interface/callback/temp_file.hpp"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "common/uuid.hpp"
#include "platform/cfapi/testing.hpp"
#include "platform/fs/fs.hpp"
#include "platform/shell/shell_record.hpp"
#include "provider/drive_interface/callback/shell_notify.hpp"
#include "provider/drive_interface/identity/identity.hpp"

namespace zx::skyfold::callback {
namespace {

namespace cf = platform::cfapi;
using namespace std::chrono_literals;

// The swap left the entry's placeholder at ~WRL0001.tmp; the application writes the new
// content at the old name.
class SwapCompletion : public cf::testing::SyncRootTest {
 protected:
  SwapCompletion() {
    request.FullPath = "C:\\r\\~WRL0001.tmp";
    request.SourcePath = "C:\\r\\report.docx";
    auto& info = request.EntryInfo.Info;
    info.CollUUID = uuid::random_v4();
    info.ParentUUID = uuid::random_v4();
    info.EntryUUID = uuid::random_v4();
    info.MaintainerUUID = info.RootDirUUID = info.LinkedCollUUID = uuid::random_v4();
    info.Version.assign(32, 9);
    info.LastLocalFSUpdate = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    info.HasBeenCreatedOnServer = "1";
    request.EntryInfo.DriveFSType = "FILE";
  }

  // Runs the completion, advancing the clock by each pause it sleeps; the pauses taken.
  std::vector<zx::Clock::duration> runAdvancing(zx::Status* result, const std::function<void(int)>& atPause = {}) {
    // Needs its own thread, because the call sleeps on a clock that only this function moves
    // forward.
    auto done = std::async(std::launch::async, [&] { return HandleRenameCompletionTempFile(request, {}, clock); });
    std::vector<zx::Clock::duration> pauses;
    while (done.wait_for(1ms) != std::future_status::ready) {
      // No timer yet means the completion has not reached its sleep. Advancing now would use up
      // time before the pause begins and upset the expected count.
      if (clock.pending_timers() == 0) continue;
      // Runs while the completion is asleep, so a file written here is in place for the next
      // attempt.
      if (atPause) atPause(static_cast<int>(pauses.size()));
      // Follows the completion's own schedule, one step per pause.
      const zx::Clock::duration step = pauses.empty() ? 2s : 4s;
      const auto before = clock.now();
      clock.advance(step);
      pauses.push_back(clock.now() - before);
    }
    *result = done.get();
    return pauses;
  }

  cldapi::RenameOrMoveCompletionRequest request;
  zx::ManualClock clock;
};

TEST_F(SwapCompletion, TheNewFileAtTheOldNameBecomesThePlaceholderOfTheEntry) {
  zx::Status result;
  auto pauses = runAdvancing(&result, [&](int pause) {
    // The first attempt has already failed on the missing file at this point; writing it now lets
    // the second one succeed.
    if (pause == 0) {
      ASSERT_TRUE(platform::fs::WriteFile("C:\\r\\report.docx", "new content"));
    }
  });
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(pauses, std::vector<zx::Clock::duration>{2s});  // converted on the second attempt
  auto state = StateOf("r/report.docx");
  EXPECT_TRUE(state & cf::CF_PLACEHOLDER_STATE_PLACEHOLDER);
  EXPECT_FALSE(state & cf::CF_PLACEHOLDER_STATE_IN_SYNC);
  auto standard = StandardOf("r/report.docx");
  // The 11 bytes of "new content" are still on disk, so the conversion kept the local data.
  EXPECT_EQ(standard.head.OnDiskDataSize.QuadPart, 11);
  auto identity = identity::Marshal(request.EntryInfo);
  ASSERT_TRUE(identity);
  // The file was written without any identity, so these bytes can only come from the request.
  EXPECT_EQ(standard.identity, std::string(identity->begin(), identity->end()));
}

TEST_F(SwapCompletion, AnOldNameNeverWrittenAgainTimesOutAfterTwoMinutes) {
  zx::Status result;
  auto pauses = runAdvancing(&result);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "timeout waiting for file to be available: C:\\r\\report.docx");
  // One pause of 2 s and 30 of 4 s add up to 122 s. The turn after the last pause stops at the
  // deadline check without another open.
  ASSERT_EQ(pauses.size(), 31u);  // attempts at 0, 2, 6, ... 118 s, the deadline passed at 122 s
  EXPECT_EQ(pauses.front(), 2s);
  EXPECT_EQ(pauses.back(), 4s);
}

TEST(ShellNotices, FolderThenItemForAFolderAndItemThenParentForAnItem) {
  platform::win32::testing::TempWindows win;
  // The empty path adds no recorded call: the four below come from the two other notifications.
  NotifyShellForDirectoryContent("", {});
  NotifyShellForDirectoryContent("C:\\r\\Docs", {});
  NotifyShellForNewPlaceholder("C:\\r\\Docs\\a.txt", {});
  auto calls = platform::shell::testing::RecordedShellCalls();
  ASSERT_EQ(calls.size(), 4u);
  // The content call is recorded as 0x1000 and the item call as 0x2000, so swapping the calls
  // within either pair would fail here.
  const std::pair<std::int32_t, std::string> expected[] = {
      {0x1000, "C:\\r\\Docs"}, {0x2000, "C:\\r\\Docs"}, {0x2000, "C:\\r\\Docs\\a.txt"}, {0x1000, "C:\\r\\Docs"}};
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].event, expected[i].first) << i;
    EXPECT_EQ(calls[i].item, expected[i].second) << i;
    EXPECT_EQ(calls[i].flags, 5u) << i;
  }
}

}  // namespace
}  // namespace zx::skyfold::callback
