// Sync-rule jobs with local sync on: a job's rules are stored on the server as new revisions and
// applied on this device only; a node that cannot be switched fails the job after its retry; a
// job cancelled while it ran steps back the revisions it stored and nothing else.

#include <algorithm>
#include <chrono>

#include "drive/filesync_daemon/util/backoff.hpp"
#include "tests/sync/sync_world.hpp"

namespace zx::synce2e {
namespace {

namespace pb = ::collection;
namespace apb = ::filesync_daemon;

// Device one keeps its own folder "Docs" and not bob's "Team"; device two keeps both.
class RuleJobs : public TwoDevices {
 protected:
  void SetUp() override {
    TwoDevices::SetUp();
    if (HasFatalFailure()) return;
    team = shareTeam(*one);
    ASSERT_TRUE(team);
    keepSynced(*team, {two});
    startBoth();
    ASSERT_FALSE(HasFatalFailure());
    def = one->config->defaultCollection;
    ASSERT_TRUE(WaitFor([&] { return two->manager->RetrieveSyncer(team->ID).has_value(); }, 10s));
    ASSERT_TRUE(pfs::WriteFile(two->local("Team\\plan.txt"), "from the team"));
    ASSERT_TRUE(pfs::MkdirAll(one->local("Docs")));
    ASSERT_TRUE(pfs::WriteFile(one->local("Docs\\kept.txt"), "on the server"));
    ASSERT_TRUE(holds(two->local("Docs\\kept.txt"), "on the server"));
    docs = nodeOf("Docs");
    ASSERT_NE(docs, ID{});
    EXPECT_FALSE(one->manager->RetrieveSyncer(team->ID).has_value());
  }
  void TearDown() override {
    standIn->Server().Release(pb::SYNC_RULE_TREE);
    standIn->Server().ForceStatus(pb::SNAPSHOT, pb::OK, 0);
    TwoDevices::TearDown();
  }
  ID nodeOf(const std::string& rel) { return storedNodeID(*one, def->ID, rel); }
  static pb::SyncRule rule(const ID& node, bool sync) {
    pb::SyncRule r;
    r.set_node_id(node.str());
    r.set_sync(sync);
    return r;
  }
  // The job, run by device one's job manager with a quick retry, once the one before it has
  // left (it reports its end before it goes).
  void track(const asyncjob::SyncRulesMap& rules, const std::string& jobID) {
    auto& m = *one->manager;
    ASSERT_TRUE(WaitFor([&] { return !one->jobs->HasActiveSyncRuleJob(); }, 10s));
    ASSERT_TRUE(one->jobs->TracksyncRuleJob(
        rules, [&m](const Context& c, const asyncjob::SyncRulesMap& r, const std::string& j) { return m.UpdateSyncRulesMap(c, r, j); },
        jobID, "t", util::NewBackoff(std::chrono::milliseconds(50), std::chrono::seconds(1))));
  }
  std::vector<apb::AsyncJob> reports(const std::string& jobID) {
    std::lock_guard lock(one->seenMu);
    std::vector<apb::AsyncJob> out;
    for (const auto& item : one->seen)
      if (const auto* job = dynamic_cast<const apb::AsyncJob*>(item.get());
          job && job->job_type() == apb::AsyncJob::SYNC_V2 && job->requestid() == jobID)
        out.push_back(*job);
    return out;
  }
  bool reported(const std::string& jobID, apb::AsyncJob::Status status) {
    return WaitFor([&] {
      for (const auto& r : reports(jobID))
        if (r.status() == status) return true;
      return false;
    }, 15s);
  }
  collserver::CollectionStore::DeviceSyncRules stored(const ID& collID) {
    return standIn->Collections().NewestSyncRules(collID.str(), one->deviceID);
  }

