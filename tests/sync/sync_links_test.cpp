// Link folders of a shared collection with local sync on: they follow their collection's name,
// with conflict names and the last-update rule, report collection-rename jobs, and their
// syncers can be paused by hand and resumed.

#include <chrono>
#include <future>

#include "drive/filesync_daemon/csclient/test_log_capture.hpp"
#include "drive/filesync_daemon/util/backoff.hpp"
#include "tests/sync/sync_world.hpp"

namespace zx::synce2e {
namespace {

namespace pb = ::collection;
namespace apb = ::filesync_daemon;
using filesync::SendSyncerManagerEvent;

// Bob's "Team" is linked into alice's default collection and kept by both of her devices.
class LinkedTeam : public TwoDevices {
 protected:
  virtual bool renames() const { return true; }
  util::ModulesConfig filesyncModules() override {
    auto m = TwoDevices::filesyncModules();
    m.FeatureFlagConfig.EnableCollectionRename = renames();
    return m;
  }
  void SetUp() override {
    TwoDevices::SetUp();
    if (HasFatalFailure()) return;
    logs = csclient::testing::LogCapture::Install();
    team = shareTeam(*one);
    ASSERT_TRUE(team);
    keepSynced(*team, {one, two});
  }
  void TearDown() override {
    TwoDevices::TearDown();
    if (logs) logs->Uninstall();
  }
  void startLoaded(std::initializer_list<Device*> ds) {
    for (auto* d : ds) {
      startManager(*d);
      ASSERT_FALSE(HasFatalFailure());
    }
    // The team's syncer and the default collection's, which holds the link, set up to the end and
    // not only registered: a first pass still under way races with what the test does next (its
    // requests are counted, the link or its folder is renamed or turned off under it).
    for (auto* d : ds)
      for (const ID& coll : {team->ID, d->config->defaultCollection->ID})
        ASSERT_TRUE(WaitFor([&] {
          auto syncer = d->manager->RetrieveSyncer(coll);
          return syncer && (*syncer)->ReadyForEvents();
        }, 10s)) << d->name;
  }
  // The name of alice's link to the team; empty when it cannot be read.
  std::string linkName() {
    auto links = one->ws->FetchActiveLinks(*one->config->defaultCollection);
    if (!links) return {};
    for (const auto& [id, link] : *links)
      if (collection::Base64URLIDToID(link.ID) == team->ID) return link.Name;
    return {};
  }
  bool linkNamed(const std::string& name) {
    return WaitFor([&] { return linkName() == name; }, 10s);
  }
  void renameTeam(const std::string& name) {
    auto fetched = bobClient->FetchCollection(team->ID);
    ASSERT_TRUE(fetched) << fetched.error().message();
    ASSERT_TRUE(bobClient->SetCollectionAttributes(**fetched, name));
  }
  Status askLinkRename(Device& d, const std::string& name, std::uint64_t lastUpdate) {
    return SendSyncerManagerEvent(d.manager->newEventChan, filesync::kRenameALinkEvent,
                                  filesync::renameLinkEventData{team->ID, name, "test-rename", lastUpdate},
                                  Context::background());
  }
  std::vector<apb::AsyncJob> jobReports(Device& d) {
    std::lock_guard lock(d.seenMu);
    std::vector<apb::AsyncJob> out;
    for (const auto& item : d.seen)
      if (const auto* job = dynamic_cast<const apb::AsyncJob*>(item.get());
          job && job->job_type() == apb::AsyncJob::COLLECTION_RENAME)
        out.push_back(*job);
    return out;
  }
  // Alice renames the shared collection herself and tracks the rename as a job.
  void renameTrackedByAlice(const std::string& name) {
    auto fetched = one->ws->FetchCollection(team->ID);
    ASSERT_TRUE(fetched) << fetched.error().message();
    ASSERT_TRUE(one->jobs->TrackCollectionRename(team->ID, *collection::NewID(), name, "Team", kAlice, "t", "req-1"));
    ASSERT_TRUE(one->ws->SetCollectionAttributes(**fetched, name));
  }

