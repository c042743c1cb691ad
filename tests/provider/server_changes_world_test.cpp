// Deletes, locks, renames and moves that the server reports through the daemon's push
// notifications, applied to the demo user's sync root and seen in the provider's listings.

#include <thread>

#include <gtest/gtest.h>

#include "common/winpath.hpp"
#include "platform/cfapi/driver.hpp"
#include "platform/win32/error.hpp"
#include "provider/cldapi/test_support.hpp"
#include "provider/drive_interface/drivehttp/form.hpp"
#include "provider/usercontext/trackers.hpp"
#include "tests/provider/http_server_world.hpp"
#include "tests/provider/notification_listener.hpp"
#include "tests/provider/shared_world.hpp"

namespace zx::skyfold::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

class ServerChanges : public HttpServerInTheWorld {
 protected:
  void TearDown() override {
    handler.cancel();
    if (listener.joinable()) listener.join();
    if (HasFailure()) {
      for (const auto& r : log.hook->Records("[CLOUD EVENT]")) {
        ADD_FAILURE() << "event failed: " << cldapi::testing::LoggedError(r);
      }
    }
    for (const auto& backup : backups()) (void)platform::fs::RemoveTree(backup);
    HttpServerInTheWorld::TearDown();
  }

  void listen() { listener = listenForNotifications(user, log, kDemoUser); }
  bool logged(std::string_view prefix) const { return log.hook->Logged(prefix); }
  bool exists(const std::string& rel) const { return platform::fs::Lstat(path(rel)).has_value(); }

  // A route of the daemon called as the user's other client would call it.
  void daemon(const std::string& route, drivehttp::Form form) const {
    form["uid"] = kDemoUser;
    auto done = drivehttp::CallHTTPEndByte(Context(), form, daemonAddr(), route);
    ASSERT_TRUE(done) << route << ": " << done.error().message();
  }
  static drivehttp::Form entryForm(const cldapi::EntryInfoRequest& e) {
    return {{"collid", drivehttp::Base64URL(e.Info.CollUUID)},
            {"dirid", drivehttp::Base64URL(e.Info.ParentUUID)},
            {"eid", drivehttp::Base64URL(e.Info.EntryUUID)},
            {"type", e.DriveFSType}};
  }

  ServerReply list(const std::string& route) const { return put(route, {{"user_id", kDemoUser}}); }
  Json iconCaches() const {
    auto reply = list("/list/cache_for_icons");
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply.status == 200 ? reply.json() : Json();
  }

  // The entries a move-out left beside the sync root.
  std::vector<std::string> backups() const {
    std::vector<std::string> found;
    const std::string beside = winpath::dir(syncRoot());
    auto entries = platform::fs::ReadDir(beside);
    if (!entries) return found;
    for (const auto& e : *entries) {
      if (e.name.find("_backup_" + kDemoUser + "_") != std::string::npos) found.push_back(winpath::join({beside, e.name}));
    }
    return found;
  }

  cldapi::testing::RecordedLog log;
  std::jthread listener;
};

TEST_F(ServerChanges, AFileDeletedThroughTheDaemonLeavesTheSyncRootAndTheIconStates) {
  const auto e = serverFile("gone.txt", "short lived");
  user->Trackers->PathToIsShared->Store(path("gone.txt"));
  listen();
  daemon("/delete", entryForm(e));
  ASSERT_TRUE(zx::testing::WaitFor([&] { return !exists("gone.txt"); }, 60s));
  EXPECT_FALSE(iconCaches().contains("paths_shared"));
  EXPECT_TRUE(backups().empty());
}

TEST_F(ServerChanges, TheEchoOfADeleteTheProviderSentLeavesTheDiskAlone) {
  const auto e = serverFile("mine.txt", "deleted here");
  user->DeleteRequestOurOwn.Store(e.Info.EntryUUID, {});
  listen();
  daemon("/delete", entryForm(e));
  ASSERT_TRUE(zx::testing::WaitFor([&] { return logged("[NOTIFICATION_DELETE]Delete request is our request"); }, 60s));
  EXPECT_TRUE(exists("mine.txt"));
  EXPECT_FALSE(user->DeleteRequestOurOwn.Load(e.Info.EntryUUID).has_value());
}

