// Selective sync with local sync on, on two devices: a folder turned off leaves one device's
// root only, local work in it rescued to the recycle bin; turned on again it comes back through
// a sync-on job; the listings show each entry's state.

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "drive/filesync_daemon/collection/key_dispatch.hpp"
#include "drive/filesync_daemon/collection/sync_tree.hpp"
#include "drive/filesync_daemon/download/sync_tree.hpp"
#include "drive/filesync_daemon/filesync/syncer.hpp"
#include "drive/filesync_daemon/util/backoff.hpp"
#include "tests/sync/sync_world.hpp"

namespace zx::synce2e {
namespace {

namespace pb = ::collection;
namespace apb = ::filesync_daemon;
using collection::LocalSyncStatus;
using collection::SyncType;

class Selective : public TwoDevices {
 protected:
  void SetUp() override {
    TwoDevices::SetUp();
    if (HasFatalFailure()) return;
    startBoth();
    ASSERT_FALSE(HasFatalFailure());
    def = one->config->defaultCollection;
    ASSERT_TRUE(pfs::MkdirAll(one->local("Docs")));
    ASSERT_TRUE(pfs::WriteFile(one->local("Docs\\kept.txt"), "on the server"));
    ASSERT_TRUE(pfs::WriteFile(one->local("Docs\\edited.txt"), "first"));
    ASSERT_TRUE(holds(two->local("Docs\\kept.txt"), "on the server"));
    ASSERT_TRUE(holds(two->local("Docs\\edited.txt"), "first"));
    docs = nodeOf(*one, "Docs");
    ASSERT_NE(docs, ID{});
  }
  void TearDown() override {
    standIn->Server().ForceStatus(pb::CREATE, pb::OK, 0);
    standIn->Server().ForceStatus(pb::UPDATE, pb::OK, 0);
    standIn->Server().ForceStatus(pb::SNAPSHOT, pb::OK, 0);
    TwoDevices::TearDown();
  }
  ID nodeOf(Device& d, const std::string& rel) { return storedNodeID(d, d.config->defaultCollection->ID, rel); }
  // Device one's rule for the folder, stored on the server and applied here.
  void ruleOnOne(const ID& node, bool sync) {
    pb::SyncRule rule;
    rule.set_node_id(node.str());
    rule.set_sync(sync);
    ASSERT_TRUE(one->ws->UpdateSyncRules(def->ID, {rule}, false));
    ASSERT_TRUE(one->manager->RunSyncUpdateForCollection(def->ID, false, "test-rules"));
  }
  // Device one's rule for the folder, stored on the server and recorded here as pending, as a
  // sync-rule update does before its sync-ons run.
  void pendingRuleOnOne(const ID& node, bool sync) {
    pb::SyncRule rule;
    rule.set_node_id(node.str());
    rule.set_sync(sync);
    ASSERT_TRUE(one->ws->UpdateSyncRules(def->ID, {rule}, false));
    auto s = *one->manager->RetrieveSyncer(def->ID);
    auto diff = download::RunDiffTree(
        s->wsclient(), *s->Coll(), s->SyncTreeStore(),
        [s](const ID& id, std::optional<collection::StatusNode> sn, bool next) { s->UpdateSyncMap(id, std::move(sn), next); },
        "test-pending");
    ASSERT_TRUE(diff) << diff.error().message();
  }
  std::vector<apb::AsyncJob> syncJobs(Device& d) {
    std::lock_guard lock(d.seenMu);
    std::vector<apb::AsyncJob> out;
    for (const auto& item : d.seen)
      if (const auto* job = dynamic_cast<const apb::AsyncJob*>(item.get()); job && job->job_type() == apb::AsyncJob::SYNC)
        out.push_back(*job);
    return out;
  }
  static util::Backoff retry() { return util::NewBackoff(std::chrono::milliseconds(50), std::chrono::seconds(1)); }

