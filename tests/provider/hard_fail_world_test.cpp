// Local creates and saves that the drive client gives up on, as the server refuses them: the
// provider's repair of the local item, and its telemetry of each failure.

#include <thread>

#include <gtest/gtest.h>

#include "provider/cldapi/test_support.hpp"
#include "provider/telemetry/collector.hpp"
#include "tests/provider/notification_listener.hpp"
#include "tests/provider/world.hpp"

namespace zx::skyfold::testing {
namespace {

using namespace std::chrono_literals;

// Each test registers a local job on the user, sends the matching request to the daemon, and waits
// for the refusal to come back through a listener thread that shares the user and the log. The
// outcome is read from the user's telemetry by event type, then compared with the job maps, the
// files on disk and the placeholder. SetUp installs the connection key and the collector before it
// starts the listener, so the records land in the collector the tests poll. TearDown ends the
// listener before the base world goes away.
class HardFails : public ProviderWorld {
 protected:
  // Set in the constructor because the test framework calls SetUp only afterwards, so the flag is
  // in place when the base SetUp runs.
  HardFails() { bindSyncRootPrefetch = true; }
  void SetUp() override {
    ProviderWorld::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so without this check
    // the lines below would run on a half-built world.
    if (HasFatalFailure()) return;
    user->SetConnectionKey(connectionKey);
    user->Telemetry = std::make_shared<telemetry::Collector>(true);
    listener = listenForNotifications(user, log, kDemoUser);
  }
  void TearDown() override {
    // The cancel comes before the join, which blocks until the listener's thread has ended. The
    // thread is not joinable when SetUp returned early.
    handler.cancel();
    if (listener.joinable()) listener.join();
    ProviderWorld::TearDown();
  }

  // The user's telemetry record of this type, once there is one.
  std::optional<telemetry::NotificationEvent> recorded(const std::string& type) {
    std::optional<telemetry::NotificationEvent> found;
    zx::testing::WaitFor(
        [&] {
          // The loop does not stop at a match, so the latest event of the type wins. After the
          // timeout the result is empty, and the tests assert on that.
          for (const auto& e : user->Telemetry->GetNotificationEvent())
            if (e.Type == type) found = e;
          return found.has_value();
        },
        60s);
    return found;
  }

