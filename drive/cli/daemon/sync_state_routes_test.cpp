// The local sync state over HTTP: the selective-sync tree of the default collection, its reset,
// the diagnostic records of a folder's entries, and the sync status of a folder from a tracker
// that the test fills.

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "drive/cli/daemon/user_daemon_fixture.hpp"
#include "drive/filesync_daemon/appdata/sync_tree_store.hpp"
#include "drive/filesync_daemon/cached/filesync_user.hpp"
#include "drive/filesync_daemon/syncstatetracker/syncstatetracker.hpp"
#include "platform/fs/fs.hpp"

namespace zx::daemon {
namespace {

using collection::ID;

// The fixture runs two daemons over the same users: requests through put reach one that answers
// with local sync disabled, while status asks the second, where local sync is on. The tracker is
// owned here and lent to the syncer manager, so a test can fill it directly and then see over HTTP
// what the routes make of it.
class SyncStateRoutes : public testing::UserDaemon {
 protected:
  // The tracker's view of the user, as the local syncer manager gives it.
  class trackedUser final : public syncstatetracker::StateTrackingConfig {
   public:
    // Only a reference is kept, so the user has to outlive every call that the tracker makes
    // through this object. TearDown stops the tracker before it runs the base TearDown.
    explicit trackedUser(const cached::FilesyncUser& u) : user_(u) {}
    std::string GetUserID() const override { return user_.UID(); }
    std::string GetUserRoot() const override { return user_.RootDirPath(); }
    std::shared_ptr<const collection::CollectionV1> GetDefaultCollection() const override {
      return user_.DefaultCollection();
    }

   private:
    const cached::FilesyncUser& user_;
  };

  void SetUp() override {
    UserDaemon::SetUp();
    // A failed ASSERT returns only from the function it stands in, so without this check the
    // set-up would carry on with a daemon that never started.
    if (HasFatalFailure()) return;
    serveLocalSync();
    if (HasFatalFailure()) return;
    tracker = syncstatetracker::NewEntryStateTracker(std::make_shared<trackedUser>(*user));
    std::lock_guard lock(manager->mu);
    // The manager gets a bare pointer and no ownership. It is set under the manager's mutex
    // because the daemon is already serving by now.
    manager->tracker = tracker.get();
  }
  void TearDown() override {
    {
      // The order matters: the manager loses its pointer first, under the lock, then the tracker
      // stops, and the daemons go down last in the base TearDown.
      std::lock_guard lock(manager->mu);
      manager->tracker = nullptr;
    }
    if (tracker) tracker->Stop();
    UserDaemon::TearDown();
  }
  // Asks the daemon with local sync on for the user's root folder. The extra fields are appended
  // to uid and dir_path and do not replace them.
  Response status(Fields extra) {
    Fields f = {{"uid", kUserID}, {"dir_path", user->RootDirPath()}};
    f.insert(f.end(), extra.begin(), extra.end());
    return putTo(*localSync, "/get/sync_status/dir", f);
  }

