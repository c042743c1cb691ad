// Two devices of one user keep their own folders in step through the stand-in collection
// server, with managers that have local sync on.

#include <fmt/format.h>

#include "drive/filesync_daemon/collection/named_errors.hpp"
#include "drive/filesync_daemon/filesync/local_changes_handler.hpp"
#include "drive/filesync_daemon/filesync/syncer.hpp"
#include "drive/filesync_daemon/fsutil/linkinfo.hpp"
#include "standins/collection_server/test_http.hpp"
#include "tests/sync/sync_world.hpp"

namespace zx::synce2e {
namespace {

using filesync::SendSyncerManagerEvent;


// Each change is made on a device whose own watcher has settled on the path: the watcher merges
// a change that follows a download within its quiet period into the download's Create.
TEST_F(TwoDevices, ChangesInEitherRootShowInTheOther) {
  startBoth();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_TRUE(present(pfs::Join(one->root(), ".zembrix-nosync.ptr")));

  ASSERT_TRUE(pfs::WriteFile(one->local("notes.txt"), "first words"));
  EXPECT_TRUE(holds(two->local("notes.txt"), "first words"));

  ASSERT_TRUE(pfs::MkdirAll(two->local("Docs\\Deep")));
  ASSERT_TRUE(pfs::WriteFile(two->local("Docs\\Deep\\plan.md"), "# plan"));
  EXPECT_TRUE(holds(one->local("Docs\\Deep\\plan.md"), "# plan"));

  ASSERT_TRUE(pfs::WriteFile(one->local("notes.txt"), "second words, longer"));
  EXPECT_TRUE(holds(two->local("notes.txt"), "second words, longer"));
  ASSERT_TRUE(pfs::WriteFile(two->local("Docs\\Deep\\plan.md"), "# plan, edited"));
  EXPECT_TRUE(holds(one->local("Docs\\Deep\\plan.md"), "# plan, edited"));

  ASSERT_TRUE(pfs::Rename(one->local("notes.txt"), one->local("renamed.txt")));
  EXPECT_TRUE(holds(two->local("renamed.txt"), "second words, longer"));
  EXPECT_TRUE(gone(two->local("notes.txt")));

  ASSERT_TRUE(pfs::Rename(two->local("Docs\\Deep\\plan.md"), two->local("Docs\\plan.md")));
  EXPECT_TRUE(holds(one->local("Docs\\plan.md"), "# plan, edited"));
  EXPECT_TRUE(gone(one->local("Docs\\Deep\\plan.md")));

  ASSERT_TRUE(pfs::Remove(one->local("renamed.txt")));
  EXPECT_TRUE(gone(two->local("renamed.txt")));
  ASSERT_TRUE(pfs::RemoveTree(two->local("Docs\\Deep")));
  EXPECT_TRUE(gone(one->local("Docs\\Deep")));

  // The server's tree is what both folders show.
  auto def = one->config->defaultCollection;
  auto listing = one->ws->FetchDir(def->ID, def->RootDirInfo->ID, def->Keys->ReaderKey(-1), false, false);
  ASSERT_TRUE(listing) << listing.error().message();
  std::set<std::string> names;
  for (const auto& e : listing->entries())
    names.insert(*collection::DecryptFilename(def->RootDirInfo->Key, e.name(), kAlice));
  EXPECT_EQ(names, (std::set<std::string>{"Docs"}));
  EXPECT_TRUE(holds(two->local("Docs\\plan.md"), "# plan, edited"));
}

// The syncer reports the failed change to the manager, which hands it back to the watcher.
TEST_F(TwoDevices, AFailedChangeComesBackThroughTheManagerAndGoesThrough) {
  startBoth();
  ASSERT_FALSE(HasFatalFailure());
  const auto creates = standIn->Server().Received(::collection::CREATE);
  standIn->Server().ForceStatus(::collection::CREATE, ::collection::SERVER_ERROR, 1);
  ASSERT_TRUE(pfs::MkdirAll(one->local("Retried")));
  EXPECT_TRUE(present(two->local("Retried")));
  EXPECT_GE(standIn->Server().Received(::collection::CREATE), creates + 2);
}

TEST_F(TwoDevices, RemovingTheUserRootsTagFileStopsTheManager) {
  startManager(*one);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(pfs::Remove(pfs::Join(one->root(), ".zembrix-nosync.ptr")));
  EXPECT_TRUE(WaitFor([&] { return one->manager->IsStopped(); }, 4s));
}

TEST_F(TwoDevices, EveryCommandGetsOneAnswer) {
  startManager(*one);
  ASSERT_FALSE(HasFatalFailure());
  auto& m = *one->manager;
  const auto ctx = Context::background();
  struct Case {
    std::string_view name;
    std::any data;
    std::string want;
  };
  const std::vector<Case> cases = {
      {filesync::kLoadNewSyncerEvent, 1, "invalid load new syncer event data"},
      {filesync::kReportFailuresEvent, std::string("x"), "invalid report failures event data"},
      {filesync::kStopASyncerEvent, 2, "invalid stop a syncer event data"},
      {filesync::kUnsubscribeSyncerEvent, 3, "invalid load new syncer event data"},
      {filesync::kRenameALinkEvent, 4, "invalid link rename event data"},
      {"load a syncer", filesync::initiateNewSyncerLoadEventData{}, "invalid syncer manager event"},
      {filesync::kStopASyncerEvent,
       filesync::stopASyncerEventData{ID{}, one->local("Elsewhere"), *collection::NewID(), "t"},
       "only default collection can contain a link"},
  };
  for (const auto& c : cases) {
    auto answer = SendSyncerManagerEvent(m.newEventChan, c.name, c.data, ctx);
    ASSERT_FALSE(answer) << c.name;
    EXPECT_EQ(answer.error().message(), c.want) << c.name;
  }
  // A failure report and an idle unload of an unknown root succeed.
  EXPECT_TRUE(SendSyncerManagerEvent(m.newEventChan, filesync::kReportFailuresEvent,
                                     filesync::syncerFailuresEventData{}, ctx));
  EXPECT_TRUE(SendSyncerManagerEvent(m.newEventChan, filesync::kUnsubscribeSyncerEvent,
                                     filesync::unsubscribeSyncerEventData{ID{}, one->local("None"), "t"}, ctx));

  // A link folder inside a shared collection is turned into a plain folder.
  ASSERT_TRUE(pfs::MkdirAll(one->local("Nested")));
  auto tag = fsutil::EncodeLinkInfo(fsutil::LinkInfo{*collection::NewID(), *collection::NewID()});
  ASSERT_TRUE(pfs::WriteFile(one->local("Nested\\.zembrix-nosync.ptr"), *tag));
  auto moved = SendSyncerManagerEvent(
      m.newEventChan, filesync::kLoadNewSyncerEvent,
      filesync::initiateNewSyncerLoadEventData{m.ctx, *collection::NewID(), *collection::NewID(), one->local("Nested"),
                                               "t"},
      ctx);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().message(), "can't move a shared collection into another shared collection");
  EXPECT_FALSE(pfs::Stat(one->local("Nested\\.zembrix-nosync.ptr")));
}

// Bob's collection "Team", shared with alice and linked into her default collection before
// her devices start.
class SharedCollection : public TwoDevices {
 protected:
  void SetUp() override {
    TwoDevices::SetUp();
    if (HasFatalFailure()) return;
    team = shareTeam(*one);
    ASSERT_TRUE(team);
    keepSynced(*team, {one, two});
  }
  std::shared_ptr<collection::CollectionV1> team;
};

TEST_F(SharedCollection, LinkFoldersLoadTheirSyncersAndSyncBothWays) {
  startBoth();
  ASSERT_FALSE(HasFatalFailure());
  for (auto* d : {one, two}) {
    EXPECT_TRUE(present(d->local("Team\\.zembrix-nosync.ptr"))) << d->name;
    EXPECT_TRUE(WaitFor([&] { return d->manager->RetrieveSyncer(team->ID).has_value(); }, 10s)) << d->name;
  }
  ASSERT_TRUE(pfs::WriteFile(one->local("Team\\shared.txt"), "for the team"));
  EXPECT_TRUE(holds(two->local("Team\\shared.txt"), "for the team"));
  ASSERT_TRUE(pfs::WriteFile(two->local("Team\\reply.txt"), "reply"));
  EXPECT_TRUE(holds(one->local("Team\\reply.txt"), "reply"));

  // From the default collection into the shared one: a create there and a delete here.
  ASSERT_TRUE(pfs::WriteFile(one->local("mine.txt"), "moved in"));
  ASSERT_TRUE(holds(two->local("mine.txt"), "moved in"));
  ASSERT_TRUE(pfs::Rename(one->local("mine.txt"), one->local("Team\\mine.txt")));
  EXPECT_TRUE(holds(two->local("Team\\mine.txt"), "moved in"));
  EXPECT_TRUE(gone(two->local("mine.txt")));

  // A copy of the link folder is an ordinary folder of the default collection.
  ASSERT_TRUE(pfs::MkdirAll(one->local("Team copy")));
  auto tag = pfs::ReadFile(one->local("Team\\.zembrix-nosync.ptr"));
  ASSERT_TRUE(tag);
  ASSERT_TRUE(pfs::WriteFile(one->local("Team copy\\.zembrix-nosync.ptr"), *tag));
  ASSERT_TRUE(pfs::WriteFile(one->local("Team copy\\copied.txt"), "copy"));
  EXPECT_TRUE(gone(one->local("Team copy\\.zembrix-nosync.ptr")));
  EXPECT_TRUE(holds(two->local("Team copy\\copied.txt"), "copy"));
  EXPECT_FALSE(pfs::Stat(two->local("Team copy\\.zembrix-nosync.ptr")));
}

TEST_F(SharedCollection, AnOverflowReconnectsAndReloadsMissingSyncers) {
  startManager(*one);
  ASSERT_FALSE(HasFatalFailure());
  auto& m = *one->manager;
  ASSERT_TRUE(WaitFor([&] { return m.RetrieveSyncer(team->ID).has_value(); }, 10s));
  // The idle unload takes the syncer out; its root stays known.
  ASSERT_TRUE(SendSyncerManagerEvent(m.newEventChan, filesync::kUnsubscribeSyncerEvent,
                                     filesync::unsubscribeSyncerEventData{team->ID, one->local("Team"), "idle"},
                                     Context::background()));
  EXPECT_FALSE(m.RetrieveSyncer(team->ID).has_value());
  const auto before = one->reconnects();
  auto [status, body] = collserver::testing::httpSend("PUT", standIn->Backend().URL() + "/test/users/" + kAlice + "/overflow");
  EXPECT_EQ(status, 200) << body;
  EXPECT_TRUE(WaitFor([&] { return one->reconnects() > before; }, 10s));
  EXPECT_TRUE(WaitFor([&] { return m.RetrieveSyncer(team->ID).has_value(); }, 10s));
}

// Linked syncers that stay quiet for a second ask to be unloaded.
class QuicklyIdleSharedCollection : public SharedCollection {
 protected:
  util::ModulesConfig filesyncModules() override {
    auto m = SharedCollection::filesyncModules();
    m.FilesyncConfig.SyncerIdledTimedOut = std::chrono::seconds(1);
    return m;
  }
};

TEST_F(QuicklyIdleSharedCollection, AQuietLinkedSyncerIsUnloadedAndTheNextLocalChangeLoadsItAgain) {
  startBoth();
  ASSERT_FALSE(HasFatalFailure());
  auto& m = *one->manager;
  ASSERT_TRUE(WaitFor([&] { return !m.RetrieveSyncer(team->ID).has_value(); }, 30s));
  EXPECT_TRUE(m.RetrieveSyncer(one->config->defaultCollection->ID).has_value());  // never for idleness
  ASSERT_TRUE(pfs::WriteFile(one->local("Team\\after.txt"), "wakes it"));
  // Both sides' linked syncers go quiet and unload: the change loads one again and its upload's
  // notification the other, each with its subscription and snapshot first.
  EXPECT_TRUE(holds(two->local("Team\\after.txt"), "wakes it", 30s));
}

}  // namespace
}  // namespace zx::synce2e