  // Declared before the thread, so it is destroyed after it and outlives the listener that was
  // given it.
  cldapi::testing::RecordedLog log;
  std::jthread listener;
};

TEST_F(HardFails, ASaveUnderANameTheServerHoldsEndsBesideTheRootAndTheFolderShowsTheServersEntry) {
  auto mine = fileEntry();
  mine.Info.HasBeenCreatedOnServer = "0";
  mine.Info.LinkedCollUUID = mine.Info.RootDirUUID = {};
  // The identity's time goes back an hour and Chtimes puts the same instant on the file, so the
  // two agree.
  mine.Info.LastLocalFSUpdate -= 1h;
  const std::string local = hydrated("notes.txt", "my notes", mine);
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(mine.Info.LastLocalFSUpdate.time_since_epoch()).count();
  ASSERT_TRUE(platform::fs::Chtimes(local, ns, ns));
  // Saved here before the other client's file reached the server: its create, announced while
  // the save is still unsent, finds the local file and leaves it be.
  const auto theirs = uploadFromAnotherClient("notes.txt", "their notes", 1 << 20);
  drivehttp::LocalCreateRequest request{.Path = local, .UserID = kDemoUser};
  request.EntryInfo = mine;
  // The job is stored before the request goes out, as the refusal may be handled on the listener's
  // thread at any moment after that.
  user->OnGoingLocalCreateJob.Store(local, request);
  // Success here means only that the request was taken; the server's refusal arrives later as a
  // notification.
  auto sent = drivehttp::SendCreateRequest({}, request, daemonAddr(), drivehttp::NewLocalChangesFuncs());
  ASSERT_TRUE(sent) << sent.error().message();

  auto received = recorded("HARD_FAIL_CREATE_RECEIVED");
  ASSERT_TRUE(received);
  EXPECT_NE(received->ErrorMsg.find("NAME_CONFLICT"), std::string::npos) << received->ErrorMsg;
  auto handled = recorded("HARD_FAIL_CREATE_HANDLED");
  ASSERT_TRUE(handled);
  EXPECT_EQ(handled->ErrorMsg, "");
  EXPECT_EQ(handled->LocalEntryUUID, zx::uuid::format(mine.Info.EntryUUID));
  EXPECT_EQ(handled->ServerEntryUUID, zx::uuid::format(theirs.Info.EntryUUID));
  EXPECT_FALSE(user->OnGoingLocalCreateJob.Load(local));

  // Beside the sync root, under the name-conflict backup name.
  std::optional<std::string> backup;
  auto listed = platform::fs::ReadDir("C:\\sync");
  ASSERT_TRUE(listed) << listed.error().message();
  for (const auto& entry : *listed) {
    const std::string& name = entry.name;
    if (name.starts_with("notes_name_conflict_" + kDemoUser + "_") && name.ends_with(".txt")) backup = name;
  }
  ASSERT_TRUE(backup) << "no backup beside the root";
  EXPECT_EQ(platform::fs::ReadFile("C:\\sync\\" + *backup).value_or(""), "my notes");
  // "<name>_name_conflict_<uid>_<date>_<time><ext>".
  const std::string stamp = backup->substr(std::string("notes_name_conflict_" + kDemoUser + "_").size());
  // The time varies from run to run, so only the length is compared: 19 characters of date and
  // time plus 4 of extension make 23.
  EXPECT_EQ(stamp.size(), std::string("2026-12-19_22-45-00.txt").size()) << *backup;

  ASSERT_TRUE(zx::testing::WaitFor(
      [&] {
        auto e = placeholder::EntryInfoFromPath(path("notes.txt"));
        // The name alone proves nothing, since the local save had it too; the entry's UUID tells
        // whose file is there.
        return e && e->Info.EntryUUID == theirs.Info.EntryUUID;
      },
      60s));
}

TEST_F(HardFails, ASaveOfAFileLockedByAnotherUserDropsItsWriteJobAndRecordsTheUnhandledError) {
  auto e = uploadedFile("locked.txt", userInfo->RootDirUUID, "version one");
  hydrated("locked.txt", "version one", e);
  // The lock follows the upload and names another user and device, so it is the second save that
  // meets it.
  ASSERT_TRUE(server->Entries().LockAs(std::string(e.Info.CollUUID.begin(), e.Info.CollUUID.end()),
                                       std::string(e.Info.EntryUUID.begin(), e.Info.EntryUUID.end()),
                                       "bob@zembrix.test", "bob@zembrix.test-device", 7200));
  const std::string local = path("locked.txt");
  ASSERT_TRUE(platform::fs::WriteFile(local, "version two"));
  drivehttp::LocalWriteRequest write{.CollUUID = userInfo->DefaultCollUUID, .DirUUID = userInfo->RootDirUUID,
                                     .EntryUUID = e.Info.EntryUUID,
                                     .NewModTime = savedAt(local), .Path = local, .UserID = kDemoUser};
  write.NewVersion = *drivetype::NewVersion();
  user->OnGoingLocalWriteJob.Store(local, write);
  auto sent = drivehttp::SendUpdateRequest(write, daemonAddr(), drivehttp::NewLocalChangesFuncs());
  ASSERT_TRUE(sent) << sent.error().message();

  auto handled = recorded("HARD_FAIL_UPDATE_HANDLED");
  ASSERT_TRUE(handled);
  EXPECT_TRUE(handled->ErrorMsg.starts_with("unhandled hard fail update error: ")) << handled->ErrorMsg;
  // The text must go on after the prefix, so the record carries the cause as well.
  EXPECT_GT(handled->ErrorMsg.size(), std::string("unhandled hard fail update error: ").size());
  EXPECT_FALSE(user->OnGoingLocalWriteJob.Load(local));
  EXPECT_FALSE(user->HasOnGoingLocalJob(local, log.Entry()));
}

}  // namespace
}  // namespace zx::skyfold::testing