  std::shared_ptr<csclient::testing::LogCapture> logs;
  std::shared_ptr<collection::CollectionV1> team;
};

TEST_F(LinkedTeam, TheOwnersRenameMovesTheLinkAndBothLinkFolders) {
  startLoaded({one, two});
  ASSERT_FALSE(HasFatalFailure());
  renameTeam("Team 2027");
  EXPECT_TRUE(linkNamed("Team 2027"));
  for (auto* d : {one, two}) {
    EXPECT_TRUE(present(d->local("Team 2027\\.zembrix-nosync.ptr"))) << d->name;
    EXPECT_TRUE(gone(d->local("Team"))) << d->name;
  }
}

TEST_F(LinkedTeam, ATakenNameGivesAConflictNameOnceAndAnOlderRenameIsNotApplied) {
  startLoaded({one});
  ASSERT_FALSE(HasFatalFailure());
  const auto later = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() +
      60);
  // Older than the link's own last update: nothing happens, and that is no failure.
  EXPECT_TRUE(askLinkRename(*one, "Older", 1));
  EXPECT_EQ(linkName(), "Team");

  ASSERT_TRUE(pfs::MkdirAll(one->local("Docs")));
  ASSERT_TRUE(WaitFor([&] {
    auto def = one->config->defaultCollection;
    auto listing = one->ws->FetchDir(def->ID, def->RootDirInfo->ID, def->Keys->ReaderKey(-1), false, false);
    return listing && listing->entries_size() == 2;
  }, 10s));
  EXPECT_TRUE(askLinkRename(*one, "Docs", later));
  EXPECT_EQ(linkName(), "Docs (conflict - Team)");
  EXPECT_TRUE(askLinkRename(*one, "Docs", later));
  EXPECT_EQ(linkName(), "Docs (conflict - Team)");
  EXPECT_TRUE(logs->Mentions("conflict name already resolved once"));
}

TEST_F(LinkedTeam, ATrackedRenameCompletesWhenItsNotificationCameBack) {
  startLoaded({one});
  ASSERT_FALSE(HasFatalFailure());
  renameTrackedByAlice("Team 2027");
  ASSERT_TRUE(WaitFor([&] { return !jobReports(*one).empty(); }, 10s));
  EXPECT_EQ(jobReports(*one).back().status(), apb::AsyncJob::COMPLETED);
  EXPECT_EQ(linkName(), "Team 2027");
}

TEST_F(LinkedTeam, ATrackedRenameWhoseLinkRenameFailsReportsFailedWithTheError) {
  startLoaded({one});
  ASSERT_FALSE(HasFatalFailure());
  // Every rename of the link is refused: besides the notification's, the syncer's pass over
  // the renamed root asks for one too, and either may come first.
  standIn->Server().ForceStatus(pb::UPDATE, pb::SERVER_ERROR);
  renameTrackedByAlice("Team 2027");
  ASSERT_TRUE(WaitFor([&] { return !jobReports(*one).empty(); }, 10s));
  const auto report = jobReports(*one).back();
  EXPECT_EQ(report.status(), apb::AsyncJob::FAILED);
  EXPECT_NE(report.error_message().find("SERVER_ERROR"), std::string::npos) << report.error_message();
  EXPECT_EQ(linkName(), "Team");
}

TEST_F(LinkedTeam, APausedSyncerIsUnloadedAndLeftAloneUntilItsResumeSendsTheChangesMadeMeanwhile) {
  startLoaded({one, two});
  ASSERT_FALSE(HasFatalFailure());
  auto& m = *one->manager;
  auto root = m.GetSyncerRoot(team->ID);
  ASSERT_TRUE(root) << root.error().message();
  EXPECT_EQ(*root, one->local("Team"));
  EXPECT_EQ(m.GetSyncerRoot(one->config->defaultCollection->ID), one->root());
  auto unknown = m.GetSyncerRoot(*collection::NewID());
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().message().find("syncer root not found for collection "), std::string::npos);

  // A sync-on job of the collection that would run for ever.
  auto holding = [](const Context& ctx, const ID&, const ID&, bool, const std::string&) -> Status {
    (void)ctx.wait_for(std::chrono::hours(1));
    return fail("cancelled");
  };
  ASSERT_TRUE(one->jobs->TrackSyncOn(team->ID, team->RootDirInfo->ID, {}, holding, "t", "req-on",
                                     util::NewBackoff(std::chrono::seconds(2), std::chrono::seconds(120))));
  ASSERT_TRUE(one->jobs->HasPendingSyncOnJobForCollection(team->ID));

  ASSERT_TRUE(m.PauseSyncer(team->ID, *root, "pause"));
  EXPECT_TRUE(m.IsCollInManualResetMode(team->ID));
  EXPECT_FALSE(m.RetrieveSyncer(team->ID).has_value());
  EXPECT_FALSE(one->jobs->HasPendingSyncOnJobForCollection(team->ID));
  EXPECT_TRUE(logs->Mentions("syncer paused successfully"));
  // A second pause finds no syncer and sends nothing.
  ASSERT_TRUE(m.PauseSyncer(team->ID, *root, "pause-again"));
  EXPECT_TRUE(logs->Mentions("syncer already not subscribed"));
  // A load asked for by a change at the link folder leaves it unloaded.
  ASSERT_TRUE(SendSyncerManagerEvent(
      m.newEventChan, filesync::kLoadNewSyncerEvent,
      filesync::initiateNewSyncerLoadEventData{Context::background(), one->config->defaultCollection->ID, team->ID,
                                               *root, "load-while-paused"},
      Context::background()));
  EXPECT_FALSE(m.RetrieveSyncer(team->ID).has_value());