  std::shared_ptr<collection::CollectionV1> team;
  std::shared_ptr<const collection::CollectionV1> def;
  ID docs;
};

TEST_F(RuleJobs, AFolderTurnedOffAndALinkedCollectionTurnedOnAreStoredAndAppliedHereOnly) {
  track({{def->ID, {rule(docs, false)}}, {team->ID, {rule(team->ID, true)}}}, "req-rules");
  ASSERT_TRUE(reported("req-rules", apb::AsyncJob::COMPLETED));
  // New revisions: the folder off in the default collection, the team's root on.
  EXPECT_GE(stored(def->ID).revision, 1u);
  EXPECT_EQ(stored(def->ID).rules[docs.str()], std::optional<bool>(false));
  EXPECT_GE(stored(team->ID).revision, 1u);
  EXPECT_EQ(stored(team->ID).rules[team->RootDirInfo->ID.str()], std::optional<bool>(true));
  EXPECT_TRUE(gone(one->local("Docs")));
  EXPECT_TRUE(one->manager->RetrieveSyncer(team->ID).has_value());
  EXPECT_TRUE(holds(one->local("Team\\plan.txt"), "from the team"));
  // The other device and the server keep the folder.
  EXPECT_TRUE(holds(two->local("Docs\\kept.txt"), "on the server", 2s));
  auto listing = one->ws->FetchDir(def->ID, docs, def->Keys->ReaderKey(-1), false, false);
  ASSERT_TRUE(listing) << listing.error().message();
  EXPECT_EQ(listing->entries_size(), 1);
}

TEST_F(RuleJobs, TheLastRuleTurnedBackToInheritIsClearedOnTheServerAndTheFolderComesBack) {
  track({{def->ID, {rule(docs, false)}}}, "req-off");
  ASSERT_TRUE(reported("req-off", apb::AsyncJob::COMPLETED));
  ASSERT_TRUE(gone(one->local("Docs")));
  // On again, the folder only restates what it inherits: no rule is left to store.
  track({{def->ID, {rule(docs, true)}}}, "req-on");
  ASSERT_TRUE(reported("req-on", apb::AsyncJob::COMPLETED));
  EXPECT_TRUE(stored(def->ID).rules.empty());
  EXPECT_TRUE(holds(one->local("Docs\\kept.txt"), "on the server"));
}

TEST_F(RuleJobs, ANodeThatCannotBeSwitchedReportsAccessDeniedWithItsTextThenHardFailed) {
  track({{def->ID, {rule(docs, false)}}}, "req-off");
  ASSERT_TRUE(reported("req-off", apb::AsyncJob::COMPLETED));
  // The folder's download is refused on both attempts; the team's syncer, loaded by the first,
  // waits for the server.
  standIn->Server().ForceStatus(pb::SNAPSHOT, pb::SERVER_ERROR);
  track({{def->ID, {rule(docs, true)}}, {team->ID, {rule(team->ID, true)}}}, "req-on");
  ASSERT_TRUE(reported("req-on", apb::AsyncJob::HARD_FAILED));
  auto got = reports("req-on");
  auto denied = std::find_if(got.begin(), got.end(), [](const auto& r) { return r.status() == apb::AsyncJob::ACCESS_DENIED; });
  ASSERT_NE(denied, got.end());
  EXPECT_NE(denied->error_message().find("SNAPSHOT"), std::string::npos) << denied->error_message();
  EXPECT_LT(denied - got.begin(), std::find_if(got.begin(), got.end(), [](const auto& r) {
                                    return r.status() == apb::AsyncJob::HARD_FAILED;
                                  }) - got.begin());
  EXPECT_TRUE(WaitFor([&] { return !one->jobs->HasActiveSyncRuleJob(); }, 10s));
  // The syncer outlives the job that loaded it.
  standIn->Server().ForceStatus(pb::SNAPSHOT, pb::OK, 0);
  EXPECT_TRUE(holds(one->local("Team\\plan.txt"), "from the team"));
  EXPECT_TRUE(one->manager->RetrieveSyncer(team->ID).has_value());
}

TEST_F(RuleJobs, AJobCancelledWhileItRunsStepsBackOnlyTheRevisionsItStoredThatAreStillTheNewest) {
  // Bob's archive, which alice may only view: a job neither stores nor applies rules for it.
  auto init = collection::NewInitCollection(*bob.key, "Archive", 1, kBob);
  ASSERT_TRUE(init);
  auto made = bobClient->CreateCollection(**init);
  ASSERT_TRUE(made) << made.error().message();
  auto archive = *made;
  collection::SharedCollectionRecipient bobSelf{
      .ID = kBob, .Roles = {pb::OWNER, pb::READER, pb::WRITER}, .UserKey = bob.key};
  collection::SharedCollectionRecipient aliceReads{.ID = kAlice, .Roles = {pb::READER}, .UserKey = alice.key};
  ASSERT_TRUE(bobClient->RekeyCollectionRoleKey(archive->ID, *archive->Keys, nullptr, {pb::READER, pb::WRITER},
                                                {bobSelf, aliceReads}, nullptr, {}));
  keepSynced(*archive, {one});
  keepSynced(*archive, {one});
  standIn->Collections().SetViewOnly(archive->ID.str(), kAlice, true);
  const auto archiveBefore = stored(archive->ID);
  ASSERT_EQ(archiveBefore.revision, 2u);
  // A revision of the default collection's rules from before the job.
  ASSERT_TRUE(one->ws->UpdateSyncRules(def->ID, {rule(def->RootDirInfo->ID, true)}, false));
  const auto defBefore = stored(def->ID);

  // The job stores its revisions, then waits in its local apply.
  standIn->Server().Withhold(pb::SYNC_RULE_TREE);
  const auto treesBefore = standIn->Server().Received(pb::SYNC_RULE_TREE);
  track({{def->ID, {rule(docs, false)}}, {team->ID, {rule(team->ID, true)}}, {archive->ID, {rule(archive->ID, false)}}},
        "req-cancel");
  ASSERT_TRUE(WaitFor([&] { return standIn->Server().Received(pb::SYNC_RULE_TREE) > treesBefore; }, 10s));
  const auto defStored = stored(def->ID);
  ASSERT_EQ(defStored.revision, defBefore.revision + 1);
  ASSERT_TRUE(one->jobs->CancelSyncRuleJob());
  // Meanwhile the team's rules change again from elsewhere: that revision stays.
  ASSERT_TRUE(one->ws->UpdateSyncRules(team->ID, {rule(team->RootDirInfo->ID, true)}, false));
  const auto teamNewest = stored(team->ID);
  standIn->Server().Release(pb::SYNC_RULE_TREE);

  // The default collection's revision is stepped back: the folder's rule goes again.
  ASSERT_TRUE(WaitFor([&] { return stored(def->ID).revision == defStored.revision + 1; }, 15s));
  EXPECT_EQ(stored(def->ID).rules, defBefore.rules);
  EXPECT_EQ(stored(team->ID).revision, teamNewest.revision);
  EXPECT_EQ(stored(archive->ID).revision, archiveBefore.revision);
  EXPECT_TRUE(WaitFor([&] { return !one->jobs->HasActiveSyncRuleJob(); }, 10s));
}

}  // namespace
}  // namespace zx::synce2e
