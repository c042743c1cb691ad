// Existing placeholders follow the server in the demo user's world: the sync root listed by its
// prefetch, and the placeholders of listed folders renamed, moved, given new versions and
// removed as the server's entries were changed by another client of the user.

#include <algorithm>
#include <future>
#include <map>
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/winpath.hpp"
#include "platform/shell/shell_record.hpp"
#include "platform/shell/shellapi.hpp"
#include "provider/drive_interface/callback/materializer.hpp"
#include "provider/drive_interface/callback/population.hpp"
#include "provider/drive_interface/drivehttp/requests.hpp"
#include "provider/usercontext/trackers.hpp"
#include "tests/provider/shared_world.hpp"

namespace zx::skyfold::testing {
namespace {

using namespace std::chrono_literals;
using usercontext::TransferState;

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

TEST_F(FollowTheServer, APausedConnectionListsNothingAndLeavesTheRootRescanned) {
  serverFolder("Docs", userInfo->RootDirUUID);
  user->SetConnectionPaused(true, "paused-trace");
  prefetch();
  EXPECT_EQ(rootState(), TransferState::Rescanned);
  EXPECT_EQ(rootBrowses, 0);
  EXPECT_FALSE(exists("Docs"));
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
  // The other client's copy of the file, gone once the daemon has sent it.
  ASSERT_TRUE(platform::fs::WriteFile(path("other-copy.bin"), second));
  const auto sent = savedAt(path("other-copy.bin"));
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

namespace zx::skyfold::testing {
namespace {

using namespace std::chrono_literals;

TEST_F(SharedWithTheUser, ListingsMarkSharedLockedReadOnlyAndViewOnlyItemsAndForgetARemovedLink) {
  sharedCollection("Team", "Read Only");
  sharedCollection("Gallery", "View Only");
  ASSERT_TRUE(zx::testing::WaitFor(
      [&] {
        user->DirStateTracker->Store(syncRoot(), TransferState::Rescanned);
        prefetch();
        return exists("Team") && exists("Gallery");
      },
      60s));
  EXPECT_EQ(identityOf("Team").DriveFSType, "LINK");
  EXPECT_EQ(user->CollUUIDToRoot.Load(collections["Team"]), path("Team"));

  ownersFile("Team", "plan.txt");
  const auto locked = ownersFile("Team", "locked.txt");
  auto lock = drivehttp::Lock(Context(), collections["Team"], locked.Info.EntryUUID, kOwner, daemonAddr(),
                              drivehttp::CallHTTPNoRetBody);
  ASSERT_TRUE(lock) << lock.error().message();
  platform::shell::testing::ClearShellRecord();
  ASSERT_TRUE(listFolder("Team"));
  ASSERT_TRUE(exists("Team\\locked.txt"));
  // A second listing finds the same lock and tells the shell nothing more.
  user->DirStateTracker->Store(path("Team"), TransferState::Rescanned);
  ASSERT_TRUE(listFolder("Team"));
  ASSERT_TRUE(listFolder("Gallery"));

  const auto caches = user->Trackers->ListAllIconCaches();
  auto has = [](const std::vector<std::string>& paths, const std::string& p) {
    return std::find(paths.begin(), paths.end(), p) != paths.end();
  };
  for (const auto* rel : {"Team", "Team\\plan.txt", "Team\\locked.txt", "Gallery"})
    EXPECT_TRUE(has(caches.PathsShared, path(rel))) << rel;
  EXPECT_TRUE(has(caches.PathsLocked, path("Team\\locked.txt")));
  EXPECT_FALSE(has(caches.PathsLocked, path("Team\\plan.txt")));
  EXPECT_EQ(shellToldAbout(path("Team\\locked.txt")), 1u);
  EXPECT_TRUE(has(caches.PathsReadOnly, path("Team\\plan.txt")));
  EXPECT_TRUE(has(caches.PathsViewOnly, path("Gallery")));

  // The user leaves the shared collection: its link goes from the server, and from here.
  cldapi::RequestContext del;
  del.UserID = kDemoUser;
  del.Trace = "callback-0a1b2e";
  del.EntryInfo = identityOf("Team");
  auto deleted = drivehttp::Delete(Context(), del, daemonAddr(), drivehttp::CallHTTPNoRetBody);
  ASSERT_TRUE(deleted) << deleted.error().message();
  prefetch();
  EXPECT_FALSE(exists("Team"));
  EXPECT_FALSE(user->CollUUIDToRoot.Load(collections["Team"]).has_value());
}

}  // namespace
}  // namespace zx::skyfold::testing