  std::unique_ptr<syncstatetracker::EntryStateTracker> tracker;
};

TEST_F(SyncStateRoutes, SyncStatusOfAFolderWithAndWithoutHTMLEscaping) {
  auto off = put("/get/sync_status/dir", {{"dir_path", "x"}});
  EXPECT_EQ(off.result_int(), 400);
  EXPECT_EQ(off.body(), "local sync is disabled\n");

  // The name carries the characters that HTML escaping changes in JSON text, so the two forms of
  // the answer can be told apart.
  const std::string odd = user->RootDirPath() + "\\Tom & <Jerry>";
  tracker->AddSynced(odd, dc(), *collection::NewID(), false, "t");
  auto plain = status({});
  ASSERT_EQ(plain.result_int(), 200) << plain.body();
  EXPECT_NE(plain.body().find("Tom & <Jerry>"), std::string::npos) << plain.body();
  EXPECT_EQ(nlohmann::json::parse(plain.body()).size(), 2u);  // the folder and its one child

  // A command-line request gets another shape: a summary with NumSynced and StatusMap instead of
  // one member for each path.
  auto cli = status({{"is_cli_request", "true"}});
  ASSERT_EQ(cli.result_int(), 200) << cli.body();
  // The doubled backslash stands for a single one in the body. The raw text has to be searched,
  // since parsing would turn the escapes back into the plain characters and hide the difference.
  EXPECT_NE(cli.body().find("Tom \\u0026 \\u003cJerry\\u003e"), std::string::npos) << cli.body();
  EXPECT_TRUE(nlohmann::json::parse(cli.body()).contains("NumSynced"));
  // Excluding synced entries removes the path from StatusMap but still counts it, so NumSynced
  // stays 1. The flag is given as "1" here, which works as "true" does.
  auto excluded = nlohmann::json::parse(status({{"exclude_synced", "true"}, {"is_cli_request", "1"}}).body());
  EXPECT_EQ(excluded["NumSynced"], 1);
  EXPECT_FALSE(excluded["StatusMap"].contains(odd)) << excluded.dump();

  // The two flags differ in how an unreadable value is answered, 500 for exclude_synced and 400
  // for is_cli_request, and both statuses are pinned here.
  EXPECT_EQ(status({{"exclude_synced", "maybe"}}).result_int(), 500);
  EXPECT_EQ(status({{"is_cli_request", "maybe"}}).result_int(), 400);
  auto untracked = putTo(*localSync, "/get/sync_status/dir", {{"uid", kUserID}, {"dir_path", "Z:\\elsewhere"}});
  EXPECT_EQ(untracked.result_int(), 500);
  EXPECT_EQ(untracked.body(), "path not found: Z:\\elsewhere\n");
}

TEST_F(SyncStateRoutes, TheSyncTreeIsListedAndClearedWithItsOwnFailureClasses) {
  // No syncer of the default collection runs yet, and the list fails instead of coming back empty.
  EXPECT_EQ(put("/syncTree/list", {{"uid", kUserID}, {"collUUID", dc().UUID()}}).result_int(), 500);
  const ID top = runDefaultSyncer("Z:\\sync\\Zembrix");
  auto empty = put("/syncTree/list", {{"uid", kUserID}, {"collUUID", dc().UUID()}});
  ASSERT_EQ(empty.result_int(), 200) << empty.body();
  // An empty tree is written as null, not as an empty array, so a client has to accept both forms.
  EXPECT_EQ(empty.body(), "null\n");
  auto rule = std::make_shared<collection::SyncTreeNode>();
  rule->ID = top;
  rule->FStype = ::collection::DIR;
  ASSERT_TRUE(syncTree->AddStatusNode(rule, false));
  auto listed = put("/syncTree/list", {{"uid", kUserID}, {"collUUID", dc().UUID()}});
  ASSERT_EQ(listed.result_int(), 200) << listed.body();
  EXPECT_EQ(nlohmann::json::parse(listed.body()).size(), 1u) << listed.body();
  EXPECT_EQ(put("/syncTree/list", {{"uid", kUserID}, {"collUUID", "x"}}).result_int(), 400);

  auto cleared = put("/syncTree/clear", {{"uid", kUserID}});
  EXPECT_EQ(cleared.body(), "OK");
  // From here on the manager answers a clear with this error, which the route passes on as a 400
  // with the error's text as the body.
  manager->clearResult = fail("the store is closed");
  auto failed = put("/syncTree/clear", {{"uid", kUserID}});
  EXPECT_EQ(failed.result_int(), 400);
  EXPECT_EQ(failed.body(), "the store is closed\n");
  // The failed clear counts too: one that succeeded and one that was refused make 2.
  EXPECT_EQ(manager->clears, 2);
  EXPECT_EQ(put("/syncTree/clear", {{"uid", "nobody@zembrix.test"}}).result_int(), 400);
}

TEST_F(SyncStateRoutes, AFoldersDiagnosticRecordsDefaultToTheUserRootAndKeepToTheHomeFolder) {
  ::setenv("ZEMBRIX_DRIVE_ROOT_DIR", (dir / "root").c_str(), 1);
  const std::string userRoot = user->RootDirPath();
  const ID top = runDefaultSyncer(userRoot);
  const ID docs = *collection::NewID();
  // Docs is made known in three places: the node store, the disk and the tracker. The text file
  // exists on disk alone, so the listing has to cope with an entry that has no node.
  ASSERT_TRUE(nodeStore->UpsertDir(docs, top, "Docs", *collection::NewVer(), "dir-key", root(), ""));
  ASSERT_TRUE(platform::fs::MkdirAll(userRoot + "\\Docs"));
  ASSERT_TRUE(platform::fs::WriteFile(userRoot + "\\Tom & Jerry.txt", "t"));
  tracker->AddSynced(userRoot + "\\Docs", dc(), docs, false, "t");

  auto listed = put("/diagnostics/files", {{"uid", kUserID}});
  ASSERT_EQ(listed.result_int(), 200) << listed.body();
  EXPECT_NE(listed.body().find("Tom \\u0026 Jerry.txt"), std::string::npos) << listed.body();
  std::map<std::string, nlohmann::ordered_json> byName;
  // The ordered JSON type keeps the members as they were sent, which lets the key list below check
  // their order as well as their names.
  for (const auto& r : nlohmann::ordered_json::parse(listed.body())) byName[r["name"]] = r;
  ASSERT_TRUE(byName.contains("Docs") && byName.contains("Tom & Jerry.txt")) << listed.body();
  const auto& folder = byName["Docs"];
  std::vector<std::string> keys;
  for (auto it = folder.begin(); it != folder.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"user_root", "name", "type", "coll_id", "node_id", "entry_state_tracker",
                                            "local_node_info"}));
  EXPECT_EQ(folder["user_root"], userRoot);
  EXPECT_EQ(folder["type"], "Directory");
  EXPECT_EQ(folder["coll_id"], dc().UUID());
  EXPECT_EQ(folder["node_id"], docs.UUID());
  EXPECT_TRUE(folder["entry_state_tracker"].contains(userRoot + "\\Docs")) << folder.dump();
  EXPECT_TRUE(folder["local_node_info"].contains("store_dir"));
  // The node store holds no node for this file, so the record carries the all-zero id instead of
  // leaving the field out.
  EXPECT_EQ(byName["Tom & Jerry.txt"]["node_id"], "00000000-0000-0000-0000-000000000000");