TEST_F(ServerChanges, AFileWithLocalChangesDeletedOnTheServerIsMovedBesideTheSyncRoot) {
  const auto e = uploadedFile("draft.txt", userInfo->RootDirUUID, "the server's");
  const std::string local = hydrated("draft.txt", "the server's", e);
  ASSERT_EQ(platform::cfapi::driver::Write(local, "mine, not sent yet"), platform::win32::S_OK);
  listen();
  daemon("/delete", entryForm(e));
  ASSERT_TRUE(zx::testing::WaitFor([&] { return !backups().empty(); }, 60s));
  EXPECT_FALSE(exists("draft.txt"));
  const auto moved = backups();
  ASSERT_EQ(moved.size(), 1u);
  const std::string name = winpath::base(moved[0]);
  EXPECT_TRUE(name.starts_with("draft_backup_" + kDemoUser + "_") && name.ends_with(".txt")) << name;
  EXPECT_EQ(platform::fs::ReadFile(moved[0]).value_or(""), "mine, not sent yet");
}

TEST_F(ServerChanges, AnotherUsersLockWriteBlocksTheFileWithItsHolder) {
  const auto e = serverFile("plan.txt", "the plan");
  listen();
  ASSERT_TRUE(lockAs(e, "owner@zembrix.test"));
  ASSERT_TRUE(zx::testing::WaitFor([&] { return user->Trackers->IsWriteBlocked(path("plan.txt")); }, 60s));
  auto blocked = list("/list/write_blocked");
  ASSERT_EQ(blocked.status, 200) << blocked.body;
  const auto item = blocked.json().at(0);
  EXPECT_EQ(item["full_path"], path("plan.txt"));
  EXPECT_EQ(item["locked_by_user_id"], "owner@zembrix.test");
  EXPECT_EQ(item["write_block_causes"], Json::array({"ZembrixLock"}));
  EXPECT_EQ(iconCaches()["paths_locked"], Json::array({path("plan.txt")}));
}

TEST_F(ServerChanges, TheUsersOwnLockOnlySetsTheLockIconAndTheUnlockRemovesIt) {
  const auto e = serverFile("own.txt", "my plan");
  listen();
  daemon("/lock", entryForm(e));
  ASSERT_TRUE(zx::testing::WaitFor([&] { return iconCaches().contains("paths_locked"); }, 60s));
  EXPECT_EQ(iconCaches()["paths_locked"], Json::array({path("own.txt")}));
  EXPECT_FALSE(user->Trackers->IsWriteBlocked(path("own.txt")));
  daemon("/unlock", entryForm(e));
  ASSERT_TRUE(zx::testing::WaitFor([&] { return !iconCaches().contains("paths_locked"); }, 60s));
  EXPECT_FALSE(user->Trackers->IsWriteBlocked(path("own.txt")));
}

TEST_F(ServerChanges, ARenameAndAMoveByAnotherClientRenameAndMoveThePlaceholder) {
  const auto target = serverFolder("Archive", userInfo->RootDirUUID);
  const auto e = serverFile("old name.txt", "content");
  listen();
  auto rename = entryForm(e);
  rename["name"] = std::string("old name.txt");
  rename["new_name"] = std::string("new name.txt");
  rename["request_id"] = std::string("r-1");
  daemon("/rename", rename);
  ASSERT_TRUE(zx::testing::WaitFor([&] { return exists("new name.txt") && !exists("old name.txt"); }, 60s));
  EXPECT_EQ(identityOf(path("new name.txt")).Info.EntryUUID, e.Info.EntryUUID);

  auto move = entryForm(e);
  move["name"] = std::string("new name.txt");
  move["new_parent_id"] = std::string(drivehttp::Base64URL(target.Info.EntryUUID));
  daemon("/move", move);
  const std::string moved = "Archive\\new name.txt";
  // The identity is written after the move on disk: the last step is the in-sync mark.
  auto movedInSync = [&] {
    auto info = placeholder::StateAndInfoFromPath(path(moved));
    return info && info->IsPlaceholderInSync && info->EntryInfo.Info.ParentUUID == target.Info.EntryUUID;
  };
  ASSERT_TRUE(zx::testing::WaitFor(movedInSync, 60s));
  EXPECT_FALSE(exists("new name.txt"));
  EXPECT_EQ(identityOf(path(moved)).Info.EntryUUID, e.Info.EntryUUID);
}

