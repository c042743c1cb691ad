// The server's global sync switch with local sync on, on two devices of alice's beside bob's
// shared "Team": a lock hides the user root, syncs off the linked roots, stops the watcher and
// tells the provider; its end brings all of it back and sends what was made meanwhile.

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <set>

#include "drive/filesync_daemon/csclient/test_log_capture.hpp"
#include "drive/filesync_daemon/filesync/syncer.hpp"
#include "drive/filesync_daemon/fsutil/fsutil.hpp"
#include "drive/filesync_daemon/osutil/osutil.hpp"
#include "drive/filesync_daemon/syncstatetracker/syncstatetracker.hpp"
#include "standins/collection_server/test_http.hpp"
#include "tests/sync/sync_world.hpp"

namespace zx::synce2e {
namespace {

namespace pb = ::collection;
namespace apb = ::filesync_daemon;
using collection::SyncType;
using collserver::testing::httpSend;

class CloudLock : public TwoDevices {
 protected:
  void SetUp() override {
    TwoDevices::SetUp();
    if (HasFatalFailure()) return;
    logs = csclient::testing::LogCapture::Install();
    def = one->config->defaultCollection;
    team = shareTeam(*one);
    ASSERT_TRUE(team);
    keepSynced(*team, {one, two});
    // Device one keeps its whole root by a rule of its own.
    pb::SyncRule root;
    root.set_node_id(def->RootDirInfo->ID.str());
    root.set_sync(true);
    ASSERT_TRUE(one->ws->UpdateSyncRules(def->ID, {root}, false));
  }
  void TearDown() override {
    TwoDevices::TearDown();
    if (logs) logs->Uninstall();
  }
  void start(Device& d) {
    auto args = managerArgs(d);
    args.updateCloudLockStatus = [this, raw = &d](const std::string& user, bool locked) -> Status {
      std::lock_guard lock(mu);
      lockUpdates.emplace_back(raw->name + " " + user, locked);
      return {};
    };
    auto m = filesync::InitAndRunSyncerManager(args);
    ASSERT_TRUE(m) << m.error().message();
    d.manager = *m;
  }
  // Both devices running with the team loaded and the same files.
  void startSynced() {
    start(*one);
    ASSERT_FALSE(HasFatalFailure());
    start(*two);
    ASSERT_FALSE(HasFatalFailure());
    for (auto* d : {one, two})
      ASSERT_TRUE(WaitFor([&] { return d->manager->RetrieveSyncer(team->ID).has_value(); }, 10s)) << d->name;
    ASSERT_TRUE(pfs::WriteFile(two->local("Team\\plan.txt"), "from the team"));
    ASSERT_TRUE(pfs::WriteFile(one->local("notes.txt"), "mine"));
    ASSERT_TRUE(holds(one->local("Team\\plan.txt"), "from the team"));
    ASSERT_TRUE(holds(two->local("notes.txt"), "mine"));
  }
  void putGlobalSync(bool sync) {
    auto [status, answer] = httpSend(
        "PUT", fmt::format("{}/test/users/{}/global_sync?sync={}", standIn->Backend().URL(), kAlice, sync), "");
    ASSERT_EQ(status, 200) << answer;
  }
  std::vector<apb::CloudLockEvent> lockEvents(Device& d) {
    std::lock_guard lock(d.seenMu);
    std::vector<apb::CloudLockEvent> out;
    for (const auto& item : d.seen)
      if (const auto* e = dynamic_cast<const apb::CloudLockEvent*>(item.get())) out.push_back(*e);
    return out;
  }
  bool hidden(Device& d, bool want) {
    return WaitFor([&] {
      auto h = osutil::IsHidden(d.root());
      return h && *h == want;
    }, 15s);
  }
  static bool watching(Device& d) { return !d.manager->watcher->OutgoingEvents()->closed(); }
  SyncType rootState(Device& d) {
    auto s = d.manager->RetrieveSyncer(def->ID);
    if (!s) return SyncType::UNKNOWN;
    auto sn = (*s)->IsStatusNode(def->RootDirInfo->ID);
    return sn && sn->SyncTreeNode ? sn->SyncTreeNode->SyncType : SyncType::UNKNOWN;
  }
  // The device's folder as relative path to content ("/" for a folder), the system's own files
  // left out.
  static std::map<std::string, std::string> tree(Device& d) {
    namespace fs = std::filesystem;
    std::map<std::string, std::string> out;
    auto native = pfs::Resolve(d.root());
    if (!native) return out;
    const fs::path base(*native);
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(base, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (it->path().filename().string().starts_with(".zembrix-nosync.")) {
        if (it->is_directory()) it.disable_recursion_pending();
        continue;
      }
      const std::string rel = fs::relative(it->path(), base).generic_string();
      if (it->is_directory()) {
        out[rel] = "/";
      } else {
        auto got = pfs::ReadFile(pfs::Join(d.root(), rel));
        out[rel] = got ? *got : "?";
      }
    }
    return out;
  }