  std::shared_ptr<const collection::CollectionV1> def;
  ID docs;
};

TEST_F(Selective, AFolderTurnedOffLeavesThisRootOnlyAndItsLocalWorkGoesToTheRecycleBin) {
  // Local work that never reaches the server.
  standIn->Server().ForceStatus(pb::CREATE, pb::SERVER_ERROR);
  standIn->Server().ForceStatus(pb::UPDATE, pb::SERVER_ERROR);
  const auto refused = standIn->Server().Received(pb::CREATE) + standIn->Server().Received(pb::UPDATE);
  ASSERT_TRUE(pfs::WriteFile(one->local("Docs\\local only.txt"), "never sent"));
  ASSERT_TRUE(pfs::WriteFile(one->local("Docs\\edited.txt"), "second, never sent"));
  ASSERT_TRUE(WaitFor([&] {
    return standIn->Server().Received(pb::CREATE) + standIn->Server().Received(pb::UPDATE) >= refused + 2;
  }, 10s));

  ruleOnOne(docs, false);
  EXPECT_TRUE(gone(one->local("Docs")));
  EXPECT_TRUE(std::filesystem::exists(trashed("local only.txt")));
  EXPECT_TRUE(std::filesystem::exists(trashed("edited.txt")));
  EXPECT_FALSE(std::filesystem::exists(trashed("kept.txt")));
  // The other device and the server keep the folder. The server goes on refusing: a retry of
  // the local work still under way would otherwise land there (the tear-down lifts it).
  EXPECT_TRUE(holds(two->local("Docs\\kept.txt"), "on the server", 2s));
  EXPECT_TRUE(holds(two->local("Docs\\edited.txt"), "first", 2s));
  auto listing = one->ws->FetchDir(def->ID, docs, def->Keys->ReaderKey(-1), false, false);
  ASSERT_TRUE(listing) << listing.error().message();
  EXPECT_EQ(listing->entries_size(), 2);
}

TEST_F(Selective, AFolderTurnedOnAgainComesBackThroughASyncOnJob) {
  ruleOnOne(docs, false);
  ASSERT_TRUE(gone(one->local("Docs")));
  auto& m = *one->manager;
  pendingRuleOnOne(docs, true);
  ASSERT_TRUE(m.UpdateLocalSyncFor(def->ID, docs, {}, true, "t", "req-on", retry()));
  EXPECT_TRUE(holds(one->local("Docs\\kept.txt"), "on the server"));
  EXPECT_TRUE(WaitFor([&] {
    auto jobs = syncJobs(*one);
    return !jobs.empty() && jobs.back().status() == apb::AsyncJob::COMPLETED;
  }, 10s));
}

TEST_F(Selective, ASecondSyncOnOfTheSameFolderWhileTheFirstIsTrackedIsRefused) {
  ruleOnOne(docs, false);
  ASSERT_TRUE(gone(one->local("Docs")));
  auto& m = *one->manager;
  pendingRuleOnOne(docs, true);
  // The first job's download is held back by the server.
  standIn->Server().Withhold(pb::SNAPSHOT);
  ASSERT_TRUE(m.UpdateLocalSyncFor(def->ID, docs, {}, true, "t", "req-on", retry()));
  auto again = m.UpdateLocalSyncFor(def->ID, docs, {}, true, "t", "req-on-2", retry());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "sync on is already in progress");
  standIn->Server().Release(pb::SNAPSHOT);
  EXPECT_TRUE(holds(one->local("Docs\\kept.txt"), "on the server"));
}

TEST_F(Selective, ASyncOnLeftPendingByTheLastRunIsCarriedOutByTheNextOne) {
  ruleOnOne(docs, false);
  ASSERT_TRUE(gone(one->local("Docs")));
  pendingRuleOnOne(docs, true);
  // The first attempt's download is refused and its retry lies far ahead.
  standIn->Server().ForceStatus(pb::SNAPSHOT, pb::SERVER_ERROR);
  const auto refusedBefore = standIn->Server().Received(pb::SNAPSHOT);
  ASSERT_TRUE(one->manager->UpdateLocalSyncFor(def->ID, docs, {}, true, "t", "req-on",
                                               util::NewBackoff(std::chrono::hours(1), std::chrono::hours(1))));
  ASSERT_TRUE(WaitFor([&] { return standIn->Server().Received(pb::SNAPSHOT) > refusedBefore; }, 10s));
  ASSERT_TRUE(WaitFor([&] { return one->jobs->HasPendingSyncOnJob(def->ID, docs); }, 10s));

  // The daemon ends and starts again over the same job store, the server answering again.
  stopDevice(*one);
  standIn->Server().ForceStatus(pb::SNAPSHOT, pb::OK, 0);
  EXPECT_FALSE(pfs::Stat(one->local("Docs\\kept.txt")));
  startJobs(*one);
  startManager(*one);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_TRUE(holds(one->local("Docs\\kept.txt"), "on the server"));
  EXPECT_TRUE(WaitFor([&] {
    auto jobs = syncJobs(*one);
    return std::any_of(jobs.begin(), jobs.end(), [](const apb::AsyncJob& j) {
      return j.requestid() == "req-on" && j.status() == apb::AsyncJob::COMPLETED;
    });
  }, 10s));
  // Done, the job leaves the store: the start after this one has nothing to replay.
  EXPECT_TRUE(WaitFor([&] {
    auto tracked = one->jobs->TrackedSyncOn(def->ID, docs, {});
    return tracked && !*tracked;
  }, 10s));
}

// The link was kept synced on the server after it was made here: the restarted manager brings its
// sync tree up to date before it judges the linked roots, and finds the link on.
TEST_F(Selective, AFolderTurnedOffStopsTheSyncerOfALinkInsideIt) {
  auto folder = one->ws->FetchDir(def->ID, docs, def->Keys->ReaderKey(-1), false, false);
  ASSERT_TRUE(folder) << folder.error().message();
  auto key = collection::UnwrapFSKWithKeyVersion(folder->wrapped_dir_key(), def->Keys->ReaderKeys, kAlice);
  ASSERT_TRUE(key) << key.error().message();
  auto team = shareTeam(*one, LinkParent{docs, collection::ToVersion(folder->version()), *key});
  ASSERT_TRUE(team);
  keepSynced(*team, {one});
  // Started anew, the manager finds the link among the active ones and loads its syncer.
  restartManager(*one);
  ASSERT_FALSE(HasFatalFailure());
  auto& m = *one->manager;
  ASSERT_TRUE(present(one->local("Docs\\Team\\.zembrix-nosync.ptr")));
  ASSERT_TRUE(WaitFor([&] { return m.RetrieveSyncer(team->ID).has_value(); }, 10s));

  ruleOnOne(docs, false);
  EXPECT_FALSE(m.RetrieveSyncer(team->ID).has_value());
  EXPECT_TRUE(gone(one->local("Docs")));
  EXPECT_TRUE(holds(two->local("Docs\\kept.txt"), "on the server", 2s));
}

// A linked collection's rule changed while the manager was down is applied by its syncer's
// start, and the folder it turned back on takes local work again.
TEST_F(Selective, ALinkedFolderTurnedOnWhileTheManagerWasDownComesBackAndSendsLocalWork) {
  auto team = shareTeam(*one);
  ASSERT_TRUE(team);
  keepSynced(*team, {one, two});
  for (auto* d : {one, two}) {
    restartManager(*d);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(WaitFor([&] { return d->manager->RetrieveSyncer(team->ID).has_value(); }, 10s)) << d->name;
  }
  ASSERT_TRUE(pfs::MkdirAll(two->local("Team\\Plans")));
  ASSERT_TRUE(pfs::WriteFile(two->local("Team\\Plans\\a.txt"), "first plan"));
  ASSERT_TRUE(holds(one->local("Team\\Plans\\a.txt"), "first plan"));
  const ID plans = storedNodeID(*one, team->ID, "Team\\Plans");
  ASSERT_NE(plans, ID{});
  auto teamRules = [&](bool plansOn) {
    pb::SyncRule root, folder;
    root.set_node_id(team->RootDirInfo->ID.str());
    root.set_sync(true);
    folder.set_node_id(plans.str());
    folder.set_sync(plansOn);
    ASSERT_TRUE(one->ws->UpdateSyncRules(team->ID, {root, folder}, false));
  };
  teamRules(false);
  ASSERT_TRUE(one->manager->RunSyncUpdateForCollection(team->ID, false, "test-rules"));
  ASSERT_TRUE(gone(one->local("Team\\Plans")));

  one->manager->Stop();
  one->manager.reset();
  teamRules(true);
  startManager(*one);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_TRUE(holds(one->local("Team\\Plans\\a.txt"), "first plan"));
  ASSERT_TRUE(pfs::WriteFile(one->local("Team\\Plans\\b.txt"), "second plan"));
  EXPECT_TRUE(holds(two->local("Team\\Plans\\b.txt"), "second plan", 15s));
  auto syncer = one->manager->RetrieveSyncer(team->ID);
  ASSERT_TRUE(syncer);
  auto rule = (*syncer)->IsStatusNode(plans);
  ASSERT_TRUE(rule);
  EXPECT_FALSE(rule->Dirty);
}

TEST_F(Selective, ACollectionNeitherDefaultNorLinkedHasNoLocalRoot) {
  auto init = collection::NewInitCollection(*alice.key, "Elsewhere", 1, kAlice);
  ASSERT_TRUE(init);
  auto made = one->ws->CreateCollection(**init);
  ASSERT_TRUE(made) << made.error().message();
  auto on = one->manager->syncOn(Context::background(), (*made)->ID, (*made)->ID, true, "t");
  ASSERT_FALSE(on);
  EXPECT_EQ(on.error().message(), "there is no active link to this collection");
}

TEST_F(Selective, ListingsShowOwnRulesAndWhatEntriesInheritFromTheListedFolder) {
  auto& m = *one->manager;
  auto syncer = m.RetrieveSyncer(def->ID);
  ASSERT_TRUE(syncer);
  ASSERT_TRUE(pfs::MkdirAll(one->local("Docs\\Deep")));
  const ID deep = nodeOf(*one, "Docs\\Deep");
  const ID kept = nodeOf(*one, "Docs\\kept.txt");
  const ID edited = nodeOf(*one, "Docs\\edited.txt");
  ASSERT_NE(deep, ID{});
  auto rule = [&](const ID& id, SyncType type, bool dirty) {
    auto node = std::make_shared<collection::SyncTreeNode>();
    node->ID = id;
    node->SyncType = type;
    (*syncer)->UpdateSyncMap(id, collection::StatusNode{node, dirty}, false);
  };
  rule(def->RootNodeID(), SyncType::PARTIAL, false);
  auto listed = [&](const ID& dirID, std::vector<ID> ids) {
    std::vector<collection::Entry> entries(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) entries[i].ID = ids[i];
    auto dirStatus = m.FillEntryLocalSyncStatus(def->ID, dirID, entries, false);
    EXPECT_TRUE(dirStatus) << dirStatus.error().message();
    std::vector<LocalSyncStatus> out{dirStatus ? *dirStatus : LocalSyncStatus::OFF};
    for (const auto& e : entries) out.push_back(e.LocalSyncStatus);
    return out;
  };
  // Below a PARTIAL root: off unless a rule says otherwise.
  EXPECT_EQ(listed(def->ID, {docs}), (std::vector{LocalSyncStatus::PARTIAL, LocalSyncStatus::INHERITED_OFF}));
  rule(docs, SyncType::ON, false);
  EXPECT_EQ(listed(docs, {deep, kept}),
            (std::vector{LocalSyncStatus::ON, LocalSyncStatus::INHERITED_ON, LocalSyncStatus::INHERITED_ON}));
  rule(edited, SyncType::OFF, true);
  rule(kept, SyncType::INHERITED, false);
  EXPECT_EQ(listed(docs, {edited, kept, deep}), (std::vector{LocalSyncStatus::ON, LocalSyncStatus::PENDING,
                                                             LocalSyncStatus::OFF, LocalSyncStatus::INHERITED_ON}));
  // Within a folder whose own rule is pending, what has none is pending too.
  rule(docs, SyncType::ON, true);
  EXPECT_EQ(listed(docs, {deep}), (std::vector{LocalSyncStatus::PENDING, LocalSyncStatus::PENDING}));
  // The trash, and a user without local sync, show everything off.
  std::vector<collection::Entry> trash(1);
  trash[0].ID = deep;
  trash[0].LocalSyncStatus = LocalSyncStatus::ON;
  EXPECT_EQ(m.FillEntryLocalSyncStatus(def->ID, docs, trash, true), LocalSyncStatus::OFF);
  EXPECT_EQ(trash[0].LocalSyncStatus, LocalSyncStatus::OFF);
}

TEST(SyncerMapKeys, TheTwoFormsAndTheLossOfLetterCaseInTheOlder) {
  const auto coll = *collection::UUIDToID("00112233-4455-6677-8899-aabbccddeeff");
  const auto node = *collection::UUIDToID("ffeeddcc-bbaa-9988-7766-554433221100");
  EXPECT_EQ(filesync::CreateSyncerMapKeyV1(coll, node),
            "00112233-4455-6677-8899-aabbccddeeff*ffeeddcc-bbaa-9988-7766-554433221100");
  const auto v0 = filesync::CreateSyncerMapKeyV0(coll, node);
  EXPECT_EQ(v0.size(), 49u);
  EXPECT_EQ(v0, "abeim0rvzneimaq7zn3u_w==*_-7dzluqmyh3zlvemyiraa==");
}

}  // namespace
}  // namespace zx::synce2e