TEST_F(ServerChanges, AMoveIntoAFolderThatIsNotLocalBuildsItsFoldersFromTheDaemon) {
  const auto far = serverFolder("Far", userInfo->RootDirUUID);
  const auto e = serverFile("travel.txt", "content");
  // The daemon holds the folder's own CREATE for the subscriber; the local folder goes after it.
  listen();
  ASSERT_TRUE(zx::testing::WaitFor([&] { return exists("Far"); }, 60s));
  ASSERT_TRUE(platform::fs::RemoveTree(path("Far")));
  auto move = entryForm(e);
  move["name"] = std::string("travel.txt");
  move["new_parent_id"] = std::string(drivehttp::Base64URL(far.Info.EntryUUID));
  daemon("/move", move);
  ASSERT_TRUE(zx::testing::WaitFor([&] { return exists("Far\\travel.txt"); }, 60s));
  EXPECT_TRUE(logged("[Notification Move] Intermediate placeholders created, performing rename"));
  EXPECT_EQ(identityOf(path("Far")).Info.EntryUUID, far.Info.EntryUUID);
  EXPECT_FALSE(exists("travel.txt"));
}

TEST_F(ServerChanges, AMoveOntoAnExistingPathFailsAndMovesNothing) {
  const auto target = serverFolder("Box", userInfo->RootDirUUID);
  const auto e = serverFile("item.txt", "content");
  placeholderOf("Box", target, 0);
  ASSERT_TRUE(platform::fs::WriteFile(path("Box\\item.txt"), "already here"));
  listen();
  auto move = entryForm(e);
  move["name"] = std::string("item.txt");
  move["new_parent_id"] = std::string(drivehttp::Base64URL(target.Info.EntryUUID));
  daemon("/move", move);
  auto moveRefused = [&] {
    for (const auto& r : log.hook->Records("[CLOUD EVENT]")) {
      if (cldapi::testing::LoggedError(r).find("newPath already exists, cannot handle move event") != std::string::npos) {
        return true;
      }
    }
    return false;
  };
  ASSERT_TRUE(zx::testing::WaitFor(moveRefused, 60s));
  EXPECT_TRUE(exists("item.txt"));
  EXPECT_EQ(platform::fs::ReadFile(path("Box\\item.txt")).value_or(""), "already here");
}

class LinksOfTheUser : public SharedWithTheUser {
 protected:
  void TearDown() override {
    handler.cancel();
    if (listener.joinable()) listener.join();
    SharedWithTheUser::TearDown();
  }
  cldapi::testing::RecordedLog log;
  std::jthread listener;
};

TEST_F(LinksOfTheUser, ALinkRemovedFromTheDefaultCollectionTakesItsFolderAndItsRootEntry) {
  sharedCollection("Team", "Read Only");
  ASSERT_TRUE(linkShown("Team"));
  ASSERT_EQ(user->CollUUIDToRoot.Load(collections["Team"]), path("Team"));
  listener = listenForNotifications(user, log, kDemoUser);
  if (HasFailure()) return;
  // The user leaves the collection from another client: its link goes from the server.
  cldapi::RequestContext del;
  del.UserID = kDemoUser;
  del.Trace = "other-client";
  del.EntryInfo = identityOf("Team");
  auto deleted = drivehttp::Delete(Context(), del, daemonAddr(), drivehttp::CallHTTPNoRetBody);
  ASSERT_TRUE(deleted) << deleted.error().message();
  ASSERT_TRUE(zx::testing::WaitFor(
      [&] { return log.hook->Logged("[NOTIFICATION_DELETE_LINK] Successfully removed linked collection"); }, 60s));
  EXPECT_FALSE(exists("Team"));
  EXPECT_FALSE(user->CollUUIDToRoot.Load(collections["Team"]).has_value());
}

}  // namespace
}  // namespace zx::skyfold::testing