  std::shared_ptr<csclient::testing::LogCapture> logs;
  std::shared_ptr<const collection::CollectionV1> def;
  std::shared_ptr<collection::CollectionV1> team;
  std::mutex mu;
  std::vector<std::pair<std::string, bool>> lockUpdates;
};

TEST_F(CloudLock, ALockHidesTheRootAndRemovesTheLinksAndItsEndBringsBackEverythingWithWhatWasMadeMeanwhile) {
  startSynced();
  ASSERT_FALSE(HasFatalFailure());
  auto& m = *one->manager;

  putGlobalSync(false);
  EXPECT_TRUE(hidden(*one, true));
  EXPECT_TRUE(gone(one->local("Team")));
  EXPECT_FALSE(m.RetrieveSyncer(team->ID).has_value());
  EXPECT_FALSE(watching(*one));
  EXPECT_FALSE(m.ShouldSync());
  // The root watch ended on the lock's signal and left the manager running.
  EXPECT_TRUE(WaitFor([&] { return logs->Mentions("drive root is hidden cause of global sync"); }, 10s));
  EXPECT_FALSE(m.IsStopped());
  // The lock's job is named by the notification's id as text, never its raw bytes.
  auto applied = logs->Messages(" start applying updated sync rules ");
  ASSERT_FALSE(applied.empty());
  const auto* jobID = applied.front().TextField("jobID");
  ASSERT_NE(jobID, nullptr);
  EXPECT_TRUE(std::regex_match(*jobID, std::regex("global-sync-change [0-9a-f]{8}(-[0-9a-f]{4}){3}-[0-9a-f]{12} .+")))
      << *jobID;
  ASSERT_TRUE(WaitFor([&] { return !lockEvents(*one).empty(); }, 10s));
  EXPECT_TRUE(lockEvents(*one)[0].iscloudlocked());
  EXPECT_EQ(lockEvents(*one)[0].userid(), kAlice);
  {
    std::lock_guard lock(mu);
    EXPECT_NE(std::find(lockUpdates.begin(), lockUpdates.end(), std::pair<std::string, bool>{"dev1 " + std::string(kAlice), true}),
              lockUpdates.end());
  }
  // The device keeps its own files, and bob's stay on the server.
  EXPECT_TRUE(holds(one->local("notes.txt"), "mine", 1s));
  EXPECT_TRUE(hidden(*two, true));

  // Work done while locked, and a change of another user's lock that must not lift this one.
  ASSERT_TRUE(pfs::WriteFile(one->local("during lock.txt"), "made while locked"));
  pb::FSMessage_Notification other;
  other.set_event(pb::FSMessage_Notification::GLOBAL_SYNC_CHANGE);
  other.mutable_global_sync_change()->set_sync(true);
  other.mutable_global_sync_change()->set_user_id(kBob);
  ASSERT_EQ(standIn->Collections().NotifyAllSubscribers(kAlice, other), 2u);
  EXPECT_TRUE(WaitFor([&] { return logs->Mentions("ignoring a global sync change of another user"); }, 10s));
  EXPECT_FALSE(m.ShouldSync());

  putGlobalSync(true);
  EXPECT_TRUE(hidden(*one, false));
  EXPECT_TRUE(WaitFor([&] { return watching(*one) && rootState(*one) == SyncType::PARTIAL; }, 10s));
  EXPECT_TRUE(m.ShouldSync());
  EXPECT_TRUE(holds(two->local("during lock.txt"), "made while locked", 15s));
  EXPECT_TRUE(WaitFor([&] { return m.RetrieveSyncer(team->ID).has_value(); }, 10s));
  EXPECT_TRUE(holds(one->local("Team\\plan.txt"), "from the team"));
  ASSERT_TRUE(WaitFor([&] { return lockEvents(*one).size() == 2; }, 10s));
  EXPECT_FALSE(lockEvents(*one)[1].iscloudlocked());
  // Changes reach the server again as they are made.
  ASSERT_TRUE(pfs::WriteFile(one->local("after.txt"), "after the lock"));
  EXPECT_TRUE(holds(two->local("after.txt"), "after the lock", 15s));
  EXPECT_TRUE(WaitFor([&] { return tree(*one) == tree(*two); }, 15s));
  EXPECT_EQ(tree(*one).count("Team/plan.txt"), 1u);
}

TEST_F(CloudLock, AManagerStartedWhileLockedHidesTheRootAndRemovesTheLinksWithoutWatching) {
  startSynced();
  ASSERT_FALSE(HasFatalFailure());
  // More in the root than the tag file and the link: the start syncs off.
  ASSERT_TRUE(pfs::WriteFile(one->local("more.txt"), "more"));
  ASSERT_TRUE(holds(two->local("more.txt"), "more"));
  one->manager->Stop();
  one->manager.reset();
  standIn->Backend().SetGlobalSync(kAlice, false);

  start(*one);
  ASSERT_FALSE(HasFatalFailure());
  auto& m = *one->manager;
  EXPECT_TRUE(hidden(*one, true));
  EXPECT_TRUE(gone(one->local("Team")));
  EXPECT_FALSE(m.RetrieveSyncer(team->ID).has_value());
  EXPECT_TRUE(m.RetrieveSyncer(def->ID).has_value());
  EXPECT_TRUE(holds(one->local("notes.txt"), "mine", 1s));
  ASSERT_TRUE(pfs::WriteFile(one->local("during lock.txt"), "made while locked"));

  putGlobalSync(true);
  EXPECT_TRUE(hidden(*one, false));
  EXPECT_TRUE(WaitFor([&] { return watching(*one); }, 10s));
  EXPECT_TRUE(holds(two->local("during lock.txt"), "made while locked", 15s));
  EXPECT_TRUE(holds(one->local("Team\\plan.txt"), "from the team"));
  EXPECT_TRUE(WaitFor([&] { return tree(*one) == tree(*two); }, 15s));
}

// Cloud locked at start, the user root's entries decide: the tag file, a file and the link
// folder only hide the root; one entry more and the start syncs off. The tracker's marker
// file, left there by the first run, is not an entry of the user's.
TEST_F(CloudLock, AManagerStartedWhileLockedSyncsOffFromTheFourthEntryOfTheUserRoot) {
  startSynced();
  ASSERT_FALSE(HasFatalFailure());
  const std::string marker = one->local(std::string(syncstatetracker::kSyncStateFileName));
  ASSERT_TRUE(WaitFor([&] { return pfs::Stat(marker).has_value(); }, 10s));
  auto entries = [&] {
    std::set<std::string> names;
    for (const auto& e : pfs::ReadDir(one->root()).value_or(std::vector<pfs::FileInfo>{})) names.insert(e.name);
    return names;
  };
  auto restartLocked = [&] {
    one->manager->Stop();
    one->manager.reset();
    standIn->Backend().SetGlobalSync(kAlice, false);
    start(*one);
  };
  auto syncOffJobs = [&] {
    std::vector<std::string> ids;
    for (const auto& r : logs->Messages(" start applying updated sync rules "))
      if (const auto* id = r.TextField("jobID"); id && id->starts_with("global-sync-update-on-load ")) ids.push_back(*id);
    return ids;
  };
  const std::set<std::string> three{std::string(fsutil::kTagFileName), "notes.txt", "Team"};
  std::set<std::string> withMarker = three;
  withMarker.insert(std::string(syncstatetracker::kSyncStateFileName));
  ASSERT_EQ(entries(), withMarker);

  restartLocked();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_TRUE(hidden(*one, true));
  EXPECT_TRUE(syncOffJobs().empty());
  EXPECT_TRUE(pfs::Stat(one->local("Team")));
  EXPECT_FALSE(one->manager->RetrieveSyncer(team->ID).has_value());

  ASSERT_TRUE(pfs::WriteFile(one->local("fourth.txt"), "4"));
  restartLocked();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(syncOffJobs(),
            std::vector<std::string>{fmt::format("global-sync-update-on-load {} trace-default", def->ID.String())});
  EXPECT_TRUE(gone(one->local("Team")));
  EXPECT_TRUE(hidden(*one, true));
}

TEST_F(CloudLock, AShareAcceptedWithSyncOffStoresItsRuleOnlyWhileSyncIsAllowed) {
  start(*one);
  ASSERT_FALSE(HasFatalFailure());
  auto& m = *one->manager;
  auto rules = [&] { return standIn->Collections().NewestSyncRules(team->ID.str(), one->deviceID); };
  // The collection itself stands for its root.
  ASSERT_TRUE(m.SetSyncStateForAcceptedSharedCollection(team->ID, team->ID, false, false, "accept"));
  EXPECT_EQ(rules().rules, (std::map<std::string, std::optional<bool>>{{team->RootDirInfo->ID.str(), false}}));

  putGlobalSync(false);
  ASSERT_TRUE(hidden(*one, true));
  const auto locked = rules();
  ASSERT_TRUE(m.SetSyncStateForAcceptedSharedCollection(team->ID, team->ID, true, false, "accept-locked"));
  EXPECT_EQ(rules().revision, locked.revision);
  EXPECT_EQ(rules().rules, locked.rules);
}

}  // namespace
}  // namespace zx::synce2e