  ASSERT_TRUE(pfs::WriteFile(one->local("Team\\while paused.txt"), "kept back"));
  EXPECT_TRUE(WaitFor([&] { return logs->Mentions("skipping reporting changes to syncer because syncer is manually paused"); },
                      10s));
  EXPECT_FALSE(m.RetrieveSyncer(team->ID).has_value());

  ASSERT_TRUE(m.ResumeSyncer(team->ID, *root, "resume"));
  EXPECT_FALSE(m.IsCollInManualResetMode(team->ID));
  EXPECT_TRUE(m.RetrieveSyncer(team->ID).has_value());
  EXPECT_TRUE(holds(two->local("Team\\while paused.txt"), "kept back"));
  ASSERT_TRUE(m.ResumeSyncer(team->ID, *root, "resume-again"));
  EXPECT_TRUE(logs->Mentions("syncer already subscribed"));
}

TEST_F(LinkedTeam, AResumeWhoseLoadFailsLeavesTheCollectionPaused) {
  startLoaded({one});
  ASSERT_FALSE(HasFatalFailure());
  auto& m = *one->manager;
  const std::string root = one->local("Team");
  ASSERT_TRUE(m.PauseSyncer(team->ID, root, "pause"));
  // The load's fetch of the collection is refused.
  standIn->Server().ForceStatus(pb::ROOT_INFO, pb::SERVER_ERROR);
  auto resumed = m.ResumeSyncer(team->ID, root, "resume");
  EXPECT_FALSE(resumed);
  EXPECT_TRUE(logs->Mentions("failed to resume syncer"));
  EXPECT_TRUE(m.IsCollInManualResetMode(team->ID));
  EXPECT_FALSE(m.RetrieveSyncer(team->ID).has_value());
}

TEST_F(LinkedTeam, ASyncOffDuringItsSyncersSetUpWaitsForItAndRemovesTheRoot) {
  startLoaded({one});
  ASSERT_FALSE(HasFatalFailure());
  auto& m = *one->manager;
  const std::string root = one->local("Team");
  ASSERT_TRUE(m.PauseSyncer(team->ID, root, "pause"));
  // The resumed load holds the collection's stores while its tree fetch is kept back.
  const auto treesBefore = standIn->Server().Received(pb::SYNC_RULE_TREE);
  standIn->Server().Withhold(pb::SYNC_RULE_TREE);
  auto resumed = std::async(std::launch::async, [&] { return m.ResumeSyncer(team->ID, root, "resume"); });
  ASSERT_TRUE(WaitFor([&] { return standIn->Server().Received(pb::SYNC_RULE_TREE) > treesBefore; }, 10s));
  auto off = std::async(std::launch::async, [&] { return m.syncOFF(team->ID, team->ID, "off"); });
  EXPECT_TRUE(WaitFor([&] {
    return logs->Mentions("sync off waits for its syncer's set-up") || logs->Mentions("sync off for an inactive syncer");
  }, 10s));
  standIn->Server().Release(pb::SYNC_RULE_TREE);
  ASSERT_EQ(resumed.wait_for(15s), std::future_status::ready);
  EXPECT_TRUE(resumed.get());
  const bool ended = off.wait_for(15s) == std::future_status::ready;
  EXPECT_TRUE(ended) << "the sync-off waits on stores the new syncer holds";
  // A sync-off still waiting ends with the syncers' stores.
  if (!ended) m.Stop();
  EXPECT_TRUE(off.get());
  EXPECT_TRUE(gone(root));
  EXPECT_FALSE(m.RetrieveSyncer(team->ID).has_value());
}

