// Existing placeholders follow the server in the demo user's world: the sync root listed by its
// prefetch, and the placeholders of listed folders renamed, moved, given new versions and
// removed as the server's entries were changed by another client of the user.

#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "common/winpath.hpp"
#include "platform/shell/shell_record.hpp"
#include "platform/shell/shellapi.hpp"
#include "provider/drive_interface/callback/materializer.hpp"
#include "provider/drive_interface/callback/population.hpp"
#include "provider/drive_interface/drivehttp/requests.hpp"
#include "provider/usercontext/trackers.hpp"
#include "tests/provider/world.hpp"

namespace zx::skyfold::testing {
namespace {

using namespace std::chrono_literals;
using usercontext::TransferState;

class FollowTheServer : public ProviderWorld {
 protected:
  void SetUp() override {
    ProviderWorld::SetUp();
    if (HasFatalFailure()) return;
    user->SetConnectionKey(connectionKey);
    auto browse = user->DriveFuncs.BrowseDir;
    user->DriveFuncs.BrowseDir = [this, browse](const zx::Context& ctx, std::string_view uid, std::string_view local,
                                                const cldapi::EntryInfoRequest& entry, std::string_view addr,
                                                drivetype::BrowseCursor cursor, std::int64_t pageSize,
                                                std::string_view requestID) {
      std::function<void()> hold;
      {
        std::lock_guard lock(mu);
        if (local == syncRoot()) ++rootBrowses;
        if (local == syncRoot() && !rootHolds.empty()) {
          hold = std::move(rootHolds.front());
          rootHolds.erase(rootHolds.begin());
        }
      }
      if (hold) hold();
      return browse(ctx, uid, local, entry, addr, cursor, pageSize, requestID);
    };
  }

  // Lists a folder below the root as a background population would.
  zx::Status listFolder(const std::string& rel) {
    auto info = placeholder::EntryInfoFromPath(path(rel));
    if (!info) return zx::fail(info.error());
    callback::Materializer materializer;
    return callback::executeFetchFlow(user->Ctx, *info, path(rel), *user, "", "test-trace", "[TEST] ", user->LogEntry,
                                      materializer);
  }
  void prefetch() { user->RescanAndRefetchSyncRoot("test-trace", user->LogEntry); }

  cldapi::EntryInfoRequest identityOf(const std::string& rel) const {
    auto info = placeholder::EntryInfoFromPath(path(rel));
    EXPECT_TRUE(info) << rel << ": " << info.error().message();
    return info.value_or(cldapi::EntryInfoRequest{});
  }
  bool exists(const std::string& rel) const { return platform::fs::Lstat(path(rel)).has_value(); }
  std::optional<TransferState> rootState() const { return user->DirStateTracker->Load(syncRoot()); }
  std::size_t rootNotices() const {
    std::size_t n = 0;
    for (const auto& c : platform::shell::testing::RecordedShellCalls())
      n += c.event == platform::shell::SHCNE_UPDATEITEM && c.item == syncRoot() ? 1 : 0;
    return n;
  }