  // A named folder is listed instead; an empty one gives an empty list.
  auto empty = put("/diagnostics/files", {{"uid", kUserID}, {"path", userRoot + "\\Docs"}});
  ASSERT_EQ(empty.result_int(), 200) << empty.body();
  EXPECT_EQ(empty.body(), "[]\n");
  auto outside = put("/diagnostics/files", {{"uid", kUserID}, {"path", "Z:\\sync"}});
  EXPECT_EQ(outside.result_int(), 500);
  EXPECT_EQ(outside.body(), "directory path is not in the home directory\n");
  EXPECT_EQ(put("/diagnostics/files", {{"path", userRoot}}).result_int(), 400);
  // An unknown user gives 503 here, whereas clearing the sync tree answers 400 for the same user.
  EXPECT_EQ(put("/diagnostics/files", {{"uid", "nobody@zembrix.test"}}).result_int(), 503);
  ::unsetenv("ZEMBRIX_DRIVE_ROOT_DIR");
}

TEST_F(SyncStateRoutes, APromotionCheckFollowsTheLocalSyncState) {
  // Folds an answer into one string so that each state takes one comparison: "yes: " or "no: "
  // with the reason for a 200, otherwise the status and the body, such as "500 Syncer is not
  // ready" and a line break.
  const auto precheck = [&](const ID& dir) {
    auto res = put("/promote/dir/precheck", {{"uid", kUserID}, {"dirid", dir.URLEncode()}});
    if (res.result_int() != 200) return std::to_string(res.result_int()) + " " + res.body();
    const auto j = nlohmann::json::parse(res.body());
    return std::string(j["can_be_promoted"] ? "yes: " : "no: ") + j["reason"].get<std::string>();
  };
  // Without local sync any directory id will do, even one that does not exist.
  EXPECT_EQ(precheck(*collection::NewID()), "yes: Skyfold context, can always be promoted");

  // With this version set, the check no longer gives the Skyfold answer. It looks for a syncer,
  // and there is none until runDefaultSyncer is called.
  manager->version = 1;
  const ID docs = *collection::NewID();
  EXPECT_EQ(precheck(docs), "500 Failed to retrieve syncer\n");
  const ID top = runDefaultSyncer(user->RootDirPath());
  ASSERT_TRUE(nodeStore->UpsertDir(docs, top, "Docs", *collection::NewVer(), "dir-key", root(), ""));
  EXPECT_EQ(precheck(docs), "yes: Dir is synced OFF");
  {
    // The sync type is changed under the manager's mutex, as the daemon's threads may be using the
    // manager. With it ON, the tracker's state of the path decides.
    std::lock_guard lock(manager->mu);
    manager->syncType = collection::SyncType::ON;
  }
  // The tracker refuses a path it does not hold, and that refusal is the answer.
  EXPECT_EQ(precheck(docs), "500 path not found: " + user->RootDirPath() + "\\Docs\n");
  tracker->AddSynced(user->RootDirPath() + "\\Docs", dc(), docs, false, "t");
  EXPECT_EQ(precheck(docs), "yes: Path is fully synced and there is no active edit session");
  {
    std::lock_guard lock(manager->mu);
    // Docs is still tracked as synced, so this shows that readiness takes precedence over the
    // tracker's state.
    manager->syncersReady = false;
  }
  EXPECT_EQ(precheck(docs), "500 Syncer is not ready\n");
  EXPECT_EQ(put("/promote/dir/precheck", {{"uid", kUserID}}).body(), "missing dirid argument\n");
}

}  // namespace
}  // namespace zx::daemon