TEST_F(LinkedTeam, ASyncerSetUpDuringASyncOffOfItsUnloadedCollectionWaitsForIt) {
  startLoaded({one});
  ASSERT_FALSE(HasFatalFailure());
  auto& m = *one->manager;
  const std::string root = one->local("Team");
  ASSERT_TRUE(m.PauseSyncer(team->ID, root, "pause"));
  // The sync-off has found no syncer and waits for its fetch of the collection.
  const auto infosBefore = standIn->Server().Received(pb::ROOT_INFO);
  standIn->Server().Withhold(pb::ROOT_INFO);
  auto off = std::async(std::launch::async, [&] { return m.syncOFF(team->ID, team->ID, "off"); });
  ASSERT_TRUE(WaitFor([&] { return standIn->Server().Received(pb::ROOT_INFO) > infosBefore; }, 10s));
  auto resumed = std::async(std::launch::async, [&] { return m.ResumeSyncer(team->ID, root, "resume"); });
  ASSERT_TRUE(WaitFor([&] { return standIn->Server().Received(pb::ROOT_INFO) > infosBefore + 1; }, 10s));
  standIn->Server().Release(pb::ROOT_INFO);
  const bool ended = off.wait_for(15s) == std::future_status::ready;
  EXPECT_TRUE(ended) << "the sync-off waits on stores the new syncer holds";
  if (!ended) m.Stop();
  EXPECT_TRUE(off.get());
  ASSERT_EQ(resumed.wait_for(15s), std::future_status::ready);
  (void)resumed.get();
}

// With its syncer unloaded, a folder of a linked collection is turned off from the collection's
// own stores: the folder goes, local work in it goes to the recycle bin, the stores stay.
TEST_F(LinkedTeam, AFolderOfAnUnloadedSyncerIsTurnedOffFromTheStoresOnDisk) {
  startLoaded({one, two});
  ASSERT_FALSE(HasFatalFailure());
  auto& m = *one->manager;
  ASSERT_TRUE(pfs::MkdirAll(two->local("Team\\Plans")));
  ASSERT_TRUE(pfs::WriteFile(two->local("Team\\Plans\\a.txt"), "first plan"));
  ASSERT_TRUE(holds(one->local("Team\\Plans\\a.txt"), "first plan"));
  const ID plans = storedNodeID(*one, team->ID, "Team\\Plans");
  ASSERT_NE(plans, ID{});
  const std::string root = one->local("Team");
  ASSERT_TRUE(m.PauseSyncer(team->ID, root, "pause"));
  ASSERT_FALSE(m.RetrieveSyncer(team->ID).has_value());
  // Made while paused: never reported, never sent.
  ASSERT_TRUE(pfs::WriteFile(one->local("Team\\Plans\\draft.txt"), "never sent"));

  ASSERT_TRUE(m.syncOFF(team->ID, plans, "off"));
  EXPECT_TRUE(logs->Mentions("sync off for a directory"));
  EXPECT_TRUE(gone(one->local("Team\\Plans")));
  EXPECT_TRUE(std::filesystem::exists(trashed("draft.txt")));
  EXPECT_FALSE(std::filesystem::exists(trashed("a.txt")));
  EXPECT_TRUE(present(one->local("Team\\.zembrix-nosync.ptr")));
  EXPECT_FALSE(m.RetrieveSyncer(team->ID).has_value());
  EXPECT_TRUE(holds(two->local("Team\\Plans\\a.txt"), "first plan", 2s));
  // The stores were closed again and stay usable: the resumed syncer opens them.
  ASSERT_TRUE(m.ResumeSyncer(team->ID, root, "resume"));
  EXPECT_TRUE(m.RetrieveSyncer(team->ID).has_value());
}

TEST_F(LinkedTeam, APauseAfterTheManagersEndFailsAndLeavesNoMark) {
  startLoaded({one});
  ASSERT_FALSE(HasFatalFailure());
  auto& m = *one->manager;
  one->life.cancel();
  auto paused = m.PauseSyncer(team->ID, one->local("Team"), "pause");
  EXPECT_FALSE(paused);
  EXPECT_TRUE(logs->Mentions("failed to pause syncer"));
  EXPECT_FALSE(m.IsCollInManualResetMode(team->ID));
  // The manager's lock was given back.
  EXPECT_EQ(m.NumActiveSyncers(), 2u);
}

class LinkedTeamWithoutRenames : public LinkedTeam {
 protected:
  bool renames() const override { return false; }
};

TEST_F(LinkedTeamWithoutRenames, NothingIsRenamed) {
  startLoaded({one});
  ASSERT_FALSE(HasFatalFailure());
  renameTeam("Team 2027");
  EXPECT_TRUE(WaitFor([&] { return logs->Mentions("collection rename event is disabled"); }, 10s));
  // The notification asks for no rename; the syncer's pass over the renamed root still may,
  // whatever the flag says, so the link's name itself is not the test.
  EXPECT_FALSE(logs->Mentions("collection-rename-"));
}

}  // namespace
}  // namespace zx::synce2e