  std::mutex mu;
  int rootBrowses = 0;
  std::vector<std::function<void()>> rootHolds;
};

TEST_F(FollowTheServer, ThePrefetchListsTheRootFromTheDaemonAndEndsDoneWithOneNotice) {
  serverFolder("Docs", userInfo->RootDirUUID);
  uploadedFile("hello.txt", userInfo->RootDirUUID, "hello");
  platform::shell::testing::ClearShellRecord();
  prefetch();
  EXPECT_EQ(rootState(), TransferState::TransferDone);
  EXPECT_TRUE(exists("Docs"));
  EXPECT_TRUE(exists("hello.txt"));
  EXPECT_EQ(identityOf("Docs").DriveFSType, "DIR");
  EXPECT_EQ(rootNotices(), 1u);
  // Done: a second prefetch that finds the root done lists nothing more.
  user->PrefetchSyncRoot("again", user->LogEntry);
  EXPECT_EQ(rootBrowses, 1);
}

TEST_F(FollowTheServer, APrefetchOvertakenByANewerOneLeavesTheRootToTheNewerRun) {
  std::promise<void> firstHeld, releaseFirst, secondHeld, releaseSecond;
  auto firstGo = releaseFirst.get_future().share(), secondGo = releaseSecond.get_future().share();
  rootHolds.push_back([&, firstGo] { firstHeld.set_value(), firstGo.wait(); });
  rootHolds.push_back([&, secondGo] { secondHeld.set_value(), secondGo.wait(); });
  auto first = std::async(std::launch::async, [&] { prefetch(); });
  ASSERT_EQ(firstHeld.get_future().wait_for(30s), std::future_status::ready);
  auto second = std::async(std::launch::async, [&] { prefetch(); });
  ASSERT_EQ(secondHeld.get_future().wait_for(30s), std::future_status::ready);
  releaseFirst.set_value();
  ASSERT_EQ(first.wait_for(30s), std::future_status::ready);
  // The cancelled run ended without taking the root from the newer one: no population can
  // start beside it.
  EXPECT_EQ(rootState(), TransferState::TransferInProgress);
  EXPECT_FALSE(user->TrySetDirStateInProgress(syncRoot()).changed);
  releaseSecond.set_value();
  ASSERT_EQ(second.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(rootState(), TransferState::TransferDone);
  EXPECT_EQ(rootBrowses, 2);
}

TEST_F(FollowTheServer, ListingsRenameMoveUpdateAndRemoveWhatAnotherClientChanged) {
  const auto from = serverFolder("From", userInfo->RootDirUUID);
  const auto to = serverFolder("To", userInfo->RootDirUUID);
  uploadedFile("rename.txt", userInfo->RootDirUUID, "renamed later");
  uploadedFile("From\\move.txt", from.Info.EntryUUID, "moved later");
  uploadedFile("version.txt", userInfo->RootDirUUID, "first");
  uploadedFile("delete.txt", userInfo->RootDirUUID, "deleted later");
  uploadedFile("clash.txt", userInfo->RootDirUUID, "renamed onto a local file");
  ASSERT_TRUE(platform::fs::RemoveTree(path("From")));
  prefetch();
  ASSERT_EQ(rootState(), TransferState::TransferDone);
  ASSERT_TRUE(listFolder("From"));
  ASSERT_TRUE(listFolder("To"));
  ASSERT_TRUE(exists("From\\move.txt"));
  const auto renamedBefore = identityOf("rename.txt"), movedBefore = identityOf("From\\move.txt");
  const auto versionBefore = identityOf("version.txt");

  // The user's other client changes the server.
  cldapi::NotifyRenameOrMoveRequest rename;
  rename.UserID = kDemoUser;
  rename.Trace = "callback-0a1b2c";
  rename.FullPath = path("rename.txt");
  rename.FullTargetPath = path("renamed.txt");
  rename.EntryInfo = renamedBefore;
  auto renamed = drivehttp::Rename(Context(), rename, daemonAddr(), drivehttp::CallHTTPNoRetBody);
  ASSERT_TRUE(renamed) << renamed.error().message();
  rename.FullPath = path("clash.txt");
  rename.FullTargetPath = path("local.txt");
  rename.EntryInfo = identityOf("clash.txt");
  renamed = drivehttp::Rename(Context(), rename, daemonAddr(), drivehttp::CallHTTPNoRetBody);
  ASSERT_TRUE(renamed) << renamed.error().message();
  auto moved = drivehttp::Move(Context(), to.Info.EntryUUID, "move.txt", movedBefore, kDemoUser, daemonAddr(),
                               drivehttp::CallHTTPNoRetBody);
  ASSERT_TRUE(moved) << moved.error().message();
  const std::string second = "the second version";
  const auto sent = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  // The other client's copy of the file, gone once the daemon has sent it.
  ASSERT_TRUE(platform::fs::WriteFile(path("other-copy.bin"), second));
  drivehttp::LocalWriteRequest write{.CollUUID = userInfo->DefaultCollUUID, .DirUUID = userInfo->RootDirUUID,
                                     .EntryUUID = versionBefore.Info.EntryUUID, .NewModTime = sent,
                                     .Path = path("other-copy.bin"), .UserID = kDemoUser};
  const auto newVersion = drivetype::NewVersion();
  write.NewVersion = *newVersion;
  auto wrote = drivehttp::SendUpdateRequest(write, daemonAddr(), drivehttp::NewLocalChangesFuncs());
  ASSERT_TRUE(wrote) << wrote.error().message();
  waitForJobs();
  ASSERT_TRUE(platform::fs::Remove(path("other-copy.bin")));
  cldapi::RequestContext del;
  del.UserID = kDemoUser;
  del.Trace = "callback-0a1b2d";
  del.EntryInfo = identityOf("delete.txt");
  auto deleted = drivehttp::Delete(Context(), del, daemonAddr(), drivehttp::CallHTTPNoRetBody);
  ASSERT_TRUE(deleted) << deleted.error().message();
  // A file made here and not uploaded yet holds the name the server gave the other one.
  ASSERT_TRUE(platform::fs::WriteFile(path("local.txt"), "mine"));

  prefetch();
  ASSERT_TRUE(listFolder("From"));
  ASSERT_TRUE(listFolder("To"));
  EXPECT_EQ(rootState(), TransferState::TransferDone);

  // Renamed in place, matched by its key, and in sync.
  EXPECT_FALSE(exists("rename.txt"));
  ASSERT_TRUE(exists("renamed.txt"));
  EXPECT_EQ(identityOf("renamed.txt").Info.EntryUUID, renamedBefore.Info.EntryUUID);
  auto renamedState = placeholder::StateAndInfoFromPath(path("renamed.txt"));
  ASSERT_TRUE(renamedState);
  EXPECT_TRUE(renamedState->IsPlaceholderInSync);
  // Out of its old folder and into the new one.
  EXPECT_FALSE(exists("From\\move.txt"));
  ASSERT_TRUE(exists("To\\move.txt"));
  EXPECT_EQ(identityOf("To\\move.txt").Info.EntryUUID, movedBefore.Info.EntryUUID);
  EXPECT_EQ(identityOf("To\\move.txt").Info.ParentUUID, to.Info.EntryUUID);
  // The new version's size, time and version, its content left to the next open.
  auto updated = placeholder::StateAndInfoFromPath(path("version.txt"));
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->EntryInfo.Info.Version, std::vector<std::uint8_t>(newVersion->begin(), newVersion->end()));
  EXPECT_GE(updated->EntryInfo.Info.LastLocalFSUpdate, sent);
  EXPECT_EQ(platform::fs::Stat(path("version.txt"))->size, static_cast<std::int64_t>(second.size()));
  EXPECT_EQ(updated->StandardInfo.OnDiskDataSize, 0);
  // Gone on the server, gone here.
  EXPECT_FALSE(exists("delete.txt"));
  // The rename onto the local file failed: both stay.
  EXPECT_EQ(platform::fs::ReadFile(path("local.txt")).value_or(""), "mine");
  EXPECT_TRUE(exists("clash.txt"));

  // A folder whose version moved on takes it into its identity, with no dehydration to fail.
  const auto serverVersion = identityOf("To").Info.Version;
  auto stale = drivetype::NewVersion();
  ASSERT_TRUE(placeholder::UpdateMetaDataFromPath(path("To"), identityOf("To"), {},
                                                  {placeholder::WithVersion({stale->begin(), stale->end()})}));
  prefetch();
  EXPECT_EQ(identityOf("To").Info.Version, serverVersion);
  EXPECT_TRUE(exists("To\\move.txt"));
}

}  // namespace
}  // namespace zx::skyfold::testing
